// The scanner object: identity, aggregation, lifetime, sessions and the scanner lock methods.
#include "interface/scanner.h"

#include <cstring>
#include <new>

#include "interface/frame.h"
#include "interface/module.h"
#include "platform/system.h"

// Except when `ppv` itself is null, a failure leaves *ppv null. On success the caller holds the
// only reference to the new object.
HRESULT CScanner::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregating outer object must take the inner unknown, or it could not control us.
    if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    CScanner* scanner = new (std::nothrow) CScanner(outer);
    if (scanner == nullptr)
        return E_OUTOFMEMORY;
    // A constructor has no result to return, so its failed allocations show up as null members.
    // Nobody holds a reference yet, which is why a plain delete is right.
    if (scanner->m_log == nullptr || scanner->m_buttonLatches == nullptr) {
        delete scanner;
        return E_OUTOFMEMORY;
    }
    // The count starts at 0, so this reference guards the query. If the query fails, the Release
    // below takes the count from 1 to 0 and deletes the object; if it succeeds, the count goes 1,
    // 2, 1 and the caller keeps the last one.
    scanner->m_inner.AddRef();
    const HRESULT result = scanner->m_inner.QueryInterface(riid, ppv);
    scanner->m_inner.Release();
    return result;
}

// The outer pointer is kept without AddRef: the outer object owns this one, and a counted
// reference back would keep both alive for good.
CScanner::CScanner(IUnknown* outer) : m_inner(this), m_outer(outer != nullptr ? outer : &m_inner)
{
    // Paired with ModuleUnlock in the destructor, which also runs when CreateInstance deletes a
    // half-built object.
    ModuleLock();
    m_logSettings = CLogSettings::Acquire(CLSID_scanner);
    m_log.reset(new (std::nothrow) CLog);
    // The trailing parentheses zero the latches.
    m_buttonLatches.reset(new (std::nothrow) BYTE[kButtonCount]());
    if (m_log != nullptr) {
        m_log->WriteLine(kLogTrace, "daxel::Constructor");
        m_log->WriteModuleInfo(0);
    }
    m_defaultDeviceName = kDefaultDeviceName;
    m_settingsSource = &CSystem::Instance();
}

CScanner::~CScanner()
{
    // The log is null when its allocation failed and CreateInstance deletes the object.
    if (m_log != nullptr)
        m_log->WriteLine(kLogTrace, "daxel::Destructor");
    // Torn down in the reverse order of the constructor: the log goes before the settings, and the
    // module lock is given up last, so the module counts as in use until then.
    m_log.reset();
    m_buttonLatches.reset();
    CLogSettings::Release();
    ModuleUnlock();
}

// ---- IUnknown

