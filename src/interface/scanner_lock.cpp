// The scanner lock's ownership record, its named semaphore and its log lines.
#include "interface/scanner_lock.h"

#include "diagnostics/trace.h"
#include "platform/system.h"

namespace {

constexpr DWORD kLockProgress = kLogLock;
constexpr DWORD kLockName = kLogLock | kLogGeneral;
constexpr DWORD kLockWarning = kLogWarning | kLogLock;
constexpr DWORD kLockError = kLogError | kLogLock;

// A Win32 code becomes an HRESULT of the 0x8007xxxx form built from its low 16 bits: 183 (0xB7)
// gives 0x800700B7. Zero is handled apart because the OR would turn success into a failure code.
HRESULT ResultFromWin32(DWORD error)
{
    return error == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

const char* TypeName(LONG type)
{
    return type == CScannerLock::kProcess ? "PROCESS" : "THREAD";
}

unsigned long Hex(DWORD value)
{
    return static_cast<unsigned long>(value);
}

}  // namespace

std::string CScannerLock::SemaphoreNameFor(const char* deviceName)
{
    std::string name = deviceName != nullptr ? deviceName : "";
    // A device name \\.\Scanner0 gives Scanner0, then Global\Scanner0 where the prefix applies.
    // The cut has to come before the insert, since a later cut would strip the prefix at its own
    // backslash.
    const size_t slash = name.rfind('\\');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Shared across terminal sessions, as every process of the scanner must see one lock.
    if (platform::HasGlobalNamespace())
        name.insert(0, "Global\\");
    return name;
}

CScannerLock::CScannerLock(const char* deviceName)
{
    CHRESULT hr("CScannerLock::Constructor", 0, nullptr, kLogLock);
    m_semaphoreName = SemaphoreNameFor(deviceName);
    m_log.WriteFormatted(kLockName, "Lock Semaphore name is %s", m_semaphoreName.c_str());
    // Users of the lock get synchronize and modify-state rights only, not full control.
    const bool created = m_semaphore.Create(m_semaphoreName, 1, 1, true);
    if (!created)
        hr = ResultFromWin32(m_semaphore.LastError());
    else if (m_semaphore.Existed())
        hr = ResultFromWin32(183);  // ERROR_ALREADY_EXISTS: another opener made it
    else
        hr = S_OK;
}

CScannerLock::~CScannerLock()
{
    {
        // Unlock enters the same guard again, so the guard must be re-entrant for one thread.
        // Unlock still applies its owner checks here, so a THREAD lock is released only if its
        // holder runs the destructor.
        CAutoCriticalSection guard(m_guard);
        Unlock();
    }
    m_semaphore.Close();
}

int CScannerLock::Lock(LONG type, DWORD timeoutMs)
{
    CHRESULT hr("CScannerLock::Lock", 0, nullptr, kLogLock);
    m_guard.Enter();
    // kNotLocked is refused too, as it marks a free record and can't be requested.
    if (type != kProcess && type != kThread) {
        m_guard.Leave();
        return 0;
    }
    m_log.WriteFormatted(kLockProgress,
                         "Using Session locking:  Requested Lock type = %s, Current LockCount = %d",
                         TypeName(type), static_cast<int>(m_lockCount));
    if (m_lockCount > 0) {
        if (type != m_lockType) {
            m_log.WriteLine(kLockError, "Requested lock type does not match original lock, returning failure");
            m_guard.Leave();
            return 0;
        }
        // A nested Lock raises the count without touching the semaphore, which the first Lock
        // already took. Two Locks give a count of 2 and need two Unlocks. Any thread of the
        // process may nest a PROCESS lock.
        if (type == kProcess || m_ownerThread == platform::CurrentThreadId()) {
            ++m_lockCount;
            m_log.WriteFormatted(kLockProgress, "Lock obtained, new LockCount = %d", static_cast<int>(m_lockCount));
            m_guard.Leave();
            return 1;
        }
        // This message doesn't end the call. The thread goes on to the semaphore wait below and
        // still gets the lock if the holder's last Unlock comes within timeoutMs.
        m_log.WriteFormatted(kLockError, "Lock Failed, calling thread (%lx) != locking thread (%lx)",
                             Hex(platform::CurrentThreadId()), Hex(m_ownerThread));
    }
    // Never wait inside the guard: the holder needs it to unlock.
    m_guard.Leave();
    if (m_semaphore.Wait(timeoutMs) != platform::WaitResult::Acquired) {
        m_log.WriteLine(kLockError, "Error:  Lock wait failed");
        return 0;
    }
    // The guard is taken again only after the wait. Unlock releases the semaphore while holding
    // the guard, so a woken thread stops here until the old record is reset and then counts up
    // from 0.
    CAutoCriticalSection guard(m_guard);
    m_ownerProcess = platform::CurrentProcessId();
    m_ownerThread = platform::CurrentThreadId();
    ++m_lockCount;
    m_lockType = type;
    m_log.WriteFormatted(kLockProgress, "Lock obtained, PID (%lx), TID (%lx), new lockcount = %d", Hex(m_ownerProcess),
                         Hex(m_ownerThread), static_cast<int>(m_lockCount));
    return 1;
}

int CScannerLock::Unlock()
{
    CHRESULT hr("CScannerLock::Unlock", 0, nullptr, kLogLock);
    CAutoCriticalSection guard(m_guard);
    const DWORD process = platform::CurrentProcessId();
    const DWORD thread = platform::CurrentThreadId();
    if (m_lockCount == 0) {
        m_log.WriteLine(kLockWarning, "Unlock called and LockCount is already 0");
        return 0;
    }
    if (m_lockType == kProcess && process != m_ownerProcess) {
        m_log.WriteFormatted(kLockError, "Error - current PID (%lx) doesn't match lock PID (%lx)", Hex(process),
                             Hex(m_ownerProcess));
        return 0;
    }
    // This check is for THREAD locks alone; a PROCESS lock may be unlocked by a different thread
    // than the one that took it.
    if (m_lockType == kThread && thread != m_ownerThread) {
        m_log.WriteFormatted(kLockError, "Error - current TID (%lx) doesn't match lock TID (%lx)", Hex(thread),
                             Hex(m_ownerThread));
        return 0;
    }
    --m_lockCount;
    if (m_lockCount > 0) {
        m_log.WriteFormatted(kLockProgress, "Unlock succeeded, lockcount is %d", static_cast<int>(m_lockCount));
        return 1;
    }
    m_log.WriteLine(kLockProgress, "Unlock - Releasing Lock Semaphores");
    // The semaphore is released just once, when the count falls to 0. Resetting the record after
    // leaving the guard would wipe the entry of a thread that had just acquired the lock.
    const bool released = m_semaphore.Release();
    if (!released)
        hr = ResultFromWin32(m_semaphore.LastError());
    // The record is reset even when the release failed, so the lock is never stuck in this process.
    m_ownerProcess = 0;
    m_ownerThread = 0;
    m_lockCount = 0;
    m_lockType = kNotLocked;
    return released ? 1 : 0;
}

int CScannerLock::IsLocked()
{
    CAutoCriticalSection guard(m_guard);
    return m_lockCount != 0 ? 1 : 0;
}

// The answer comes from this object's record and not from the semaphore, so a lock held by another
// process reads as 0 here.
int CScannerLock::IsHeldByCaller()
{
    CAutoCriticalSection guard(m_guard);
    if (m_lockCount == 0)
        return 0;
    return (m_lockType == kProcess || m_ownerThread == platform::CurrentThreadId()) ? 1 : 0;
}
