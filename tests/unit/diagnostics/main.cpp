// Test main of the log tests; with --append-child it is the second writer of the two-process test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diagnostics/log.h"
#include "log_test_support.h"
#include "two_process.h"

void WriteTaggedEntries(const std::string& who, int count)
{
    CLog log;
    for (int i = 0; i < count; ++i) {
        CLogEntry* entry = log.OpenEntry(0x80000002);
        // A null entry ends the loop without an error here, so the shortfall shows up only in the
        // entry counts that the parent compares afterwards.
        if (entry == nullptr)
            return;
        *entry << "BEGIN " << who << " " << i << '\n'
               << TaggedPayload(who, i, 0) << '\n'
               << TaggedPayload(who, i, 1) << '\n'
               << "END " << who << " " << i << '\n'
               << std::ends;
        log.CommitEntry(entry, false);
    }
}

int main(int argc, char** argv)
{
    // Tested before InitGoogleTest, so the child runs no tests. The count must be present:
    // program, switch and number make exactly three arguments.
    if (argc == 3 && std::strcmp(argv[1], kAppendChildSwitch) == 0) {
        CLogSettings* settings = CLogSettings::Acquire(logtest::ScannerClassId());
        // The child writes no settings; it picks up what the parent's Configure left in the
        // registry. Exit code 2 fails the parent's check for 0.
        if (settings == nullptr || !settings->IsEnabled())
            return 2;
        WriteTaggedEntries("child", std::stoi(argv[2]));
        CLogSettings::Release();
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
