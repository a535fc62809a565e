// Calls through the module's proxy/stub code: an object of the test in the multi-threaded
// apartment, called from a single-threaded one, so every argument is marshalled.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "daxel/driver.h"
#include "platform/system.h"

namespace {

// Passes strings, arrays and records through the module's proxy/stub code and checks that they
// arrive unchanged in both directions. Two probe objects stand in for the driver and live in the
// multi-threaded apartment of the test thread. The fixture marshals a probe's interface to a
// second, single-threaded thread, runs the test's body there on the proxy and joins the thread.
// The body stores its results in the test's local variables, which are checked after the join.
// Registration of the module comes first, since COM finds the proxy code through the registry.
std::basic_string<WCHAR> Wide(const char* text)
{
    return platform::AnsiToWide(text);
}

// The buffer comes from the COM task allocator because the receiver of an [out] string frees it
// with CoTaskMemFree. The size includes the terminator, and a failed allocation gives null.
WCHAR* TaskString(const char* text)
{
    std::basic_string<WCHAR> wide = Wide(text);
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (copy != nullptr)
        std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return copy;
}

// Answers with values derived from its inputs, so a value lost or mangled on the way shows.
class CProbe : public IHWProperty, public INVRAM {
public:
    // The class has two COM bases and so two IUnknown parts. IUnknown is answered through
    // IHWProperty each time, because COM compares that pointer to decide whether two interfaces
    // belong to one object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IHWProperty))
            *ppv = static_cast<IHWProperty*>(this);
        else if (IsEqualIID(riid, IID_INVRAM))
            *ppv = static_cast<INVRAM*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing, as the probe is a member of the fixture and ends with it.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    // The tag comes back with "=value" appended; an unknown tag fails with a driver error.
    HRESULT STDMETHODCALLTYPE GetHWPropString(ULONG, LPCWSTR tag, LPWSTR* value, ULONG* error) override
    {
        *error = 0;
        std::string text = platform::WideToAnsi(tag);
        if (text == "missing") {
            *value = nullptr;
            *error = 14;
            // Output values are set even on failure, so the test can see whether they travel back
            // along with the error code.
            return E_FAIL;
        }
        *value = TaskString((text + "=value").c_str());
        return S_OK;
    }
    // Mixes both inputs into one number: session 40 with a tag of 12 characters gives 52.
    HRESULT STDMETHODCALLTYPE GetHWPropValue(ULONG session, LPCWSTR tag, ULONG* value, ULONG* error) override
    {
        *value = session + static_cast<ULONG>(platform::WideLength(tag));
        *error = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetNVRAMCapabilities(ULONG, NVRAM_CAPABILITIES* caps, ULONG* error) override
    {
        std::memset(caps, 0, sizeof *caps);
        caps->wNVRAMSize = 128;
        // A marker in an element far inside the reserved array shows whether the record is copied
        // that far.
        caps->dwReserved[9] = 0xA5A5A5A5;
        *error = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteNVRAM(ULONG, int, ULONG count, BYTE* data, ULONG* actual, ULONG* error) override
    {
        // Takes the length from count, so a zero byte in the data does not end the copy.
        m_written.assign(reinterpret_cast<const char*>(data), count);
        *actual = count;
        *error = 0;
        return S_OK;
    }
    // Fills the buffer with a run that depends on both inputs: start 10 and count 5 give 10 to 14.
    HRESULT STDMETHODCALLTYPE ReadNVRAM(ULONG, int start, ULONG count, BYTE* data, ULONG* actual, ULONG* error) override
    {
        for (ULONG i = 0; i < count; ++i)
            data[i] = static_cast<BYTE>(start + i);
        *actual = count;
        *error = 0;
        return S_OK;
    }

    // Atomic because proxied calls arrive on worker threads. The count starts at 1 for the owner,
    // which never gives that reference up.
    std::atomic<ULONG> m_refs{1};
    std::string m_written;
};

// A scanner whose SetScannerParameters rounds the width up as a BW request is rounded; every
// other method is refused.
class CScannerProbe : public IScanner {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IScanner))
            return E_NOINTERFACE;
        *ppv = static_cast<IScanner*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    HRESULT STDMETHODCALLTYPE SetScannerParameters(ULONG, SCANNER_PARAMETERS* params, ULONG* error) override
    {
        // Rounds up to a multiple of 8: 100 becomes 107 / 8 * 8 = 104, and 104 stays 104.
        params->dwWidth = (params->dwWidth + 7) / 8 * 8;
        *error = 0;
        return S_OK;
    }

