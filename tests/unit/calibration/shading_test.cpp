// The WM8196 code laws, the AFE levels, dark coefficients, white gains and the shading memory image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calibration/shading.h"

using namespace shading;

TEST(AfeCodes, ConversionTable)
{
    struct {
        double factor;
        int code;
    } gains[] = {{1.0, 75}, {0.74, 1}, {7.4, 254}, {100.0, 254}, {0.1, 1}, {2.0, 179}};
    for (const auto& g : gains)
        EXPECT_EQ(GainCode(g.factor), g.code) << g.factor;
    EXPECT_DOUBLE_EQ(GainFactor(0x4B), 1.0);
    EXPECT_DOUBLE_EQ(GainFactor(0), 0.74);    // 208 / 283 is below the range
    EXPECT_DOUBLE_EQ(GainFactor(255), 7.4);   // 208 / 28 is above it
    EXPECT_DOUBLE_EQ(GainFactor(-5), 0.74);
    // The AFE pass turns a factor at or below the minimum into code 0.
    EXPECT_EQ(NewGainCode(0.74), 0);
    EXPECT_EQ(NewGainCode(0.5), 0);
    EXPECT_EQ(NewGainCode(1.0), 75);

    struct {
        double voltage, slope;
        int code;
    } offsets[] = {{0.0, kAfeSlope, 128},  {21.0, kAfeSlope, 0},   {50.0, kAfeSlope, 0},
                   {-50.0, kAfeSlope, 255}, {1.0, 2 * kAfeSlope, 124}, {-21.0, 0.74 * kAfeSlope, 255}};
    for (const auto& o : offsets)
        EXPECT_EQ(OffsetCode(o.voltage, o.slope), o.code) << o.voltage << " at " << o.slope;
    EXPECT_DOUBLE_EQ(OffsetVoltage(128, kAfeSlope), 0.0);
    EXPECT_DOUBLE_EQ(OffsetVoltage(0, 1.0), 21.0);
    EXPECT_DOUBLE_EQ(OffsetVoltage(127, 2.0), 2.0);
}

TEST(ShadingMemory, BlocksOf252WordsWithPadding)
{
    EXPECT_EQ(PackedBytes(3600), 7312u);  // 600 pixels: 14 full blocks and 72 words
    EXPECT_EQ(PackedBytes(252), 512u);
    EXPECT_EQ(PackedBytes(251), 502u);
    std::vector<WORD> words(600);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<WORD>(0x1000 + i);
    std::vector<BYTE> packed;
    PackBlocks(words.data(), static_cast<DWORD>(words.size()), &packed);
    ASSERT_EQ(packed.size(), PackedBytes(600));
    auto at = [&](size_t byte) { return packed[byte] | (packed[byte + 1] << 8); };
    EXPECT_EQ(at(0), 0x1000);
    EXPECT_EQ(at(251 * 2), 0x1000 + 251);
    EXPECT_EQ(at(256 * 2), 0x1000 + 252);        // the second block starts after 4 padding words
    EXPECT_EQ(at(512 + 251 * 2), 0x1000 + 503);
    EXPECT_EQ(at(1024), 0x1000 + 504);
    EXPECT_EQ(at(packed.size() - 2), 0x1000 + 599);  // the partial block ends with the last word
}

namespace {
// Colour image of `pixels` pixels and `lines` lines; value(p, c, l).
template <typename F>
std::vector<WORD> MakeImage(DWORD pixels, DWORD lines, DWORD channels, F value)
{
    std::vector<WORD> v(static_cast<size_t>(pixels) * channels * lines);
    for (DWORD l = 0; l < lines; ++l)
        for (DWORD p = 0; p < pixels; ++p)
            for (DWORD c = 0; c < channels; ++c)
                v[(static_cast<size_t>(l) * pixels + p) * channels + c] = static_cast<WORD>(value(p, c, l));
    return v;
}
}  // namespace

