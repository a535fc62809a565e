// Test main: runs the tests, or one child role when started as "--child=<role> args...".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "child.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace platform_test {

namespace {

// Exit codes tell the parent which step failed.
enum ChildExit { kOk = 0, kUsage = 2, kNotExisting = 3, kWaitFailed = 4, kSignalFailed = 5, kMismatch = 6 };

// hold-semaphore NAME GO DONE: take NAME, tell the parent through GO, hold NAME until DONE.
int HoldSemaphore(const std::vector<std::string>& args)
{
    if (args.size() != 3)
        return kUsage;
    platform::NamedSemaphore lock, go, done;
    if (!lock.Create(args[0], 1, 1, true) || !go.Create(args[1], 0, 1) || !done.Create(args[2], 0, 1))
        return kWaitFailed;
    if (!lock.Existed())
        return kNotExisting;  // the parent made it first: we must have opened the same object
    if (lock.Wait(10000) != platform::WaitResult::Acquired)
        return kWaitFailed;
    if (!go.Release())
        return kSignalFailed;
    const bool released = done.Wait(10000) == platform::WaitResult::Acquired;
    lock.Release();
    return released ? kOk : kWaitFailed;
}

// die-holding NAME: take NAME and end without releasing it.
int DieHolding(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return kUsage;
    platform::NamedSemaphore lock;
    if (!lock.Create(args[0], 1, 1, true) || !lock.Existed())
        return kNotExisting;
    if (lock.Wait(10000) != platform::WaitResult::Acquired)
        return kWaitFailed;
    std::fflush(nullptr);
    std::_Exit(kOk);  // no destructors: the handle is left as a crash leaves it
}

// read-shared VALUE: the shared log section's second field holds VALUE.
int ReadShared(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return kUsage;
    const LONG expected = static_cast<LONG>(std::stoul(args[0]));
    return platform::AtomicRead(&platform::SharedLogSection()[1]) == expected ? kOk : kMismatch;
}

// read-registry KEY NAME VALUE: HKLM\KEY holds the dword NAME = VALUE.
int ReadRegistry(const std::vector<std::string>& args)
{
    if (args.size() != 3)
        return kUsage;
    DWORD value = 0;
    if (!platform::RegistryReadDword(platform::Hive::LocalMachine, args[0], args[1], &value))
        return kWaitFailed;
    return value == std::stoul(args[2]) ? kOk : kMismatch;
}

// write-registry KEY PREFIX COUNT: writes PREFIX0..PREFIX<COUNT-1> = index into HKLM\KEY.
int WriteRegistry(const std::vector<std::string>& args)
{
    if (args.size() != 3)
        return kUsage;
    const int count = std::stoi(args[2]);
    for (int i = 0; i < count; ++i)
        if (!platform::RegistryWriteDword(platform::Hive::LocalMachine, args[0], args[1] + std::to_string(i),
                                          static_cast<DWORD>(i)))
            return kSignalFailed;
    return kOk;
}

// echo-args: the child was handed exactly kTrickyArguments.
int EchoArgs(const std::vector<std::string>& args)
{
    return args == kTrickyArguments ? kOk : kMismatch;
}

}  // namespace

std::string UniqueName(const std::string& tag)
{
    // Wine hands out small process ids again in every run: the start time keeps leftovers of a
    // crashed run from colliding.
    static const uint64_t start = platform::RealClock()->GetMicroseconds();
    static int serial = 0;
    return "DaxelPlatformTest-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(start % 1000000000) +
           "-" + tag + "-" + std::to_string(++serial);
}

int RunChild(const std::string& role, const std::vector<std::string>& arguments, unsigned timeoutMs)
{
    // Our own executable, found the way the driver finds its module.
    const std::string self = platform::ModulePath(reinterpret_cast<const void*>(&RunChild));
    std::vector<std::string> all{"--child=" + role};
    all.insert(all.end(), arguments.begin(), arguments.end());
    platform::ChildProcess child;
    if (self.empty() || !child.Start(self, all))
        return -1;
    int code = -1;
    return child.Wait(timeoutMs, &code) ? code : -1;
}

}  // namespace platform_test

int main(int argc, char** argv)
{
    using namespace platform_test;
    if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
        const std::string role = argv[1] + 8;
        const std::vector<std::string> args(argv + 2, argv + argc);
        if (role == "hold-semaphore")
            return HoldSemaphore(args);
        if (role == "die-holding")
            return DieHolding(args);
        if (role == "read-shared")
            return ReadShared(args);
        if (role == "read-registry")
            return ReadRegistry(args);
        if (role == "write-registry")
            return WriteRegistry(args);
        if (role == "echo-args")
            return EchoArgs(args);
        std::fprintf(stderr, "unknown child role %s\n", role.c_str());
        return kUsage;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
