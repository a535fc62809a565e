// The scanner object itself: its interfaces, aggregation, the class object and the module count.
#include <string>

#include "outer_unknown.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "scanner_fixture.h"

namespace comtest {
namespace {

// The table holds the addresses of the IID constants, which lets the loop below pick out single
// interfaces by comparing pointers instead of GUID contents.
const IID* const kInterfaces[] = {
    &IID_IScanner,      &IID_IButton, &IID_IXPA,       &IID_IXPA2,          &IID_IXPA3,
    &IID_IXPA4,         &IID_INVRAM,  &IID_INVRAMWrapper, &IID_ILog,          &IID_ILampTimer,
    &IID_IHWProperty,   &IID_ILampInstantWarmup, &IID_IResCCD, &IID_IEventNotify, &IID_IExposure,
};

// COM requires that asking any interface of an object for IUnknown gives the same pointer, as
// clients compare these pointers to tell objects apart. Each interface is therefore queried and
// then asked for its way back.
TEST(ObjectTest, EveryInterfaceIsReachableAndSharesOneIdentity)
{
    CRef<IScanner> scanner(CreateScanner());
    ASSERT_TRUE(scanner);
    CRef<IUnknown> identity(Query<IUnknown>(scanner.get(), IID_IUnknown));
    ASSERT_TRUE(identity);
    void* xpa = nullptr;
    for (const IID* iid : kInterfaces) {
        CRef<IUnknown> itf(Query<IUnknown>(scanner.get(), *iid));
        ASSERT_TRUE(itf) << platform::GuidToRegistryText(*iid);
        CRef<IUnknown> back(Query<IUnknown>(itf.get(), IID_IUnknown));
        EXPECT_EQ(back.get(), identity.get());
        // One IXPA4 vtable serves IXPA to IXPA3.
        if (iid == &IID_IXPA || iid == &IID_IXPA2 || iid == &IID_IXPA3 || iid == &IID_IXPA4) {
            // The first of the four interfaces sets the pointer, and the ones after it must match
            // it.
            if (xpa == nullptr)
                xpa = itf.get();
            EXPECT_EQ(itf.get(), xpa);
        }
    }
    // Starting from a non-null pointer makes the null check below prove that a failed query clears
    // the caller's variable.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(scanner->QueryInterface(IID_IEventCallback, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(scanner->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(scanner->QueryInterface(IID_IScanner, nullptr), E_POINTER);
}

TEST(ObjectTest, ConstructionAndDestructionAreLogged)
{
    // The module is loaded before the log is cleared, so nothing that loading may write gets into
    // the text checked below.
    LoadModule();
    ClearLog();
    CRef<IScanner> scanner(CreateScanner());
    ASSERT_TRUE(scanner);
    const std::string log = LogText();
    const size_t constructor = log.find("daxel::Constructor");
    ASSERT_NE(constructor, std::string::npos);
    EXPECT_GT(log.find("Module: "), constructor);
    EXPECT_NE(log.find(", Version: "), std::string::npos);
    // No destructor line may appear while the reference is held. Reset then drops the last one,
    // and the line must be there as soon as it returns.
    EXPECT_EQ(CountInLog("daxel::Destructor"), 0);
    scanner.Reset();
    EXPECT_EQ(CountInLog("daxel::Destructor"), 1);
}

// An aggregated object has two unknowns: its own, which the outer object keeps and which controls
// its lifetime, and the one seen through its other interfaces, which forwards to the outer object.
// The reference counts below follow that split.
TEST(ObjectTest, AnAggregatedObjectDelegatesItsUnknownToTheOuterObject)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(GetClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The outer object starts with one reference for the test itself, so a count of 1 means that
    // every interface has been given back.
    COuterUnknown outer;
    void* inner = nullptr;
    // An outer object must take the inner unknown.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IScanner, &inner), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &inner), S_OK);
    factory->Release();
    // This is the inner object's own unknown, and the test now holds its single reference until
    // the Release at the end. The outer object needs it to answer queries for anything but
    // IUnknown.
    outer.inner = static_cast<IUnknown*>(inner);

    void* itf = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IButton, &itf), S_OK);
    auto* button = static_cast<IButton*>(itf);
    EXPECT_EQ(outer.references, 2u);  // the interface's reference is the outer object's
    void* unknown = nullptr;
    // The query goes through the button to the outer object, which answers with itself and raises
    // its count from 2 to 3; the Release below brings it back to 2.
    ASSERT_EQ(button->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(&outer));
    static_cast<IUnknown*>(unknown)->Release();
    // Through the outer object's QueryInterface every interface is reachable.
    ASSERT_EQ(button->QueryInterface(IID_IExposure, &itf), S_OK);
    static_cast<IExposure*>(itf)->Release();
    button->Release();
    // The button's Release took the count from 2 to 1, so both interfaces returned their
    // references to the outer object and not to the inner one.
    EXPECT_EQ(outer.references, 1u);

