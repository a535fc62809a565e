// The driver as a registered COM server: what a Windows client does with it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "daxel/driver.h"
// Type library access; needs the Win32 declarations that driver.h brings first.
#include <oleauto.h>
#include "daxel/errors.h"
#include "../../com/outer_unknown.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

using platform::Hive;

// Registers the driver module and then uses it through COM as a client would: by registry lookup,
// class creation, aggregation and calls from another apartment. The fixture loads the module once
// and keeps its handle in a static member, from which the tests fetch the exported entry points.
// Each test enters the multi-threaded apartment, so objects created on the test thread live there,
// and a single-threaded apartment on a second thread reaches them through a proxy. The registry is
// shared by the tests, so the one that unregisters the module registers it again before it ends.
const char* const kProxyStubClsid = "{7CC37495-3CC7-443C-8ABD-C0928D93A865}";

std::string Text(const GUID& guid)
{
    return platform::GuidToRegistryText(guid);
}

// A value that cannot be read becomes a marker string, so presence and absence can both be tested
// with a plain comparison.
std::string ReadClassesRoot(const std::string& key, const std::string& name = "")
{
    std::string value;
    return platform::RegistryReadString(Hive::ClassesRoot, key, name, &value) ? value : "<missing>";
}

// The module loaded once and registered for every test of this program.
class ServerTest : public ::testing::Test {
protected:
    // Runs before the first SetUp, so registration happens ahead of the fixture's own
    // CoInitializeEx. A failed assertion here leaves the later tests without a usable
    // registration.
    static void SetUpTestSuite()
    {
        s_module = LoadLibraryA(DAXEL_MODULE_NAME);
        ASSERT_NE(s_module, nullptr);
        auto reg = Entry("DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }

    // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already initialised.
    // That case needs a matching CoUninitialize too, and TearDown makes it.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // One of the module's parameterless entry points.
    static HRESULT(STDAPICALLTYPE* Entry(const char* name))()
    {
        // GetProcAddress gives null for a name that is not exported. The casts keep it null, so
        // callers can test the result before calling it.
        return reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(s_module, name)));
    }

    // A missing export gives E_FAIL, which matches neither S_OK nor S_FALSE, so a test expecting
    // either answer fails.
    static HRESULT CanUnloadNow()
    {
        auto canUnload = Entry("DllCanUnloadNow");
        return canUnload != nullptr ? canUnload() : E_FAIL;
    }

    // Returns null when the ProgID is not registered or the object cannot be created. Otherwise
    // the caller owns one reference and has to release it.
    static IScanner* CreateByProgId()
    {
        CLSID clsid{};
        if (CLSIDFromProgID(L"DAXELDriver.scanner", &clsid) != S_OK)
            return nullptr;
        IScanner* scanner = nullptr;
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, reinterpret_cast<void**>(&scanner));
        return scanner;
    }

    static HMODULE s_module;
};

HMODULE ServerTest::s_module = nullptr;

