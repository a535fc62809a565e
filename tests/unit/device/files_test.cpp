// CSystem's temporary paths (created exclusively) and the device's pass file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/system.h"
#include "platform/system.h"

namespace {

// Checks that unique temporary paths are created as they are handed out, even to competing
// threads, and that a device reads its pass file in order and deletes it when it is closed or
// destroyed. The prefix helper puts the process id into file names, so test processes running side
// by side do not take each other's names. The pass file tests get a path from CSystem, give it to
// the device and only then open it.
std::string Prefix(const char* what)
{
    return std::string("h8_") + what + "_" + std::to_string(platform::CurrentProcessId());
}

TEST(TempPath, NamesCountUpAndEachFileIsCreated)
{
    const CSystem& system = CSystem::Instance();
    const std::string prefix = Prefix("unique");
    std::vector<std::string> paths(3);
    for (std::string& p : paths)
        ASSERT_EQ(system.MakeUniqueTempPath(&p, prefix.c_str(), ".raw"), 1);
    const std::string dir = platform::TempDirectory();
    EXPECT_EQ(paths[0], dir + prefix + ".raw");
    // The first file exists by now, so the same prefix moves on to _2 and then _3. Files left
    // behind under this prefix would shift the names, hence the removal below.
    EXPECT_EQ(paths[1], dir + prefix + "_2.raw");
    EXPECT_EQ(paths[2], dir + prefix + "_3.raw");
    for (const std::string& p : paths) {
        EXPECT_TRUE(platform::FileExists(p));
        platform::RemoveFile(p);
    }
}

TEST(TempPath, ConcurrentCallersNeverShareAName)
{
    const std::string prefix = Prefix("race");
    constexpr int kThreads = 4, kEach = 25;
    // Sized before the threads start, so each thread appends to its own list and no lock is
    // needed.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string p;
                if (CSystem::Instance().MakeUniqueTempPath(&p, prefix.c_str(), ".tmp") == 1)
                    got[t].push_back(p);
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& list : got) {
        EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
        all.insert(list.begin(), list.end());
    }
    // A set drops duplicates, so 4 x 25 = 100 entries mean that no path was handed out twice.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    for (const std::string& p : all)
        platform::RemoveFile(p);
}

TEST(TempPath, AFolderThatRefusesFilesFailsAtOnce)
{
    // The variables the temporary-files directory comes from on either platform.
    const char* names[] = {"TMPDIR", "TMP", "TEMP"};
    const char sep = platform::PathSeparator();
    // Built before the variables change, since TempDirectory depends on them. The parent folders
    // do not exist, so no file can be created there.
    const std::string missing = platform::TempDirectory() + Prefix("missing") + sep + "no" + sep + "such";
    std::vector<std::pair<bool, std::string>> saved;
    for (const char* name : names) {
        std::string value;
        // Keeps whether the variable was set at all, so the restore below can tell an unset
        // variable from an empty one.
        const bool had = platform::GetEnvironment(name, &value);
        saved.emplace_back(had, value);
        ASSERT_TRUE(platform::SetEnvironment(name, missing));
    }
    std::string p = "old";
    EXPECT_EQ(CSystem::Instance().MakeUniqueTempPath(&p, "x", ".raw"), 0);
    EXPECT_TRUE(p.empty());
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].first)
            platform::SetEnvironment(names[i], saved[i].second);
        else
            platform::UnsetEnvironment(names[i]);
    }
}

TEST(TempPath, GetTempPathRefusesASmallBuffer)
{
    char buffer[512];
    ASSERT_EQ(CSystem::Instance().GetTempPath(buffer, sizeof buffer, "daxel.log"), 1);
    EXPECT_EQ(std::string(buffer), platform::TempDirectory() + "daxel.log");
    char small[4] = "abc";
    // The file name alone needs ten bytes with its terminator and the buffer has four, so the call
    // fails and leaves an empty string.
    EXPECT_EQ(CSystem::Instance().GetTempPath(small, sizeof small, "daxel.log"), 0);
    EXPECT_EQ(small[0], '\0');
}

TEST(PassFile, ReadInOrderThenClosedAndDeleted)
{
    std::string path;
    ASSERT_EQ(CSystem::Instance().MakeUniqueTempPath(&path, Prefix("pass").c_str(), ".raw"), 1);
    {
        // The inner block closes the stream, so all eight bytes are written out before the device
        // opens the file.
        std::ofstream file(path, std::ios::binary);
        file << "ABCDEFGH";
    }
    CDevice device;
    BYTE buffer[6] = {};
    EXPECT_EQ(device.ReadPassFile(buffer, 4), 0) << "nothing open";
    device.SetPassFileName(path);
    ASSERT_EQ(device.OpenPassFile(), 1);
    ASSERT_EQ(device.ReadPassFile(buffer, 3), 1);
    ASSERT_EQ(device.ReadPassFile(buffer + 3, 3), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "ABCDEF");
    // Only two bytes are left: a line of four is not there.
    EXPECT_EQ(device.ReadPassFile(buffer, 4), 0);
    EXPECT_EQ(device.GetErrorCode(), 15u);
    EXPECT_EQ(device.ClosePassFile(), 1);
    EXPECT_FALSE(platform::FileExists(path));
    EXPECT_EQ(device.ClosePassFile(), 1);  // nothing open: nothing to do
}

TEST(PassFile, DeviceDeletesAnOpenPassFile)
{
    std::string path;
    ASSERT_EQ(CSystem::Instance().MakeUniqueTempPath(&path, Prefix("left").c_str(), ".raw"), 1);
    {
        // ClosePassFile is not called here: leaving the block runs the destructor, which has to
        // delete the file.
        CDevice device;
        device.SetPassFileName(path);
        ASSERT_EQ(device.OpenPassFile(), 1);
    }
    EXPECT_FALSE(platform::FileExists(path));
}

}  // namespace
