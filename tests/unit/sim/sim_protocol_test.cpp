// The simulator's vendor requests, memory, parameter memory and faults, through CUsb, CGL122 and CWM8196.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/system.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FreshPath;

TEST(SimOpen, RefusesUnknownModelsOptionsAndFiles)
{
    const UsbBackend* sim = SimBackend();
    struct Case {
        const char* path;
        int result;
    } cases[] = {
        {"sim:flatbed", USB_OK},
        {"sim:scanjet", USB_ERROR_NOT_FOUND},
        {"sim:", USB_ERROR_NOT_FOUND},
        {"sim:junior?colour=red", USB_ERROR_INVALID_PARAM},
        {"sim:senior?link=slow", USB_ERROR_INVALID_PARAM},
        {"sim:flatbed?template=7", USB_ERROR_INVALID_PARAM},
        {"sim:flatbed?fault=melt:3", USB_ERROR_INVALID_PARAM},
        {"sim:flatbed?buttons=zz", USB_ERROR_INVALID_PARAM},
        {"sim:flatbed?target=/nonexistent/chart.png", USB_ERROR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        // Starts as null, so that a refused path can be checked to leave no handle behind. An
        // unknown model gives NOT_FOUND, while a bad option or file on a known model gives
        // INVALID_PARAM.
        UsbBackendDevice* device = nullptr;
        UsbDeviceDescriptor descriptor{};
        EXPECT_EQ(sim->open(c.path, &device, &descriptor), c.result) << c.path;
        EXPECT_EQ(device != nullptr, c.result == USB_OK) << c.path;
        if (device)
            sim->close(device);
    }
    // Claiming is separate from opening: a path with an invented model name still belongs to this
    // backend.
    EXPECT_TRUE(sim->claims("sim:anything"));
    EXPECT_FALSE(sim->claims("usb:04a7:0d00"));
}

TEST(SimProtocol, RegistersRoundTripInChunksWithTheMarker)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    BYTE values[176];
    // The step of 7 has no common factor with 256, so the 176 values of this pattern all differ
    // and a register stored at the wrong address shows up.
    for (int i = 0; i < 176; ++i)
        values[i] = static_cast<BYTE>(i * 7 + 3);
    // Registers with live meaning are left out of the round trip.
    for (int r : {0x0D, 0x0E, 0x0F, 0x01, 0x3B, 0x8B, 0x40, 0x41, 0x42, 0x43, 0x44, 0x48, 0x49, 0x4A, 0x4F, 0x6C, 0xA6})
        values[r] = 0;
    for (int i = 0; i < 176; ++i)
        ASSERT_TRUE(rig.chip.WriteRegister(i, values[i]));
    BYTE back[176] = {};
    // 176 registers do not fit in one request, which takes at most 63 and the marker, so this read
    // needs at least three.
    ASSERT_TRUE(rig.chip.ReadRegisterBlock(0, 176, back));
    for (int i = 0; i < 176; ++i) {
        // These four are left out of the comparison. The other zeroed registers are still compared
        // and have to read back as 0.
        if (i == 0x40 || i == 0x41 || i == 0x6C || i == 0xA6)
            continue;
        EXPECT_EQ(back[i], values[i]) << "register " << i;
    }
}

// Calls the backend directly, without CUsb, so that the exact error code of each request can be
// checked.
TEST(SimProtocol, UnknownRequestsStall)
{
    const UsbBackend* sim = SimBackend();
    UsbBackendDevice* d = nullptr;
    UsbDeviceDescriptor descriptor{};
    ASSERT_EQ(sim->open(FreshPath().c_str(), &d, &descriptor), USB_OK);
    BYTE buffer[66] = {};
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x0022, buffer, 65), USB_ERROR_IO);  // 64 registers
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x0022, buffer, 64), USB_OK);       // 63 registers
    // The marker follows the last register: 63 registers fill bytes 0-62 and 0x55 lands in byte
    // 63.
    EXPECT_EQ(buffer[63], 0x55);
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x77, buffer, 1), USB_ERROR_IO);
    EXPECT_EQ(sim->control_read(d, 0x90, 0x0B, buffer, 1), USB_ERROR_IO);
    EXPECT_EQ(sim->control_write(d, 0x8C, 0x55, buffer, 1), USB_ERROR_IO);
    // Register writes come as pairs of address and value; the third byte is an address without a
    // value.
    BYTE odd[3] = {0x10, 0x01, 0x11};
    EXPECT_EQ(sim->control_write(d, 0x83, 0, odd, 3), USB_ERROR_IO);
    BYTE wrongHeader[8] = {1, 0, 0x82, 0x77, 4, 0, 0, 0};
    EXPECT_EQ(sim->control_write(d, 0x82, 0, wrongHeader, 8), USB_ERROR_IO);
    DWORD length = 4;
    EXPECT_EQ(sim->bulk_read(d, buffer, &length, 100), USB_ERROR_TIMEOUT);  // nothing announced: no answer
    sim->close(d);
}