TEST_F(ServerTest, RegistrationWritesTheScriptsKeys)
{
    const std::string clsid = Text(CLSID_scanner);
    const std::string classKey = "CLSID\\" + clsid;
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner.1"), "scanner Class");
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner.1\\CLSID"), clsid);
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner"), "scanner Class");
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner\\CLSID"), clsid);
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner\\CurVer"), "DAXELDriver.scanner.1");
    EXPECT_EQ(ReadClassesRoot(classKey), "scanner Class");
    EXPECT_EQ(ReadClassesRoot(classKey + "\\ProgID"), "DAXELDriver.scanner.1");
    EXPECT_EQ(ReadClassesRoot(classKey + "\\VersionIndependentProgID"), "DAXELDriver.scanner");
    EXPECT_EQ(ReadClassesRoot(classKey + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadClassesRoot(classKey + "\\TypeLib"), Text(LIBID_DRIVERLib));
    char path[MAX_PATH] = {};
    GetModuleFileNameA(s_module, path, MAX_PATH);
    // Windows paths ignore case, so the registered path may differ in case from the one the loader
    // reports.
    EXPECT_EQ(_stricmp(ReadClassesRoot(classKey + "\\InprocServer32").c_str(), path), 0);
    // The custom interfaces marshal through the module's own proxy/stub class.
    for (const IID* iid : {&IID_IScanner, &IID_IXPA4, &IID_IExposure, &IID_IEventCallback})
        EXPECT_EQ(ReadClassesRoot("Interface\\" + Text(*iid) + "\\ProxyStubClsid32"), kProxyStubClsid);
    // The type library names IScanner the default interface of the class.
    ITypeLib* library = nullptr;
    // Loading by library id, version 1.0 and US English goes through the registry, so this also
    // proves that the type library was registered.
    ASSERT_EQ(LoadRegTypeLib(LIBID_DRIVERLib, 1, 0, 0x409, &library), S_OK);
    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_scanner, &coclass), S_OK);
    INT flags = 0;
    // Index 0 is the first interface listed for the class. The flag marks it as the default, and
    // the steps below resolve it to a type description whose GUID can be compared.
    ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_NE(flags & IMPLTYPEFLAG_FDEFAULT, 0);
    HREFTYPE ref = 0;
    ITypeInfo* first = nullptr;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, &first), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(first->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualIID(attr->guid, IID_IScanner));
    // The attributes belong to the type info that handed them out, so they go back to it before it
    // is released.
    first->ReleaseTypeAttr(attr);
    first->Release();
    coclass->Release();
    library->Release();
}

TEST_F(ServerTest, CreatedByProgIdWithEveryInterface)
{
    IScanner* scanner = CreateByProgId();
    ASSERT_NE(scanner, nullptr);
    for (const IID* iid : {&IID_IScanner, &IID_IButton, &IID_IXPA, &IID_IXPA2, &IID_IXPA3, &IID_IXPA4, &IID_INVRAM,
                           &IID_INVRAMWrapper, &IID_ILog, &IID_ILampTimer, &IID_IHWProperty, &IID_ILampInstantWarmup,
                           &IID_IResCCD, &IID_IEventNotify, &IID_IExposure}) {
        IUnknown* itf = nullptr;
        // An expectation rather than an assertion lets the loop go on after a failure, and the
        // printed GUID tells which interface is missing.
        EXPECT_EQ(scanner->QueryInterface(*iid, reinterpret_cast<void**>(&itf)), S_OK) << Text(*iid);
        if (itf != nullptr)
            itf->Release();
    }
    ULONG session = 0;
    ULONG error = 99;
    EXPECT_EQ(scanner->OpenScannerSession(nullptr, 0, &session, &error), S_OK);
    // Closing the session here leaves none open for the tests that follow.
    EXPECT_EQ(scanner->CloseScannerSession(session, &error), S_OK);
    scanner->Release();
}

