// The COM tests' program; started with "--child-open" it is the second process of a lock test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "com_client.h"
#include "platform/sync.h"

namespace {

// Opens a device (the default one for an empty path), waiting for another process's lock, and
// reports how it went:
// 0 opened after waiting at least the given milliseconds, 1 not opened, 2 opened too soon.
int ChildOpen(unsigned long minimumWaitMs, const char* path)
{
    comtest::CRef<IScanner> scanner(comtest::CreateScanner());
    if (!scanner)
        return 1;
    const unsigned long start = comtest::NowMs();
    ULONG session = 0;
    ULONG error = 0;
    // dwDevIOType 7 marks this process's entry line for the parent.
    const std::basic_string<WCHAR> name = comtest::Wide(path);
    const HRESULT hr = scanner->OpenScannerSession(name.c_str(), 7, &session, &error);
    const unsigned long waited = comtest::NowMs() - start;
    if (hr != S_OK)
        return 1;
    scanner->CloseScannerSession(session, &error);
    return waited >= minimumWaitMs ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // --child-open <milliseconds> [device path]
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--child-open") == 0)
        return ChildOpen(std::strtoul(argv[2], nullptr, 10), argc == 4 ? argv[3] : "");
    // A POSIX named semaphore outlives a run killed while it held the lock; start clean. (Only the
    // parent: a child must share its parent's.)
    for (const char* name : {"daxel sample", "sim:flatbed", "sim:senior", "sim:junior", "sim:flatbed?buttons=48"})
        platform::RemoveNamedSemaphore(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