STDMETHODIMP CScanner::QueryInterface(REFIID riid, void** ppv)
{
    // For a plain object m_outer is &m_inner, so the call ends in CInnerUnknown. For an aggregated
    // one it goes to the outer object, which gives the whole a single identity.
    return m_outer->QueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CScanner::AddRef()
{
    return m_outer->AddRef();
}

STDMETHODIMP_(ULONG) CScanner::Release()
{
    return m_outer->Release();
}

// The query that does not delegate. Each cast picks the base with the right vtable, since the
// interfaces lie at different addresses within the object.
STDMETHODIMP CScanner::CInnerUnknown::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    CScanner* s = m_owner;
    void* found = nullptr;
    // Hands out the inner unknown itself, not a base of CScanner, whose IUnknown methods would
    // lead back to the outer object.
    if (IsEqualIID(riid, IID_IUnknown))
        found = static_cast<IUnknown*>(this);
    else if (IsEqualIID(riid, IID_IScanner))
        found = static_cast<IScanner*>(s);
    else if (IsEqualIID(riid, IID_IButton))
        found = static_cast<IButton*>(s);
    else if (IsEqualIID(riid, IID_IXPA) || IsEqualIID(riid, IID_IXPA2) || IsEqualIID(riid, IID_IXPA3) ||
             IsEqualIID(riid, IID_IXPA4))
        found = static_cast<IXPA4*>(s);
    else if (IsEqualIID(riid, IID_INVRAM))
        found = static_cast<INVRAM*>(s);
    else if (IsEqualIID(riid, IID_INVRAMWrapper))
        found = static_cast<INVRAMWrapper*>(s);
    else if (IsEqualIID(riid, IID_ILog))
        found = static_cast<ILog*>(s);
    else if (IsEqualIID(riid, IID_ILampTimer))
        found = static_cast<ILampTimer*>(s);
    else if (IsEqualIID(riid, IID_IHWProperty))
        found = static_cast<IHWProperty*>(s);
    else if (IsEqualIID(riid, IID_ILampInstantWarmup))
        found = static_cast<ILampInstantWarmup*>(s);
    else if (IsEqualIID(riid, IID_IResCCD))
        found = static_cast<IResCCD*>(s);
    else if (IsEqualIID(riid, IID_IEventNotify))
        found = static_cast<IEventNotify*>(s);
    else if (IsEqualIID(riid, IID_IExposure))
        found = static_cast<IExposure*>(s);
    *ppv = found;
    if (found == nullptr)
        return E_NOINTERFACE;
    // Counts through the pointer being returned. For an interface this delegates, so an aggregated
    // object raises the outer count; for IUnknown it raises the object's own. The cast from void*
    // holds because every interface begins with the IUnknown methods.
    static_cast<IUnknown*>(found)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CScanner::CInnerUnknown::AddRef()
{
    return ++m_owner->m_refCount;
}

STDMETHODIMP_(ULONG) CScanner::CInnerUnknown::Release()
{
    // The count is copied first, because the delete destroys the owner and this inner object with
    // it.
    const ULONG count = --m_owner->m_refCount;
    if (count == 0)
        delete m_owner;
    return count;
}

// ---- Sessions and the scanner lock

STDMETHODIMP CScanner::OpenScannerSession(LPCWSTR pszDevName, ULONG dwDevIOType, ULONG* phSession, ULONG* pdwErrorCode)
{
    // Converted before the trace scope opens, since the scope logs the name. After a failed
    // conversion the name is empty, which would otherwise mean the default device.
    std::string name;
    bool converted = true;
    try {
        name = platform::WideToAnsi(pszDevName);
    } catch (...) {
        converted = false;  // reported below, once the scope is open
    }
    CHRESULT hr("daxel::OpenScannerSession", 0, pdwErrorCode, 0, "pwszDevName=%s,dwDevIOType=%d", name.c_str(),
                static_cast<int>(dwDevIOType));
    hr = S_OK;
    if (phSession == nullptr || pdwErrorCode == nullptr)
        return E_POINTER;
    *pdwErrorCode = 0;
    *phSession = 0;
    // A name that could not be converted must not open the default device instead.
    if (!converted) {
        FailCall(hr, pdwErrorCode, DERR_OUT_OF_MEMORY);
        return hr;
    }

    // No exception may cross the COM interface, so each one becomes an error code, with lack of
    // memory told apart from the rest.
    try {
        return OpenSession(hr, name, phSession, pdwErrorCode);
    } catch (const std::bad_alloc&) {
        FailCall(hr, pdwErrorCode, DERR_OUT_OF_MEMORY);
    } catch (...) {
        FailCall(hr, pdwErrorCode, DERR_UNKNOWN);
    }
    return hr;
}

// Only the first open of a name sets up the device; later ones share its record. Each failure
// after the record is acquired and found valid closes the session again, so no reference stays
// behind.
HRESULT CScanner::OpenSession(CHRESULT& hr, std::string name, ULONG* phSession, ULONG* pdwErrorCode)
{
    // Remembered before the default name is filled in. A session opened without a name gets a
    // record but no device, and RequireDevice then reports DERR_SCANNER_NOT_FOUND for it.
    const bool hasDevice = !name.empty();
    if (!hasDevice)
        name = m_defaultDeviceName;
    // The record keeps the name in a fixed field; a longer one would be cut and then share a
    // record with another device.
    if (name.size() >= kDeviceNameSize) {
        FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
        return hr;
    }

    LONG count = 0;
    const SessionPtr session = AcquireSession(name.c_str(), &count);
    *phSession = session->handle;
    m_log->WriteFormatted("Session ID is 0x%lx", static_cast<unsigned long>(session->handle));
    if (session->handle == 0) {
        FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
        return hr;
    }
    if (count > 1)
        return hr;  // shares the open record and its powered device

    // The cleanup closes report here, so that their result does not end up in the caller's error
    // code.
    ULONG closeError = 0;
    // Held while the device is being opened and powered, and given up at the end; a caller who
    // needs the lock afterwards takes it with LockScanner.
    if (session->lock.Lock(CScannerLock::kThread, 30000) == 0) {
        static_cast<IScanner*>(this)->CloseScannerSession(session->handle, &closeError);
        *phSession = 0;
        FailCall(hr, pdwErrorCode, DERR_SCANNER_LOCK_FAILED);
        return hr;
    }

    // Starts as success, because a session without a device has nothing to open.
    int opened = 1;
    if (hasDevice) {
        try {
            opened = OpenSessionDevice(*session, name.c_str());
        } catch (...) {
            opened = 0;  // nothing thrown may cross the interface
        }
    }
    if (opened == 0) {
        // The close releases the lock taken above, and the device with the record.
        static_cast<IScanner*>(this)->CloseScannerSession(session->handle, &closeError);
        *phSession = 0;
        FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
        return hr;
    }
    session->lock.Unlock();
    return hr;
}

// Cleans up nothing on failure: the device stays in the session state, and OpenSession's close
// disposes of it.
int CScanner::OpenSessionDevice(CSession& session, const char* name)
{
    SessionState& state = session.state;
    state.device = CreateSessionDevice();
    if (state.device == nullptr)
        return 0;
    CSessionDevice& device = *state.device;
    device.CloseDevice();
    if (device.OpenDevice(name) != 1)
        return 0;
    const char* text = nullptr;
    // A length of 0 means that no settings were read from the file, and the defaults are used
    // instead.
    DWORD length = m_settingsSource->ReadSettingsFile(&text);
    if (length == 0)
        length = m_settingsSource->GetDefaultSettings(&text);
    device.LoadSettings(text, length);
    // Comes only after LoadSettings has used the text.
    m_settingsSource->FreeText();
    const int powered = device.PowerOn();
    // Recorded even if PowerOn failed, as CloseScannerSession goes by this handle to decide
    // whether to unload the settings and close the device.
    state.deviceHandle = device.GetDeviceHandle();
    state.smallAdapterPresent = device.GetJunior();
    state.largeAdapterPresent = device.GetSenior();
    return powered;
}

// Needs no scanner lock. Each close gives back one open, and the device goes only with the last
// one.
STDMETHODIMP CScanner::CloseScannerSession(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::CloseScannerSession", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, false, [&](CSession& session) {
        // The frame's reference keeps the record alive until the close is done.
        LONG count = 0;
        if (ReleaseSession(session, &count) == 0) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_SESSION);
            return;
        }
        // Other opens still share the record, so the device stays powered for them.
        if (count > 0)
            return;
        SessionState& state = session.state;
        if (state.device != nullptr) {
            // A handle of 0 or all ones counts as no open device; the object is then just
            // destroyed.
            if (state.deviceHandle != 0 && state.deviceHandle != ~uint64_t{0}) {
                state.device->UnloadSettings();
                state.device->CloseDevice();
            }
            state.device.reset();
        }
    });
}

