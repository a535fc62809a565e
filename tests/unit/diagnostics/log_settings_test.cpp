// Log settings: the level test through the real log file, defaults, and the once-per-process lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "diagnostics/log_settings.h"
#include "log_test_support.h"

using logtest::LogFileTest;
using logtest::Values;

namespace {

// The two lists must not share a mask: the test expects a mask found in passing to be admitted,
// and expects exactly one line for it.
struct LevelCase {
    const char* name;
    Values values;  // LogFile is filled in by the fixture
    std::vector<DWORD> passing;
    std::vector<DWORD> refused;
};

// Puts the mask into the line itself, so the file shows which masks got through and in what order:
// 0x80000002 gives "mask 80000002".
std::string TextFor(DWORD mask)
{
    std::ostringstream text;
    text << "mask " << std::hex << mask;
    return text.str();
}

class LevelTest : public LogFileTest, public ::testing::WithParamInterface<LevelCase> {};

// Asks the sink about each mask and also writes a line under it, then compares the file with the
// passing masks. The answer and the actual write are thus held to the same rule.
TEST_P(LevelTest, OnlyAdmittedLinesReachTheFile)
{
    const LevelCase& c = GetParam();
    Configure(c.values);
    {
        CLog log;
        // Passing masks go first and in list order, because the expected text below is built in
        // that order.
        std::vector<DWORD> all = c.passing;
        all.insert(all.end(), c.refused.begin(), c.refused.end());
        for (DWORD mask : all) {
            EXPECT_EQ(log.IsLevelEnabled(mask),
                      std::find(c.passing.begin(), c.passing.end(), mask) != c.passing.end())
                << std::hex << mask;
            log.WriteLine(mask, TextFor(mask).c_str());
        }
    }
    std::string expected;
    for (DWORD mask : c.passing)
        expected += TextFor(mask) + "\n";
    EXPECT_EQ(LogWithoutBanners(), expected);
    // Stripping the banners would hide a file that holds only a banner, so the absence of the file
    // is checked too.
    if (c.passing.empty()) {
        EXPECT_FALSE(platform::FileExists(m_path)) << "nothing may be written, not even a banner";
    }
}

// Values are in the order enabled, level, destination, log file. At level 0x90000002, 0x10000002
// passes, 0x10000003 is refused for its extra low bit and 0x20000002 for a top bit outside the
// level. 0x80000001 passes although the level lacks its low bit, since 0x80000000 is enough for
// errors. A mask without a top digit is judged like one with 0x1, so 0x00000002 passes as well.
const LevelCase kLevelCases[] = {
    {"DefaultLevelOnlyErrors", {1, std::nullopt, 1, std::nullopt},
     {0x80000002, 0x80000040, 0x80000001},
     {0x10000040, 0x10000002, 0x20000040, 0x00000040, 0}},
    {"TraceAndErrors", {1, 0x90000002, 1, std::nullopt},
     {0x10000002, 0x00000002, 0x80000001, 0x80000040, 0x80000003},
     {0x10000003, 0x10000001, 0x10000040, 0x20000002, 0x30000002, 0}},
    {"ZeroMaskIsInfoDefault", {1, 0x10000008, 1, std::nullopt},
     {0, 0x10000008, 0x00000008, 0x10000000},
     {0x10000040, 0x10000009, 0x20000008}},
    {"LevelZeroWritesNothing", {1, 0, 1, std::nullopt}, {}, {0x80000002, 0x10000040, 0}},
    {"DestinationZeroWritesNothing", {1, 0xFFFFFFFF, 0, std::nullopt}, {}, {0x80000002, 0x10000040}},
    {"DisabledWritesNothing", {0, 0xFFFFFFFF, 1, std::nullopt}, {}, {0x80000002, 0x10000040}},
    {"EnabledAbsentWritesNothing", {std::nullopt, 0xFFFFFFFF, 1, std::nullopt}, {}, {0x80000002}},
    // Bits outside 0x7 enable logging but deliver to no destination.
    {"UnknownDestinationDeliversNothing", {1, 0xFFFFFFFF, 0x8, std::nullopt}, {}, {}},
};

// GoogleTest uses the returned string in the test name, so each case name must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SettingsTest : public LogFileTest {};

TEST_F(SettingsTest, UnknownDestinationStillCountsAsEnabled)
{
    Configure({1, 0xFFFFFFFF, 0x8, std::nullopt});
    EXPECT_TRUE(m_settings->IsEnabled());
    EXPECT_TRUE(m_settings->IsLevelEnabled(0x10000040));
    CLog log;
    log.WriteLine(0x80000002, "goes nowhere");
    EXPECT_FALSE(platform::FileExists(m_path));
}

// Acquires directly instead of through Configure, so this test has to make the matching Release
// itself.
TEST_F(SettingsTest, MissingKeyKeepsDefaults)
{
    ASSERT_TRUE(platform::RegistryDeleteTree(platform::Hive::LocalMachine, logtest::SettingsKey()));
    CLogSettings* settings = CLogSettings::Acquire(logtest::ScannerClassId());
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->IsEnabled());
    EXPECT_EQ(settings->GetDestination(), 0u);
    // The marker text shows that a failed GetLogFile leaves the caller's buffer untouched.
    char file[kLogPathSize] = "unchanged";
    EXPECT_FALSE(settings->GetLogFile(file, sizeof file));
    EXPECT_STREQ(file, "unchanged");
    EXPECT_FALSE(settings->IsLevelEnabled(0x80000002));
    CLogSettings::Release();
}

