// Power-on against the simulator: cold and warm start, the chip reset the status registers ask for.
#include <algorithm>
#include <vector>

#include "device_fixture.h"
#include "platform/clock.h"

using devtest::CSimTap;
using devtest::OpenSession;
using devtest::TapRecord;

namespace {

bool Contains(const std::vector<std::pair<BYTE, BYTE>>& pairs, BYTE reg, BYTE value)
{
    return std::find(pairs.begin(), pairs.end(), std::make_pair(reg, value)) != pairs.end();
}

// Register writes other than the memory address of the signature read.
size_t RegisterWrites()
{
    const auto pairs = CSimTap::WrittenPairs();
    return static_cast<size_t>(std::count_if(pairs.begin(), pairs.end(), [](const std::pair<BYTE, BYTE>& p) {
        return p.first != 0x5B && p.first != 0x5C;
    }));
}

// Drives the flatbed carriage off its home sensor with a plain move, before any power-on.
bool MoveOffHome(CDevice& device)
{
    CGL122& chip = *device.GetAsic();
    std::vector<BYTE> table(2 * 255);
    for (size_t i = 0; i < table.size(); i += 2)
        table[i] = 0x2C, table[i + 1] = 0x01;  // period 300
    const bool ok = chip.WriteRegisterValue(0x5B, 2, (4 + 7) * 2048) && chip.WriteMemoryData(table.data(), 510) &&
                    chip.WriteRegisterValue(0x5B, 2, 0) && chip.WriteRegister(0x9D, 0) && chip.WriteRegister(0x1C, 0) &&
                    chip.WriteRegister(0x68, 0) && chip.WriteRegister(0x6A, 1) && chip.WriteRegisterValue(0x3D, 3, 400) &&
                    chip.WriteRegister(0x02, 0x18) && chip.WriteRegister(0x6B, 0x80) && chip.WriteRegister(0x0F, 1);
    device.GetClock()->Sleep(1000);
    BYTE status = 0;
    return ok && chip.ReadRegister(0x41, &status) && (status & 0x09) == 0;  // stopped, not at home
}

TEST(PowerOn, ColdStartProgramsTheChipAndWarmStartOnlyReadsIt)
{
    const std::string path = devtest::FreshTapPath();
    CSimTap::Register();
    CSimTap::Clear();
    {
        CDevice device;
        ASSERT_TRUE(OpenSession(device, path));
        const auto pairs = CSimTap::WrittenPairs();
        // The [PowerOn] section: a2=0f, 0b=09, 06=10.
        EXPECT_TRUE(Contains(pairs, 0xA2, 0x0F));
        EXPECT_TRUE(Contains(pairs, 0x06, 0x10));
        // The clock command for 48 MHz at a rate of 30, and the clock code 3 in 0x0B.
        const auto clock = CSimTap::ControlWrites(0x10);
        ASSERT_EQ(clock.size(), 1u);
        EXPECT_EQ(clock[0], std::vector<BYTE>{0xB4});
        EXPECT_EQ(device.GetRegister(0x0B, 1), 0x69);
        EXPECT_EQ(device.GetRegister(0x40, 1) & 0x02, 0x02);  // the clock runs
        // Lamp time-out count 9 with multiplier 0.
        EXPECT_EQ(device.GetRegister(0x03, 1) & 0x0F, 0x09);
        EXPECT_EQ(device.GetRegister(0x05, 1) & 0x30, 0x00);
        EXPECT_EQ(device.GetAsic()->IsAreaBlank(), 0);  // the signature is in place
        EXPECT_FALSE(Contains(pairs, 0x0E, 0xFF));      // at home with no clock: no reset
        devtest::CloseSession(device);
    }

    CSimTap::Clear();
    CDevice device;
    ASSERT_TRUE(OpenSession(device, path));
    EXPECT_EQ(RegisterWrites(), 0u) << "a warm start programs nothing";
    EXPECT_TRUE(CSimTap::ControlWrites(0x10).empty()) << "no clock command";
    EXPECT_TRUE(CSimTap::ControlWrites(0x0F).empty()) << "no bus mode";
    for (const TapRecord& r : CSimTap::Records())
        EXPECT_NE(r.kind, TapRecord::BulkWrite) << "no memory area written";
    // The cache holds what the chip holds.
    for (int reg : {0x03, 0x05, 0x06, 0x0B, 0xA2, 0xA7})
        EXPECT_EQ(device.GetRegister(reg, 0), device.GetRegister(reg, 1)) << std::hex << reg;
    devtest::CloseSession(device);
}

TEST(PowerOn, ChipResetOnlyWhenClockStoppedAndCarriageAway)
{
    struct Case {
        bool clockRunning;
        bool away;
        bool reset;
    } cases[] = {{false, false, false}, {false, true, true}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clockRunning << " away " << c.away);
        const std::string path = devtest::FreshTapPath();
        CSimTap::Register();
        CDevice device;
        ASSERT_EQ(device.OpenDevice(path.c_str()), 1);
        const char* text = nullptr;
        const DWORD length = CSystem::Instance().GetDefaultSettings(&text);
        ASSERT_EQ(device.LoadSettings(text, length), 1);
        CGL122& chip = *device.GetAsic();
        if (c.clockRunning) {
            ASSERT_EQ(chip.SetClock(48, 30), 1);
        }
        // Values the reset must keep, and one it must not.
        ASSERT_EQ(chip.WriteRegister(0x98, 0x5A), 1);
        ASSERT_EQ(chip.WriteRegister(0xA8, 0x06), 1);
        ASSERT_EQ(chip.WriteRegister(0x9C, 0x77), 1);
        if (c.away) {
            ASSERT_TRUE(MoveOffHome(device));
        }

        CSimTap::Clear();
        ASSERT_EQ(device.PowerOn(), 1);
        const auto pairs = CSimTap::WrittenPairs();
        const auto reset = std::find(pairs.begin(), pairs.end(), std::make_pair(BYTE{0x0E}, BYTE{0xFF}));
        ASSERT_EQ(reset != pairs.end(), c.reset);
        if (c.reset) {
            // The eight kept registers written back right after the reset, in order.
            ASSERT_GE(pairs.end() - reset, 9);
            const BYTE order[] = {0x03, 0x98, 0x99, 0x9A, 0x9B, 0xA6, 0xA7, 0xA8};
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(reset[1 + i].first, order[i]);
            EXPECT_EQ(reset[2].second, 0x5A);
            EXPECT_EQ(reset[8].second, 0x06);
            EXPECT_EQ(device.GetRegister(0x98, 1), 0x5A);
            EXPECT_EQ(device.GetRegister(0x9C, 1), 0x00);  // the reset cleared it
        } else {
            EXPECT_EQ(device.GetRegister(0x9C, 1), 0x77);
        }
        devtest::CloseSession(device);
    }
}

