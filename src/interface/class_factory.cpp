// The module lock count and the cached class object of the scanner class.
#include <atomic>

#include "interface/module.h"
#include "interface/scanner.h"

namespace {

std::atomic<LONG> g_moduleLocks{0};

// One module-wide factory; references to it hold the module like objects do.
class CScannerClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        ModuleLock();
        return 2;  // static: the count is the module's
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        ModuleUnlock();
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        return CScanner::CreateInstance(pUnkOuter, riid, ppvObject);
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        if (fLock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }
};

CScannerClassFactory g_scannerFactory;

}  // namespace

void ModuleLock()
{
    ++g_moduleLocks;
}

void ModuleUnlock()
{
    --g_moduleLocks;
}

LONG ModuleLockCount()
{
    return g_moduleLocks.load();
}

HRESULT GetScannerClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_scanner))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_scannerFactory.QueryInterface(riid, ppv);
}
