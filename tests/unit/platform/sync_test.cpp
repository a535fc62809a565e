// Named semaphores across processes, their limits and names; the recursive critical section.
#include <gtest/gtest.h>
#include <thread>

#include "child.h"
#include "platform/clock.h"
#include "platform/sync.h"

using platform::NamedSemaphore;
using platform::WaitResult;
using platform_test::RunChild;
using platform_test::UniqueName;

namespace {

// POSIX semaphores outlive the test otherwise.
struct SemaphoreName {
    explicit SemaphoreName(const std::string& tag, bool global = false)
        : name((global && platform::HasGlobalNamespace() ? "Global\\" : "") + UniqueName(tag)) {}
    ~SemaphoreName() { platform::RemoveNamedSemaphore(name); }
    std::string name;
};

}  // namespace

TEST(NamedSemaphore, SecondProcessHoldsItUntilReleasedAndTimeoutExpires)
{
    // The scanner lock's form: restricted security, in the global namespace where there is one.
    SemaphoreName lockName("lock", true), goName("go"), doneName("done");
    NamedSemaphore lock, go, done;
    ASSERT_TRUE(lock.Create(lockName.name, 1, 1, true));
    EXPECT_FALSE(lock.Existed());
    ASSERT_TRUE(go.Create(goName.name, 0, 1));
    ASSERT_TRUE(done.Create(doneName.name, 0, 1));

    int childExit = -1;
    // Joined when the test ends, also when an assertion leaves early.
    std::jthread child([&] { childExit = RunChild("hold-semaphore", {lockName.name, goName.name, doneName.name}); });
    // The child signals once it owns the lock.
    ASSERT_EQ(go.Wait(20000), WaitResult::Acquired);

    platform::IClock* clock = platform::RealClock();
    const DWORD start = clock->GetTickCount();
    EXPECT_EQ(lock.Wait(300), WaitResult::TimedOut);
    const DWORD waited = clock->GetTickCount() - start;
    EXPECT_GE(waited, 250u);  // tick granularity on Windows is about 16 ms
    EXPECT_LT(waited, 10000u);

    ASSERT_TRUE(done.Release());
    EXPECT_EQ(lock.Wait(20000), WaitResult::Acquired);
    child.join();
    EXPECT_EQ(childExit, 0) << "3: opened a new semaphore, 4: a wait failed";
    EXPECT_TRUE(lock.Release());
}

TEST(NamedSemaphore, SecondHandleSharesTheCountAndMaximumHolds)
{
    SemaphoreName name("count");
    NamedSemaphore first, second;
    ASSERT_TRUE(first.Create(name.name, 1, 1));
    ASSERT_TRUE(second.Create(name.name, 5, 5));  // counts apply only to a new semaphore
    EXPECT_TRUE(second.Existed());

    EXPECT_EQ(first.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(second.Wait(0), WaitResult::TimedOut);
    EXPECT_EQ(second.Wait(50), WaitResult::TimedOut);
    EXPECT_TRUE(first.Release());
    // Count back at the maximum of 1: one more release is refused, as on Win32.
    EXPECT_FALSE(first.Release());
    EXPECT_NE(first.LastError(), 0u);
    EXPECT_EQ(second.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(first.Wait(0), WaitResult::TimedOut);
    EXPECT_TRUE(second.Release());
}

TEST(NamedSemaphore, ThreadsSharingOneHandleExcludeEachOther)
{
    SemaphoreName name("threads");
    NamedSemaphore lock;
    ASSERT_TRUE(lock.Create(name.name, 1, 1));
    ASSERT_EQ(lock.Wait(0), WaitResult::Acquired);
    WaitResult other = WaitResult::Acquired;
    std::thread([&] { other = lock.Wait(50); }).join();
    EXPECT_EQ(other, WaitResult::TimedOut);
    // Any thread may release a semaphore; a waiter then gets it.
    std::thread([&] { EXPECT_TRUE(lock.Release()); }).join();
    std::thread([&] { other = lock.Wait(1000); }).join();
    EXPECT_EQ(other, WaitResult::Acquired);
    EXPECT_TRUE(lock.Release());
}

#ifndef _WIN32
// A Win32 semaphore goes away with its last handle, so a crashed holder cannot keep a device
// locked for ever; here the lock file's kernel lock goes with the dead process.
TEST(NamedSemaphore, HolderThatDiesFreesTheLock)
{
    SemaphoreName name("dies");
    NamedSemaphore lock;
    ASSERT_TRUE(lock.Create(name.name, 1, 1, true));
    EXPECT_EQ(RunChild("die-holding", {name.name}), 0);
    EXPECT_EQ(lock.Wait(2000), WaitResult::Acquired);
    EXPECT_TRUE(lock.Release());
}
#endif

TEST(NamedSemaphore, RefusesBadArgumentsAndClosedUse)
{
    SemaphoreName name("bad");
    NamedSemaphore semaphore;
    EXPECT_FALSE(semaphore.Create("", 1, 1));
    EXPECT_FALSE(semaphore.Create(name.name, 2, 1));
    EXPECT_FALSE(semaphore.IsOpen());
    EXPECT_EQ(semaphore.Wait(0), WaitResult::Failed);
    EXPECT_FALSE(semaphore.Release());

    ASSERT_TRUE(semaphore.Create(name.name, 1, 1));
    EXPECT_TRUE(semaphore.IsOpen());
    semaphore.Close();
    EXPECT_FALSE(semaphore.IsOpen());
    EXPECT_EQ(semaphore.Wait(0), WaitResult::Failed);
}

TEST(NamedSemaphore, SafeNames)
{
    struct Case {
        const char* name;
        const char* safe;
    };
    const Case cases[] = {
        {"Global\\USB#VID_1234&PID_5678#6&2b0ad4e&0&1#{6bdd1fc6}", "/Global_USB_VID_1234_PID_5678_6_2b0ad4e_0_1__6bdd1fc6_"},
        {"sim:flatbed?seed=2", "/sim_flatbed_seed_2"},
        {"Keep.these_chars-09", "/Keep.these_chars-09"},
        {"C:/dir\\daxel.log", "/C__dir_daxel.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::SafeSemaphoreName(c.name), c.safe) << c.name;

    // Too long for the system: cut, yet two names that differ only at the end stay apart.
    const std::string longA(400, 'a'), longB = std::string(399, 'a') + "b";
    const std::string safeA = platform::SafeSemaphoreName(longA), safeB = platform::SafeSemaphoreName(longB);
    EXPECT_LE(safeA.size(), 251u);
    EXPECT_EQ(safeA.substr(0, 20), "/" + std::string(19, 'a'));
    EXPECT_NE(safeA, safeB);
#ifndef _WIN32
    SemaphoreName cleanup(longA);
    NamedSemaphore semaphore;
    EXPECT_TRUE(semaphore.Create(cleanup.name, 1, 1));
#endif
}

TEST(CriticalSection, RecursiveForOwnerExclusiveForOthers)
{
    platform::CriticalSection section;
    section.Enter();
    EXPECT_TRUE(section.TryEnter());  // recursive, like CRITICAL_SECTION
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    section.Leave();
    section.Leave();
    std::thread([&] {
        otherGotIt = section.TryEnter();
        if (otherGotIt)
            section.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}
