// A 4800 dpi read programmed from the compiled-in document: the staggered rows, raw and de-staggered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "settings/embedded.h"
#include "settings/setting.h"
#include "sim/scene.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FreshPath;

namespace {

// Programs a simulated scanner from the embedded settings document, scans a strip of the chart and
// measures in which line each sensor row sees a dark edge. The document's register and AFE lists
// go to the chip first, then the test overrides window, line count and motor tables and starts the
// scan. One buffer of raw half-lines feeds both measurements: as delivered, where the rows must
// differ by their staggered offsets, and shifted by those offsets, where the edges must coincide.
// Settings lists travel as integer vectors, and a null or non-list setting becomes an empty one.
std::vector<int> Values(SettingRef key)
{
    std::vector<int> v;
    if (key && key->IsList())
        for (DWORD i = 0; i < key->dwCount; ++i)
            v.push_back(static_cast<int>(key->Value(i)));
    return v;
}

// Line (fractional) where a profile falls through the middle of its range, searching downwards.
double FallingEdge(const std::vector<double>& profile)
{
    // The profile must not be empty, as both results are dereferenced.
    double high = *std::max_element(profile.begin(), profile.end());
    double low = *std::min_element(profile.begin(), profile.end());
    double mid = (high + low) / 2;
    // Interpolates between the two lines around the crossing. The profile 10, 10, 4, 0 has its
    // middle at 5, so the result is 1 + (10 - 5) / (10 - 4), about 1.83. A flat profile never
    // drops below its own middle and gives -1.
    for (size_t i = 1; i < profile.size(); ++i)
        if (profile[i - 1] >= mid && profile[i] < mid)
            return (i - 1) + (profile[i - 1] - mid) / (profile[i - 1] - profile[i]);
    return -1;
}

}  // namespace

TEST(SimStagger, ColourRowsAreDisplacedByTheStaggeredOffsets)
{
    CSetting settings;
    const EmbeddedText& text = EmbeddedSettings();
    ASSERT_TRUE(settings.Load(text.pText, text.cbSize - 1));
    ASSERT_TRUE(settings.LoadInit());
    ASSERT_TRUE(settings.LoadMode(1, 48, 4800, 0x3100));
    std::vector<int> staggered = Values(settings.m_Staggered);
    // Three colours of four rows each, indexed as c * 4 + i from here on.
    ASSERT_EQ(staggered.size(), 12u);

    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.Warm());
    // Carriage to 5000 units (1/4800 in): 2 units a full step.
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 300)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 1));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 2498));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x18));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(2000);

    // Runs to the longer of the two counts. The side that has run out contributes an empty list.
    for (DWORD i = 0; i < settings.m_dwRegCount || i < settings.m_dwRegMaskCount; ++i) {
        std::vector<int> reg = Values(i < settings.m_dwRegCount ? settings.m_Reg[i] : nullptr);
        std::vector<int> mask = Values(i < settings.m_dwRegMaskCount ? settings.m_RegMask[i] : nullptr);
        ASSERT_TRUE(rig.chip.WriteLists(reg.data(), static_cast<int>(reg.size()), mask.data(), static_cast<int>(mask.size())));
    }
    for (DWORD i = 0; i < settings.m_dwAfeCount; ++i) {
        std::vector<int> afe = Values(settings.m_Afe[i]);
        ASSERT_TRUE(rig.afe.WriteList(afe.data(), static_cast<int>(afe.size())));
    }
    ASSERT_TRUE(rig.chip.SetClock(48, 30));

    // Window over the left arm of the chart's first cross; half-line readout of 384 cells.
    const uint32_t start = 1711, half = 192, lines = 500;
    BYTE dummy = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x34, &dummy));
    ASSERT_EQ(dummy, 59);
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x2C, 2, 4800));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x30, 2, start));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x32, 2, start + half));
    ASSERT_TRUE(rig.chip.WriteRegister(0x04, 0x40));
    // Each image line arrives as two half-lines, so the chip has to count twice as many.
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x25, 3, 2 * lines));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0xC6));
    // One line (1 unit) a device line of two line periods: two quarter steps, each of the
    // document's LPERIOD in the same time base.
    DWORD lperiod = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x38, 2, &lperiod));
    // Equal entries throughout keep the step rate constant at the line period read back from the
    // chip.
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
    // Six bytes a pixel: three colours of 16 bits.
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
                    // The delay lies between 0 and shiftMax, so the line stays between m and m +
                    // shiftMax, which the loop keeps below the line count.
                    uint32_t line = destagger ? m + shiftMax - delay : m;
                    double sum = 0;
                    // Columns repeat the four rows in turn, so a step of 4 stays within one row.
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
        // A negative value means that no edge was found, and the comparison below would be
        // meaningless.
        ASSERT_GE(rawEdges[j], 0) << "class " << j;
        // A row with a larger offset sees the bar that many lines earlier.
        EXPECT_NEAR(rawEdges[j] - rawEdges[0], -(staggered[j] - staggered[0]), 0.75) << "class " << j;
    }
    std::vector<double> fixed = edges(tmax - tmin, true);
    double lo = *std::min_element(fixed.begin(), fixed.end()), hi = *std::max_element(fixed.begin(), fixed.end());
    EXPECT_LT(hi - lo, 1.0);
    // Shows that the raw rows really were far apart, so the agreement after the shift is not
    // trivial.
    EXPECT_GT(*std::max_element(rawEdges.begin(), rawEdges.end()) - *std::min_element(rawEdges.begin(), rawEdges.end()),
              200.0);
}
