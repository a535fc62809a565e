// The scanner lock through LockScanner and UnlockScanner: nesting, threads, types, processes.
#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/system.h"
#include "scanner_fixture.h"

namespace comtest {
namespace {

using LockTest = ScannerTest;

// Runs `body` on a thread of its own and waits for it.
template <class Body>
void OnOtherThread(Body body)
{
    // The join lets the body capture the test's locals by reference: they outlive the thread, and
    // what it wrote is visible to the caller afterwards.
    std::thread thread(body);
    thread.join();
}

// The log tells the nesting levels apart: the count goes to 2, the first unlock only lowers it to
// 1, and the semaphore is released by the second.
TEST_F(LockTest, NestedThreadLockTakesTheSemaphoreOnceAndReleasesItAtTheLastUnlock)
{
    // Opening a session logs a semaphore release of its own, which would otherwise be counted
    // below.
    ClearLog();
    LockSession();
    LockSession();
    EXPECT_EQ(CountInLog("Lock obtained, new LockCount = 2"), 1);
    ULONG error = 99;
    ASSERT_EQ(m_scanner->UnlockScanner(m_session, &error), S_OK);
    EXPECT_EQ(CountInLog("Unlock succeeded, lockcount is 1"), 1);
    EXPECT_EQ(CountInLog("Unlock - Releasing Lock Semaphores"), 0);
    ASSERT_EQ(m_scanner->UnlockScanner(m_session, &error), S_OK);
    EXPECT_EQ(CountInLog("Unlock - Releasing Lock Semaphores"), 1);
    // The lock's own trace scopes carry category 4 and no session.
    EXPECT_NE(LogText().find("+++CScannerLock::Lock : "), std::string::npos);
    // A refused device call shows that the second unlock really ended the lock, not just that it
    // logged so.
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
}

TEST_F(LockTest, ThreadLockMakesAnotherThreadWaitForItsTimeOut)
{
    LockSession();
    ClearLog();
    // The results start with the opposite of what is expected, so the checks fail if the thread's
    // calls never store anything.
    HRESULT hr = S_OK;
    ULONG error = 0;
    unsigned long elapsed = 0;
    ULONG initError = 0;
    HRESULT initHr = S_OK;
    OnOtherThread([&] {
        const unsigned long start = NowMs();
        hr = m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 100, &error);
        elapsed = NowMs() - start;
        // This runs on the thread whose lock request has just failed, to show that a failed wait
        // grants no access.
        initHr = m_scanner->InitializeScanner(m_session, &initError);
    });
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_LOCK_FAILED);
    // The lower bound shows that the call waited for its 100 ms instead of refusing at once, with
    // 10 ms left for a coarse clock. The upper bound leaves room for a busy machine.
    EXPECT_GE(elapsed, 90u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_EQ(initHr, E_FAIL);
    EXPECT_EQ(initError, DERR_SCANNER_NOT_LOCKED);
    const std::string log = LogText();
    const size_t failed = log.find("Lock Failed, calling thread (");
    ASSERT_NE(failed, std::string::npos);
    // The locking thread is the one running this line, as it called LockSession. The log has the
    // id without the two leading characters that Hex puts before the digits, so they are cut off.
    EXPECT_NE(log.find(") != locking thread (" + Hex(platform::CurrentThreadId()).substr(2) + ")"), std::string::npos);
    EXPECT_GT(log.find("Error:  Lock wait failed"), failed);
    EXPECT_NE(log.find(" ERROR: Returned 0x80004005, DaxelError=DERR_SCANNER_LOCK_FAILED (5)"), std::string::npos);
    // The holder is unaffected.
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), S_OK);
}

// The same thread asks for the other lock type. With a time-out of 5000 ms, returning in under
// 2000 ms proves that the mismatch is refused without waiting, and the two log counts confirm
// which path was taken.
TEST_F(LockTest, ProcessLockRefusesAThreadLockAtOnce)
{
    LockSession(LOCK_TYPE_PROCESS);
    ULONG error = 0;
    const unsigned long start = NowMs();
    EXPECT_EQ(m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 5000, &error), E_FAIL);
    EXPECT_LT(NowMs() - start, 2000u);
    EXPECT_EQ(error, DERR_SCANNER_LOCK_FAILED);
    EXPECT_EQ(CountInLog("Requested lock type does not match original lock, returning failure"), 1);
    EXPECT_EQ(CountInLog("Error:  Lock wait failed"), 0);
}