TEST(SimProtocol, DescriptorBusStatusAndButtons)
{
    // Each rig has a path of its own, so the three scanners are open side by side without sharing
    // powered state.
    CSimRig high, full, buttons;
    ASSERT_TRUE(high.Open(FreshPath()));
    ASSERT_TRUE(full.Open(FreshPath("junior", "link=full")));
    ASSERT_TRUE(buttons.Open(FreshPath("flatbed", "buttons=a5")));
    EXPECT_EQ(high.usb.GetVendorId(), 0xDA5E);
    EXPECT_EQ(high.chip.IsHighSpeed(), 1);
    EXPECT_EQ(full.chip.IsHighSpeed(), 0);
    BYTE state = 0;
    ASSERT_TRUE(buttons.usb.ReadRegisters(0x8E, 1, &state, 0x21));
    // The option is read as hexadecimal and comes back unchanged as the button byte.
    EXPECT_EQ(state, 0xA5);
}

TEST(SimProtocol, MemoryAreasAreBlankWhenColdAndKeptWhilePowered)
{
    // Kept in a variable because powered state belongs to the exact path; a second call of
    // FreshPath would give a cold scanner.
    std::string path = FreshPath();
    {
        CSimRig rig;
        ASSERT_TRUE(rig.Open(path));
        EXPECT_EQ(rig.chip.IsAreaBlank(), 1);
        ASSERT_TRUE(rig.chip.InitAreas());
        EXPECT_EQ(rig.chip.IsAreaBlank(), 0);
        const BYTE offsets[8] = {0x10, 0x04, 0, 0, 0x38, 0x02, 0, 0};
        ASSERT_TRUE(rig.chip.WriteArea(1, 8, offsets));
        const BYTE counter[2] = {1, 0};
        ASSERT_TRUE(rig.chip.WriteArea(3, 2, counter));
    }
    // A second session of the same path finds the chip warm.
    CSimRig again;
    ASSERT_TRUE(again.Open(path));
    // This session has not called InitAreas, so memory that is not blank can only come from the
    // first one.
    EXPECT_EQ(again.chip.IsAreaBlank(), 0);
    BYTE offsets[8] = {};
    ASSERT_TRUE(again.chip.ReadArea(1, 8, offsets));
    const BYTE expected[8] = {0x10, 0x04, 0, 0, 0x38, 0x02, 0, 0};
    EXPECT_EQ(0, memcmp(offsets, expected, 8));
    BYTE counter[2] = {};
    ASSERT_TRUE(again.chip.ReadArea(3, 2, counter));
    EXPECT_EQ(counter[0], 1);
    // Another path is another scanner: cold.
    CSimRig other;
    ASSERT_TRUE(other.Open(FreshPath()));
    EXPECT_EQ(other.chip.IsAreaBlank(), 1);
}

TEST(SimProtocol, ChipResetClearsRegistersAndWaitReadyFollowsTheFlags)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.chip.WriteRegister(0x38, 0x12));
    ASSERT_TRUE(rig.chip.InitAreas());
    // Taken before the reset is written, so the 300 ticks required below cover the whole busy
    // time, the flag read included.
    DWORD before = rig.Clock()->GetTickCount();
    ASSERT_TRUE(rig.chip.WriteRegister(0x0E, 0xFF));
    BYTE flag = 0;
    ASSERT_TRUE(rig.usb.ReadRegisters(0x8E, 1, &flag, 0x1D));
    EXPECT_EQ(flag & 1, 1);  // busy right after the reset
    ASSERT_TRUE(rig.chip.WaitReady(0, 6000));
    EXPECT_GE(rig.Clock()->GetTickCount() - before, 300u);
    // Preset to a nonzero value, so the 0 expected below has to come from the chip and not from an
    // untouched variable.
    BYTE value = 0xEE;
    ASSERT_TRUE(rig.chip.ReadRegister(0x38, &value));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(rig.chip.IsAreaBlank(), 0);  // memory survives a chip reset
}

TEST(SimProtocol, ClockCommandStartsTheClock)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    BYTE r40 = 0;
    // The clock bit has to be off on a fresh scanner, or finding it set after SetClock would prove
    // nothing.
    ASSERT_TRUE(rig.chip.ReadRegister(0x40, &r40));
    EXPECT_EQ(r40 & 0x02, 0);
    ASSERT_TRUE(rig.chip.SetClock(48, 30));
    ASSERT_TRUE(rig.chip.ReadRegister(0x40, &r40));
    EXPECT_EQ(r40 & 0x02, 0x02);
    EXPECT_EQ(rig.chip.GetSystemClock(), 48);
}

