// Opening, locking, unlocking and closing a scanner session.
#include "session.h"

#include "platform/system.h"

namespace daxelscan {

namespace {

// Opens a session in two steps, open then lock, each recorded in its own flag. Close undoes just
// the steps that succeeded, unlocking before it closes, and clears both flags so that a second
// call does nothing. A failed Open leaves its text in error.
constexpr USHORT kProcessLock = 0;
constexpr ULONG kLockTimeoutMs = 30000;

}  // namespace

bool CScannerSession::Open(const std::string& device, std::string* error)
{
    const std::basic_string<WCHAR> name = platform::AnsiToWide(device.c_str());
    ULONG code = 0;
    HRESULT hr = m_scanner->OpenScannerSession(name.c_str(), 0, &m_handle, &code);
    if (hr != S_OK) {
        *error = "cannot open the device \"" + device + "\": OpenScannerSession failed with " + DescribeFailure(hr, code);
        if (code == 12)
            *error += "; check the path (--list shows the scanners found)";
        return false;
    }
    m_open = true;
    hr = m_scanner->LockScanner(m_handle, kProcessLock, kLockTimeoutMs, &code);
    if (hr != S_OK) {
        *error = "cannot lock the device \"" + device + "\" (another program may be scanning): LockScanner failed with " +
                 DescribeFailure(hr, code);
        // The session is still open here, with m_open set; Close ends it later without an unlock.
        return false;
    }
    m_locked = true;
    return true;
}

void CScannerSession::Close()
{
    ULONG code = 0;
    if (m_locked)
        m_scanner->UnlockScanner(m_handle, &code);
    if (m_open)
        m_scanner->CloseScannerSession(m_handle, &code);
    m_locked = m_open = false;
}

}  // namespace daxelscan
