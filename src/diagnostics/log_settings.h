// The process-wide log settings read once from the registry: on/off, level mask, destinations, file, collector.
#pragma once

#include <atomic>

#include "platform/types.h"

// The log collector's delivery interface (Windows; declared by the collector's own IDL).
struct ILogCollector;

// Level mask bits: a severity nibble plus category bits.
inline constexpr DWORD kLogPolled = 0x00000001;     // frequently polled interface calls
inline constexpr DWORD kLogTrace = 0x00000002;      // call trace lines
inline constexpr DWORD kLogLock = 0x00000004;       // scanner lock
inline constexpr DWORD kLogDefault = 0x00000008;    // added when a mask has no category bit
inline constexpr DWORD kLogDump = 0x00000010;       // record dumps
inline constexpr DWORD kLogGeneral = 0x00000040;    // general messages
inline constexpr DWORD kLogImageDump = 0x01000000;  // image and calibration data dumps
inline constexpr DWORD kLogWarmup = 0x02000000;     // lamp warm-up lines
inline constexpr DWORD kLogInfo = 0x10000000;
inline constexpr DWORD kLogWarning = 0x20000000;
inline constexpr DWORD kLogError = 0x80000000;
inline constexpr DWORD kLogSeverityMask = 0xF0000000;
inline constexpr DWORD kLogCategoryMask = 0x0FFFFFFF;

// Destination bits of LogDestination.
inline constexpr DWORD kLogToFile = 0x1;
inline constexpr DWORD kLogToDebugger = 0x2;
inline constexpr DWORD kLogToCollector = 0x4;  // the log collector on Windows, syslog on POSIX

// Registry key of the settings below HKEY_LOCAL_MACHINE, without the class identifier.
inline constexpr const char* kLogSettingsKeyPrefix = "Software\\Norvale\\Lumeo\\Daxel\\";
inline constexpr DWORD kDefaultLogLevel = 0x80000040;
inline constexpr size_t kLogPathSize = 260;

// At most one object per process, shared by every thread and counted by uses:
//     CLogSettings* settings = CLogSettings::Acquire(CLSID_scanner);  // may be null
//     ... settings->IsLevelEnabled(level) ...
//     CLogSettings::Release();                                        // once per Acquire
// The values never change after creation, so they are read without locking.
class CLogSettings {
public:
    // Counts one use (also when creation fails) and returns the object, creating it at the first
    // use of the process from "Software\Norvale\Lumeo\Daxel\<classId>"; later calls ignore classId.
    // Safe when several threads acquire at once.
    static CLogSettings* Acquire(const GUID& classId);
    // Drops one use; the last one destroys the object, so the next Acquire reads the registry again.
    static void Release();

    virtual ~CLogSettings();
    CLogSettings(const CLogSettings&) = delete;
    CLogSettings& operator=(const CLogSettings&) = delete;

    // LogEnabled and LogDestination both non-zero.
    bool IsEnabled() const;
    // Whether a message at mask `level` is written (a mask 0 is tested as 0x10000008).
    bool IsLevelEnabled(DWORD level) const;
    DWORD GetDestination() const { return m_logDestination; }
    // Copies LogFile (truncated to size) and returns true; false when LogFile is empty.
    bool GetLogFile(char* buffer, size_t size) const;
    // A counted reference to the collector usable on the calling thread, or null; the caller
    // releases it. Always null on POSIX, where the collector destination goes to syslog.
    ILogCollector* GetCollector() const;

    // The registry text of the class identifier that named the key.
    const char* KeyText() const { return m_keyText; }

private:
    explicit CLogSettings(const GUID& classId);
    void ReadRegistry();
    void CreateCollector();

    void* m_globalInterfaceTable = nullptr;  // IGlobalInterfaceTable* on Windows
    char m_keyText[kLogPathSize] = {};
    DWORD m_logEnabled = 0;
    DWORD m_logLevel = kDefaultLogLevel;
    DWORD m_logDestination = 0;
    DWORD m_creatorThreadId = 0;
    char m_logFile[kLogPathSize] = {};
    DWORD m_collectorCookie = 0;
    ILogCollector* m_collector = nullptr;
};
