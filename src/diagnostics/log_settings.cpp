// The log settings: created once per process from the registry, counted by uses.
#include "diagnostics/log_settings.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/registry.h"
#include "platform/system.h"

#ifdef _WIN32
#include "logcollector.h"
#include "diagnostics/collector/collector_ids.h"
#endif

namespace {

// Creation and destruction take this lock so that two threads acquiring at once get one object,
// and an Acquire racing the last Release never sees a half-destroyed one.
std::mutex g_settingsMutex;
// Null before the first Acquire, after the last Release, and when allocation failed.
CLogSettings* g_settings = nullptr;
std::atomic<LONG> g_settingsUses{0};

// Copies at most size - 1 characters and always ends them with a NUL, so a 260-byte buffer takes
// up to 259 characters. A size of 0 writes nothing, since there is no room even for the NUL.
void CopyBounded(char* dest, size_t size, const std::string& text)
{
    if (size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace

CLogSettings* CLogSettings::Acquire(const GUID& classId)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    // The use is counted before creation is tried, so a caller that gets null still owes one
    // Release. After a failed creation, the next Acquire tries again.
    g_settingsUses.fetch_add(1);
    if (g_settings == nullptr)
        g_settings = new (std::nothrow) CLogSettings(classId);
    return g_settings;
}

void CLogSettings::Release()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    // An unpaired Release must not drive the count below zero.
    if (g_settingsUses.load() <= 0)
        return;
    // fetch_sub returns the count before the change, so 1 means this was the last use. The object
    // may be null here if creation failed, and deleting null does nothing.
    if (g_settingsUses.fetch_sub(1) == 1) {
        delete g_settings;
        g_settings = nullptr;
    }
}

CLogSettings::CLogSettings(const GUID& classId)
{
    CopyBounded(m_keyText, sizeof m_keyText, platform::GuidToRegistryText(classId));
    // The registry must be read first, because the destination it yields decides whether a
    // collector is created.
    ReadRegistry();
    if (m_logDestination & kLogToCollector)
        CreateCollector();
}

void CLogSettings::ReadRegistry()
{
    const std::string key = std::string(kLogSettingsKeyPrefix) + m_keyText;
    const platform::Hive hive = platform::Hive::LocalMachine;
    DWORD value = 0;
    // Each member is assigned only when its value was read, so a missing one keeps its default:
    // logging off, level 0x80000040, no destination and an empty file name.
    if (platform::RegistryReadDword(hive, key, "LogEnabled", &value))
        m_logEnabled = value;
    if (platform::RegistryReadDword(hive, key, "LogLevel", &value))
        m_logLevel = value;
    if (platform::RegistryReadDword(hive, key, "LogDestination", &value))
        m_logDestination = value;
    std::string file;
    if (platform::RegistryReadString(hive, key, "LogFile", &file))
        CopyBounded(m_logFile, sizeof m_logFile, file);
}

bool CLogSettings::IsEnabled() const
{
    return m_logEnabled != 0 && m_logDestination != 0;
}

bool CLogSettings::IsLevelEnabled(DWORD level) const
{
    if (!IsEnabled())
        return false;
    // An absent severity or category is filled in first, since a missing part would otherwise
    // match too easily: a bare 0x10 is tested as 0x10000010.
    if ((level & kLogSeverityMask) == 0)
        level |= kLogInfo;
    if ((level & kLogCategoryMask) == 0)
        level |= kLogDefault;
    if (m_logLevel == 0)
        return false;
    // An error passes on its severity bit alone, whatever its category: with level 0x80000040,
    // message 0x80000002 is admitted. Other messages need all their bits in the level: 0x10000040
    // leaves only 0x40 and is refused.
    const DWORD admitted = m_logLevel & level;
    if (admitted & kLogError)
        return true;
    return admitted == level;
}

// On false the buffer is left untouched, and the sink then builds its own path.
bool CLogSettings::GetLogFile(char* buffer, size_t size) const
{
    if (m_logFile[0] == '\0' || buffer == nullptr || size == 0)
        return false;
    CopyBounded(buffer, size, m_logFile);
    return true;
}

#ifdef _WIN32

void CLogSettings::CreateCollector()
{
    m_creatorThreadId = platform::CurrentThreadId();
    ILogCollector* collector = nullptr;
    if (FAILED(CoCreateInstance(CLSID_LogCollector, nullptr, CLSCTX_ALL, IID_ILogCollector,
                                reinterpret_cast<void**>(&collector))))
        return;
    m_collector = collector;
    IGlobalInterfaceTable* table = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table))))
        return;
    m_globalInterfaceTable = table;
    DWORD cookie = 0;
    // The cookie stays 0 unless registration succeeds; GetCollector and the destructor both read 0
    // as nothing registered.
    if (SUCCEEDED(table->RegisterInterfaceInGlobal(collector, IID_ILogCollector, &cookie)))
        m_collectorCookie = cookie;
}

// Both successful paths hand out a counted reference, so the caller releases it the same way in
// each. The table returns a pointer that already carries its own count, while the direct path must
// add one to the stored pointer.
ILogCollector* CLogSettings::GetCollector() const
{
    auto* table = static_cast<IGlobalInterfaceTable*>(m_globalInterfaceTable);
    // A COM pointer is tied to the apartment it was obtained in, so other threads fetch theirs
    // through the global interface table.
    if (platform::CurrentThreadId() != m_creatorThreadId && table != nullptr && m_collectorCookie != 0) {
        ILogCollector* collector = nullptr;
        if (FAILED(table->GetInterfaceFromGlobal(m_collectorCookie, IID_ILogCollector,
                                                 reinterpret_cast<void**>(&collector))))
            return nullptr;
        return collector;
    }
    if (m_collector != nullptr)
        m_collector->AddRef();
    return m_collector;
}

CLogSettings::~CLogSettings()
{
    auto* table = static_cast<IGlobalInterfaceTable*>(m_globalInterfaceTable);
    if (table != nullptr) {
        // The registration is revoked while the table is still held, as it can only be undone
        // through the table. The object's own collector reference goes last.
        if (m_collectorCookie != 0)
            table->RevokeInterfaceFromGlobal(m_collectorCookie);
        table->Release();
    }
    if (m_collector != nullptr)
        m_collector->Release();
}

#else  // POSIX: the collector destination is syslog, reached by the sink itself.

void CLogSettings::CreateCollector()
{
    m_creatorThreadId = platform::CurrentThreadId();
}

ILogCollector* CLogSettings::GetCollector() const
{
    return nullptr;
}

CLogSettings::~CLogSettings() = default;

#endif
