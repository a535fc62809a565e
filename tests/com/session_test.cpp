// Sessions through the COM interface: shared opens, closes, the lock check, null pointers, handles.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync.h"

#include "scanner_fixture.h"

namespace comtest {
namespace {

using SessionTest = ScannerTest;

TEST_F(SessionTest, SamePathTwiceSharesOneHandleAndNeedsTwoCloses)
{
    ULONG second = 0;
    ULONG error = 99;
    ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &second, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(second, m_session);
    // Only the first open took the lock to set the device up.
    EXPECT_EQ(CountInLog("Session ID is " + Hex(m_session)), 2);
    EXPECT_EQ(CountInLog("Using Session locking:  Requested Lock type = THREAD, Current LockCount = 0"), 1);

    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    LockSession();  // still open for the second opener
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);

    error = 0;
    EXPECT_EQ(m_scanner->CloseScannerSession(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_SESSION);
    EXPECT_NE(LogText().find(ExitLine("CloseScannerSession") +
                             " ERROR: Returned 0x80004005, DaxelError=DERR_INVALID_SESSION (1)"),
              std::string::npos);
    // The last close released the lock that was still held.
    EXPECT_EQ(CountInLog("Unlock - Releasing Lock Semaphores"), 2);
}

TEST_F(SessionTest, ReopenAfterLastCloseIsANewSession)
{
    ULONG error = 0;
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    ULONG again = 0;
    ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &again, &error), S_OK);
    EXPECT_EQ(CountInLog("Using Session locking:  Requested Lock type = THREAD, Current LockCount = 0"), 2);
    const ULONG old = m_session;
    m_session = again;
    if (again != old) {
        EXPECT_EQ(m_scanner->CloseScannerSession(old, &error), E_FAIL);
        EXPECT_EQ(error, DERR_INVALID_SESSION);
    }
}