namespace {

// The parameter-memory word protocol of the driver, on the chip's registers.
bool IdleWait(CSimRig& rig)
{
    // Sleeps before each look and gives up after 50 x 100 ms, or 5 seconds of the rig's clock.
    // False means either that a register read failed or that bit 0x10 of 0x4F stayed set.
    for (int i = 0; i < 50; ++i) {
        rig.Clock()->Sleep(100);
        BYTE v = 0;
        if (!rig.chip.ReadRegister(0x4F, &v))
            return false;
        if (!(v & 0x10))
            return true;
    }
    return false;
}

// Opens (1) or closes (0) the bracket that each word access sits in.
bool Frame(CSimRig& rig, BYTE on)
{
    return rig.usb.WriteRegisters(0x8C, 1, &on, 0x15) == 1;
}

// Sends write-enable (0x30), loads the data registers, then starts the write with 0x40 plus the
// word number: word 2 is 0x42, word 63 is 0x7F. A word above 63 would run into the command bits.
// The closing 0 ends the sequence, and the first step that fails makes the result false.
bool WriteWord(CSimRig& rig, int word, BYTE low, BYTE high)
{
    return Frame(rig, 1) && rig.chip.WriteRegister(0x0A, 0x08) && rig.chip.WriteRegister(0x8B, 0x30) && IdleWait(rig) &&
           rig.chip.WriteRegister(0x8D, low) && rig.chip.WriteRegister(0x8C, high) &&
           rig.chip.WriteRegister(0x8B, static_cast<BYTE>(0x40 | word)) && IdleWait(rig) && rig.chip.WriteRegister(0x8B, 0) &&
           IdleWait(rig) && Frame(rig, 0);
}

// The command is 0x80 plus the word number, 0x82 for word 2. Data arrives in 0x8F and 0x8E, not in
// the 0x8D and 0x8C used for writing, so a read does not just echo the last write.
bool ReadWord(CSimRig& rig, int word, BYTE* low, BYTE* high)
{
    return Frame(rig, 1) && rig.chip.WriteRegister(0x0A, 0x08) && rig.chip.WriteRegister(0x8B, static_cast<BYTE>(0x80 | word)) &&
           IdleWait(rig) && rig.chip.ReadRegister(0x8F, low) && rig.chip.ReadRegister(0x8E, high) && Frame(rig, 0);
}

}  // namespace

TEST(SimNvram, WordProtocolAndPersistenceAcrossProcesses)
{
    // The process id keeps test runs that go on at the same time from using one file, and the
    // removal below clears a leftover from an earlier process with the same id.
    std::string file = platform::TempDirectory() + "daxel_sim_nvram_" + std::to_string(platform::CurrentProcessId()) + ".bin";
    std::remove(file.c_str());
    {
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath("flatbed", "nvram=" + file)));
        ASSERT_TRUE(WriteWord(rig, 2, 0x34, 0x12));
        // The highest word is used as well as a low one, and low and high bytes differ so that a
        // swap would be noticed.
        ASSERT_TRUE(WriteWord(rig, 63, 0xCD, 0xAB));
        BYTE low = 0, high = 0;
        ASSERT_TRUE(ReadWord(rig, 2, &low, &high));
        EXPECT_EQ(low, 0x34);
        EXPECT_EQ(high, 0x12);
        // Without the write-enable command a write changes nothing.
        ASSERT_TRUE(Frame(rig, 1));
        ASSERT_TRUE(rig.chip.WriteRegister(0x8D, 0x99));
        // The same command that WriteWord sends for word 2, but with no 0x30 before it in this
        // frame.
        ASSERT_TRUE(rig.chip.WriteRegister(0x8B, 0x42));
        ASSERT_TRUE(IdleWait(rig));
        ASSERT_TRUE(ReadWord(rig, 2, &low, &high));
        EXPECT_EQ(low, 0x34);
    }
    // Another powered-up scanner with the same file (as another process would be) reads it back.
    CSimRig later;
    // FreshPath gives a new seed and so a new scanner; the file is all that the two sessions
    // share.
    ASSERT_TRUE(later.Open(FreshPath("flatbed", "nvram=" + file)));
    BYTE low = 0, high = 0;
    ASSERT_TRUE(ReadWord(later, 63, &low, &high));
    EXPECT_EQ(low, 0xCD);
    EXPECT_EQ(high, 0xAB);
    // Opening at the end makes tellg the file size: 64 words of 2 bytes are 128.
    std::ifstream bytes(file, std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<int>(bytes.tellg()), 128);
    std::remove(file.c_str());
}