// Runs the frame without its lock check, as the caller is only now asking for the lock.
STDMETHODIMP CScanner::LockScanner(ULONG hSession, unsigned short wLockType, ULONG dwTimeout, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::LockScanner", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, false, [&](CSession& session) {
        if (session.lock.Lock(wLockType, dwTimeout) == 0)
            FailCall(hr, pdwErrorCode, DERR_SCANNER_LOCK_FAILED);
    });
}

STDMETHODIMP CScanner::UnlockScanner(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::UnlockScanner", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, false, [&](CSession& session) {
        // The lock itself tells whether there was anything to release, so the frame's check is
        // left out here too.
        if (session.lock.Unlock() == 0)
            FailCall(hr, pdwErrorCode, DERR_SCANNER_NOT_LOCKED);
    });
}

// Sends nothing to the device. The body is empty, so success only means that the session was found
// and the frame's lock check passed.
STDMETHODIMP CScanner::InitializeScanner(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::InitializeScanner", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [](CSession&) {});
}

// Like InitializeScanner, this only runs the frame's checks and leaves the device and the session
// state alone.
STDMETHODIMP CScanner::ResetScanner(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ResetScanner", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [](CSession&) {});
}

// On null the error is already recorded, so a caller only has to return. The session keeps
// ownership of the pointer.
CSessionDevice* CScanner::RequireDevice(CHRESULT& hr, CSession& session, ULONG* pdwErrorCode)
{
    CSessionDevice* device = session.state.device.get();
    if (device == nullptr)
        FailCall(hr, pdwErrorCode, DERR_SCANNER_NOT_FOUND);
    return device;
}

// ---- ILog: no session, no trace scope, no lock

STDMETHODIMP CScanner::LogString(ULONG dwFunctionAttribute, LPCWSTR pszString)
{
    // A null text is accepted and writes nothing.
    if (pszString == nullptr)
        return S_OK;
    try {
        const std::string text = platform::WideToAnsi(pszString);
        m_log->WriteLine(dwFunctionAttribute, text.c_str());
    } catch (...) {
        // A text that cannot be converted writes no line.
    }
    return S_OK;
}

// Without a settings object every level is reported as disabled, and the call still succeeds.
STDMETHODIMP CScanner::IsEnabled(ULONG dwFunctionAttribute, unsigned char* pbyEnabled)
{
    if (pbyEnabled == nullptr)
        return E_POINTER;
    *pbyEnabled = (m_logSettings != nullptr && m_logSettings->IsLevelEnabled(dwFunctionAttribute)) ? 1 : 0;
    return S_OK;
}
