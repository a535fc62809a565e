// Parameter memory word protocol, the scan count, persistence across sessions, and the buttons.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "device_fixture.h"
#include "platform/system.h"

using devtest::CSimTap;
using devtest::OpenSession;

namespace {

// Creates or replaces the backing file for the simulated memory and returns its path. The process
// id in the name keeps parallel runs apart, and the stream closes on return, so the bytes are on
// file before a session loads them.
std::string NvramFile(const char* name, const std::vector<BYTE>& bytes)
{
    const std::string path = platform::TempDirectory() + "h8_nvram_" + name + "_" +
                             std::to_string(platform::CurrentProcessId()) + ".bin";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Reads the whole file; one that cannot be opened gives an empty vector.
std::vector<BYTE> FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// 128 bytes 0x10, 0x11, ...: byte i holds 0x10 + i.
std::vector<BYTE> Pattern()
{
    std::vector<BYTE> bytes(128);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<BYTE>(0x10 + i);
    return bytes;
}

class Nvram : public testing::Test {
protected:
    // The running test's name goes into the file name, so each test has its own memory. The
    // records are cleared last, which leaves only the test's own requests to be counted.
    void Open(const std::vector<BYTE>& contents)
    {
        file = NvramFile(testing::UnitTest::GetInstance()->current_test_info()->name(), contents);
        ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "nvram=" + file)));
        CSimTap::Clear();
    }
    // The session is closed before its backing file is removed.
    void TearDown() override
    {
        devtest::CloseSession(device);
        std::remove(file.c_str());
    }
    CDevice device;
    std::string file;
};

TEST_F(Nvram, OddStartReadsThreeWordsForFourBytes)
{
    Open(Pattern());
    BYTE bytes[4] = {};
    // Byte 1 is the high byte of word 0, bytes 2 and 3 are word 1, and byte 4 is the low byte of
    // word 2. That makes three word reads, each expected as 0x80 plus the word number.
    ASSERT_EQ(device.ReadNvram(1, 4, bytes), 1);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 4), (std::vector<BYTE>{0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(CSimTap::NvramCommands(), (std::vector<BYTE>{0x80, 0x81, 0x82}));
    // Each word access sits in its own frame.
    const auto frames = CSimTap::ControlWrites(0x15);
    // Three words, each framed by a 1 before and a 0 after, make six writes.
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], std::vector<BYTE>{static_cast<BYTE>(i % 2 == 0 ? 1 : 0)});
}

TEST_F(Nvram, ThreeBytesWriteWordZeroAndPatchTheLowByteOfWordOne)
{
    Open(Pattern());
    const BYTE bytes[3] = {0xA0, 0xA1, 0xA2};
    // A written word n is expected as 0x30, 0x40 + n, 0x00. Three bytes end halfway through word
    // 1, so its old high byte, 0x13 in the pattern, has to be read first to survive.
    ASSERT_EQ(device.WriteNvram(0, 3, bytes), 1);
    // Word 0 whole; word 1 read, then written with its high byte kept.
    EXPECT_EQ(CSimTap::NvramCommands(), (std::vector<BYTE>{0x30, 0x40, 0x00, 0x81, 0x30, 0x41, 0x00}));
    const auto stored = FileBytes(file);
    ASSERT_EQ(stored.size(), 128u);
    EXPECT_EQ(std::vector<BYTE>(stored.begin(), stored.begin() + 5), (std::vector<BYTE>{0xA0, 0xA1, 0xA2, 0x13, 0x14}));
}

TEST_F(Nvram, OddStartWriteKeepsTheLowByteOfTheFirstWord)
{
    Open(Pattern());
    const BYTE bytes[2] = {0xB1, 0xB2};
    // Bytes 5 and 6 are the high byte of word 2 and the low byte of word 3, so both words are only
    // half replaced. Their other halves, 0x14 and 0x17, must come back unchanged.
    ASSERT_EQ(device.WriteNvram(5, 2, bytes), 1);
    const auto stored = FileBytes(file);
    EXPECT_EQ(std::vector<BYTE>(stored.begin() + 4, stored.begin() + 8), (std::vector<BYTE>{0x14, 0xB1, 0xB2, 0x17}));
}

TEST_F(Nvram, ScanCountCarriesIntoTheNextByte)
{
    std::vector<BYTE> contents(128, 0);
    // The count is stored low byte first: 0x00FF + 2 = 0x0101. The 0x66 in byte 4 would show a
    // write that ran past the count.
    contents[0] = 0xFF;
    contents[4] = 0x66;
    Open(contents);
    ASSERT_EQ(device.AddToScanCount(2), 1);
    const auto stored = FileBytes(file);
    EXPECT_EQ(std::vector<BYTE>(stored.begin(), stored.begin() + 5), (std::vector<BYTE>{0x01, 0x01, 0x00, 0x00, 0x66}));
}