TEST_F(SettingsTest, ValuesComeFromTheClassKey)
{
    Configure({1, 0x90000002, 0x3, std::string("C:\\logs\\scan.log")});
    EXPECT_STREQ(m_settings->KeyText(), "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}");
    EXPECT_TRUE(m_settings->IsEnabled());
    EXPECT_EQ(m_settings->GetDestination(), 0x3u);
    char file[kLogPathSize] = {};
    ASSERT_TRUE(m_settings->GetLogFile(file, sizeof file));
    EXPECT_STREQ(file, "C:\\logs\\scan.log");
    // Eight bytes hold the seven characters of "C:\logs" and the terminator, and a cut path still
    // counts as success.
    char small[8] = {};
    ASSERT_TRUE(m_settings->GetLogFile(small, sizeof small));
    EXPECT_STREQ(small, "C:\\logs");  // cut to the buffer, still terminated
}

TEST_F(SettingsTest, LaterAcquiresShareTheObjectAndIgnoreTheirClassId)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    GUID other{};
    other.Data1 = 0x12345678;
    CLogSettings* again = CLogSettings::Acquire(other);
    EXPECT_EQ(again, m_settings);
    EXPECT_STREQ(again->KeyText(), "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}");
    // Pairs with the Acquire of the other identifier. The use taken by Configure remains, so
    // m_settings stays valid.
    CLogSettings::Release();
    // A sink's own acquisition (with the zero identifier) also shares the scanner's settings.
    CLog log;
    EXPECT_TRUE(log.IsLevelEnabled(0x10000002));
}

// Follows the use count: Configure takes it to 1, the sink to 2 and back to 1, and Unconfigure to
// 0. Only the Acquire after that sees the values written in between.
TEST_F(SettingsTest, RegistryIsReadAgainOnlyAfterTheLastRelease)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    logtest::WriteSettings({1, 0x80000040, 1, m_path});
    {
        CLog log;  // an extra use while the first is held: still the old values
        EXPECT_TRUE(log.IsLevelEnabled(0x10000002));
    }
    Unconfigure();
    CLogSettings* fresh = CLogSettings::Acquire(logtest::ScannerClassId());
    ASSERT_NE(fresh, nullptr);
    // The old level 0x90000002 admitted this mask and the new 0x80000040 does not, so a refusal
    // proves a fresh read.
    EXPECT_FALSE(fresh->IsLevelEnabled(0x10000002));
    EXPECT_TRUE(fresh->IsLevelEnabled(0x80000002));
    CLogSettings::Release();
}

TEST_F(SettingsTest, ConcurrentFirstAcquiresCreateOneObject)
{
    // Writes the registry without Configure, so no use is held and the threads really compete for
    // the first Acquire.
    logtest::WriteSettings({1, 0x90000002, 1, m_path});
    for (int round = 0; round < 20; ++round) {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<CLogSettings*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until all eight threads have started, so that their calls to Acquire fall
                // as close together as possible.
                while (ready.load() < kThreads) {
                }
                // Each thread writes only its own element, and the vector is read after the joins,
                // so no lock is needed.
                seen[i] = CLogSettings::Acquire(logtest::ScannerClassId());
            });
        for (auto& t : threads)
            t.join();
        for (CLogSettings* s : seen) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s, seen[0]);
        }
        // Gives back one use per thread. The count returns to zero, so the next round creates the
        // object anew; uses are not tied to the thread that took them.
        for (int i = 0; i < kThreads; ++i)
            CLogSettings::Release();
    }
}

TEST_F(SettingsTest, UnpairedReleaseDoesNotUnderflow)
{
    CLogSettings::Release();  // no use held
    Configure({1, 0x90000002, 1, std::nullopt});
    Unconfigure();
    // Had the count gone below zero, the object would have outlived this release and the
    // registry would not be read again.
    logtest::WriteSettings({1, 0x80000040, 1, m_path});
    CLogSettings* fresh = CLogSettings::Acquire(logtest::ScannerClassId());
    ASSERT_NE(fresh, nullptr);
    // Admitted under the first level but not under the second, so this fails if the old object is
    // still alive.
    EXPECT_FALSE(fresh->IsLevelEnabled(0x10000002));
    CLogSettings::Release();
}

}  // namespace
