// Reads programmed from the compiled-in document: staggered rows, and the window origin across resolutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "settings/embedded.h"
#include "settings/setting.h"
#include "sim/scene.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FallingEdge;
using simtest::FreshPath;

namespace {

std::vector<int> Values(SettingRef key)
{
    std::vector<int> v;
    if (key && key->IsList())
        for (DWORD i = 0; i < key->dwCount; ++i)
            v.push_back(static_cast<int>(key->Value(i)));
    return v;
}


// Applies the register and front-end lists of a mode of the compiled-in document.
bool ProgramMode(CSimRig& rig, CSetting& settings, DWORD resolution, DWORD flags)
{
    settings.ResetLists();
    if (settings.LoadMode(1, 48, resolution, flags) < 1)
        return false;
    for (DWORD i = 0; i < settings.m_dwRegCount || i < settings.m_dwRegMaskCount; ++i) {
        std::vector<int> reg = Values(i < settings.m_dwRegCount ? settings.m_Reg[i] : nullptr);
        std::vector<int> mask = Values(i < settings.m_dwRegMaskCount ? settings.m_RegMask[i] : nullptr);
        if (!rig.chip.WriteLists(reg.data(), static_cast<int>(reg.size()), mask.data(), static_cast<int>(mask.size())))
            return false;
    }
    for (DWORD i = 0; i < settings.m_dwAfeCount; ++i) {
        std::vector<int> afe = Values(settings.m_Afe[i]);
        if (!rig.afe.WriteList(afe.data(), static_cast<int>(afe.size())))
            return false;
    }
    return rig.chip.SetClock(48, 30) == 1;
}

}  // namespace

// The compiled-in document and a warm simulated flatbed.
class SimDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        const EmbeddedText& text = EmbeddedSettings();
        ASSERT_TRUE(settings.Load(text.pText, text.cbSize - 1));
        ASSERT_TRUE(settings.LoadInit());
        ASSERT_TRUE(rig.Open(FreshPath()));
        ASSERT_TRUE(rig.Warm());
    }
    CSetting settings;
    CSimRig rig;
};

TEST_F(SimDocument, ColourRowsAreDisplacedByTheStaggeredOffsets)
{
    ASSERT_TRUE(rig.MoveBy(5000));

    ASSERT_TRUE(ProgramMode(rig, settings, 4800, 0x3100));
    std::vector<int> staggered = Values(settings.m_Staggered);
    ASSERT_EQ(staggered.size(), 12u);

    // Window over the left arm of the chart's first cross; half-line readout of 384 cells.
    const uint32_t start = 1711, half = 192, lines = 500;
    BYTE dummy = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x34, &dummy));
    ASSERT_EQ(dummy, 59);
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x2C, 2, 4800));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x30, 2, start));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x32, 2, start + half));
    ASSERT_TRUE(rig.chip.WriteRegister(0x04, 0x40));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x25, 3, 2 * lines));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0xC6));
    // One line (1 unit) a device line of two line periods: two quarter steps, each of the
    // document's LPERIOD in the same time base.
    DWORD lperiod = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x38, 2, &lperiod));
    ASSERT_TRUE(rig.WriteTable(1, std::vector<uint16_t>(1020, static_cast<uint16_t>(lperiod))));
    ASSERT_TRUE(rig.WriteTable(3, std::vector<uint16_t>(255, static_cast<uint16_t>(lperiod))));
    ASSERT_TRUE(rig.chip.WriteRegister(0x21, 2));
    ASSERT_TRUE(rig.chip.WriteRegister(0x69, 2));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 1));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x50));  // scan (bit 3 clear), flatbed carriage
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
    BYTE r01 = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x01, &r01));
    ASSERT_TRUE(r01 & 0x10);  // the document's half-line mode
    ASSERT_TRUE(rig.chip.WriteRegister(0x01, r01 & ~0x20));
    ASSERT_TRUE(rig.chip.WriteRegister(0x01, (r01 & ~0x20) | 0x01));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 0xFF));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(rig.Read(2 * lines * half * 6, &raw));

    // Merge the half-lines: pixel 2k from the first half, 2k + 1 from the second.
    const uint32_t width = 2 * half;
    auto sample = [&](uint32_t line, uint32_t x, int c) {
        size_t chipLine = 2 * line + (x & 1);
        return CSimRig::Sample(raw, (chipLine * half + x / 2) * 3 + c);
    };
    auto edges = [&](int shiftMax, bool destagger) {
        std::vector<double> found(12);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) {
                int t = staggered[c * 4 + i];
                int tmin = *std::min_element(staggered.begin(), staggered.end());
                int delay = destagger ? t - tmin : 0;
                std::vector<double> profile;
                for (uint32_t m = 0; m + shiftMax < lines; ++m) {
                    uint32_t line = destagger ? m + shiftMax - delay : m;
                    double sum = 0;
                    for (uint32_t x = i; x < width; x += 4)
                        sum += sample(line, x, c);
                    profile.push_back(sum);
                }
                found[c * 4 + i] = FallingEdge(profile);
            }
        return found;
    };
    int tmax = *std::max_element(staggered.begin(), staggered.end());
    int tmin = *std::min_element(staggered.begin(), staggered.end());
    std::vector<double> rawEdges = edges(0, false);

    for (int j = 0; j < 12; ++j) {
        ASSERT_GE(rawEdges[j], 0) << "class " << j;
        // A row with a larger offset sees the bar that many lines earlier.
        EXPECT_NEAR(rawEdges[j] - rawEdges[0], -(staggered[j] - staggered[0]), 0.75) << "class " << j;
    }
    std::vector<double> fixed = edges(tmax - tmin, true);
    double lo = *std::min_element(fixed.begin(), fixed.end()), hi = *std::max_element(fixed.begin(), fixed.end());
    EXPECT_LT(hi - lo, 1.0);
    EXPECT_GT(*std::max_element(rawEdges.begin(), rawEdges.end()) - *std::min_element(rawEdges.begin(), rawEdges.end()),
              200.0);
}