TEST_F(Nvram, RequestsOutsideTheMemoryAreRefusedWithoutARequest)
{
    Open(Pattern());
    BYTE bytes[16] = {};
    struct Case {
        // One byte past the end, a start just outside, a count larger than the memory, and a start
        // whose 32-bit sum with the count wraps to 1, which a check of start + count alone would
        // accept.
        DWORD start, count;
    } cases[] = {{120, 9}, {128, 1}, {0, 129}, {0xFFFFFFFF, 2}};
    for (const Case& c : cases) {
        device.SetErrorCode(0);
        EXPECT_EQ(device.ReadNvram(c.start, c.count, bytes), 0);
        EXPECT_EQ(device.GetErrorCode(), 2u);
        // Reset again so that the 2 below comes from the write and not from the read before it.
        device.SetErrorCode(0);
        EXPECT_EQ(device.WriteNvram(c.start, c.count, bytes), 0);
        EXPECT_EQ(device.GetErrorCode(), 2u);
    }
    // Checked before the valid read that follows, which does send requests.
    EXPECT_TRUE(CSimTap::Records().empty());
    EXPECT_EQ(device.ReadNvram(120, 8, bytes), 1);  // the last 8 bytes are inside
    EXPECT_EQ(bytes[7], 0x10 + 127);
}

TEST(NvramSessions, MemoryOutlivesThePoweredStateThroughTheFile)
{
    const std::string file = NvramFile("sessions", std::vector<BYTE>(128, 0));
    const BYTE written[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    {
        CDevice device;
        ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "nvram=" + file)));
        ASSERT_EQ(device.WriteNvram(10, 4, written), 1);
        devtest::CloseSession(device);
    }
    // Another path: a scanner powered up afresh that loads the same memory.
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "nvram=" + file)));
    BYTE read[4] = {};
    ASSERT_EQ(device.ReadNvram(10, 4, read), 1);
    EXPECT_EQ(std::vector<BYTE>(read, read + 4), std::vector<BYTE>(written, written + 4));
    devtest::CloseSession(device);
    std::remove(file.c_str());
}

TEST(NvramSessions, ALostLinkFailsTheWrite)
{
    // Count the requests of a session and one word write, then cut the link inside the write.
    CSimTap::Register();
    CSimTap::Clear();
    {
        CDevice probe;
        ASSERT_TRUE(OpenSession(probe, devtest::FreshTapPath()));
    }
    // Measured rather than fixed, so the cut below stays inside the write when the number of
    // requests in a session changes.
    const size_t sessionRequests = CSimTap::Records().size();
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "fault=disconnect:" + std::to_string(sessionRequests + 6))));
    const BYTE bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(device.WriteNvram(0, 4, bytes), 0);
    EXPECT_EQ(device.GetErrorCode(), 12u);
    BYTE read[2] = {};
    // The link stays down after the cut, so a later read fails too.
    EXPECT_EQ(device.ReadNvram(0, 2, read), 0);
}

TEST(Buttons, StateAndCountFromTheSettings)
{
    struct Case {
        const char* name;
        std::string text;  // empty: the compiled-in document
        int count;
    } cases[] = {
        {"compiled-in", "", 4},
        {"no ButtonCount", devtest::EditedSettings("ButtonCount"), 4},
        {"ButtonCount=2", devtest::EditedSettings("ButtonCount", "ButtonCount=2\n"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "buttons=05"), c.text.empty() ? nullptr : &c.text));
        // A start value that differs from the expected one shows that the call really stored the
        // state.
        BYTE state = 0xEE;
        // The return value is the number of buttons, not a success flag; without a ButtonCount
        // entry it is 4.
        EXPECT_EQ(device.ReadButtons(&state), c.count);
        EXPECT_EQ(state, 0x05);
        devtest::CloseSession(device);
    }
}

TEST(Buttons, AFailedReadReportsNoPress)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "buttons=0f")));
    device.CloseDevice();
    BYTE state = 0xEE;
    // The count is still returned when the read fails, so it does not reveal the failure. The
    // state is set to 0, neither left at 0xEE nor taken from the simulated 0x0F, so a caller sees
    // no button pressed.
    EXPECT_EQ(device.ReadButtons(&state), 4);
    EXPECT_EQ(state, 0);
}

}  // namespace
