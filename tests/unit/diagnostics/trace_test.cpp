// The call trace scope through the real log file: entry and exit lines, levels, nesting and elapsed time.
#include <gtest/gtest.h>

#include <regex>

#include "daxel/errors.h"
#include "diagnostics/trace.h"
#include "log_test_support.h"

using logtest::LogFileTest;

namespace {

// The literal is unsigned; the cast turns it into a negative HRESULT, which is the failure range.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// Checks the form of a time and not its value, so the tests need not know when a line was written.
const char* const kTimeForm =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";

// Joins the private log file with a clock that moves only when a test calls Sleep, so elapsed
// times can be compared as exact numbers.
class TraceTest : public LogFileTest {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        // The clock is set for the class and not for one object, so it must be in place before the
        // first scope is constructed.
        CHRESULT::SetClock(&m_clock);
        // Without this the first entry could start with a banner, and the tests that compare the
        // whole file text would fail.
        logtest::MarkSelfLastWriter();
    }
    void TearDown() override
    {
        // Takes the pointer back while m_clock still exists, so no later scope can read a
        // destroyed clock.
        CHRESULT::SetClock(nullptr);
        LogFileTest::TearDown();
    }

    // Runs one scope that lasts `elapsedMs` on the virtual clock.
    void RunScope(const char* name, DWORD session, HRESULT result, const DWORD* code, DWORD categories,
                  DWORD elapsedMs)
    {
        // The constructor writes the entry line and the destructor the exit line, so both are in
        // the log once this function returns.
        CHRESULT hr(name, session, code, categories);
        hr = result;
        // Nothing else moves the clock between construction and destruction, so the exit line
        // reports exactly elapsedMs.
        m_clock.Sleep(elapsedMs);
    }

    platform::CVirtualClock m_clock{1000000};
};

// One row of the exit line table: what the scope is given, the text it must produce, and whether
// that text survives at the default level.
struct ExitCase {
    const char* name;
    const char* trace;
    DWORD session;
    HRESULT result;
    // When false the scope gets a null code pointer, and the exit line then has no DaxelError part
    // at all, which differs from a code of 0 that prints "none (0)".
    bool hasCode;
    DWORD code;
    DWORD elapsed;
    const char* exitLine;  // without indentation and the two newlines
    // Not the same as the word ERROR in the text. A result of 1 with code 0 prints ERROR but is
    // not at error level, while result 0 with a nonzero code is at error level without that word.
    bool errorLevel;
};

// Session, result and code print in hex, elapsed time in decimal: code 999 appears as 3e7 and 121
// as 79. Session 0 leaves out the SessionID part.
const ExitCase kExitCases[] = {
    {"Success", "daxel::GetButtonCount", 3, 0, true, 0, 15,
     "---daxel::GetButtonCount : SessionID=0x3 :  Returned 0x0, DaxelError=none (0): Elapsed Time = 15 MS", false},
    {"Failure", "daxel::LockScanner", 3, kEFail, true, DERR_SCANNER_LOCK_FAILED, 5000,
     "---daxel::LockScanner : SessionID=0x3 :  ERROR: Returned 0x80004005, DaxelError=DERR_SCANNER_LOCK_FAILED (5): "
     "Elapsed Time = 5000 MS",
     true},
    {"NoSession", "daxel::OpenScannerSession", 0, 0, true, 0, 2,
     "---daxel::OpenScannerSession :  Returned 0x0, DaxelError=none (0): Elapsed Time = 2 MS", false},
    {"SuccessCodeOne", "daxel::XPAIsReady", 0x1a, 1, true, 0, 0,
     "---daxel::XPAIsReady : SessionID=0x1a :  ERROR: Returned 0x1, DaxelError=none (0): Elapsed Time = 0 MS", false},
    {"CodeWithoutFailure", "daxel::CancelScan", 7, 0, true, DERR_CANCEL_PRESSED, 1,
     "---daxel::CancelScan : SessionID=0x7 :  Returned 0x0, DaxelError=DERR_CANCEL_PRESSED (10): Elapsed Time = 1 MS",
     true},
    {"NullCodePointerSuccess", "daxel::LogString", 0, 0, false, 0, 3,
     "---daxel::LogString :  Returned 0x0: Elapsed Time = 3 MS", false},
    {"NullCodePointerFailure", "daxel::LogString", 0, kEFail, false, 0, 3,
     "---daxel::LogString :  ERROR: Returned 0x80004005: Elapsed Time = 3 MS", true},
    {"CodeNotInTable", "daxel::StartScan", 2, kEFail, true, 999, 40,
     "---daxel::StartScan : SessionID=0x2 :  ERROR: Returned 0x80004005, DaxelError=error string not defined (3e7): "
     "Elapsed Time = 40 MS",
     true},
    {"CodeListedOutOfOrder", "daxel::StartScan", 2, kEFail, true, 121, 4,
     "---daxel::StartScan : SessionID=0x2 :  ERROR: Returned 0x80004005, DaxelError=DERR_DIAG_MOVE_FAILED (79): "
     "Elapsed Time = 4 MS",
     true},
};

