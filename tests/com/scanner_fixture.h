// The fixture of the COM tests: one scanner object with a session on the default device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

#include "com_client.h"

namespace comtest {

// The name a session opened without a device name uses (and its scanner lock's semaphore).
inline constexpr const char* kDefaultDeviceName = "daxel sample";

// Starts this program again as a second process that opens `path` while the caller holds its
// lock, holds on until the child has waited inside its open, then releases the lock with
// `unlock`. True when the child was still waiting then and opened after the release.
inline ::testing::AssertionResult SecondProcessWaitsForTheLock(const std::string& path, void (*unlock)(void*),
                                                               void* context)
{
    const unsigned long heldMs = 500;
    std::vector<std::string> arguments = {"--child-open", std::to_string(heldMs)};
    if (!path.empty())
        arguments.push_back(path);
    platform::ChildProcess child;
    if (!child.Start(platform::ProcessExecutablePath(), arguments))
        return ::testing::AssertionFailure() << "the second process did not start";
    // The child's entry line (dwDevIOType 7) shows it is inside its open.
    const std::string entry = "pwszDevName=" + path + ",dwDevIOType=7";
    const unsigned long start = NowMs();
    while (LogText().find(entry) == std::string::npos && NowMs() - start < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (LogText().find(entry) == std::string::npos)
        return ::testing::AssertionFailure() << "the second process never began its open";
    std::this_thread::sleep_for(std::chrono::milliseconds(heldMs + 100));
    const bool waiting = child.IsRunning();
    unlock(context);
    int exitCode = -1;
    if (!child.Wait(30000, &exitCode))
        return ::testing::AssertionFailure() << "the second process did not end after the unlock";
    if (!waiting || exitCode != 0)
        return ::testing::AssertionFailure() << "waiting " << waiting << ", exit code " << exitCode;
    return ::testing::AssertionSuccess();
}

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadModule();
        ClearLog();
        m_scanner.Reset(CreateScanner());
        ASSERT_TRUE(m_scanner);
        if (!m_devicePath.empty())
            return;  // the test opens its device itself
        ULONG error = 99;
        ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &m_session, &error), S_OK);
        ASSERT_EQ(error, 0u);
        ASSERT_NE(m_session, 0u);
    }

    void TearDown() override
    {
        // Sessions are process-wide: close every open of the default name, so the next test
        // opens it afresh.
        if (m_scanner && m_session != 0) {
            ULONG error = 0;
            for (int i = 0; i < 16 && m_scanner->CloseScannerSession(m_session, &error) == S_OK; ++i) {
            }
        }
        m_scanner.Reset();
    }

    // Releases this fixture's session lock (for SecondProcessWaitsForTheLock).
    static void UnlockFixture(void* fixture)
    {
        auto* self = static_cast<ScannerTest*>(fixture);
        ULONG error = 0;
        EXPECT_EQ(self->m_scanner->UnlockScanner(self->m_session, &error), S_OK);
    }

    // The session locked by the calling thread.
    void LockSession(USHORT type = LOCK_TYPE_THREAD)
    {
        ULONG error = 99;
        ASSERT_EQ(m_scanner->LockScanner(m_session, type, 1000, &error), S_OK);
        ASSERT_EQ(error, 0u);
    }

    template <class Interface>
    CRef<Interface> As(REFIID riid)
    {
        return CRef<Interface>(Query<Interface>(m_scanner.get(), riid));
    }

    // The part of the exit trace line that shows a call's result for this session.
    std::string ExitLine(const char* method) const
    {
        return std::string("---daxel::") + method + " : SessionID=" + Hex(m_session) + " : ";
    }

    // Opens `path` (recorded for the tear-down) and locks it for this thread.
    void Open(const std::string& path)
    {
        ULONG error = 99;
        ASSERT_EQ(m_scanner->OpenScannerSession(Wide(path.c_str()).c_str(), 0, &m_session, &error), S_OK) << path;
        ASSERT_EQ(error, 0u);
        LockSession();
    }

    void Close()
    {
        ULONG error = 0;
        EXPECT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
        m_session = 0;
    }

    CRef<IScanner> m_scanner;
    ULONG m_session = 0;
    std::string m_devicePath;  // set before SetUp by fixtures that open a device of their own
};

}  // namespace comtest
