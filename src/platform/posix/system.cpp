// Processes, files, modules, debugger output, shared memory and dynamic libraries on POSIX.
#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/common/name_hash.h"

// Wraps POSIX calls for process identity, paths, logging, environment, child processes and shared
// libraries. Path lookups go through realpath and give an empty string on failure. The module path
// also feeds the shared log section: its hash goes into the shared-memory name, and the first
// request maps the object for the rest of the process. A child process is tracked by its pid from
// a successful start until it has been waited for or killed, and one object tracks one child at a
// time.
extern char** environ;

namespace platform {

DWORD CurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD CurrentThreadId() { return static_cast<DWORD>(gettid()); }

// The result ends in a slash, so a file name can be appended directly: TMPDIR=/var/tmp gives
// "/var/tmp/". An unset or empty TMPDIR falls back to /tmp/, which also keeps back() off an empty
// string.
std::string TempDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp/";
    if (path.back() != '/')
        path += '/';
    return path;
}

namespace {

std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::string ProcessExecutablePath() { return RealPath("/proc/self/exe"); }

// Asks the dynamic linker which loaded object contains the address, then resolves that object's
// path. The result is empty for null or for an address in no loaded object.
std::string ModulePath(const void* addressInModule)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (addressInModule == nullptr ||
        dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return std::string();
    // The main program's entry has no name (dladdr would give argv[0], possibly relative).
    if (map->l_name == nullptr || map->l_name[0] == '\0')
        return ProcessExecutablePath();
    return RealPath(map->l_name);
}

// The address is only checked for null; it does not select a module, so each non-null address
// yields the same four numbers.
bool ModuleVersion(const void* addressInModule, WORD version[4])
{
    if (addressInModule == nullptr || version == nullptr)
        return false;
    // One build carries one version: the project's, compiled into this layer.
    version[0] = DAXEL_VERSION_MAJOR;
    version[1] = DAXEL_VERSION_MINOR;
    version[2] = DAXEL_VERSION_PATCH;
    version[3] = DAXEL_VERSION_TWEAK;
    return true;
}

char PathSeparator() { return '/'; }

// Directories count too, and since stat follows links, a dangling symbolic link does not.
bool FileExists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// O_EXCL makes the existence check and the creation one step, so of several callers racing for one
// path a single one gets true. An existing file is left untouched.
bool CreateFileExclusive(const std::string& path)
{
    // Owner-only: these are work files in a shared temporary folder.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void DebugOutput(const char* text)
{
    // The fixed "%s" format keeps percent signs in the text from being read as conversions.
    if (text != nullptr)
        syslog(LOG_USER | LOG_DEBUG, "%s", text);
}

bool SystemLog(const char* text)
{
    if (text == nullptr)
        return false;
    syslog(LOG_USER | LOG_INFO, "daxel[%u]: %s", static_cast<unsigned>(getpid()), text);
    return true;
}

UINT AnsiCodePage() { return 65001; }

namespace {

// Returns two LONGs shared between processes of the same user and module, or the process-local
// pair when a step fails, so the result is never null.
volatile LONG* MapSharedLogSection()
{
    static LONG processLocal[2] = {0, 0};
    // On Windows the section belongs to the module image: every process that loads the same
    // file shares it, other modules do not. The module's path in the name does the same here.
    const std::string module = ModulePath(reinterpret_cast<const void*>(&MapSharedLogSection));
    char name[64];
    std::snprintf(name, sizeof name, "/DaxelLog-%u-%016llx", static_cast<unsigned>(getuid()),
                  static_cast<unsigned long long>(NameHash(module)));
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return processLocal;
    // A new object has size 0 and is grown, which fills it with zeros; one already large enough is
    // not resized, so values written by other processes survive.
    struct stat st{};
    // Only an object of our own; another user's could be read or changed by them.
    if (fstat(fd, &st) != 0 || st.st_uid != getuid() ||
        (st.st_size < static_cast<off_t>(sizeof processLocal) && ftruncate(fd, sizeof processLocal) != 0)) {
        close(fd);
        return processLocal;
    }
    void* view = mmap(nullptr, sizeof processLocal, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    return view == MAP_FAILED ? processLocal : static_cast<volatile LONG*>(view);
}

}  // namespace

volatile LONG* SharedLogSection()
{
    // A function-local static runs the mapping once even when threads race here, and later calls
    // return the same address.
    static volatile LONG* const section = MapSharedLogSection();
    return section;
}

// An empty but set variable counts as present. Passing null for value tests presence alone, and
// *value stays unchanged when the result is false.
bool GetEnvironment(const char* name, std::string* value)
{
    const char* text = name != nullptr ? std::getenv(name) : nullptr;
    if (text == nullptr)
        return false;
    if (value != nullptr)
        *value = text;
    return true;
}

bool SetEnvironment(const char* name, const std::string& value)
{
    return name != nullptr && setenv(name, value.c_str(), 1) == 0;
}

bool UnsetEnvironment(const char* name) { return name != nullptr && unsetenv(name) == 0; }

struct ChildProcess::Impl {
    // Above 0 while a started child has not been reaped; -1 otherwise.
    pid_t pid = -1;
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() { Terminate(); }

// Refuses while an earlier child is unreaped, even if it has already exited, so Wait or Terminate
// must come first. An executable name without a slash is looked up in PATH.
bool ChildProcess::Start(const std::string& executable, const std::vector<std::string>& arguments)
{
    if (IsRunning())
        return false;
    // The pointers borrow from executable and arguments, which outlive the spawn call; the list
    // must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    if (!m_impl)
        m_impl = std::make_unique<Impl>();
    m_impl->pid = pid;
    return true;
}

bool ChildProcess::IsRunning() const { return m_impl && m_impl->pid > 0; }

// False means either a timeout, after which the child is still tracked and can be waited for
// again, or a failed waitpid, after which IsRunning is false.
bool ChildProcess::Wait(DWORD timeoutMs, int* exitCode)
{
    if (!IsRunning())
        return false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        // An infinite wait blocks here; other timeouts poll, so even a timeout of 0 checks the
        // child once.
        const pid_t done = waitpid(m_impl->pid, &status, timeoutMs == 0xFFFFFFFFu ? 0 : WNOHANG);
        if (done == m_impl->pid) {
            m_impl->pid = -1;
            // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL
            // (9) gives 137.
            if (exitCode != nullptr)
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // Forgetting the pid here keeps a later Terminate from signalling a process that is no
        // longer this child.
        if (done < 0 && errno != EINTR) {
            m_impl->pid = -1;
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000
        // - 800 = 200 ms.
        const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (timeoutMs != 0xFFFFFFFFu && elapsedMs >= static_cast<long long>(timeoutMs))
            return false;
        const timespec pause{0, 2000000L};
        nanosleep(&pause, nullptr);
    }
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid that follows collects the child and
// leaves no zombie.
void ChildProcess::Terminate()
{
    if (!IsRunning())
        return;
    kill(m_impl->pid, SIGKILL);
    int status = 0;
    while (waitpid(m_impl->pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_impl->pid = -1;
}

DynamicLibrary::~DynamicLibrary() { Close(); }

bool DynamicLibrary::Open(const std::string& path)
{
    // The old library is released first, so a failed open leaves the object empty rather than on
    // its former library.
    Close();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return m_handle != nullptr;
}

void DynamicLibrary::Close()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const
{
    return m_handle != nullptr && name != nullptr ? dlsym(m_handle, name) : nullptr;
}

std::string DynamicLibraryFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

}  // namespace platform
