// The log sink through the real log file: banners, order of delivery, indentation, bounds and concurrency.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "log_test_support.h"

using logtest::LogFileTest;

namespace {

// Lower-case digits without prefix or padding, as the banners are compared character by character:
// 255 gives "ff".
std::string Hex(DWORD value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

const std::string kStars(34, '*');

// Banner expected when the thread differs but the process is the same: both identifiers share one
// line. It starts with a newline and ends with an empty line.
std::string ThreadChangeBanner(DWORD pid, DWORD tid)
{
    return "\n" + kStars + "\n**** PID=0x" + Hex(pid) + "(" + platform::ProcessExecutablePath() + "), TID=0x" +
           Hex(tid) + " ****\n" + kStars + "\n\n";
}

// Banner expected when the process differs. Unlike the thread form, it puts the thread identifier
// on a line of its own.
std::string ProcessChangeBanner(DWORD pid, DWORD tid)
{
    return "\n" + kStars + "\n**** PID=0x" + Hex(pid) + "(" + platform::ProcessExecutablePath() + ") ****\n**** TID=0x" +
           Hex(tid) + " ****\n" + kStars + "\n\n";
}

class LogTest : public LogFileTest {
protected:
    // The base SetUp must run before Configure. The level admits every mask, and tests that need
    // other settings call Configure again.
    void SetUp() override
    {
        LogFileTest::SetUp();
        Configure({1, 0xFFFFFFFF, 1, std::nullopt});
    }
};

TEST_F(LogTest, BannerOnChangeOfThread)
{
    const DWORD pid = platform::CurrentProcessId();
    const DWORD tid = platform::CurrentThreadId();
    // Pretends that another thread of this process wrote last, so the very first line must bring a
    // banner.
    logtest::MarkLastWriter(tid + 1, pid);
    DWORD otherTid = 0;
    {
        CLog log;
        log.WriteLine("first");
        log.WriteLine("second");  // same writer: no banner
        std::thread other([&] {
            otherTid = platform::CurrentThreadId();
            log.WriteLine("from another thread");
        });
        // Joining inside the block fixes the order of the lines and makes otherTid readable
        // without a lock, while the sink is still alive for the thread.
        other.join();
    }
    EXPECT_EQ(Log(), ThreadChangeBanner(pid, tid) + "first\nsecond\n" + ThreadChangeBanner(pid, otherTid) +
                         "from another thread\n");
    // Element 0 of the shared section holds the last writer's thread identifier and element 1 its
    // process identifier.
    volatile LONG* shared = platform::SharedLogSection();
    EXPECT_EQ(static_cast<DWORD>(platform::AtomicRead(&shared[0])), otherTid);
    EXPECT_EQ(static_cast<DWORD>(platform::AtomicRead(&shared[1])), pid);
}

TEST_F(LogTest, BannerOnChangeOfProcessWithTheSameThreadId)
{
    const DWORD pid = platform::CurrentProcessId();
    const DWORD tid = platform::CurrentThreadId();
    // Only the process differs here. A check of the thread identifier alone would miss this change
    // of writer.
    logtest::MarkLastWriter(tid, pid + 1);
    {
        CLog log;
        log.WriteLine("after another process");
    }
    EXPECT_EQ(Log(), ProcessChangeBanner(pid, tid) + "after another process\n");
}

TEST_F(LogTest, PendingEntriesAreDeliveredOnceInOrderAtDestruction)
{
    // Makes this thread the last writer, so no banner appears and the raw file can be compared.
    logtest::MarkSelfLastWriter();
    {
        CLog log;
        CLogEntry* a = log.OpenEntry();
        CLogEntry* b = log.OpenEntry(0x10000040);
        CLogEntry* c = log.OpenEntry(0x80000002);
        ASSERT_TRUE(a && b && c);
        *a << "entry A\n" << std::ends;
        *b << "entry B\n" << std::ends << "after the NUL\n";
        *c << "entry C\n" << std::ends;
        log.CommitEntry(b, false);
        log.CommitEntry(b, false);  // no longer held: nothing happens
        log.CommitEntry(nullptr, false);
        // A commit delivers at once, while A and C are still pending. The text after the first
        // std::ends in B is dropped.
        EXPECT_EQ(Log(), "entry B\n");
    }
    // The destructor delivers what is still open in the order of opening, and B does not appear a
    // second time.
    EXPECT_EQ(Log(), "entry B\nentry A\nentry C\n");
}

TEST_F(LogTest, RefusedLevelOpensNoEntry)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    CLog log;
    EXPECT_EQ(log.OpenEntry(), nullptr);
    EXPECT_EQ(log.OpenEntry(0x10000003), nullptr);
    EXPECT_NE(log.OpenEntry(0x10000002), nullptr);  // delivered when the sink goes
}

// Each level of depth adds five spaces, so depth 2 gives ten. Three calls of LowerDepth then take
// the depth from 2 to -1, where a line gets no indentation.
TEST_F(LogTest, LinesAreIndentedByTheTraceDepth)
{
    logtest::MarkSelfLastWriter();
    {
        CLog log;
        log.WriteLine("depth 0");
        CLog::RaiseDepth();
        CLog::RaiseDepth();
        log.WriteFormatted("depth %d", CLog::GetDepth());
        CLog::LowerDepth();
        CLog::LowerDepth();
        CLog::LowerDepth();
        log.WriteLine(0x10000040, "below zero");
        CLog::RaiseDepth();
    }
    // Zero shows that the depth really went to -1 and was not held at 0, which would give 1 after
    // the last RaiseDepth. The depth outlives the sink, so the test must also leave it balanced.
    EXPECT_EQ(CLog::GetDepth(), 0);
    EXPECT_EQ(Log(), "depth 0\n          depth 2\nbelow zero\n");
}

TEST_F(LogTest, NullTextWritesNothing)
{
    {
        CLog log;
        log.WriteLine(nullptr);
        log.WriteLine(0x80000002, nullptr);
        log.WriteFormatted(nullptr);
    }
    EXPECT_FALSE(platform::FileExists(m_path));
}

// The buffer includes the terminator, so kFormatBufferSize - 1 characters survive and the number
// after them is lost. The newline is still added after the cut text, and the next call is not
// affected.
TEST_F(LogTest, FormattedTextIsCutAtTheBuffer)
{
    logtest::MarkSelfLastWriter();
    const std::string longText(CLog::kFormatBufferSize + 5000, 'x');
    {
        CLog log;
        log.WriteFormatted(0x10000040, "%s%d", longText.c_str(), 12345);
        log.WriteFormatted("%s|%u|%x", "short", 7u, 255u);
    }
    EXPECT_EQ(Log(), std::string(CLog::kFormatBufferSize - 1, 'x') + "\nshort|7|ff\n");
}

TEST_F(LogTest, ModuleInfoNamesTheModuleAndItsVersion)
{
    logtest::MarkSelfLastWriter();
    {
        CLog log;
        log.WriteModuleInfo(0);
    }
    // The address of a static object identifies the module that contains this code, which must be
    // the one the sink reports.
    static const char anchor = 0;
    const std::string text = Log();
    const std::string prefix = "Module: " + platform::ModulePath(&anchor) + ", Version: ";
    // Has to stop the test on failure, because substr below would throw if the text were shorter
    // than the prefix.
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    const std::string version = text.substr(prefix.size());
    WORD numbers[4] = {};
    if (platform::ModuleVersion(&anchor, numbers)) {
        EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
    } else {
        EXPECT_EQ(version, "\n");  // no version resource: the text ends after the label
    }
}

TEST_F(LogTest, EmptyLogFileUsesTheTemporaryDirectory)
{
    // A directory named after the process keeps test processes running in parallel apart, and
    // keeps the test away from a log in the usual temporary directory.
    const std::filesystem::path dir =
        std::filesystem::path(platform::TempDirectory()) / ("daxel-diag-tmp-" + std::to_string(platform::CurrentProcessId()));
    std::filesystem::create_directories(dir);
#ifdef _WIN32
    const char* tempVariable = "TMP";
#else
    const char* tempVariable = "TMPDIR";
#endif
    std::string saved;
    const bool hadSaved = platform::GetEnvironment(tempVariable, &saved);
    ASSERT_TRUE(platform::SetEnvironment(tempVariable, dir.string()));
    // Must be computed after the variable is changed, so that it points into the test's own
    // directory. A file left there earlier is removed, as its text would spoil the comparison.
    const std::string expected = platform::TempDirectory() + "daxel.log";
    platform::RemoveFile(expected);
    Configure({1, 0xFFFFFFFF, 1, std::string()});
    {
        CLog log;
        EXPECT_EQ(std::string(log.LogFilePath()), expected);
        log.WriteLine(0x80000002, "to the default file");
    }
    const std::string text = logtest::StripBanners(logtest::ReadLog(expected));
    // A variable that was not set before is removed again, since setting it to an empty value
    // would not restore the earlier state.
    if (hadSaved)
        platform::SetEnvironment(tempVariable, saved);
    else
        platform::UnsetEnvironment(tempVariable);
    EXPECT_EQ(text, "to the default file\n");
    // The last ten characters are the separator and the nine of "daxel.log", which proves that the
    // directory and the name were joined with a separator.
    EXPECT_EQ(expected.substr(expected.size() - 10), std::string(1, platform::PathSeparator()) + "daxel.log");
    std::filesystem::remove_all(dir);
}

// The scanner object's sink is reached from every calling thread at once.
TEST_F(LogTest, SharedSinkKeepsEveryLineWhole)
{
    // The pattern below reads one digit for the thread, so no more than ten threads will fit.
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    {
        CLog log;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                // Every thread has its own letter and length, 100, 137, 174 and 211 characters, so
                // a mixed or cut line is noticed.
                const std::string payload(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    // Even lines are formatted and odd ones go through an entry, so both ways of
                    // writing compete for the file.
                    if (i % 2 == 0)
                        log.WriteFormatted("T%d line %d %s", t, i, payload.c_str());
                    else if (CLogEntry* entry = log.OpenEntry()) {
                        *entry << "T" << t << " line " << i << " " << payload << '\n' << std::ends;
                        log.CommitEntry(entry, false);
                    }
                }
            });
        for (auto& t : threads)
            t.join();
    }
    // Banners fall wherever the writing thread changes, which differs from run to run, so they are
    // removed first.
    std::istringstream lines(LogWithoutBanners());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    static const std::regex form("T([0-9]) line ([0-9]+) ([a-z]+)");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
        EXPECT_EQ(m[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
        ++count;
    }
    // The checks in the loop see only lines that arrived; the total of 400 also catches lines
    // missing at the end of a thread's sequence.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