TEST(SimFrontEnd, WritesTravelThroughTheControllerStream)
{
    // A gain change shows as a level change of the optical-black (dark) pixels: out = g (v + offset).
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.AfeNeutral());
    simtest::ScanSetup scan;
    // Without lamps the level comes from the dark signal, so between the two reads the gain is
    // what changes it.
    scan.lamps = false;
    scan.lines = 4;
    std::vector<uint8_t> unity, doubled;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &unity));
    ASSERT_TRUE(rig.Stop());
    // By the same formula the neutral code 75 gives 208 / 208 = 1.0, so the green level has to
    // double.
    ASSERT_TRUE(rig.Afe(0x29, 179));  // green gain 208 / (283 - 179) = 2.0
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &doubled));
    // Sums over 600 x 4 = 2400 samples of a colour are compared, which evens out differences
    // between single pixels.
    double a = 0, b = 0, ar = 0, br = 0;
    for (size_t i = 0; i < scan.pixels * scan.lines; ++i) {
        a += CSimRig::Sample(unity, i * 3 + 1);
        b += CSimRig::Sample(doubled, i * 3 + 1);
        ar += CSimRig::Sample(unity, i * 3);
        br += CSimRig::Sample(doubled, i * 3);
    }
    EXPECT_NEAR(b / a, 2.0, 0.01);
    EXPECT_NEAR(br / ar, 1.0, 0.01);  // red untouched
}

TEST(SimFaults, DisconnectFailsThatRequestAndAllLater)
{
    CSimRig rig;
    // The count starts after opening: the rig's Open uses up none of the three requests.
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "fault=disconnect:3")));
    BYTE v = 0;
    EXPECT_TRUE(rig.chip.WriteRegister(0x10, 1));  // request 1
    EXPECT_TRUE(rig.chip.ReadRegister(0x10, &v));  // request 2
    EXPECT_FALSE(rig.chip.ReadRegister(0x10, &v)); // request 3
    const UsbBackend* sim = SimBackend();
    UsbBackendDevice* d = nullptr;
    UsbDeviceDescriptor descriptor{};
    // Repeated on the bare backend, where the error code is visible and a third request can show
    // that the device stays gone.
    ASSERT_EQ(sim->open(FreshPath("flatbed", "fault=disconnect:2").c_str(), &d, &descriptor), USB_OK);
    BYTE b = 0;
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x0B, &b, 1), USB_OK);
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x0B, &b, 1), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(sim->control_read(d, 0x8E, 0x0B, &b, 1), USB_ERROR_NO_DEVICE);
    sim->close(d);
}

TEST(SimFaults, WrongMarkerFailsThatRegisterReadOnly)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "fault=marker:2")));
    BYTE v = 0;
    EXPECT_TRUE(rig.chip.ReadRegister(0x20, &v));
    EXPECT_FALSE(rig.chip.ReadRegister(0x20, &v));
    // CUsb saw a successful request, the marker alone failed it; the transport is still open.
    EXPECT_TRUE(rig.usb.IsOpen());
    // The fault hits the second read alone, so the same register can be read again at once.
    EXPECT_TRUE(rig.chip.ReadRegister(0x20, &v));
}

TEST(SimFaults, StalledBulkReadNeverCompletes)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "fault=stall:2")));
    ASSERT_TRUE(rig.AfeNeutral());
    simtest::ScanSetup scan;
    scan.lines = 4;
    ASSERT_TRUE(rig.Start(scan));
    std::vector<uint8_t> line(scan.pixels * 6);
    // Four lines are announced but read one at a time, so data is still due when the second read
    // stalls and the fault is the only thing holding it back.
    ASSERT_TRUE(rig.chip.BeginImageRead(scan.pixels * 6 * 4, 0x45));
    ASSERT_TRUE(rig.chip.StartImageRead(line.data(), scan.pixels * 6));
    DWORD received = 0;
    for (int i = 0; i < 200 && received == 0; ++i) {
        // True with nothing received means the read is still pending. The loop allows 200 polls 5
        // ms apart, about a second of the rig's clock.
        ASSERT_TRUE(rig.chip.PollImageRead(&received, 60000));
        rig.Clock()->Sleep(5);
    }
    EXPECT_EQ(received, scan.pixels * 6);  // bulk read 1 completes
    ASSERT_TRUE(rig.chip.StartImageRead(line.data(), scan.pixels * 6));
    DWORD start = rig.Clock()->GetTickCount();
    int polls = 0;
    // Ends when a poll reports failure or when data arrives; the check for zero bytes received
    // tells the two apart. At 100 ms a turn the limit of 2000 ms takes about 20 turns.
    while (rig.chip.PollImageRead(&received, 2000) && received == 0) {
        rig.Clock()->Sleep(100);
        ++polls;
    }
    EXPECT_EQ(received, 0u);
    EXPECT_GE(rig.Clock()->GetTickCount() - start, 2000u);  // given up at the caller's limit
    // Giving up on a pending bulk read closes the transport, unlike a wrong marker, which leaves
    // it open.
    EXPECT_FALSE(rig.usb.IsOpen());
}
