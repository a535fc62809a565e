// Test support: log settings written to the registry, a private log file, and reading it back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "diagnostics/log_settings.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace logtest {

inline GUID ScannerClassId()
{
    GUID id{};
    platform::GuidFromRegistryText("{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}", &id);
    return id;
}

inline std::string SettingsKey()
{
    return std::string(kLogSettingsKeyPrefix) + "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}";
}

struct Values {
    std::optional<DWORD> enabled;
    std::optional<DWORD> level;
    std::optional<DWORD> destination;
    std::optional<std::string> file;
};

// Replaces the scanner's settings key with exactly these values (absent ones are not written).
inline void WriteSettings(const Values& values)
{
    const auto hive = platform::Hive::LocalMachine;
    const std::string key = SettingsKey();
    ASSERT_TRUE(platform::RegistryDeleteTree(hive, key));
    if (values.enabled) {
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogEnabled", *values.enabled));
    }
    if (values.level) {
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogLevel", *values.level));
    }
    if (values.destination) {
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogDestination", *values.destination));
    }
    if (values.file) {
        ASSERT_TRUE(platform::RegistryWriteString(hive, key, "LogFile", *values.file));
    }
}

// The file's text with CR LF turned back into LF; on Windows every LF must have come as CR LF
// (the sink appends in text mode).
inline std::string ReadLog(const std::string& path)
{
    std::string raw;
    if (!platform::ReadWholeFile(path, &raw))
        return std::string();
#ifdef _WIN32
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        EXPECT_FALSE(raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) << "bare LF at " << i;
        text += raw[i];
    }
    return text;
#else
    return raw;
#endif
}

// Removes the banners that precede entries of a new thread or process.
inline std::string StripBanners(const std::string& text)
{
    static const std::regex banner("\n\\*{34}\n\\*\\*\\*\\* PID=0x[0-9a-f]+\\([^\n]*\\)(, | \\*\\*\\*\\*\n\\*\\*\\*\\* )"
                                   "TID=0x[0-9a-f]+ \\*\\*\\*\\*\n\\*{34}\n\n");
    return std::regex_replace(text, banner, "");
}

// Records the calling thread and process as the last writer, so its next entry has no banner.
inline void MarkLastWriter(DWORD threadId, DWORD processId)
{
    volatile LONG* shared = platform::SharedLogSection();
    platform::AtomicExchange(&shared[0], static_cast<LONG>(threadId));
    platform::AtomicExchange(&shared[1], static_cast<LONG>(processId));
}

inline void MarkSelfLastWriter()
{
    MarkLastWriter(platform::CurrentThreadId(), platform::CurrentProcessId());
}

// A fixture with its own log file; the settings are acquired by Configure and released after
// the test, like the scanner object holds them for its life.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        m_path = platform::TempDirectory() + "daxel-diag-" + std::to_string(platform::CurrentProcessId()) + "-" +
                 name + ".log";
        platform::RemoveFile(m_path);
    }

    void TearDown() override
    {
        Unconfigure();
        platform::RemoveFile(m_path);
    }

    // Writes the values (LogFile defaults to this test's file) and acquires the settings.
    void Configure(Values values)
    {
        Unconfigure();
        if (!values.file)
            values.file = m_path;
        WriteSettings(values);
        m_settings = CLogSettings::Acquire(ScannerClassId());
        m_acquired = true;
        ASSERT_NE(m_settings, nullptr);
    }

    void Unconfigure()
    {
        if (m_acquired)
            CLogSettings::Release();
        m_acquired = false;
        m_settings = nullptr;
    }

    std::string Log() const { return ReadLog(m_path); }
    std::string LogWithoutBanners() const { return StripBanners(ReadLog(m_path)); }

    std::string m_path;
    CLogSettings* m_settings = nullptr;
    bool m_acquired = false;
};

}  // namespace logtest