    // The log is cleared while the object is still alive, so the one destructor line counted below
    // belongs to it.
    LoadModule();
    ClearLog();
    EXPECT_EQ(outer.inner->Release(), 0u);  // the inner unknown controls the lifetime
    EXPECT_EQ(CountInLog("daxel::Destructor"), 1);
}

TEST(ObjectTest, ClassObjectProtocol)
{
    void* object = reinterpret_cast<void*>(1);
    // An arbitrary class id that the module does not serve.
    const CLSID other = {0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
    EXPECT_EQ(GetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(GetClassObject(CLSID_scanner, IID_IClassFactory, nullptr), E_POINTER);
    IClassFactory* first = nullptr;
    IClassFactory* second = nullptr;
    ASSERT_EQ(GetClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
    // The second request asks for IUnknown instead of IClassFactory and must still reach the same
    // class object.
    ASSERT_EQ(GetClassObject(CLSID_scanner, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(first), static_cast<IUnknown*>(second));  // cached
    // A missing result pointer is refused with E_POINTER, while an interface the scanner lacks
    // gives E_NOINTERFACE.
    EXPECT_EQ(first->CreateInstance(nullptr, IID_IScanner, nullptr), E_POINTER);
    EXPECT_EQ(first->CreateInstance(nullptr, IID_IEventCallback, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    second->Release();
    first->Release();
}

TEST(ObjectTest, UnloadIsRefusedWhileObjectsOrServerLocksLive)
{
    // The module's count is shared by the whole program, so this holds only if earlier tests
    // released all their objects and server locks.
    EXPECT_EQ(CanUnloadNow(), S_OK);
    CRef<IScanner> scanner(CreateScanner());
    ASSERT_TRUE(scanner);
    ULONG session = 0;
    ULONG error = 0;
    ASSERT_EQ(scanner->OpenScannerSession(nullptr, 0, &session, &error), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    scanner.Reset();
    // An open session does not hold the module.
    EXPECT_EQ(CanUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(GetClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The server lock is counted for the module and not for the factory: it outlives the Release
    // below and is taken back through a newly requested factory.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    ASSERT_EQ(GetClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);

    // The session outlived the object that opened it, so a different scanner object can close it
    // by its number. Without this it would stay open for the tests that follow.
    CRef<IScanner> closer(CreateScanner());
    EXPECT_EQ(closer->CloseScannerSession(session, &error), S_OK);
}

#ifndef _WIN32
// POSIX has no marshalling code or type library to register; the class keys go to the platform's
// registry file (tests/win/com covers the Windows registration).
TEST(ObjectTest, RegistrationWritesTheClassKeysToTheRegistryFile)
{
    auto reg = ModuleEntry("DllRegisterServer");
    auto unreg = ModuleEntry("DllUnregisterServer");
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    const std::string classKey = "CLSID\\" + platform::GuidToRegistryText(CLSID_scanner);
    // An empty name reads a key's default value. The "<missing>" text keeps an absent value apart
    // from one that is present but empty.
    auto read = [](const std::string& key, const char* name = "") {
        std::string value;
        return platform::RegistryReadString(platform::Hive::ClassesRoot, key, name, &value) ? value : "<missing>";
    };
    EXPECT_EQ(read("DAXELDriver.scanner"), "scanner Class");
    EXPECT_EQ(read("DAXELDriver.scanner\\CurVer"), "DAXELDriver.scanner.1");
    EXPECT_EQ(read("DAXELDriver.scanner.1\\CLSID"), platform::GuidToRegistryText(CLSID_scanner));
    EXPECT_EQ(read(classKey + "\\InprocServer32", "ThreadingModel"), "Both");
    // The address of the entry point is used to find the module's own file, which must be the path
    // registered for the server.
    EXPECT_EQ(read(classKey + "\\InprocServer32"), platform::ModulePath(reinterpret_cast<const void*>(reg)));
    EXPECT_EQ(read(classKey + "\\TypeLib"), platform::GuidToRegistryText(LIBID_DRIVERLib));
    // The reads above use EXPECT, so a wrong value does not end the test early and the keys are
    // still removed.
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(read("DAXELDriver.scanner"), "<missing>");
    EXPECT_EQ(read(classKey + "\\ProgID"), "<missing>");
}
#endif

}  // namespace
}  // namespace comtest