TEST(AfeLevels, DarkFromRunningMaximumBrightFromTopTenth)
{
    // Pixels 0-3 black at 1000, 1200, 1100, 1300 (per channel +c), the rest white at 40000
    // with every tenth pixel brighter, so the top tenth is not the plain maximum.
    const DWORD pixels = 40;
    auto value = [](DWORD p, DWORD c, DWORD l) -> DWORD {
        static const DWORD black[4] = {1000, 1200, 1100, 1300};
        if (p < 4)
            return black[p] + c + (l % 2);  // lines 0 and 1 differ: mean truncates the half
        return (p % 10 == 0 ? 50000 : 40000) + c;
    };
    std::vector<WORD> data = MakeImage(pixels, 2, 3, value);
    SampleImage image{data.data(), 2, pixels, 3};
    for (DWORD c = 0; c < 3; ++c) {
        AfeLevels levels = MeasureAfe(image, c, 0, 4);
        // Running maxima 1000, 1200, 1200, 1300 (+c): average 1175.
        EXPECT_EQ(levels.wDark, 1175 + c);
        EXPECT_EQ(levels.wMaximum, 50000 + c);
        // k = 4: the 5 largest means are 50000 x 3 (pixels 10, 20, 30) and 40000 x 2.
        EXPECT_DOUBLE_EQ(levels.dBright, (3 * 50000.0 + 2 * 40000.0) / 5 + c);
    }
}

TEST(DarkCoefficients, MeanLessPixelDarkNotBelowZero)
{
    const DWORD pixelDark[3] = {0x80, 0x100, 0x200};
    std::vector<WORD> colour = MakeImage(2, 3, 3, [](DWORD p, DWORD c, DWORD l) { return 0x180 + 0x100 * p + c + l; });
    std::vector<WORD> coefficients(12, 0x2000);
    DarkCoefficients(SampleImage{colour.data(), 3, 2, 3}, pixelDark, coefficients.data());
    const WORD expected[12] = {0x101, 0x2000, 0x82, 0x2000, 0, 0x2000, 0x201, 0x2000, 0x182, 0x2000, 0x83, 0x2000};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(coefficients[i], expected[i]) << i;

    // Grey: one dark value in all three dark slots; the subtracted value goes by position.
    std::vector<WORD> grey = MakeImage(2, 2, 1, [](DWORD p, DWORD, DWORD) { return 0x300 + p; });
    std::vector<WORD> g(12, 0x2000);
    DarkCoefficients(SampleImage{grey.data(), 2, 2, 1}, pixelDark, g.data());
    EXPECT_EQ(g[0], 0x280);
    EXPECT_EQ(g[2], 0x280);
    EXPECT_EQ(g[4], 0x280);
    EXPECT_EQ(g[6], 0x201);
    EXPECT_EQ(g[10], 0x201);
    EXPECT_EQ(g[1], 0x2000);
}

TEST(WhiteGains, GainWordEdges)
{
    EXPECT_EQ(GainWord(0xF400, 0x2000, 0.0), 0xFFFF);
    EXPECT_EQ(GainWord(0xF400, 0x2000, 0xF400), 0x2000);
    EXPECT_EQ(GainWord(0xF400, 0x4000, 0xF400), 0x4000);
    EXPECT_EQ(GainWord(0xF400, 0x2000, 0x1000), 0xFFFF);  // 0x1E800 does not fit
    EXPECT_EQ(GainWord(0xF400, 0x2000, 2 * 0xF400), 0x1000);
}

TEST(WhiteGains, ColourBandIgnoresOutliers)
{
    // 72 lines at 30000 with a small ripple, one dust line at 5000 and one glint at 65000 in
    // pixel 0; pixel 1 is clean. Both pixels must get the gain of about 30000.
    const DWORD lines = 72;
    auto value = [](DWORD p, DWORD c, DWORD l) -> DWORD {
        if (p == 0 && l == 7)
            return 5000;
        if (p == 0 && l == 40)
            return 65000;
        return 30000 + (l % 3) * 10 + c;
    };
    std::vector<WORD> data = MakeImage(2, lines, 3, value);
    const DWORD target[3] = {0xF000, 0xF000, 0xF000};
    std::vector<WORD> coefficients(12, 0);
    ColourWhiteGains(SampleImage{data.data(), lines, 2, 3}, target, 0x2000, 4, coefficients.data());
    for (DWORD c = 0; c < 3; ++c) {
        const double clean = 30010.0 + c;
        const WORD expected = GainWord(0xF000, 0x2000, clean);
        EXPECT_NEAR(coefficients[2 * c + 1], expected, 1) << c;
        EXPECT_NEAR(coefficients[6 + 2 * c + 1], expected, 1) << c;
        EXPECT_EQ(coefficients[2 * c], 0);  // dark slots untouched
    }
}