    // The methods from here on have to exist for the class to be instantiated, but no test calls
    // them.
    HRESULT STDMETHODCALLTYPE OpenScannerSession(LPCWSTR, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CloseScannerSession(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockScanner(ULONG, USHORT, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockScanner(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLampStatus(ULONG, BYTE*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LampOn(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LampOff(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetScannerCapabilities(ULONG, SCANNER_CAPABILITIES*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBufferInfo(ULONG, SCANNER_PARAMETERS*, BUFFER_INFO*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InitializeScanner(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResetScanner(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGammaTable(ULONG, ULONG, BYTE*, BYTE*, BYTE*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StartScan(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopScan(ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadScan(ULONG, BYTE*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadScanEx(ULONG, BYTE*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }

    std::atomic<ULONG> m_refs{1};
};

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_module = LoadLibraryA(DAXEL_MODULE_NAME);
        ASSERT_NE(s_module, nullptr);
        auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(s_module, "DllRegisterServer")));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }

    // The probes have to live in the multi-threaded apartment. Its calls are served by worker
    // threads, so the test thread can block in join while the body calls back into it.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // Runs body on a single-threaded apartment with a proxy for the probe's interface iid.
    template <typename Interface, typename Body>
    void FromAnotherApartment(REFIID iid, Body body)
    {
        // The cast selects the base part of the probe that matches iid. CProbe has two interface
        // bases, and the wrong one would hand COM a pointer with another method table.
        FromAnotherApartment<Interface>(iid, static_cast<Interface*>(&m_probe), body);
    }

    template <typename Interface, typename Body>
    void FromAnotherApartment(REFIID iid, Interface* object, Body body)
    {
        IStream* stream = nullptr;
        // On failure this leaves the helper but not the calling test, whose body then never runs.
        // The starting values of the test's variables make its own checks fail.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(iid, object, &stream), S_OK);
        bool gotProxy = false;
        // Capturing by reference works because the thread is joined before this function returns.
        std::thread sta([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            Interface* proxy = nullptr;
            if (CoGetInterfaceAndReleaseStream(stream, iid, reinterpret_cast<void**>(&proxy)) == S_OK) {
                // Equal pointers would mean a direct call without marshalling, which would prove
                // nothing about the proxy code.
                gotProxy = proxy != object;
                body(proxy);
                // The proxy is valid during the body alone and has to be released before the
                // apartment closes.
                proxy->Release();
            }
            CoUninitialize();
        });
        sta.join();
        EXPECT_TRUE(gotProxy);
    }

    // GoogleTest builds a new fixture for each test, so the recorded bytes and the reference count
    // start afresh.
    CProbe m_probe;
    static HMODULE s_module;
};

HMODULE ProxyTest::s_module = nullptr;

TEST_F(ProxyTest, StringInAndTaskAllocatedStringOut)
{
    HRESULT hr = E_UNEXPECTED;
    HRESULT missingHr = E_UNEXPECTED;
    ULONG error = 99;
    ULONG missingError = 0;
    std::string value = "<none>";
    bool missingIsNull = false;
    ULONG length = 0;
    FromAnotherApartment<IHWProperty>(IID_IHWProperty, [&](IHWProperty* proxy) {
        LPWSTR text = nullptr;
        // The two bytes outside ASCII show that such characters survive both conversions and the
        // trip through the proxy.
        hr = proxy->GetHWPropString(1, Wide("Lamp\xc3\xa9").c_str(), &text, &error);
        if (text != nullptr)
            value = platform::WideToAnsi(text);
        CoTaskMemFree(text);
        // Starts as a non-null dummy, so a null afterwards must have been written by the call. It
        // is never dereferenced.
        LPWSTR none = reinterpret_cast<LPWSTR>(1);
        missingHr = proxy->GetHWPropString(1, Wide("missing").c_str(), &none, &missingError);
        missingIsNull = none == nullptr;
        proxy->GetHWPropValue(40, Wide("twelve chars").c_str(), &length, &error);
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(value, "Lamp\xc3\xa9=value");
    EXPECT_EQ(missingHr, E_FAIL);
    EXPECT_EQ(missingError, 14u);  // the driver error travels back with the failure
    EXPECT_TRUE(missingIsNull);
    EXPECT_EQ(length, 52u);
}

TEST_F(ProxyTest, ConformantArraysAndRecords)
{
    BYTE read[5] = {};
    ULONG readActual = 0;
    ULONG writeActual = 0;
    NVRAM_CAPABILITIES caps{};
    ULONG error = 0;
    FromAnotherApartment<INVRAM>(IID_INVRAM, [&](INVRAM* proxy) {
        // The zero in the middle would cut the array short if it were treated as a string.
        BYTE data[3] = {'a', 0, 'c'};
        proxy->WriteNVRAM(1, 0, sizeof data, data, &writeActual, &error);
        proxy->ReadNVRAM(1, 10, sizeof read, read, &readActual, &error);
        proxy->GetNVRAMCapabilities(1, &caps, &error);
    });
    // The explicit length keeps the embedded zero in the expected string.
    EXPECT_EQ(m_probe.m_written, std::string("a\0c", 3));
    EXPECT_EQ(writeActual, 3u);
    EXPECT_EQ(readActual, 5u);
    const BYTE expected[5] = {10, 11, 12, 13, 14};
    EXPECT_EQ(std::memcmp(read, expected, sizeof read), 0);
    EXPECT_EQ(caps.wNVRAMSize, 128);
    EXPECT_EQ(caps.dwReserved[9], 0xA5A5A5A5u);
}

// The driver rounds a BW width up and writes it back; the record must travel back to the caller.
TEST_F(ProxyTest, ScanParametersComeBackRewritten)
{
    // A local object, handed over through the overload that takes a pointer. It outlives the
    // proxy, because the helper joins its thread before returning.
    CScannerProbe scanner;
    SCANNER_PARAMETERS params{};
    params.dwWidth = 100;
    params.dwScanMode = SCAN_MODE_BW;
    // The probe does not touch this field, so its value has to survive the trip in and the trip
    // back.
    params.dwReserved[11] = 0x5A5A5A5A;
    HRESULT hr = E_UNEXPECTED;
    ULONG error = 99;
    FromAnotherApartment<IScanner>(IID_IScanner, &scanner, [&](IScanner* proxy) {
        hr = proxy->SetScannerParameters(1, &params, &error);
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(params.dwWidth, 104u);
    EXPECT_EQ(params.dwScanMode, SCAN_MODE_BW);
    EXPECT_EQ(params.dwReserved[11], 0x5A5A5A5Au);
}

}  // namespace
