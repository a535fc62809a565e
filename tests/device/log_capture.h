// Every log line of every level into a file of the test program's own, read back as it grows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/log_settings.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace devtest {

// A global test environment: it writes the log settings before the first log sink exists.
class CLogCapture : public ::testing::Environment {
public:
    explicit CLogCapture(const char* fileName) : m_path(platform::TempDirectory() + fileName) {}

    void SetUp() override
    {
        const std::string key = std::string(kLogSettingsKeyPrefix) + platform::GuidToRegistryText(GUID{});
        const auto hive = platform::Hive::LocalMachine;
        ASSERT_TRUE(platform::RegistryDeleteTree(hive, key));
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogEnabled", 1));
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogLevel", 0xFFFFFFFF));
        ASSERT_TRUE(platform::RegistryWriteDword(hive, key, "LogDestination", kLogToFile));
        ASSERT_TRUE(platform::RegistryWriteString(hive, key, "LogFile", m_path));
        platform::RemoveFile(m_path);
        ASSERT_NE(CLogSettings::Acquire(GUID{}), nullptr);
    }
    void TearDown() override { CLogSettings::Release(); }

    // The log written since the last call.
    std::string NewText()
    {
        std::string text;
        platform::ReadWholeFile(m_path, &text);
        std::string fresh = text.size() > m_seen ? text.substr(m_seen) : std::string();
        m_seen = text.size();
        return fresh;
    }

private:
    std::string m_path;
    size_t m_seen = 0;
};

// Registers the capture for this program; call once, at namespace scope.
inline CLogCapture* AddLogCapture(const char* fileName)
{
    return static_cast<CLogCapture*>(::testing::AddGlobalTestEnvironment(new CLogCapture(fileName)));
}

}  // namespace devtest
