// The log sink: banner, indentation, and delivery of each entry to file, debugger output and collector.
#include "diagnostics/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diagnostics/sync.h"
#include "platform/sync.h"
#include "platform/system.h"

#ifdef _WIN32
#include "logcollector.h"
#endif

namespace {

// Text is gathered in entries that the sink owns, and each is taken off the pending list and
// delivered whole to the destinations whose bits are set. WriteLine, WriteFormatted and
// WriteModuleInfo end in WriteIndented, which opens, fills and commits one entry; whoever calls
// OpenEntry directly must commit the entry, or it waits for the destructor. The trace depth is
// shared by all sinks of the process, and the banner slots lie in a shared section, while the
// pending list and format buffer belong to one sink.
std::atomic<LONG> g_traceDepth{0};

// Its address identifies the module the sink is linked into.
const char kModuleAnchor = 0;

const char kStars[] = "**********************************";

void ReleaseCollector(ILogCollector* collector)
{
#ifdef _WIN32
    if (collector != nullptr)
        collector->Release();
#else
    (void)collector;
#endif
}

}  // namespace

LONG CLog::GetDepth() { return g_traceDepth.load(); }
// fetch_add returns the value before the change, so 1 is added again to report the new depth: from
// 2, the counter becomes 3 and 3 is returned.
LONG CLog::RaiseDepth() { return g_traceDepth.fetch_add(1) + 1; }
LONG CLog::LowerDepth() { return g_traceDepth.fetch_sub(1) - 1; }

CLog::CLog()
{
    m_settings = CLogSettings::Acquire(GUID{});
    m_destination = m_settings != nullptr ? m_settings->GetDestination() : 0;
    // Without settings, or with an empty LogFile, the path falls back to daxel.log in the temp
    // directory, so m_logFilePath is filled either way.
    if (m_settings == nullptr || !m_settings->GetLogFile(m_logFilePath, sizeof m_logFilePath)) {
        std::string path = platform::TempDirectory() + "daxel.log";
        std::snprintf(m_logFilePath, sizeof m_logFilePath, "%s", path.c_str());
    }
    m_constructingThreadId = platform::CurrentThreadId();
    if (m_settings != nullptr && m_settings->IsEnabled() && (m_destination & kLogToCollector))
        m_collector = m_settings->GetCollector();
    m_formatBuffer = std::make_unique<char[]>(kFormatBufferSize);
}

CLog::~CLog()
{
    // The lock is held only to pick the front entry, so delivery runs without it. CommitEntry
    // removes that entry from the list, which is what brings the loop to its end.
    for (;;) {
        CLogEntry* entry = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (!m_pending || m_pending->empty())
                break;
            entry = m_pending->front().get();
        }
        CommitEntry(entry, true);
    }
    m_pending.reset();
    // The collector reference came from the settings object, so it is given back before the use of
    // that object is dropped, which may destroy it.
    ReleaseCollector(m_collector);
    m_collector = nullptr;
    CLogSettings::Release();
    m_settings = nullptr;
}

bool CLog::IsLevelEnabled(DWORD level) const
{
    return m_settings != nullptr && m_settings->IsLevelEnabled(level);
}

CLogEntry* CLog::OpenEntry()
{
    return OpenEntry(kLogInfo | kLogGeneral);
}

CLogEntry* CLog::OpenEntry(DWORD level)
{
    if (!IsLevelEnabled(level))
        return nullptr;
    auto entry = std::make_unique<CLogEntry>();
    CLogEntry* raw = entry.get();
    // The banner goes in before the entry joins the list, while no other thread can reach it, so
    // no lock is needed yet.
    WriteBanner(*raw);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pending)
        m_pending = std::make_unique<std::list<std::unique_ptr<CLogEntry>>>();
    m_pending->push_back(std::move(entry));
    return raw;
}

void CLog::WriteBanner(CLogEntry& entry)
{
    // Slot 0 holds the thread id and slot 1 the process id of the last writer that produced a
    // banner. Both must match for the banner to be left out.
    volatile LONG* shared = platform::SharedLogSection();
    const DWORD threadId = platform::CurrentThreadId();
    const DWORD processId = platform::CurrentProcessId();
    const DWORD lastThreadId = static_cast<DWORD>(platform::AtomicRead(&shared[0]));
    const DWORD lastProcessId = static_cast<DWORD>(platform::AtomicRead(&shared[1]));
    if (lastThreadId == threadId && lastProcessId == processId)
        return;

    std::string image = platform::ProcessExecutablePath();
    if (image.empty())
        image = "<name not available>";
    entry << '\n' << kStars << '\n' << "**** " << "PID=0x" << std::hex << processId << "(" << image << ")";
    platform::AtomicExchange(&shared[1], static_cast<LONG>(processId));
    // When the thread id differs, both ids share one line, as in "PID=0x1a(image), TID=0x2b". When
    // only the process differs, the PID line is closed and the TID gets a line of its own.
    if (threadId == lastThreadId)
        entry << " ****" << '\n' << "**** ";
    else
        entry << ", ";
    // The stream is still in hexadecimal from the process id. It is set back to decimal below,
    // because the caller goes on streaming its own numbers into this entry.
    entry << "TID=0x" << threadId << " ****" << '\n';
    platform::AtomicExchange(&shared[0], static_cast<LONG>(threadId));
    entry << kStars << '\n' << std::dec << '\n';
}

