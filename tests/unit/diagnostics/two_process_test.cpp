// Two processes appending to one log file: every entry stands whole.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "diagnostics/log.h"
#include "log_test_support.h"
#include "two_process.h"

namespace {

// Entries per process. The child receives the number as command-line text, so both sides write the
// same amount.
constexpr int kEntries = 300;

class TwoProcessTest : public logtest::LogFileTest {};

TEST_F(TwoProcessTest, EntriesDoNotInterleave)
{
    // Must come before the child starts, because the child reads these registry values to find the
    // shared file.
    Configure({1, 0xFFFFFFFF, 1, std::nullopt});
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(platform::ProcessExecutablePath(), {kAppendChildSwitch, std::to_string(kEntries)}));
    // Runs while the child may be writing too; waiting for the child first would remove the
    // overlap that this test is about.
    WriteTaggedEntries("parent", kEntries);
    int exitCode = -1;
    // The file is read only after the child has ended, so its last entry is complete. The wait is
    // bounded at 60 seconds.
    ASSERT_TRUE(child.Wait(60000, &exitCode));
    ASSERT_EQ(exitCode, 0);

    // A banner appears where the writer changes, at places that differ from run to run. Without
    // banners the entries must follow one another directly.
    const std::string text = LogWithoutBanners();
    static const std::regex entry("BEGIN (parent|child) ([0-9]+)\n([a-z]+)\n([a-z]+)\nEND ([a-z]+) ([0-9]+)\n");
    int parent = 0;
    int childCount = 0;
    size_t consumed = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // The iterator silently skips text that does not match, so each match must start where the
        // last one ended; a torn entry would leave a gap.
        ASSERT_EQ(static_cast<size_t>(m.position(0)), consumed) << "foreign text before an entry";
        consumed += m.length(0);
        EXPECT_EQ(m[1], m[5]);
        EXPECT_EQ(m[2], m[6]);
        EXPECT_EQ(m[3].str(), TaggedPayload(m[1], std::stoi(m[2]), 0));
        EXPECT_EQ(m[4].str(), TaggedPayload(m[1], std::stoi(m[2]), 1));
        (m[1] == "parent" ? parent : childCount)++;
    }
    // Catches leftover text after the last match, which the position check in the loop cannot see.
    EXPECT_EQ(consumed, text.size());
    EXPECT_EQ(parent, kEntries);
    EXPECT_EQ(childCount, kEntries);
}

// The last writer is recorded in memory every process shares: the first entry after another
// process wrote begins with a banner naming this process.
TEST_F(TwoProcessTest, BannerAfterAnotherProcessWrote)
{
    Configure({1, 0xFFFFFFFF, 1, std::nullopt});
    // Gives a known starting point: with this process as the last writer, the child's first entry
    // must begin with a banner.
    logtest::MarkSelfLastWriter();
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(platform::ProcessExecutablePath(), {kAppendChildSwitch, "1"}));
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(60000, &exitCode));
    ASSERT_EQ(exitCode, 0);
    // Written after the child has ended, so the child is the last writer and this entry needs a
    // banner of its own.
    WriteTaggedEntries("parent", 1);

    std::ostringstream parentBanner;
    // std::hex stays in force for the thread id as well. The text runs on to "BEGIN parent 0", so
    // the banner must stand directly before this entry.
    parentBanner << "\n" << std::string(34, '*') << "\n**** PID=0x" << std::hex << platform::CurrentProcessId() << "("
                 << platform::ProcessExecutablePath() << "), TID=0x" << platform::CurrentThreadId() << " ****\n"
                 << std::string(34, '*') << "\n\nBEGIN parent 0\n";
    const std::string text = Log();
    static const std::regex childBanner("^\n\\*{34}\n\\*\\*\\*\\* PID=0x([0-9a-f]+)\\([^\n]*\\), TID=0x[0-9a-f]+ "
                                        "\\*\\*\\*\\*\n\\*{34}\n\nBEGIN child 0\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, childBanner)) << text.substr(0, 300);
    // The id is printed in hex, hence base 16. It must belong to the other process.
    EXPECT_NE(std::stoul(m[1], nullptr, 16), platform::CurrentProcessId());
    EXPECT_NE(text.find(parentBanner.str()), std::string::npos) << text.substr(0, 300);
}

}  // namespace
