// Critical sections and named semaphores on POSIX (std::recursive_mutex; sem_open, or a lock
// file for the binary semaphores that serve as locks).
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

namespace {

// A Win32 semaphore dies with its last handle, so a holder that crashed cannot keep the
// scanner locked; a POSIX semaphore outlives every process. Binary semaphores that start free
// (the scanner lock, the log-file lock) are therefore open-file-description locks on a file:
// the kernel frees them when the holder's descriptor closes, also when the process dies.
std::string LockFilePath(const std::string& systemName)
{
    struct stat info {};
    const std::string folder = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm/" : "/tmp/";
    return folder + "dxl." + systemName.substr(1);  // stays within NAME_MAX
}

bool SetByteLock(int fd, short type, off_t byte, bool* conflict)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    *conflict = false;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    *conflict = errno == EAGAIN || errno == EACCES;
    return false;
}

// Byte 0 is the lock itself; every open handle holds a read lock on byte 1, so a write-lock
// probe of byte 1 tells whether another handle exists (Win32's ERROR_ALREADY_EXISTS).
constexpr off_t kLockByte = 0;
constexpr off_t kPresenceByte = 1;

bool OtherHandleOpen(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPresenceByte;
    probe.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool LockFileInUse(const std::string& systemName)
{
    const int fd = open(LockFilePath(systemName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool inUse = OtherHandleOpen(fd);
    close(fd);
    return inUse;
}

}  // namespace

bool RemoveNamedSemaphore(const std::string& name)
{
    const std::string systemName = SafeSemaphoreName(name);
    const bool lockFile = unlink(LockFilePath(systemName).c_str()) == 0;
    return sem_unlink(systemName.c_str()) == 0 || lockFile;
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

    // Lock-file form: the descriptor, and whether this handle holds the lock. Threads of this
    // process that share the handle wait on `held` first, since the kernel lock is per
    // descriptor and would let them all in.
    int lockFd = -1;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;

    bool IsLockFile() const { return lockFd >= 0; }
    bool OpenLockFile(const std::string& name);
    WaitResult WaitLockFile(DWORD timeoutMs);
    bool ReleaseLockFile();
};

bool NamedSemaphore::Impl::OpenLockFile(const std::string& name)
{
    const int fd = open(LockFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        lastError = Win32ErrorOf(errno);
        return false;
    }
    existed = OtherHandleOpen(fd);
    bool conflict = false;
    if (!SetByteLock(fd, F_RDLCK, kPresenceByte, &conflict)) {
        lastError = Win32ErrorOf(errno);
        close(fd);
        return false;
    }
    lockFd = fd;
    held = false;
    return true;
}

WaitResult NamedSemaphore::Impl::WaitLockFile(DWORD timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == 0xFFFFFFFFu;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(mutex);
    if (infinite)
        released.wait(lock, [this] { return !held; });
    else if (!released.wait_until(lock, deadline, [this] { return !held; }))
        return WaitResult::TimedOut;
    held = true;  // this process's claim; now contend with other processes
    for (;;) {
        bool conflict = false;
        if (SetByteLock(lockFd, F_WRLCK, kLockByte, &conflict))
            return WaitResult::Acquired;
        const Clock::time_point now = Clock::now();
        if (!conflict || (!infinite && now >= deadline)) {
            lastError = conflict ? 0 : Win32ErrorOf(errno);
            held = false;
            released.notify_one();
            return conflict ? WaitResult::TimedOut : WaitResult::Failed;
        }
        // No timed form of the lock call exists: poll, without holding the guard.
        const auto pause = infinite ? std::chrono::milliseconds(2)
                                    : std::min<Clock::duration>(std::chrono::milliseconds(2), deadline - now);
        lock.unlock();
        std::this_thread::sleep_for(pause);
        lock.lock();
    }
}

bool NamedSemaphore::Impl::ReleaseLockFile()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!held) {
        lastError = kErrorTooManyPosts;  // count already at its maximum of 1
        return false;
    }
    bool conflict = false;
    if (!SetByteLock(lockFd, F_UNLCK, kLockByte, &conflict)) {
        lastError = Win32ErrorOf(errno);
        return false;
    }
    held = false;
    released.notify_one();
    return true;
}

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
    // A later handle shares the object whatever its counts, as on Win32.
    if ((initialCount == 1 && maximumCount == 1) || LockFileInUse(systemName)) {
        if (!m_impl->OpenLockFile(systemName))
            return false;
        m_impl->systemName = systemName;
        m_impl->maximum = 1;
        m_impl->lastError = 0;
        return true;
    }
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

bool NamedSemaphore::IsOpen() const { return m_impl->semaphore != SEM_FAILED || m_impl->IsLockFile(); }

void NamedSemaphore::Close()
{
    if (m_impl->IsLockFile()) {
        close(m_impl->lockFd);  // frees a held lock, as the last Win32 handle would
        m_impl->lockFd = -1;
        m_impl->held = false;
    }
    if (m_impl->semaphore != SEM_FAILED) {
        sem_close(m_impl->semaphore);
        m_impl->semaphore = SEM_FAILED;
    }
    m_impl->systemName.clear();
}

WaitResult NamedSemaphore::Wait(DWORD timeoutMs)
{
    if (m_impl->IsLockFile())
        return m_impl->WaitLockFile(timeoutMs);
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
    if (m_impl->IsLockFile())
        return m_impl->ReleaseLockFile();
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
