// The scanner lock: exclusive use of one scanner across threads and processes.
#pragma once

#include <string>

#include "diagnostics/log.h"
#include "diagnostics/sync.h"
#include "platform/sync.h"
#include "platform/types.h"

// A counted PROCESS or THREAD ownership record in front of a named semaphore of count 1 that
// every process opening the same device name shares. Lock and Unlock return 1 or 0.
class CScannerLock {
public:
    static constexpr LONG kProcess = 0;
    static constexpr LONG kThread = 1;
    static constexpr LONG kNotLocked = -1;

    // The semaphore is named after the text behind the device name's last backslash.
    explicit CScannerLock(const char* deviceName);
    virtual ~CScannerLock();  // one more Unlock, then the handle is closed
    CScannerLock(const CScannerLock&) = delete;
    CScannerLock& operator=(const CScannerLock&) = delete;

    // Re-entrant for the holder; a THREAD lock from another thread waits up to timeoutMs for the
    // holder's last Unlock; a request of the other type fails at once.
    int Lock(LONG type, DWORD timeoutMs);
    // One level, or the whole lock at the last level; 0 when nothing is held or the caller is not
    // the owner.
    int Unlock();
    int IsLocked();
    // The method frame's check: held for the whole process, or by the calling thread.
    int IsHeldByCaller();

    const std::string& SemaphoreName() const { return m_semaphoreName; }

    // "Global\" (where the platform has it) plus the text after the last backslash.
    static std::string SemaphoreNameFor(const char* deviceName);

private:
    std::string m_semaphoreName;
    platform::NamedSemaphore m_semaphore;
    DWORD m_ownerProcess = 0;
    DWORD m_ownerThread = 0;
    LONG m_lockCount = 0;
    LONG m_lockType = kNotLocked;
    CCriticalSection2 m_guard;  // the four fields above
    CLog m_log;
};