TEST(PowerOn, FailsWhenTheControllerCannotBeReached)
{
    CSimTap::Register();
    CDevice device;
    ASSERT_EQ(device.OpenDevice(devtest::FreshTapPath("flatbed", "fault=disconnect:1").c_str()), 1);
    const char* text = nullptr;
    const DWORD length = CSystem::Instance().GetDefaultSettings(&text);
    device.LoadSettings(text, length);
    EXPECT_EQ(device.PowerOn(), 0);
    EXPECT_EQ(device.GetErrorCode(), 12u);
}

TEST(PowerOn, FailsWhenTheColdStartIsCutOff)
{
    // Requests of a cold start that succeed before the link goes: the status read and a few more.
    for (int cut : {4, 12}) {
        SCOPED_TRACE(cut);
        CDevice device;
        EXPECT_FALSE(OpenSession(device, devtest::FreshTapPath("flatbed", "fault=disconnect:" + std::to_string(cut))));
        EXPECT_EQ(device.GetErrorCode(), 12u);
    }
}

TEST(LoadSettings, NeedsAnInitSectionAndAnOpenDevice)
{
    CSimTap::Register();
    const std::string noInit = devtest::EditedSettings("[Init]");
    const char* text = nullptr;
    const DWORD length = CSystem::Instance().GetDefaultSettings(&text);
    {
        CDevice device;
        ASSERT_EQ(device.OpenDevice(devtest::FreshTapPath().c_str()), 1);
        EXPECT_EQ(device.LoadSettings(noInit.c_str(), static_cast<DWORD>(noInit.size())), 0);
    }
    {
        CDevice device;  // never opened: the settings parse, but nothing can be powered
        EXPECT_EQ(device.LoadSettings(text, length), 1);
        EXPECT_EQ(device.PowerOn(), 0);
        EXPECT_EQ(device.GetErrorCode(), 12u);
    }
}

TEST(ApplyRegisterSection, MissingSectionSendsNothing)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath()));
    CSimTap::Clear();
    EXPECT_EQ(device.ApplyRegisterSection("NoSuchSection"), 1);
    EXPECT_TRUE(CSimTap::Records().empty());
    devtest::CloseSession(device);
}

}  // namespace
