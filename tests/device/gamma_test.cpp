// Gamma tables: direction, the controller form as it lands in the simulator's memory, threshold, power law.
#include <cmath>
#include <vector>

#include "device_fixture.h"

using devtest::OpenSession;

namespace {

// Loads 16-bit gamma tables into a CDevice on the simulator and checks what becomes of them. One
// group of tests fills the channels through SetAll or SetGammaTable, has DownloadGamma convert
// them, reads the result back with ControllerGamma and checks the flag bits with Sent. The others
// stay with the device's own tables: the lineart threshold, the power law, the 8-bit output and
// refused arguments. The fixture opens a session for each test, so no table carries over.
constexpr DWORD kEntries = CDevice::kGammaEntries;

// The controller form as the simulated chip holds it at memory address 0 (3 x 256 words).
std::vector<WORD> ControllerGamma(CDevice& device)
{
    CGL122& chip = *device.GetAsic();
    // Two bytes for the stale first word, then 3 x 256 words of two bytes.
    std::vector<BYTE> bytes(2 + 1536);
    // The address must be set before the read; entry k of channel c then arrives as word c * 256 +
    // k.
    EXPECT_EQ(chip.WriteRegisterValue(0x5B, 2, 0), 1);
    EXPECT_EQ(chip.ReadMemoryData(bytes.data(), static_cast<DWORD>(bytes.size())), 1);
    std::vector<WORD> words(768);
    for (size_t i = 0; i < words.size(); ++i)  // the first word read is stale
        words[i] = static_cast<WORD>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    return words;
}

// A plain function pointer, so only lambdas without captures can be passed.
std::vector<WORD> Table(WORD (*f)(DWORD))
{
    std::vector<WORD> t(kEntries);
    for (DWORD i = 0; i < kEntries; ++i)
        t[i] = f(i);
    return t;
}

class Gamma : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath())); }
    void TearDown() override { devtest::CloseSession(device); }
    // A failed ASSERT leaves only this helper; the calling test carries on.
    void SetAll(const std::vector<WORD>& t)
    {
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(device.SetGammaTable(t.data(), c, 16), 1);
    }
    // Registers 0x05 and 0x08 as the chip holds them after the cache is sent.
    BYTE Sent(int reg)
    {
        // The flush comes first because the read below asks the chip, not the cache.
        EXPECT_EQ(device.GetAsic()->Flush(), 1);
        return device.GetRegister(reg, 1);
    }
    CDevice device;
};

// In an increasing form, entry k is the first input whose output reaches 256 * k. For the
// identity, output 768 (k = 3) is first reached at input 768.
TEST_F(Gamma, IdentityFormIsOneStepPer256)
{
    SetAll(Table([](DWORD i) { return static_cast<WORD>(i); }));
    ASSERT_EQ(device.DownloadGamma(), 1);
    const auto form = ControllerGamma(device);
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 256; ++k)
            ASSERT_EQ(form[c * 256 + k], 256 * k) << "channel " << c << " entry " << k;
    EXPECT_EQ(Sent(0x05) & 0x08, 0x08);
    EXPECT_EQ(Sent(0x08) & 0x7F, 0x00);  // increasing, no a or b flag
}

TEST_F(Gamma, ConstantZeroIsIncreasingWithFlagB)
{
    SetAll(std::vector<WORD>(kEntries, 0));
    ASSERT_EQ(device.DownloadGamma(), 1);
    const auto form = ControllerGamma(device);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(form[c * 256 + 0], 0);
        EXPECT_EQ(form[c * 256 + 255], 0);
        // A table that stays at 0 reaches none of these levels, and 0xFFFF marks that.
        for (int k = 1; k < 255; ++k)
            ASSERT_EQ(form[c * 256 + k], 0xFFFF) << k;
    }
    EXPECT_EQ(Sent(0x08) & 0x7F, 0x38);  // b of red, green and blue
}

TEST_F(Gamma, OffsetStartSetsFlagA)
{
    // Starts at 0x1234: h = 0x12, the first 18 entries below it are 0.
    SetAll(Table([](DWORD i) { return static_cast<WORD>(i < 0x1234 ? 0x1234 : i); }));
    ASSERT_EQ(device.DownloadGamma(), 1);
    const auto form = ControllerGamma(device);
    EXPECT_EQ(form[0], 0x12);
    for (int k = 1; k <= 0x12; ++k)
        EXPECT_EQ(form[k], 0);
    // Past the flat start the table is the identity again: level 0x1300 is first reached at input
    // 0x1300.
    for (int k = 0x13; k < 256; ++k)
        ASSERT_EQ(form[k], 256 * k) << k;
    EXPECT_EQ(Sent(0x08) & 0x7F, 0x07);  // a of red, green and blue
}

TEST_F(Gamma, DecreasingTablesCountFromTheTop)
{
    SetAll(Table([](DWORD i) { return static_cast<WORD>(65535 - i); }));
    ASSERT_EQ(device.DownloadGamma(), 1);
    const auto form = ControllerGamma(device);
    EXPECT_EQ(form[0], 0xFFFF);  // h = 0
    // Here entry k is the last input whose output is still at least 256 * k: for k = 1 that is
    // 65279, where the output is 256.
    for (int k = 1; k < 256; ++k)
        ASSERT_EQ(form[k], 65535 - 256 * k) << k;
    EXPECT_EQ(Sent(0x08) & 0x7F, 0x40);
}

