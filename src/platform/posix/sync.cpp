// Critical sections and named semaphores on POSIX (std::recursive_mutex, sem_open).
#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>

namespace platform {

struct CriticalSection::Impl {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : m_impl(std::make_unique<Impl>()) {}
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { m_impl->mutex.lock(); }
void CriticalSection::Leave() { m_impl->mutex.unlock(); }
bool CriticalSection::TryEnter() { return m_impl->mutex.try_lock(); }

namespace {

// The Win32 codes the callers already know (winerror.h).
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorTooManyPosts = 298;
constexpr DWORD kErrorGenFailure = 31;

DWORD Win32ErrorOf(int error)
{
    switch (error) {
    case 0: return 0;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EINVAL:
    case ENAMETOOLONG: return kErrorInvalidParameter;
    case EEXIST: return kErrorAlreadyExists;
    case EOVERFLOW: return kErrorTooManyPosts;
    default: return kErrorGenFailure;
    }
}

}  // namespace

bool RemoveNamedSemaphore(const std::string& name)
{
    return sem_unlink(SafeSemaphoreName(name).c_str()) == 0;
}

bool HasGlobalNamespace() { return false; }

LONG AtomicRead(volatile LONG* target)
{
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).load();
}

LONG AtomicExchange(volatile LONG* target, LONG value)
{
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).exchange(value);
}

struct NamedSemaphore::Impl {
    sem_t* semaphore = SEM_FAILED;
    std::string systemName;
    LONG maximum = 0;
    bool existed = false;
    DWORD lastError = 0;
};

NamedSemaphore::NamedSemaphore() : m_impl(std::make_unique<Impl>()) {}

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Create(const std::string& name, LONG initialCount, LONG maximumCount, bool /*restricted*/)
{
    // Access is per user here (mode 0600): there is no group list to restrict further.
    Close();
    m_impl->existed = false;
    if (name.empty() || initialCount < 0 || maximumCount < 1 || initialCount > maximumCount ||
        static_cast<unsigned long>(maximumCount) > static_cast<unsigned long>(SEM_VALUE_MAX)) {
        m_impl->lastError = kErrorInvalidParameter;
        return false;
    }
    const std::string systemName = SafeSemaphoreName(name);
    sem_t* semaphore = sem_open(systemName.c_str(), O_CREAT | O_EXCL, 0600, static_cast<unsigned>(initialCount));
    if (semaphore == SEM_FAILED && errno == EEXIST) {
        semaphore = sem_open(systemName.c_str(), 0);
        m_impl->existed = semaphore != SEM_FAILED;
        // Removed by its last user between the two calls: create it after all.
        if (semaphore == SEM_FAILED && errno == ENOENT)
            semaphore = sem_open(systemName.c_str(), O_CREAT, 0600, static_cast<unsigned>(initialCount));
    }
    if (semaphore == SEM_FAILED) {
        m_impl->lastError = Win32ErrorOf(errno);
        m_impl->existed = false;
        return false;
    }
    m_impl->semaphore = semaphore;
    m_impl->systemName = systemName;
    m_impl->maximum = maximumCount;
    m_impl->lastError = 0;
    return true;
}

bool NamedSemaphore::IsOpen() const { return m_impl->semaphore != SEM_FAILED; }

void NamedSemaphore::Close()
{
    if (m_impl->semaphore != SEM_FAILED) {
        sem_close(m_impl->semaphore);
        m_impl->semaphore = SEM_FAILED;
    }
    m_impl->systemName.clear();
}

WaitResult NamedSemaphore::Wait(DWORD timeoutMs)
{
    if (m_impl->semaphore == SEM_FAILED) {
        m_impl->lastError = kErrorInvalidParameter;
        return WaitResult::Failed;
    }
    int rc;
    if (timeoutMs == 0) {
        rc = sem_trywait(m_impl->semaphore);
        if (rc != 0 && errno == EAGAIN)
            return WaitResult::TimedOut;
    } else if (timeoutMs == 0xFFFFFFFFu) {
        while ((rc = sem_wait(m_impl->semaphore)) != 0 && errno == EINTR) {
        }
    } else {
        // An absolute deadline on the monotonic clock: signals and clock changes do not stretch it.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while ((rc = sem_clockwait(m_impl->semaphore, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
        if (rc != 0 && errno == ETIMEDOUT)
            return WaitResult::TimedOut;
    }
    if (rc != 0) {
        m_impl->lastError = Win32ErrorOf(errno);
        return WaitResult::Failed;
    }
    return WaitResult::Acquired;
}

bool NamedSemaphore::Release()
{
    if (m_impl->semaphore == SEM_FAILED) {
        m_impl->lastError = kErrorInvalidParameter;
        return false;
    }
    // POSIX semaphores have no maximum; keep the Win32 rule that a release beyond it fails.
    // (Checked, then posted: two releasers racing at the limit may both pass.)
    int value = 0;
    if (sem_getvalue(m_impl->semaphore, &value) == 0 && value >= m_impl->maximum) {
        m_impl->lastError = kErrorTooManyPosts;
        return false;
    }
    if (sem_post(m_impl->semaphore) != 0) {
        m_impl->lastError = Win32ErrorOf(errno);
        return false;
    }
    return true;
}

const std::string& NamedSemaphore::SystemName() const { return m_impl->systemName; }
bool NamedSemaphore::Existed() const { return m_impl->existed; }
DWORD NamedSemaphore::LastError() const { return m_impl->lastError; }

}  // namespace platform