TEST(WhiteGains, FewLinesUseThePlainMean)
{
    // 8 lines: no trim is possible; the band around the plain mean still drops the outlier.
    std::vector<WORD> data = MakeImage(1, 8, 3, [](DWORD, DWORD, DWORD l) { return l == 0 ? 60000 : 20000; });
    const DWORD target[3] = {20000, 20000, 20000};
    std::vector<WORD> coefficients(6, 0);
    ColourWhiteGains(SampleImage{data.data(), 8, 1, 3}, target, 0x2000, 3, coefficients.data());
    // Plain mean 25000, band [22500, 27500] holds no sample: the band is empty.
    EXPECT_EQ(coefficients[1], 0xFFFF);
    std::vector<WORD> even = MakeImage(1, 8, 3, [](DWORD, DWORD, DWORD l) { return 20000 + (l % 2) * 100; });
    ColourWhiteGains(SampleImage{even.data(), 8, 1, 3}, target, 0x2000, 3, coefficients.data());
    EXPECT_EQ(coefficients[1], GainWord(20000, 0x2000, 20050.0));
}

TEST(WhiteGains, GreyDropsSamplesFarBelowTheMean)
{
    // Pixel 0: 9 lines at 40000 and one at 30000 (mean 39000): the dark one is dropped.
    std::vector<WORD> data = MakeImage(2, 10, 1, [](DWORD p, DWORD, DWORD l) { return p == 0 && l == 3 ? 30000 : 40000; });
    std::vector<WORD> coefficients(12, 0);
    GreyWhiteGains(SampleImage{data.data(), 10, 2, 1}, 40000, 0x2000, coefficients.data());
    for (int slot : {1, 3, 5, 7, 9, 11})
        EXPECT_EQ(coefficients[slot], 0x2000) << slot;
    std::vector<WORD> black(10, 0);
    GreyWhiteGains(SampleImage{black.data(), 10, 1, 1}, 40000, 0x2000, coefficients.data());
    EXPECT_EQ(coefficients[1], 0xFFFF);
}

// The trimmed band mean by its definition (sorted samples), against the fast paths of narrow
// columns (histogram) and wide ones (partial selection), on seeded columns with ties.
TEST(WhiteGains, ColourGainsMatchTheSortedDefinition)
{
    const DWORD lines = 72, pixels = 64;
    uint32_t seed = 12345;
    auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u; };
    std::vector<WORD> data = MakeImage(pixels, lines, 3, [&](DWORD p, DWORD, DWORD) -> DWORD {
        // Narrow columns with many ties; narrow two-level ones whose upper level straddles the
        // band edge, so the trimmed mean decides; then wide ones.
        if (p >= 16 && p < 32)
            return next() % 3 == 0 ? 3460 + next() % 40 : 3000 + next() % 10;
        const DWORD spread = p < 32 ? 6 : 3000;
        DWORD v = 30000 + next() % spread;
        if (next() % 50 == 0)
            v = next() % 65536;
        return v;
    });
    const DWORD target[3] = {0x1000, 0x1000, 0x1000};  // gains that fit for every level
    std::vector<WORD> coefficients(pixels * 6, 0);
    ColourWhiteGains(SampleImage{data.data(), lines, pixels, 3}, target, 0x2000, 4, coefficients.data());
    const DWORD trim = 18;  // max(72 / 4, 10)
    for (DWORD p = 0; p < pixels; ++p) {
        for (DWORD c = 0; c < 3; ++c) {
            std::vector<WORD> s;
            for (DWORD l = 0; l < lines; ++l)
                s.push_back(data[(l * pixels + p) * 3 + c]);
            std::sort(s.begin(), s.end());
            double sum = 0;
            for (DWORD i = trim; i < lines - trim / 2; ++i)
                sum += s[i];
            const double m = sum / (lines - trim - trim / 2);
            DWORD lo = s.front(), hi = s.back();
            if (lo < m && m < hi) {
                lo = std::max<DWORD>(lo, static_cast<DWORD>(0.9 * m));
                hi = std::min<DWORD>(hi, static_cast<DWORD>(1.1 * m));
            }
            double band = 0;
            DWORD inside = 0;
            for (WORD v : s)
                if (v >= lo && v <= hi)
                    band += v, ++inside;
            EXPECT_EQ(coefficients[p * 6 + 2 * c + 1], GainWord(0x1000, 0x2000, inside ? band / inside : 0.0))
                << "pixel " << p << " channel " << c;
        }
    }
}