void CLog::CommitEntry(CLogEntry* entry, bool atDestruction)
{
    (void)atDestruction;  // the destructor commits the front entry, which is then removed the same way
    if (entry == nullptr)
        return;
    std::unique_ptr<CLogEntry> owned;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_pending)
            return;
        // The pointer is only compared with the held ones, not dereferenced. Moving the match into
        // `owned` takes it off the list under the lock; delivery then runs unlocked, and the entry
        // is freed on return.
        for (auto it = m_pending->begin(); it != m_pending->end(); ++it) {
            if (it->get() == entry) {
                owned = std::move(*it);
                m_pending->erase(it);
                break;
            }
        }
    }
    // Not one of ours (or committed already): delivering or freeing it would be wrong.
    if (!owned)
        return;
    // The text is cut at its first NUL, so anything streamed after std::ends is dropped: "ab\n",
    // NUL, "cd" is delivered as "ab\n".
    std::string text = owned->str();
    size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    Deliver(text);
}

// The destination bits are tested independently, so a value of 5 sends the same text to the file
// and to the collector.
void CLog::Deliver(const std::string& text)
{
    if (m_destination & kLogToFile)
        AppendToFile(text);
    if (m_destination & kLogToDebugger)
        platform::DebugOutput(text.c_str());
    if (m_destination & kLogToCollector) {
#ifdef _WIN32
        // The sink's own reference belongs to the constructing thread; another thread fetches
        // one valid for itself.
        ILogCollector* collector = m_collector;
        bool borrowed = false;
        if (platform::CurrentThreadId() != m_constructingThreadId && m_settings != nullptr) {
            collector = m_settings->GetCollector();
            borrowed = true;
        }
        // The length passed counts the terminating NUL, hence the added 1.
        if (collector != nullptr)
            collector->Deliver(platform::CurrentProcessId(), text.c_str(), static_cast<DWORD>(text.size() + 1));
        if (borrowed)
            ReleaseCollector(collector);
#else
        platform::SystemLog(text.c_str());
#endif
    }
}

void CLog::AppendToFile(const std::string& text)
{
    // Serialises appends across threads and processes. The wait is bounded because a writer
    // that died holding the semaphore never releases it; the write then goes ahead unlocked.
    CLockableResource fileLock(m_logFilePath);
    const bool locked = fileLock.Lock(kFileLockTimeoutMs);
    // The file is opened and closed for each entry, so it is not held between writes. If it cannot
    // be opened, this destination is skipped and the others still get the text.
    if (std::FILE* file = std::fopen(m_logFilePath, "a")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        std::fclose(file);
    }
    if (locked)
        fileLock.Unlock();
}

void CLog::WriteIndented(DWORD level, const char* text)
{
    const LONG depth = GetDepth();
    CLogEntry* entry = OpenEntry(level);
    if (entry == nullptr)
        return;
    // Each level adds five spaces, so depth 2 indents by ten; a depth of zero or below adds none.
    // Only the first line of a text with several lines is indented.
    for (LONG i = 0; i < depth; ++i)
        *entry << "     ";
    *entry << text << '\n' << std::ends;
    CommitEntry(entry, false);
}

void CLog::WriteLine(const char* text)
{
    WriteLine(kLogInfo | kLogGeneral, text);
}

void CLog::WriteLine(DWORD level, const char* text)
{
    if (text == nullptr)
        return;
    WriteIndented(level, text);
}

void CLog::WriteFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteFormattedV(kLogInfo | kLogGeneral, format, args);
    va_end(args);
}

void CLog::WriteFormatted(DWORD level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteFormattedV(level, format, args);
    va_end(args);
}

void CLog::WriteFormattedV(DWORD level, const char* format, va_list args)
{
    // The level is tested before formatting, so a message that is switched off costs no formatting
    // work.
    if (format == nullptr || !IsLevelEnabled(level))
        return;
    // The lock stays held until WriteIndented returns, because the text lies in the shared buffer
    // until it is copied into the entry. OpenEntry and CommitEntry lock the same mutex again on
    // this thread, which is why it must be recursive.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // vsnprintf never writes past the buffer; a longer text is cut at its end.
    std::vsnprintf(m_formatBuffer.get(), kFormatBufferSize, format, args);
    WriteIndented(level, m_formatBuffer.get());
}

void CLog::WriteModuleInfo(DWORD level)
{
    if (!IsLevelEnabled(level))
        return;
    const std::string path = platform::ModulePath(&kModuleAnchor);
    if (path.empty()) {
        WriteIndented(level, "Cannot load module");
        return;
    }
    std::string text = "Module: " + path + ", Version: ";
    WORD version[4] = {};
    // When no version can be read, the line is still written and ends after "Version: ".
    if (platform::ModuleVersion(&kModuleAnchor, version)) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
        text += numbers;
    }
    WriteIndented(level, text.c_str());
}