// Ownership belongs to the process, so the second thread can use the scanner, nest a lock and undo
// it. Its unlock takes back only its own level; the main thread's unlock is the one that releases.
TEST_F(LockTest, ProcessLockAdmitsEveryThreadOfTheProcess)
{
    LockSession(LOCK_TYPE_PROCESS);
    HRESULT init = E_FAIL;
    HRESULT nested = E_FAIL;
    HRESULT unlock = E_FAIL;
    ULONG error = 0;
    OnOtherThread([&] {
        init = m_scanner->InitializeScanner(m_session, &error);
        // A time-out of 0 is enough, because the process already holds the lock and nothing has to
        // be waited for.
        nested = m_scanner->LockScanner(m_session, LOCK_TYPE_PROCESS, 0, &error);
        unlock = m_scanner->UnlockScanner(m_session, &error);
    });
    EXPECT_EQ(init, S_OK);
    EXPECT_EQ(nested, S_OK);
    EXPECT_EQ(unlock, S_OK);
    EXPECT_EQ(m_scanner->UnlockScanner(m_session, &error), S_OK);
    // The log is not cleared in this test, so the release made while opening the session is
    // counted too.
    EXPECT_EQ(CountInLog("Unlock - Releasing Lock Semaphores"), 2);  // the open's, and this one
}

TEST_F(LockTest, UnlockWithoutALockWarnsAndFails)
{
    ULONG error = 0;
    // Opening leaves the session unlocked, so this very first unlock has nothing to undo.
    EXPECT_EQ(m_scanner->UnlockScanner(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    EXPECT_EQ(CountInLog("Unlock called and LockCount is already 0"), 1);
}

TEST_F(LockTest, OnlyTheOwnerThreadUnlocksAThreadLock)
{
    LockSession();
    HRESULT hr = S_OK;
    ULONG error = 0;
    OnOtherThread([&] { hr = m_scanner->UnlockScanner(m_session, &error); });
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    EXPECT_EQ(CountInLog("Error - current TID ("), 1);
    // The owner's unlock still succeeds, so the other thread's refused attempt did not lower the
    // count.
    EXPECT_EQ(m_scanner->UnlockScanner(m_session, &error), S_OK);
}

TEST_F(LockTest, AnUnknownLockTypeIsRefused)
{
    ULONG error = 0;
    EXPECT_EQ(m_scanner->LockScanner(m_session, 2, 0, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_LOCK_FAILED);
    // The refused request must not leave the session half locked; a device call still finds no
    // lock.
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
}

TEST_F(LockTest, ClosingTheLastOpenReleasesAHeldLock)
{
    // Two levels are taken and none is given back, so the close has to undo the nesting as well as
    // the semaphore.
    LockSession();
    LockSession();
    ULONG error = 0;
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    // A fresh session of the same name can be locked at once from any thread.
    ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &m_session, &error), S_OK);
    HRESULT hr = E_FAIL;
    OnOtherThread([&] {
        hr = m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 100, &error);
        // The unlock runs on the same thread as the lock, since a thread lock can be undone only
        // by its owner.
        m_scanner->UnlockScanner(m_session, &error);
    });
    EXPECT_EQ(hr, S_OK);
}

TEST_F(LockTest, ALockWhoseOwnerThreadEndedStaysHeld)
{
    HRESULT locked = E_FAIL;
    ULONG error = 0;
    OnOtherThread([&] { locked = m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 1000, &error); });
    ASSERT_EQ(locked, S_OK);
    // The owner has already been joined, yet the request runs into its 100 ms time-out: the end of
    // a thread does not free its lock.
    EXPECT_EQ(m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 100, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_LOCK_FAILED);
    EXPECT_EQ(m_scanner->InitializeScanner(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_LOCKED);
    HRESULT other = S_OK;
    // A further thread is refused as well, so the lock has not passed to whoever comes next.
    OnOtherThread([&] { other = m_scanner->InitializeScanner(m_session, &error); });
    EXPECT_EQ(other, E_FAIL);

    EXPECT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    // The last close could not release a lock that nobody alive owns; a POSIX semaphore outlives
    // its handles, so remove it for the tests that follow (Win32 drops it with the last handle).
    platform::RemoveNamedSemaphore(kDefaultDeviceName);
    // Opening again shows that the name is usable after the removal, and m_session refers to an
    // open session once more.
    ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &m_session, &error), S_OK);
}

TEST_F(LockTest, ASecondProcessOpeningTheSameDeviceWaitsForTheLock)
{
    // The lock must be held before the second process starts, or that process would open at once
    // and report that it did not wait.
    LockSession();
    ClearLog();
    EXPECT_TRUE(SecondProcessWaitsForTheLock("", &ScannerTest::UnlockFixture, this));
    EXPECT_EQ(CountInLog("Error:  Lock wait failed"), 0);
}

}  // namespace
}  // namespace comtest