TEST_F(ServerTest, AggregatedThroughCoCreateInstance)
{
    comtest::COuterUnknown outer;
    IScanner* wrong = nullptr;
    // COM lets an aggregating caller ask for IUnknown alone at creation, because the outer object
    // needs the inner object's own IUnknown. A request for IScanner must therefore be refused.
    EXPECT_EQ(CoCreateInstance(CLSID_scanner, &outer, CLSCTX_INPROC_SERVER, IID_IScanner,
                               reinterpret_cast<void**>(&wrong)),
              CLASS_E_NOAGGREGATION);
    // The outer object now holds the inner one's private IUnknown, whose reference count is
    // separate from the outer count.
    ASSERT_EQ(CoCreateInstance(CLSID_scanner, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IScanner* scanner = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IScanner, reinterpret_cast<void**>(&scanner)), S_OK);
    // The interface was asked of the inner object, but its reference is counted on the outer one,
    // which goes from 1 to 2.
    EXPECT_EQ(outer.references, 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(scanner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // Seen from a delegated interface, the identity of the aggregate is the outer object.
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    scanner->Release();
    EXPECT_EQ(outer.references, 1u);
    // This is the last reference to the inner object. A count other than 0 would mean that one of
    // the queries above leaked.
    EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST_F(ServerTest, CallsFromAnotherApartmentGoThroughTheProxy)
{
    IScanner* scanner = CreateByProgId();  // in this multi-threaded apartment
    ASSERT_NE(scanner, nullptr);
    IStream* stream = nullptr;
    // An interface pointer must not be passed raw between apartments. The stream carries it in
    // marshalled form, and the receiving thread unpacks it once and releases the stream.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IScanner, scanner, &stream), S_OK);

    // Each result starts at a value the checks below reject, so a call that never ran cannot pass.
    // That is why read alone starts as S_OK: its expected result is E_FAIL.
    HRESULT open = E_FAIL, lock = E_FAIL, caps = E_FAIL, prop = E_FAIL, read = S_OK, close = E_FAIL;
    ULONG readError = 0;
    bool isProxy = false;
    SCANNER_CAPABILITIES record{};
    std::thread sta([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IScanner* proxy = nullptr;
        if (CoGetInterfaceAndReleaseStream(stream, IID_IScanner, reinterpret_cast<void**>(&proxy)) == S_OK) {
            // COM hands out the original pointer when no marshalling is needed, so a different
            // address shows that a proxy is in between.
            isProxy = proxy != scanner;
            ULONG session = 0;
            ULONG error = 0;
            // A string in, records and strings out, a conformant array out.
            open = proxy->OpenScannerSession(L"", 0, &session, &error);
            lock = proxy->LockScanner(session, LOCK_TYPE_PROCESS, 1000, &error);
            caps = proxy->GetScannerCapabilities(session, &record, &error);
            IHWProperty* property = nullptr;
            if (proxy->QueryInterface(IID_IHWProperty, reinterpret_cast<void**>(&property)) == S_OK) {
                ULONG number = 1;
                prop = property->GetHWPropValue(session, L"HardwareProperty", &number, &error);
                property->Release();
            }
            INVRAMWrapper* nvram = nullptr;
            if (proxy->QueryInterface(IID_INVRAMWrapper, reinterpret_cast<void**>(&nvram)) == S_OK) {
                BYTE buffer[8] = {};
                ULONG actual = 0;
                // The error goes into a variable of its own because the unlock and close calls
                // below write to the shared one.
                read = nvram->RAWReadNVRAM(session, 0, sizeof buffer, buffer, &actual, &readError);
                nvram->Release();
            }
            proxy->UnlockScanner(session, &error);
            close = proxy->CloseScannerSession(session, &error);
            // Proxies belong to this apartment and have to be released before CoUninitialize
            // closes it.
            proxy->Release();
        }
        CoUninitialize();
    });
    // Blocking here is possible because calls into the multi-threaded apartment run on worker
    // threads. An object living in a single-threaded apartment would need this thread to pump
    // messages, and both threads would hang.
    sta.join();
    EXPECT_TRUE(isProxy);
    EXPECT_EQ(open, S_OK);
    EXPECT_EQ(lock, S_OK);
    EXPECT_EQ(caps, S_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.byModelNumber), "R7731");
    EXPECT_EQ(record.dwMaximumHeight, 3696u);
    EXPECT_EQ(prop, S_OK);  // the string in arrived whole: the tag matched
    EXPECT_EQ(read, E_FAIL);  // a session without a device, and its error code travels back
    EXPECT_EQ(readError, DERR_SCANNER_NOT_FOUND);
    EXPECT_EQ(close, S_OK);
    scanner->Release();
}

// A string the driver allocates for an [out] LPWSTR* comes through the proxy whole.
TEST_F(ServerTest, StringOutputsCrossApartments)
{
    IScanner* scanner = CreateByProgId();
    ASSERT_NE(scanner, nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IScanner, scanner, &stream), S_OK);
    HRESULT hr = E_FAIL;
    // The text is copied into these strings before the task memory is freed, so the checks can run
    // after the thread has ended.
    std::wstring value;
    HRESULT nvramHr = E_FAIL;
    std::wstring nvramValue;
    std::thread sta([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IScanner* proxy = nullptr;
        if (CoGetInterfaceAndReleaseStream(stream, IID_IScanner, reinterpret_cast<void**>(&proxy)) == S_OK) {
            ULONG session = 0;
            ULONG error = 0;
            proxy->OpenScannerSession(L"", 0, &session, &error);
            proxy->LockScanner(session, LOCK_TYPE_PROCESS, 1000, &error);
            IHWProperty* property = nullptr;
            if (proxy->QueryInterface(IID_IHWProperty, reinterpret_cast<void**>(&property)) == S_OK) {
                LPWSTR text = nullptr;
                hr = property->GetHWPropString(session, L"HardwareProperty", &text, &error);
                if (text != nullptr)
                    value = text;
                // The caller owns a string returned through an [out] pointer. CoTaskMemFree
                // accepts null, so no test is needed for a failed call.
                CoTaskMemFree(text);
                property->Release();
            }
            proxy->UnlockScanner(session, &error);
            proxy->CloseScannerSession(session, &error);
            // The parameter-memory string of a simulated scanner, written and read back.
            ULONG device = 0;
            proxy->OpenScannerSession(L"sim:flatbed?seed=31", 0, &device, &error);
            // PROCESS: calls through the proxy run on whichever worker thread of the object's
            // apartment takes them, so a THREAD lock would not follow the caller.
            proxy->LockScanner(device, LOCK_TYPE_PROCESS, 1000, &error);
            INVRAMWrapper* wrapper = nullptr;
            if (proxy->QueryInterface(IID_INVRAMWrapper, reinterpret_cast<void**>(&wrapper)) == S_OK) {
                wrapper->SetNVRAMString(device, 1, L"Daxel", &error);
                LPWSTR text = nullptr;
                // The result of the write is not kept. A failed write shows up below as a text
                // that differs from the expected one.
                nvramHr = wrapper->GetNVRAMString(device, 1, &text, &error);
                if (text != nullptr)
                    nvramValue = text;
                CoTaskMemFree(text);
                wrapper->Release();
            }
            proxy->UnlockScanner(device, &error);
            proxy->CloseScannerSession(device, &error);
            proxy->Release();
        }
        CoUninitialize();
    });
    sta.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(value, L"HardwareValue");
    EXPECT_EQ(nvramHr, S_OK);
    EXPECT_EQ(nvramValue, L"Daxel");
    scanner->Release();
}

TEST_F(ServerTest, UnloadWaitsForTheLastObject)
{
    IScanner* scanner = CreateByProgId();
    ASSERT_NE(scanner, nullptr);
    ULONG session = 0;
    ULONG error = 0;
    // The session is left open on purpose while its object is released below.
    ASSERT_EQ(scanner->OpenScannerSession(nullptr, 0, &session, &error), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    scanner->Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);  // the open session does not hold the module
    IScanner* closer = CreateByProgId();
    ASSERT_NE(closer, nullptr);
    // The session number stays valid after the object that opened it is gone, so a second object
    // can close it.
    EXPECT_EQ(closer->CloseScannerSession(session, &error), S_OK);
    closer->Release();
}

// Last: removes what registration wrote, except the CLSID key itself.
TEST_F(ServerTest, ZUnregistrationRemovesTheKeys)
{
    auto unreg = Entry("DllUnregisterServer");
    ASSERT_NE(unreg, nullptr);
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner.1"), "<missing>");
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner\\CurVer"), "<missing>");
    // The marker says that the default value is gone. The key itself may still exist.
    EXPECT_EQ(ReadClassesRoot("CLSID\\" + Text(CLSID_scanner)), "<missing>");
    CLSID clsid{};
    EXPECT_NE(CLSIDFromProgID(L"DAXELDriver.scanner", &clsid), S_OK);
    // Registering again restores it.
    auto reg = Entry("DllRegisterServer");
    // The module was registered once for the whole suite, so the registration has to be back for
    // whatever test runs next.
    EXPECT_EQ(reg(), S_OK);
    EXPECT_EQ(ReadClassesRoot("DAXELDriver.scanner.1"), "scanner Class");
}

}  // namespace
