// CLockableResource: a named lock shared by every holder of the name, released only by its owner.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/log.h"
#include "diagnostics/sync.h"
#include "log_test_support.h"
#include "platform/system.h"

namespace {

std::string UniqueName(const char* tag)
{
    return std::string("C:\\daxel\\sync-test-") + tag + "-" + std::to_string(platform::CurrentProcessId());
}

TEST(LockableResource, NameDropsBackslashesAndColons)
{
    CLockableResource lock("C:\\Temp\\daxel.log");
    EXPECT_EQ(lock.Name(), "CTempdaxel.log");
}

TEST(LockableResource, WithoutANameNothingLocks)
{
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        CLockableResource lock(name);
        EXPECT_FALSE(lock.Lock(0));
        lock.Unlock();  // harmless
    }
}

TEST(LockableResource, OneHolderAtATimeAndOnlyTheHolderReleases)
{
    const std::string name = UniqueName("owner");
    CLockableResource first(name.c_str());
    CLockableResource second(name.c_str());
    ASSERT_TRUE(first.Lock(1000));
    EXPECT_FALSE(second.Lock(50));
    second.Unlock();  // never obtained: must not release the holder's count
    EXPECT_FALSE(second.Lock(50));
    first.Unlock();
    EXPECT_TRUE(second.Lock(1000));
    second.Unlock();
    platform::RemoveNamedSemaphore(CLockableResource(name.c_str()).Name());
}

TEST(LockableResource, DestructionReleases)
{
    const std::string name = UniqueName("scope");
    {
        CLockableResource held(name.c_str());
        ASSERT_TRUE(held.Lock(1000));
    }
    CLockableResource again(name.c_str());
    EXPECT_TRUE(again.Lock(1000));
    again.Unlock();
    platform::RemoveNamedSemaphore(again.Name());
}

class StuckFileLockTest : public logtest::LogFileTest {};

// A writer that died holding the file's semaphore never releases it; logging goes on after the
// bounded wait.
TEST_F(StuckFileLockTest, EntryIsWrittenAfterTheWait)
{
    Configure({1, 0xFFFFFFFF, 1, std::nullopt});
    CLockableResource stuck(m_path.c_str());
    ASSERT_TRUE(stuck.Lock(1000));
    {
        CLog log;
        log.WriteLine(0x80000002, "written anyway");
    }
    EXPECT_EQ(LogWithoutBanners(), "written anyway\n");
    stuck.Unlock();
}

}  // namespace