TEST_F(Gamma, MixedDirectionsFailAndDisableTheControllerGamma)
{
    ASSERT_EQ(device.ModifyRegister(0x05, 0x08, 0x08, 1), 1);
    const auto up = Table([](DWORD i) { return static_cast<WORD>(i); });
    const auto down = Table([](DWORD i) { return static_cast<WORD>(65535 - i); });
    // Runs 0, 7, 2, 9: up by 7, then down by 5, so neither direction holds.
    const auto zigzag = Table([](DWORD i) { return static_cast<WORD>(i % 2 == 0 ? i : i - 1 + 7); });
    struct Case {
        const char* name;
        const std::vector<WORD>* red;
        const std::vector<WORD>* blue;
    } cases[] = {{"red up, blue down", &up, &down}, {"not monotonic", &zigzag, &zigzag}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so that a clear bit afterwards is the work of the failed
        // download.
        ASSERT_EQ(device.ModifyRegister(0x05, 0x08, 0x08, 1), 1);
        ASSERT_EQ(device.SetGammaTable(c.red->data(), 0, 16), 1);
        // Green follows red. In the first case only blue disagrees; in the second the channels are
        // alike and the table itself is at fault.
        ASSERT_EQ(device.SetGammaTable(c.red->data(), 1, 16), 1);
        ASSERT_EQ(device.SetGammaTable(c.blue->data(), 2, 16), 1);
        EXPECT_EQ(device.DownloadGamma(), 0);
        EXPECT_EQ(Sent(0x05) & 0x08, 0x00);
    }
}

TEST_F(Gamma, LineartThresholdIsTheStepOfTheRedTable)
{
    struct Case {
        DWORD step;
        LONG threshold;
    } cases[] = {{0x7000, 0x70}, {0x8000, 0x80}, {0x0100, 0x01}, {0xFF00, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        std::vector<WORD> t(kEntries, 0);
        // 0 below the step and full scale from it on; the expected threshold is the step's high
        // byte, 0x7000 giving 0x70.
        for (DWORD i = c.step; i < kEntries; ++i)
            t[i] = 0xFFFF;
        ASSERT_EQ(device.SetGammaTable(t.data(), 0, 16), 1);
        device.FindLineartThreshold();
        EXPECT_EQ(device.GetLineartThreshold(), c.threshold);
    }
    // A flat table has no step: the threshold stays.
    ASSERT_EQ(device.SetGammaTable(std::vector<WORD>(kEntries, 0x4000).data(), 0, 16), 1);
    device.FindLineartThreshold();
    // 0xFF is left from the last case above, so the order of the cases matters.
    EXPECT_EQ(device.GetLineartThreshold(), 0xFF);
}

TEST_F(Gamma, PowerLawTablesAndTheSavedCopy)
{
    ASSERT_EQ(device.SetGamma(1.0), 1);
    EXPECT_TRUE(device.IsHardwareGammaRequested());
    // The odd stride samples 676 entries per channel and still meets every low byte value.
    for (int c = 0; c < 3; ++c)
        for (DWORD i = 0; i < kEntries; i += 97)
            ASSERT_EQ(device.GetGammaTable(c)[i], i);
    device.SaveGamma();
    // On a scale of 65535, entry 16384 comes to about 32767.75, so the 32768 expected below
    // depends on rounding.
    ASSERT_EQ(device.SetGamma(2.0), 1);
    // 1/2: the square root; a quarter of the input is half the output.
    EXPECT_EQ(device.GetGammaTable(1)[16384], 32768);
    EXPECT_EQ(device.GetGammaTable(2)[65535], 65535);
    device.RestoreGamma();
    EXPECT_EQ(device.GetGammaTable(1)[16384], 16384);
    // Zero is accepted but withdraws the hardware gamma request; entry 1000 still holds the
    // restored identity.
    ASSERT_EQ(device.SetGamma(0.0), 1);
    EXPECT_FALSE(device.IsHardwareGammaRequested());
    EXPECT_EQ(device.GetGammaTable(0)[1000], 1000) << "gamma 0 leaves the tables";
    EXPECT_EQ(device.SetGamma(-1.0), 0);
    EXPECT_EQ(device.GetErrorCode(), 2u);
}

TEST_F(Gamma, EightBitOutputTakesTheHighByteOfEachChannel)
{
    // Only blue is inverted, so a mix-up of channels would show: blue 0x8000 becomes 0x7FFF and
    // gives 0x7F, while green 0xABCD gives 0xAB.
    const auto inverse = Table([](DWORD i) { return static_cast<WORD>(65535 - i); });
    ASSERT_EQ(device.SetGammaTable(inverse.data(), 2, 16), 1);
    // A null table is accepted, and red then maps 0x1234 to 0x12 as an identity would.
    ASSERT_EQ(device.SetGammaTable(nullptr, 0, 16), 1);
    const WORD in[6] = {0x1234, 0xABCD, 0x0000, 0xFFFF, 0x00FF, 0x8000};
    BYTE out[6] = {};
    device.ApplyGamma8(out, in, 2);
    EXPECT_EQ(std::vector<BYTE>(out, out + 6), (std::vector<BYTE>{0x12, 0xAB, 0xFF, 0xFF, 0x00, 0x7F}));
}

TEST_F(Gamma, BadChannelsAndDepthsAreRefused)
{
    // Filled with 1 so that a table taken by mistake would show at entry 5, which holds 5 in a new
    // session.
    const std::vector<WORD> t(kEntries, 1);
    EXPECT_EQ(device.SetGammaTable(t.data(), 3, 16), 0);
    EXPECT_EQ(device.SetGammaTable(t.data(), -1, 16), 0);
    EXPECT_EQ(device.SetGammaTable(t.data(), 0, 8), 0);
    EXPECT_EQ(device.GetErrorCode(), 2u);
    EXPECT_EQ(device.GetGammaTable(0)[5], 5) << "a refused table changes nothing";
}

}  // namespace
