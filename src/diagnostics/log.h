// The log sink: entries gathered in memory, each delivered whole to the file, debugger output and collector.
#pragma once

#include <cstdarg>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "diagnostics/log_settings.h"
#include "platform/types.h"

// A log entry: text is streamed in and ended with a NUL (std::ends) before it is committed.
using CLogEntry = std::ostringstream;

// One sink per owner. Every method is a no-op when logging is off. A sink may be shared by
// several threads: each thread writes its own entries, and the pending list and the format
// buffer are locked.
//
//     CLog log;
//     log.WriteFormatted(kLogGeneral, "SetScanWindow: new LPERIOD = %x(%d)", period, period);
//     if (CLogEntry* entry = log.OpenEntry(kLogDump)) {     // several lines as one entry
//         *entry << "Bytes Per Line = " << bytes << '\n' << std::ends;
//         log.CommitEntry(entry, false);
//     }
class CLog {
public:
    CLog();
    virtual ~CLog();  // delivers the entries still pending, in the order opened
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // A new entry owned by the sink (starting with a banner when another thread or process
    // wrote last), or null when `level` does not pass.
    virtual CLogEntry* OpenEntry(DWORD level);
    virtual CLogEntry* OpenEntry();  // at kLogInfo | kLogGeneral
    // Delivers the entry's text up to its NUL and destroys it. Null, or an entry this sink
    // does not hold, does nothing.
    virtual void CommitEntry(CLogEntry* entry, bool atDestruction);

    // One line indented by the trace depth. A null text writes nothing.
    void WriteLine(const char* text);
    void WriteLine(DWORD level, const char* text);
    // printf-style; text beyond the 16384-byte format buffer is cut off.
    void WriteFormatted(const char* format, ...);
    void WriteFormatted(DWORD level, const char* format, ...);
    // "Module: <path of the driver module>, Version: a.b.c.d".
    void WriteModuleInfo(DWORD level);

    bool IsLevelEnabled(DWORD level) const;
    // The file this sink appends to.
    const char* LogFilePath() const { return m_logFilePath; }

    // The process-wide trace nesting depth that indents every line (raised by CHRESULT).
    static LONG GetDepth();
    static LONG RaiseDepth();  // returns the new value
    static LONG LowerDepth();  // returns the new value

    static constexpr size_t kFormatBufferSize = 16384;
    static constexpr DWORD kFileLockTimeoutMs = 2000;

private:
    void WriteBanner(CLogEntry& entry);
    void WriteIndented(DWORD level, const char* text);
    void WriteFormattedV(DWORD level, const char* format, va_list args);
    void Deliver(const std::string& text);
    void AppendToFile(const std::string& text);

    CLogSettings* m_settings = nullptr;
    DWORD m_destination = 0;
    std::unique_ptr<std::list<std::unique_ptr<CLogEntry>>> m_pending;
    ILogCollector* m_collector = nullptr;  // valid on the constructing thread
    DWORD m_constructingThreadId = 0;
    char m_logFilePath[kLogPathSize] = {};
    std::unique_ptr<char[]> m_formatBuffer;
    std::recursive_mutex m_mutex;  // guards m_pending and m_formatBuffer
};