class ExitLineTest : public TraceTest, public ::testing::WithParamInterface<ExitCase> {};

// Inside an outer scope, as the examples are at depth 1.
TEST_P(ExitLineTest, ExactTextAtEveryLevel)
{
    const ExitCase& c = GetParam();
    // The braces fill Values in order: enabled, level, destination, file. The empty file lets
    // Configure put in this test's own path.
    Configure({1, 0x90000002, 1, std::nullopt});
    {
        CHRESULT outer("daxel::Outer", 0, nullptr, 0);
        RunScope(c.trace, c.session, c.result, c.hasCode ? &c.code : nullptr, 0, c.elapsed);
    }
    // Both scopes have ended here, so the text holds two entry lines followed by two exit lines.
    const std::string text = Log();
    // Five spaces are the indentation of one nesting level, and the second newline leaves an empty
    // line after each exit line.
    const std::string exitLine = std::string("     ") + c.exitLine + "\n\n";
    // The name goes into the pattern unescaped, which works because the names in the table hold
    // just letters and colons. A name with regex characters would need escaping.
    const std::string entryForm = std::string("\\+\\+\\+daxel::Outer : ") + kTimeForm + "\n     \\+\\+\\+" + c.trace +
                                  " : " + (c.session ? "SessionID=0x[0-9a-f]+ : " : "") + kTimeForm + "\n";
    std::smatch m;
    // The pattern covers just the two entry lines, whose times vary. Its match length is then the
    // offset at which the exact comparison of the exit lines begins.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^" + entryForm))) << text;
    EXPECT_EQ(text.substr(m.length(0), exitLine.size()), exitLine);
    // The outer scope lasts as long as the inner one because only RunScope moves the clock. It has
    // session 0 and a null code, so neither part appears.
    EXPECT_EQ(text.substr(m.length(0) + exitLine.size()),
              "---daxel::Outer :  Returned 0x0: Elapsed Time = " + std::to_string(c.elapsed) + " MS\n\n");

    // With the default error-only level only failing exit lines remain, and no entry lines.
    platform::RemoveFile(m_path);
    // An absent level is not written, and WriteSettings has deleted the old key, so the earlier
    // 0x90000002 cannot linger and the default applies.
    Configure({1, std::nullopt, 1, std::nullopt});
    RunScope(c.trace, c.session, c.result, c.hasCode ? &c.code : nullptr, 0, c.elapsed);
    // There is no outer scope now, hence no indentation. Log() returns an empty string for a
    // missing file too, so the expected empty text also covers a file that was never created.
    EXPECT_EQ(Log(), c.errorLevel ? std::string(c.exitLine) + "\n\n" : std::string());
}

INSTANTIATE_TEST_SUITE_P(Exits, ExitLineTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceTest, EntryLineWithArgumentText)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    DWORD code = 0;
    {
        // The trailing format and arguments end up in parentheses after the name on the entry
        // line; the exit line repeats the name without them.
        CHRESULT hr("daxel::OpenScannerSession", 0, &code, 0, "pwszDevName=%s,dwDevIOType=%d", "sim:flatbed", 2);
    }
    const std::string text = Log();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string("\\+\\+\\+daxel::OpenScannerSession\\(pwszDevName=sim:flatbed,dwDevIOType=2\\) : ") +
                         kTimeForm + "\n---daxel::OpenScannerSession :  Returned 0x0, DaxelError=none \\(0\\): "
                                     "Elapsed Time = 0 MS\n\n")))
        << text;
}

TEST_F(TraceTest, LongArgumentTextIsCut)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    // Twice the buffer size, so the formatted text cannot fit.
    const std::string huge(CLog::kFormatBufferSize * 2, 'q');
    {
        CHRESULT hr("daxel::SetHWProp", 0, nullptr, 0, "%s", huge.c_str());
    }
    const std::string text = Log();
    // One place of the buffer goes to the terminator, so kFormatBufferSize - 1 characters remain.
    // The closing parenthesis and the time still follow, since the cut affects the argument text
    // alone.
    EXPECT_NE(text.find("+++daxel::SetHWProp(" + std::string(CLog::kFormatBufferSize - 1, 'q') + ") : "),
              std::string::npos);
}