TEST_F(SessionTest, MethodsWithoutTheLockFailAndTouchNothing)
{
    ULONG error = 0;
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    // A device method is refused by the lock check before it looks for a device.
    EXPECT_EQ(m_scanner->LampOn(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    SCANNER_CAPABILITIES caps;
    EXPECT_EQ(m_scanner->GetScannerCapabilities(m_session, &caps, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    EXPECT_NE(LogText().find(ExitLine("InitializeScanner") +
                             " ERROR: Returned 0x80004005, DaxelError=DERR_SCANNER_NOT_LOCKED (4)"),
              std::string::npos);
}

TEST_F(SessionTest, InitializeAndResetOnALockedSessionDoNothingElse)
{
    LockSession();
    ClearLog();
    ULONG error = 99;
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    error = 99;
    EXPECT_EQ(m_scanner->ResetScanner(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("+++daxel::InitializeScanner : SessionID=" + Hex(m_session) + " : "), std::string::npos);
    EXPECT_NE(log.find(ExitLine("ResetScanner") + " Returned 0x0, DaxelError=none (0): Elapsed Time = "),
              std::string::npos);
    // Nothing but the two calls' own trace lines.
    EXPECT_EQ(CountInLog("+++"), 2);
}

TEST_F(SessionTest, NullErrorCodeGivesEPointerAndAnExitLineShowingZero)
{
    LockSession();
    ClearLog();
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, nullptr), E_POINTER);
    EXPECT_NE(LogText().find(ExitLine("InitializeScanner") + " Returned 0x0: Elapsed Time = "), std::string::npos);
    ULONG handle = 5;
    EXPECT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &handle, nullptr), E_POINTER);
    EXPECT_EQ(handle, 5u);  // nothing created
    ULONG error = 0;
    EXPECT_EQ(m_scanner->OpenScannerSession(nullptr, 0, nullptr, &error), E_POINTER);
    EXPECT_EQ(CountInLog("Session ID is"), 0);
}

TEST_F(SessionTest, HandleWorksThroughAnotherObjectAndOutlivesItsOpener)
{
    CRef<IScanner> other(CreateScanner());
    ASSERT_TRUE(other);
    ULONG error = 99;
    EXPECT_EQ(other->LockScanner(m_session, LOCK_TYPE_THREAD, 1000, &error), S_OK);
    EXPECT_EQ(other->InitializeScanner(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    m_scanner.Reset();  // the opener goes; the session stays
    EXPECT_EQ(CountInLog("daxel::Destructor"), 1);
    EXPECT_EQ(other->ResetScanner(m_session, &error), S_OK);
    EXPECT_EQ(other->CloseScannerSession(m_session, &error), S_OK);
    EXPECT_EQ(other->CloseScannerSession(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_SESSION);
}

TEST_F(SessionTest, UnknownHandleIsAnInvalidSessionEverywhere)
{
    LockSession();
    const ULONG bogus = m_session + 1;
    SCANNER_CAPABILITIES caps;
    BYTE byte = 0;
    CRef<IButton> button = As<IButton>(IID_IButton);
    const std::vector<std::pair<const char*, std::function<HRESULT(ULONG*)>>> calls = {
        {"CloseScannerSession", [&](ULONG* e) { return m_scanner->CloseScannerSession(bogus, e); }},
        {"LockScanner", [&](ULONG* e) { return m_scanner->LockScanner(bogus, LOCK_TYPE_THREAD, 0, e); }},
        {"UnlockScanner", [&](ULONG* e) { return m_scanner->UnlockScanner(bogus, e); }},
        {"InitializeScanner", [&](ULONG* e) { return m_scanner->InitializeScanner(bogus, e); }},
        {"GetScannerCababilities", [&](ULONG* e) { return m_scanner->GetScannerCapabilities(bogus, &caps, e); }},
        {"StartScan", [&](ULONG* e) { return m_scanner->StartScan(bogus, e); }},
        {"GetButtonState", [&](ULONG* e) { return button->GetButtonState(bogus, 0, &byte, e); }},
        {"CloseScannerSession", [&](ULONG* e) { return m_scanner->CloseScannerSession(0, e); }},
    };
    for (const auto& [name, call] : calls) {
        ULONG error = 0;
        EXPECT_EQ(call(&error), E_FAIL) << name;
        EXPECT_EQ(error, DERR_INVALID_SESSION) << name;
    }
}

TEST_F(SessionTest, DeviceNamesThatDoNotFitAreRefused)
{
    ClearLog();  // the fixture's own open
    ULONG handle = 0;
    ULONG error = 0;
    const std::basic_string<WCHAR> tooLong = Wide(std::string(260, 'a').c_str());
    EXPECT_EQ(m_scanner->OpenScannerSession(tooLong.c_str(), 0, &handle, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(CountInLog("Session ID is"), 0);  // refused before any record was made

    // One shorter fits the record; this build reaches no device behind it, so the open fails
    // and the record is closed again. (The backslash keeps the lock's semaphore name short.)
    const std::basic_string<WCHAR> longest = Wide((std::string(250, 'a') + "\\nosuch:x").c_str());
    ASSERT_EQ(longest.size(), 259u);
    EXPECT_EQ(m_scanner->OpenScannerSession(longest.c_str(), 0, &handle, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_COMMUNICATION_FAILED);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(CountInLog("Session ID is"), 1);
    EXPECT_EQ(CountInLog("+++daxel::CloseScannerSession"), 1);
}

TEST_F(SessionTest, AFailedOpenReleasesItsLockAndItsRecord)
{
    ClearLog();  // the fixture's own open
    ULONG handle = 0;
    ULONG error = 0;
    EXPECT_EQ(m_scanner->OpenScannerSession(Wide("\\\\.\\Usbscan\\nosuch:scanner").c_str(), 0, &handle, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_COMMUNICATION_FAILED);
    // The lock is named after the text behind the last backslash.
    const std::string prefix = platform::HasGlobalNamespace() ? "Global\\" : "";
    EXPECT_NE(LogText().find("Lock Semaphore name is " + prefix + "nosuch:scanner"), std::string::npos);
    // The close of the failed open released the lock the open had taken.
    EXPECT_EQ(CountInLog("Unlock - Releasing Lock Semaphores"), 1);
    EXPECT_EQ(CountInLog("+++daxel::CloseScannerSession"), 1);
}

}  // namespace
}  // namespace comtest
