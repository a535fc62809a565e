// The device's records in the controller memory, and the session bits, against the simulator.
#include <vector>

#include "device_fixture.h"

using devtest::CSimTap;
using devtest::OpenSession;

namespace {

// Raw words of the simulated memory at a word address, as the chip delivers them.
std::vector<BYTE> Memory(CDevice& device, DWORD address, DWORD bytes)
{
    CGL122& chip = *device.GetAsic();
    std::vector<BYTE> raw(bytes + 2);
    EXPECT_EQ(chip.WriteRegisterValue(0x5B, 2, address), 1);
    EXPECT_EQ(chip.ReadMemoryData(raw.data(), static_cast<DWORD>(raw.size())), 1);
    EXPECT_EQ(chip.WriteRegisterValue(0x5B, 2, 0), 1);
    return std::vector<BYTE>(raw.begin() + 2, raw.end());  // the first word is stale
}

TEST(Records, LiveInTheirAreasAndKeepTheirNeighbours)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath()));
    ASSERT_EQ(device.SetReferenceOffsets(0x01020304, -2, 0), 1);
    EXPECT_EQ(Memory(device, 0x43FC, 8), (std::vector<BYTE>{4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}));
    LONG x = 0, y = 0;
    ASSERT_EQ(device.GetReferenceOffsets(&x, &y, 0), 1);
    EXPECT_EQ(x, 0x01020304);
    EXPECT_EQ(y, -2);
    // The cached pair is the device's own and leaves the area alone.
    ASSERT_EQ(device.SetReferenceOffsets(7, 8, 1), 1);
    ASSERT_EQ(device.GetReferenceOffsets(&x, &y, 1), 1);
    EXPECT_EQ(x, 7);
    ASSERT_EQ(device.GetReferenceOffsets(&x, &y, 0), 1);
    EXPECT_EQ(x, 0x01020304);

    // Lamp flag and stored lamp bits share area 2: each write keeps the other byte.
    ASSERT_EQ(device.SetStoredLampBits(0x30), 1);
    ASSERT_EQ(device.SetLampFlag(1), 1);
    ASSERT_EQ(device.SetStoredLampBits(0x31), 1);
    EXPECT_EQ(Memory(device, 0x4BFC, 2), (std::vector<BYTE>{0x01, 0x31}));
    ASSERT_EQ(device.SetLampFlag(5), 1);  // only 1 means on
    BYTE flag = 0xEE, bits = 0;
    ASSERT_EQ(device.GetLampFlag(&flag), 1);
    ASSERT_EQ(device.GetStoredLampBits(&bits), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(bits, 0x31);

    ASSERT_EQ(device.SetReferenceCounter(0x1234), 1);
    EXPECT_EQ(Memory(device, 0x50FF, 2), (std::vector<BYTE>{0x34, 0x12}));
    WORD counter = 0;
    ASSERT_EQ(device.GetReferenceCounter(&counter), 1);
    EXPECT_EQ(counter, 0x1234);
    // The signature is untouched by all of it.
    EXPECT_EQ(device.GetAsic()->IsAreaBlank(), 0);
    devtest::CloseSession(device);
}

TEST(Records, LampRecordIsNotWrittenWhenItCannotBeRead)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath()));
    device.CloseDevice();
    CSimTap::Clear();
    EXPECT_EQ(device.SetLampFlag(1), 0);
    EXPECT_TRUE(CSimTap::Records().empty());
}

TEST(SessionBits, EachLandsInItsRegisterOrRequest)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath()));
    struct Case {
        int (CDevice::*set)(int);
        int reg;
        BYTE bit;
    } cases[] = {{&CDevice::SetMotorDriveEnable, 0x6B, 0x80},
                 {&CDevice::SetLampTimeoutEnable, 0x03, 0x80},
                 {&CDevice::SetScanActiveBit, 0x01, 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        const BYTE others = static_cast<BYTE>(device.GetRegister(c.reg, 1) & ~c.bit);
        ASSERT_EQ((device.*c.set)(1), 1);
        EXPECT_EQ(device.GetRegister(c.reg, 1), others | c.bit);
        ASSERT_EQ((device.*c.set)(0), 1);
        EXPECT_EQ(device.GetRegister(c.reg, 1), others);
    }
    CSimTap::Clear();
    ASSERT_EQ(device.SetScanIndicator(1), 1);
    ASSERT_EQ(device.SetInstantWarmup(1), 1);
    EXPECT_EQ(CSimTap::ControlWrites(0x24), std::vector<std::vector<BYTE>>{{1}});
    EXPECT_EQ(CSimTap::ControlWrites(0x1F), std::vector<std::vector<BYTE>>{{1}});
    devtest::CloseSession(device);
}

TEST(SessionBits, CancelIsSetAndCleared)
{
    CDevice device;
    EXPECT_FALSE(device.IsCancelled());
    EXPECT_EQ(device.SetCancel(1), 1);
    EXPECT_TRUE(device.IsCancelled());
    EXPECT_EQ(device.SetCancel(0), 1);
    EXPECT_FALSE(device.IsCancelled());
}

}  // namespace
