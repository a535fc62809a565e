// The COM tests' program; started with "--child-open" it is the second process of a lock test.
#include <gtest/gtest.h>

#include <cstring>

#include "com_client.h"
#include "platform/sync.h"

namespace {

// Opens the default device (waiting for another process's lock) and reports how it went:
// 0 opened after waiting at least the given milliseconds, 1 not opened, 2 opened too soon.
int ChildOpen(unsigned long minimumWaitMs)
{
    comtest::CRef<IScanner> scanner(comtest::CreateScanner());
    if (!scanner)
        return 1;
    const unsigned long start = comtest::NowMs();
    ULONG session = 0;
    ULONG error = 0;
    // dwDevIOType 7 marks this process's entry line for the parent.
    const HRESULT hr = scanner->OpenScannerSession(nullptr, 7, &session, &error);
    const unsigned long waited = comtest::NowMs() - start;
    if (hr != S_OK)
        return 1;
    scanner->CloseScannerSession(session, &error);
    return waited >= minimumWaitMs ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child-open") == 0)
        return ChildOpen(std::strtoul(argv[2], nullptr, 10));
    // A POSIX named semaphore outlives a run killed while it held the lock; start clean. (Only the
    // parent: a child must share its parent's.)
    platform::RemoveNamedSemaphore("daxel sample");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
