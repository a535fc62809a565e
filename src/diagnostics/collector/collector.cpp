// qxlogcollector.dll: CLSID_LogCollector appends every entry the driver delivers to the file its registry value names.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "diagnostics/collector/collector_ids.h"
#include "diagnostics/sync.h"
#include "logcollector.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

// Appends log text handed over through COM to one file, and carries the class factory and
// registration entry points that make the collector creatable. DllGetClassObject hands out the
// static factory, whose CreateInstance builds a CLogCollector; a Deliver call with text then goes
// through AppendRecord, which looks up the path again and writes the record. Live collectors,
// factory references and LockServer calls share g_moduleLocks, and DllCanUnloadNow agrees to
// unloading at zero. Registration writes the class key and, where none can be read, the output
// file name that AppendRecord later reads.
std::atomic<LONG> g_moduleLocks{0};
// Just its address matters: DllRegisterServer passes it to platform::ModulePath to get the path it
// stores under InprocServer32.
const char kModuleAnchor = 0;
std::mutex g_fileMutex;  // one append at a time within the process; CLockableResource across processes

// Wait limit for the cross-process lock; when the lock is not obtained, AppendRecord still goes on
// to write its record.
constexpr DWORD kFileLockTimeoutMs = 2000;
// SELFREG_E_CLASS of <olectl.h>.
constexpr HRESULT kSelfRegClassError = static_cast<HRESULT>(0x80040201);

// Runs again for each record, so a changed registry value takes effect at the next delivery.
std::string CollectorFilePath()
{
    std::string path;
    if (platform::RegistryReadString(platform::Hive::LocalMachine, kCollectorSettingsKey, kCollectorFileValue, &path) &&
        !path.empty())
        return path;
    return platform::TempDirectory() + kCollectorDefaultFileName;
}

// Each delivery is one record: a header line, then the text as received, then a newline.
void AppendRecord(DWORD processId, const char* text, DWORD cbText)
{
    // cbText comes from the caller: never read past the string's NUL or the claimed length.
    const size_t length = cbText > 0 ? strnlen(text, cbText) : 0;
    char header[96];
    // The header carries the claimed length, which can exceed the text written: process 4660
    // sending "abc" plus its NUL with cbText 4 gives "PID=0x1234 Length=4" followed by three bytes
    // of text.
    std::snprintf(header, sizeof header, "PID=0x%lx Length=%lu\n", static_cast<unsigned long>(processId),
                  static_cast<unsigned long>(cbText));
    const std::string path = CollectorFilePath();
    // Taken before the cross-process lock and held until return, so threads of this process queue
    // here instead of spending the lock timeout on one another.
    std::lock_guard<std::mutex> guard(g_fileMutex);
    CLockableResource fileLock(path.c_str());
    const bool locked = fileLock.Lock(kFileLockTimeoutMs);
    // Opening and closing around each record keeps the file from staying open between deliveries;
    // binary append mode keeps each newline a single byte.
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fwrite(header, 1, std::strlen(header), file);
        std::fwrite(text, 1, length, file);
        std::fwrite("\n", 1, 1, file);
        std::fclose(file);
    }
    if (locked)
        fileLock.Unlock();
}

// Free-threaded (threading model "Both" plus the free-threaded marshaler), so one object serves
// every apartment of the process directly and the driver's global interface table hands out the
// same pointer on every thread.
class CLogCollector final : public ILogCollector {
public:
    CLogCollector() { g_moduleLocks.fetch_add(1); }
    ~CLogCollector()
    {
        if (m_marshaler != nullptr)
            m_marshaler->Release();
        g_moduleLocks.fetch_sub(1);
    }

    // The marshaler is aggregated: with this as its outer object, its IMarshal shares this
    // object's identity and reference count, while m_marshaler holds the inner reference that the
    // destructor releases. Must run before QueryInterface can answer for IMarshal.
    HRESULT Init() { return CoCreateFreeThreadedMarshaler(this, &m_marshaler); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ILogCollector)) {
            *ppv = static_cast<ILogCollector*>(this);
            AddRef();
            return S_OK;
        }
        if (IsEqualIID(riid, IID_IMarshal) && m_marshaler != nullptr)
            return m_marshaler->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(m_refs.fetch_add(1) + 1); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because the object, m_refs included, is gone after the
        // delete.
        const LONG refs = m_refs.fetch_sub(1) - 1;
        if (refs == 0)
            delete this;
        return static_cast<ULONG>(refs);
    }

    STDMETHODIMP Reserved() override { return S_OK; }
    STDMETHODIMP Deliver(ULONG dwProcessId, const char* pszText, ULONG cbText) override
    {
        if (pszText == nullptr)
            return E_POINTER;
        AppendRecord(dwProcessId, pszText, cbText);
        return S_OK;
    }

private:
    // Starts at one for the creator, which CreateInstance gives up at its end.
    std::atomic<LONG> m_refs{1};
    IUnknown* m_marshaler = nullptr;
};

class CCollectorFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The factory is static; its references only keep the module loaded.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(g_moduleLocks.fetch_add(1) + 1); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(g_moduleLocks.fetch_sub(1) - 1); }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* collector = new (std::nothrow) CLogCollector();
        if (collector == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = collector->Init();
        if (SUCCEEDED(hr))
            hr = collector->QueryInterface(riid, ppv);
        // Drops the creation reference. After a successful QueryInterface the caller's own
        // reference keeps the object alive; after a failed Init or QueryInterface this call
        // destroys it.
        collector->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            g_moduleLocks.fetch_add(1);
        else
            g_moduleLocks.fetch_sub(1);
        return S_OK;
    }
};

CCollectorFactory g_factory;

std::string ClassKey()
{
    return "CLSID\\" + platform::GuidToRegistryText(CLSID_LogCollector);
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_LogCollector))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow()
{
    return g_moduleLocks.load() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer()
{
    const std::string path = platform::ModulePath(&kModuleAnchor);
    if (path.empty())
        return kSelfRegClassError;
    const platform::Hive root = platform::Hive::ClassesRoot;
    const std::string key = ClassKey();
    bool ok = platform::RegistryWriteString(root, key, "", "Daxel Log Collector") &&
              platform::RegistryWriteString(root, key + "\\InprocServer32", "", path) &&
              platform::RegistryWriteString(root, key + "\\InprocServer32", "ThreadingModel", "Both");
    if (!ok)
        return kSelfRegClassError;
    // Name the output file unless an administrator already chose one.
    std::string file;
    if (!platform::RegistryReadString(platform::Hive::LocalMachine, kCollectorSettingsKey, kCollectorFileValue, &file))
        platform::RegistryWriteString(platform::Hive::LocalMachine, kCollectorSettingsKey, kCollectorFileValue,
                                      platform::TempDirectory() + kCollectorDefaultFileName);
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    return platform::RegistryDeleteTree(platform::Hive::ClassesRoot, ClassKey()) ? S_OK : kSelfRegClassError;
}
