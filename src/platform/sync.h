// Critical sections and named semaphores shared across processes.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

namespace platform {

// A recursive lock (CRITICAL_SECTION on Win32, std::recursive_mutex on POSIX).
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();
    bool TryEnter();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

enum class WaitResult { Acquired, TimedOut, Failed };

// A named counting semaphore that every process of the user opening the same name shares.
class NamedSemaphore {
public:
    NamedSemaphore();
    ~NamedSemaphore();  // closes the handle; does not release a held count
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Creates the semaphore or opens it when it exists (the counts apply only to a new one).
    // restricted: grant the object's users only SYNCHRONIZE | SEMAPHORE_MODIFY_STATE on Win32
    // (the scanner lock); otherwise the default security. On POSIX the name is made safe
    // ("/" plus the name with every character outside [A-Za-z0-9._-] replaced by '_').
    // Returns false and leaves the object closed on failure.
    bool Create(const std::string& name, LONG initialCount, LONG maximumCount, bool restricted = false);
    bool IsOpen() const;
    void Close();
    // Waits up to timeoutMs on the real clock (0xFFFFFFFF = infinite).
    WaitResult Wait(DWORD timeoutMs);
    bool Release();

    // The name actually used with the operating system, for logs and tests.
    const std::string& SystemName() const;
    // Whether the last Create opened a semaphore that already existed (ERROR_ALREADY_EXISTS).
    bool Existed() const;
    // Win32 error code of the last failed operation (POSIX errors mapped to the Win32 codes), 0 if none.
    DWORD LastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The semaphore name used on POSIX for a given Win32 name. A name too long for the system is cut
// to a prefix plus a hash of the whole name, so different names stay different.
std::string SafeSemaphoreName(const std::string& name);

// POSIX semaphores outlive their last handle: removes the name (sem_unlink). On Win32 the object
// goes with its last handle, so this only reports true.
bool RemoveNamedSemaphore(const std::string& name);

// Atomic read and exchange of a 32-bit value that may be shared with other processes
// (InterlockedCompareExchange / InterlockedExchange; lock-free atomics on POSIX).
LONG AtomicRead(volatile LONG* target);
LONG AtomicExchange(volatile LONG* target, LONG value);

// Whether object names take the "Global\" prefix on this platform.
bool HasGlobalNamespace();

}  // namespace platform