TEST_F(TraceTest, NestedScopesIndentFiveMoreSpaces)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    const LONG before = CLog::GetDepth();
    {
        CHRESULT a("daxel::A", 0, nullptr, 0);
        EXPECT_EQ(CLog::GetDepth(), before + 1);
        {
            CHRESULT b("daxel::B", 0, nullptr, 0);
            // Declared after b in the same block, so it is destroyed first: the exit line of C
            // comes before that of B.
            CHRESULT c("daxel::C", 0, nullptr, 0);
            // Three scopes are open, so a plain line gets 3 * 5 = 15 spaces, one level deeper than
            // the entry line of C.
            c.Log().WriteLine(kLogInfo | kLogTrace, "inside C");
        }
    }
    EXPECT_EQ(CLog::GetDepth(), before);
    // Swaps each time for a fixed T so that the whole text can be compared. Exit lines carry no
    // time and stay as they are.
    std::string text = std::regex_replace(Log(), std::regex(std::string(" : ") + kTimeForm), " : T");
    EXPECT_EQ(text,
              "+++daxel::A : T\n"
              "     +++daxel::B : T\n"
              "          +++daxel::C : T\n"
              "               inside C\n"
              "          ---daxel::C :  Returned 0x0: Elapsed Time = 0 MS\n\n"
              "     ---daxel::B :  Returned 0x0: Elapsed Time = 0 MS\n\n"
              "---daxel::A :  Returned 0x0: Elapsed Time = 0 MS\n\n");
}

TEST_F(TraceTest, DepthMovesEvenWhenNothingIsWritten)
{
    // Logging is switched off while the level lets everything through, so the enabled value alone
    // keeps the file from being created.
    Configure({0, 0xFFFFFFFF, 1, std::nullopt});
    const LONG before = CLog::GetDepth();
    {
        CHRESULT a("daxel::A", 1, nullptr, 0);
        // The depth must move even without output; otherwise the count would depend on the
        // settings.
        EXPECT_EQ(CLog::GetDepth(), before + 1);
    }
    EXPECT_EQ(CLog::GetDepth(), before);
    EXPECT_FALSE(platform::FileExists(m_path));
}

TEST_F(TraceTest, PolledCallsNeedTheirCategory)
{
    Configure({1, 0x90000002, 1, std::nullopt});
    DWORD code = 0;
    // The success lines carry the kLogPolled category, which the configured level does not
    // include, so not even the file is created.
    RunScope("daxel::GetButtonState", 1, 0, &code, kLogPolled, 1);
    EXPECT_FALSE(platform::FileExists(m_path));
    code = DERR_INVALID_PARAMETER;  // an error line passes whatever its category
    RunScope("daxel::GetButtonState", 1, kEFail, &code, kLogPolled, 1);
    // The exit line stands alone: the entry line of the failing call is still held back by its
    // category.
    EXPECT_EQ(Log(),
              "---daxel::GetButtonState : SessionID=0x1 :  ERROR: Returned 0x80004005, "
              "DaxelError=DERR_INVALID_PARAMETER (2): Elapsed Time = 1 MS\n\n");
}

TEST_F(TraceTest, ElapsedTimeAcrossATickWrap)
{
    Configure({1, std::nullopt, 1, std::nullopt});
    // The clock is built from microseconds, so it starts at tick 4294967293, three before the
    // 32-bit counter wraps. Ten milliseconds later the tick is 7, and the unsigned difference 7 -
    // 4294967293 is again 10.
    platform::CVirtualClock nearWrap((0x100000000ull - 3) * 1000);
    // Replaces the fixture's clock before the scope starts, because start and end must be read
    // from the same clock.
    CHRESULT::SetClock(&nearWrap);
    {
        CHRESULT hr("daxel::StopScan", 0, nullptr, 0);
        hr = kEFail;
        nearWrap.Sleep(10);
        ASSERT_LT(nearWrap.GetTickCount(), 10u);  // the counter did wrap
    }
    EXPECT_EQ(Log(), "---daxel::StopScan :  ERROR: Returned 0x80004005: Elapsed Time = 10 MS\n\n");
}

}  // namespace
