// The fixture of the COM tests: one scanner object with a session on the default device.
#pragma once

#include <gtest/gtest.h>

#include "com_client.h"

namespace comtest {

// The name a session opened without a device name uses (and its scanner lock's semaphore).
inline constexpr const char* kDefaultDeviceName = "daxel sample";

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadModule();
        ClearLog();
        m_scanner.Reset(CreateScanner());
        ASSERT_TRUE(m_scanner);
        ULONG error = 99;
        ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &m_session, &error), S_OK);
        ASSERT_EQ(error, 0u);
        ASSERT_NE(m_session, 0u);
    }

    void TearDown() override
    {
        // Sessions are process-wide: close every open of the default name, so the next test
        // opens it afresh.
        if (m_scanner) {
            ULONG error = 0;
            for (int i = 0; i < 16 && m_scanner->CloseScannerSession(m_session, &error) == S_OK; ++i) {
            }
        }
        m_scanner.Reset();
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

    CRef<IScanner> m_scanner;
    ULONG m_session = 0;
};

}  // namespace comtest
