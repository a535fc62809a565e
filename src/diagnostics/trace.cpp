// The call trace scope's entry and exit lines.
#include "diagnostics/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "daxel/errors.h"

namespace {

// Writes a "+++" line when a scope is built and a "---" line when it is destroyed, indented by the
// log's call depth. Both constructors go through Begin, which takes the start tick, writes the
// entry line and raises the depth; the destructor lowers the depth again and reports the result,
// error code and elapsed time. The clock pointer is shared by every scope in the process, and a
// null one means the real clock.
std::atomic<platform::IClock*> g_traceClock{nullptr};

platform::IClock* TraceClock()
{
    // Loaded once, so the pointer tested is also the one returned even when SetClock runs on
    // another thread in between.
    platform::IClock* clock = g_traceClock.load();
    return clock != nullptr ? clock : platform::RealClock();
}

// The C library's asctime form without its newline, in English whatever the locale.
void WriteLocalTime(CLogEntry& entry)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // std::localtime shares one static result; callers on several threads take turns.
    static std::mutex timeMutex;
    // Stays all zero when localtime returns null; the text is then "Sun Jan 00 00:00:00 1900".
    std::tm now{};
    {
        std::lock_guard<std::mutex> lock(timeMutex);
        const std::time_t seconds = std::time(nullptr);
        if (const std::tm* local = std::localtime(&seconds))
            now = *local;
    }
    char text[64];
    // The double modulo keeps the table index in range for negative fields too: -1 % 7 is -1, plus
    // 7 is 6, which gives "Sat".
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[(now.tm_wday % 7 + 7) % 7],
                  kMonths[(now.tm_mon % 12 + 12) % 12], now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                  now.tm_year + 1900);
    entry << text;
}

void Indent(CLogEntry& entry, LONG depth)
{
    for (LONG i = 0; i < depth; ++i)
        entry << "     ";
}

}  // namespace

void CHRESULT::SetClock(platform::IClock* clock)
{
    g_traceClock.store(clock);
}

CHRESULT::CHRESULT(const char* name, DWORD session, const DWORD* errorCode, DWORD categories)
    : m_name(name != nullptr ? name : ""), m_session(session), m_errorCode(errorCode), m_categories(categories)
{
    Begin(nullptr);
}

CHRESULT::CHRESULT(const char* name, DWORD session, const DWORD* errorCode, DWORD categories, const char* format, ...)
    : m_name(name != nullptr ? name : ""), m_session(session), m_errorCode(errorCode), m_categories(categories)
{
    std::unique_ptr<char[]> arguments;
    // The buffer is allocated and the arguments formatted only when an entry at this level would
    // be logged.
    if (format != nullptr && m_log.IsLevelEnabled(m_categories | kLogInfo | kLogTrace)) {
        arguments = std::make_unique<char[]>(CLog::kFormatBufferSize);
        va_list args;
        va_start(args, format);
        // Bounded: a longer argument text is cut at the buffer's end.
        std::vsnprintf(arguments.get(), CLog::kFormatBufferSize, format, args);
        va_end(args);
    }
    // Never null here, so this constructor's entry line has its parentheses even without a format.
    Begin(arguments ? arguments.get() : "");
}

void CHRESULT::Begin(const char* argumentText)
{
    m_start = TraceClock()->GetTickCount();
    if (argumentText != nullptr)
        WriteEntry(argumentText);
    else
        WriteEntry();
    // Raised whether or not an entry was opened, to balance the LowerDepth that WriteExit performs
    // in every case.
    CLog::RaiseDepth();
}

CHRESULT::~CHRESULT()
{
    WriteExit();
}

void CHRESULT::WriteEntry()
{
    WriteEntry(nullptr);
}

void CHRESULT::WriteEntry(const char* argumentText)
{
    const LONG depth = CLog::GetDepth();
    CLogEntry* entry = m_log.OpenEntry(m_categories | kLogInfo | kLogTrace);
    if (entry == nullptr)
        return;
    Indent(*entry, depth);
    *entry << "+++" << m_name;
    if (argumentText != nullptr)
        *entry << "(" << argumentText << ") : ";
    else
        *entry << " : ";
    if (m_session != 0)
        *entry << "SessionID=0x" << std::hex << m_session << std::dec << " : ";
    WriteLocalTime(*entry);
    *entry << '\n' << std::ends;
    m_log.CommitEntry(entry, false);
}

void CHRESULT::WriteExit()
{
    // Must come before the early return below, or a scope whose line is not logged would leave
    // later lines indented too far.
    const LONG depth = CLog::LowerDepth();
    // Read only now, at the end of the scope, so the caller's variable must outlive this object.
    const DWORD errorCode = m_errorCode != nullptr ? *m_errorCode : 0;
    const bool failed = m_result < 0 || errorCode != 0;
    CLogEntry* entry = m_log.OpenEntry(m_categories | (failed ? kLogError : kLogInfo) | kLogTrace);
    // Unsigned 32-bit difference, right across a wrap of the tick counter.
    const DWORD elapsed = TraceClock()->GetTickCount() - m_start;
    if (entry == nullptr)
        return;
    Indent(*entry, depth);
    *entry << "---" << m_name << " : ";
    // std::hex stays in force on a stream, so std::dec follows each use; otherwise the elapsed
    // time would print in hexadecimal.
    if (m_session != 0)
        *entry << "SessionID=0x" << std::hex << m_session << std::dec << " : ";
    if (m_result != 0)
        *entry << " ERROR:";
    *entry << " Returned 0x" << std::hex << static_cast<DWORD>(m_result) << std::dec;
    if (m_errorCode != nullptr) {
        const char* errorName = daxel::LookupDriverErrorName(errorCode);
        *entry << ", DaxelError=" << (errorName != nullptr ? errorName : "error string not defined") << " ("
               << std::hex << errorCode << std::dec << ")";
    }
    *entry << ": Elapsed Time = " << elapsed << " MS" << "\n\n" << std::ends;
    m_log.CommitEntry(entry, false);
}