TEST_F(SimDocument, WindowOriginLandsOnTheSameGlassAtEveryResolution)
{
    // Carriage to 5500: the green rows of every mode look at the vertical bar of the first cross.
    ASSERT_TRUE(rig.MoveBy(5500));

    // The reference position as the mark scan measures it (the seeded tolerance aside).
    const double markX = sim::kMarkX;
    const double crossX = sim::kDocumentX + 2400.0 - (markX + 464.0);  // from the window origin
    std::vector<double> centres;
    for (DWORD xres : {200u, 300u, 600u, 1200u, 2400u, 4800u}) {
        SCOPED_TRACE(xres);
        ASSERT_TRUE(ProgramMode(rig, settings, xres, 0x3000));
        std::string key = "RefPosOffset_X_" + std::to_string(xres);
        double origin = markX + settings.GetInt("Init", key.c_str(), 0);
        BYTE dummy = 0, r01 = 0, r05 = 0;
        ASSERT_TRUE(rig.chip.ReadRegister(0x34, &dummy));
        ASSERT_TRUE(rig.chip.ReadRegister(0x01, &r01));
        ASSERT_TRUE(rig.chip.ReadRegister(0x05, &r05));
        const DWORD sensorDpi = settings.m_SensorDpi->Value(0);
        const bool half = r01 & 0x10;
        const DWORD hwdpi = 600u << ((r05 >> 6) & 3);
        // The window arithmetic of the scan setup: left at the origin, width past the cross.
        DWORD left = static_cast<DWORD>(xres * origin / 4800);
        DWORD width = (static_cast<DWORD>((crossX + 700) * xres / 4800) + 3) & ~3u;
        DWORD start = left * sensorDpi / xres;
        if (half)
            start /= 2;
        if (settings.m_Staggered->dwCount > 3)
            start &= ~1u;
        start += dummy;
        DWORD end = half ? start + (sensorDpi * width / xres) / 2 : start + width * sensorDpi / xres;
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x2C, 2, hwdpi * xres / sensorDpi));
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x30, 2, start));
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x32, 2, end));
        ASSERT_TRUE(rig.chip.WriteRegister(0x04, 0x40));
        const DWORD chipLines = half ? 4 : 2;
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x25, 3, chipLines));
        ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0xC0 | 0x06));
        ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x10));
        ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x40));  // stationary
        ASSERT_TRUE(rig.chip.WriteRegister(0x01, r01 & ~0x20));
        ASSERT_TRUE(rig.chip.WriteRegister(0x01, (r01 & ~0x20) | 0x01));
        ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 0xFF));
        const DWORD linePixels = half ? width / 2 : width;
        std::vector<uint8_t> raw;
        ASSERT_TRUE(rig.Read(chipLines * linePixels * 6, &raw));
        ASSERT_TRUE(rig.Stop());
        std::vector<double> profile(width, 0.0);
        for (DWORD l = 0; l < chipLines; ++l)
            for (DWORD k = 0; k < linePixels; ++k) {
                DWORD x = half ? 2 * k + (l & 1) : k;
                profile[x] += CSimRig::Sample(raw, (static_cast<size_t>(l) * linePixels + k) * 3 + 1);
            }
        // Centre of the dark bar: between the falling and the rising midpoint crossings.
        size_t from = static_cast<size_t>((crossX - 400) * xres / 4800);
        std::vector<double> part(profile.begin() + from, profile.end());
        double fall = FallingEdge(part);
        std::vector<double> reversed(part.rbegin(), part.rend());
        double rise = part.size() - 1 - FallingEdge(reversed);
        ASSERT_GE(fall, 0);
        double centre = (from + (fall + rise) / 2 + 0.5) * 4800.0 / xres;
        EXPECT_NEAR(centre, crossX, 24.0 + 1.5 * 4800.0 / xres);  // the glass tolerance is at most 24
        centres.push_back(centre);
    }
    // The same place at every resolution, within the window arithmetic's truncation (1.5 pixels at 200 dpi).
    EXPECT_LT(*std::max_element(centres.begin(), centres.end()) - *std::min_element(centres.begin(), centres.end()), 36.0);
}
