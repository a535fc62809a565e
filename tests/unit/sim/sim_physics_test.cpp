// The simulator held to its model: response non-uniformity and shading, motion, staggered rows, lamps, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sim/scene.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FallingEdge;
using simtest::FreshPath;
using simtest::ScanSetup;

namespace {

// Per-pixel means of channel c over the lines of a 16-bit RGB read.
std::vector<double> ColumnMeans(const std::vector<uint8_t>& image, uint32_t pixels, uint32_t lines, int c, int channels = 3)
{
    std::vector<double> means(pixels, 0.0);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t p = 0; p < pixels; ++p)
            means[p] += CSimRig::Sample(image, (static_cast<size_t>(l) * pixels + p) * channels + c);
    for (double& m : means)
        m /= lines;
    return means;
}

double Spread(const std::vector<double>& v, size_t from, size_t to, double* mean)
{
    double sum = std::accumulate(v.begin() + from, v.begin() + to, 0.0);
    *mean = sum / (to - from);
    double worst = 0;
    for (size_t i = from; i < to; ++i)
        worst = std::max(worst, std::fabs(v[i] / *mean - 1.0));
    return worst;
}

// The shading memory image: six words a pixel, 42 pixels in each 256-word block.
std::vector<BYTE> ShadingImage(const std::vector<uint16_t>& words)
{
    std::vector<BYTE> bytes;
    for (size_t i = 0; i < words.size(); ++i) {
        bytes.push_back(static_cast<BYTE>(words[i] & 0xFF));
        bytes.push_back(static_cast<BYTE>(words[i] >> 8));
        if (i % 252 == 251)
            bytes.insert(bytes.end(), 8, 0);
    }
    return bytes;
}

}  // namespace

TEST(SimOptics, ResponseNonUniformityAndHardwareShading)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;  // 600 dpi, cells 16.., the first 44 pixels masked
    scan.lines = 16;
    const uint32_t bytes = scan.pixels * 6 * scan.lines;
    const size_t first = 50, last = scan.pixels;

    std::vector<uint8_t> white, dark;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(bytes, &white));
    ASSERT_TRUE(rig.Stop());
    ScanSetup off = scan;
    off.lamps = false;
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x00));
    ASSERT_TRUE(rig.Start(off));
    ASSERT_TRUE(rig.Read(bytes, &dark));
    ASSERT_TRUE(rig.Stop());

    std::vector<uint16_t> words(scan.pixels * 6);
    for (int c = 0; c < 3; ++c) {
        std::vector<double> w = ColumnMeans(white, scan.pixels, scan.lines, c);
        std::vector<double> d = ColumnMeans(dark, scan.pixels, scan.lines, c);
        std::vector<double> signal(scan.pixels);
        for (size_t p = 0; p < scan.pixels; ++p)
            signal[p] = w[p] - d[p];
        double mean;
        // The strip is uniform: what varies is the sensor (at least +-5 % each colour) and the light.
        EXPECT_GT(Spread(signal, first, last, &mean), 0.08) << "channel " << c;
        EXPECT_GT(mean, 15000) << "channel " << c;
        // Masked pixels see no light.
        EXPECT_LT(std::fabs(w[10] - d[10]), 20.0);
        for (size_t p = 0; p < scan.pixels; ++p) {
            words[p * 6 + 2 * c] = static_cast<uint16_t>(std::lround(d[p]));
            double gain = p >= first ? 40000.0 * 0x2000 / std::max(1.0, signal[p]) : 0x2000;
            words[p * 6 + 2 * c + 1] = static_cast<uint16_t>(std::min(65535.0, std::round(gain)));
        }
    }
    std::vector<BYTE> image = ShadingImage(words);
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x29, 3, 0));
    ASSERT_TRUE(rig.chip.WriteShadingData(image.data(), static_cast<DWORD>(image.size())));

    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x10));
    ScanSetup shaded = scan;
    shaded.shading = true;
    std::vector<uint8_t> flat;
    ASSERT_TRUE(rig.Start(shaded));
    ASSERT_TRUE(rig.Read(bytes, &flat));
    for (int c = 0; c < 3; ++c) {
        double mean;
        EXPECT_LT(Spread(ColumnMeans(flat, scan.pixels, scan.lines, c), first, last, &mean), 0.01) << "channel " << c;
        EXPECT_NEAR(mean, 40000.0, 400.0);
    }
}

TEST(SimOptics, HalfLineOutputCarriesEvenCellsThenOdd)
{
    // The fixed dark offsets of the cells identify them: a half-line read must show the cells of
    // a normal read in the order even, odd.
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.lamps = false;
    scan.pixels = 400;
    scan.start = 100;
    scan.lines = 32;
    std::vector<uint8_t> normal, halves;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &normal));
    ASSERT_TRUE(rig.Stop());
    ScanSetup half = scan;
    half.half = true;
    half.start = 50;  // readout clocks of two cells each
    half.lines = 64;
    ASSERT_TRUE(rig.Start(half));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &halves));
    std::vector<double> n = ColumnMeans(normal, scan.pixels, scan.lines, 1);
    // Lines alternate even / odd halves of 200 pixels.
    std::vector<double> merged(scan.pixels, 0.0);
    for (uint32_t l = 0; l < half.lines; ++l)
        for (uint32_t k = 0; k < 200; ++k)
            merged[2 * k + (l % 2)] += CSimRig::Sample(halves, (static_cast<size_t>(l) * 200 + k) * 3 + 1) / 32.0;
    double error = 0, spread = 0, mean = std::accumulate(n.begin(), n.end(), 0.0) / n.size();
    for (size_t p = 0; p < n.size(); ++p) {
        error += std::fabs(merged[p] - n[p]);
        spread += std::fabs(n[p] - mean);
    }
    EXPECT_LT(error, spread / 5);  // the same cells, not a shuffle
}

TEST(SimOptics, FormatsFilterAndControllerGamma)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.lines = 4;
    std::vector<uint8_t> rgb16, green16, green8, inverted;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &rgb16));
    ASSERT_TRUE(rig.Stop());
    ScanSetup g = scan;
    g.filter = 2;
    ASSERT_TRUE(rig.Start(g));
    ASSERT_TRUE(rig.Read(scan.pixels * 2 * scan.lines, &green16));
    ASSERT_TRUE(rig.Stop());
    g.sixteen = false;
    ASSERT_TRUE(rig.Start(g));
    ASSERT_TRUE(rig.Read(scan.pixels * scan.lines, &green8));
    ASSERT_TRUE(rig.Stop());
    // A decreasing controller table: E[0] = 0xFFFF, E[k] = 65535 - 256 k.
    std::vector<BYTE> table;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 256; ++k) {
            int e = k == 0 ? 0xFFFF : 65535 - 256 * k;
            table.push_back(static_cast<BYTE>(e & 0xFF));
            table.push_back(static_cast<BYTE>(e >> 8));
        }
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x5B, 2, 0));
    ASSERT_TRUE(rig.chip.WriteMemoryData(table.data(), static_cast<DWORD>(table.size())));
    ASSERT_TRUE(rig.chip.WriteRegister(0x08, 0x40));
    g.gamma = true;
    ASSERT_TRUE(rig.Start(g));
    ASSERT_TRUE(rig.Read(scan.pixels * scan.lines, &inverted));
    double a = 0, b = 0, c8 = 0, inv = 0;
    for (uint32_t i = 100; i < scan.pixels; ++i) {
        a += CSimRig::Sample(rgb16, i * 3 + 1);
        b += CSimRig::Sample(green16, i);
        c8 += green8[i];
        inv += inverted[i];
    }
    size_t n = scan.pixels - 100;
    EXPECT_NEAR(b / n, a / n, 30.0);          // the filter delivers the green of the colour read
    EXPECT_NEAR(c8 / n, b / n / 256.0, 1.0);  // 8-bit: the high byte
    EXPECT_NEAR(inv / n, 255.0 - c8 / n, 1.5);
}

TEST(SimMotion, MoveChangesTheCounterByItsStepsInTheTablesTime)
{
    struct Case {
        int stepShift;  // 0x68 bits 6-7
        int accel;      // 0x6A
        uint32_t feed;
        uint16_t period;
        int tgtime;
    } cases[] = {{0, 10, 2000, 3000, 0}, {1, 20, 4800, 1500, 1}, {2, 4, 100, 800, 0}};
    for (const Case& c : cases) {
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath()));
        ASSERT_TRUE(rig.chip.WriteRegister(0x0B, 0x60));  // 48 MHz
        ASSERT_TRUE(rig.chip.WriteRegister(0x06, 0xD0));  // divisor 18
        ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, c.period)));
        ASSERT_TRUE(rig.chip.WriteRegister(0x1C, static_cast<BYTE>(c.tgtime)));
        ASSERT_TRUE(rig.chip.WriteRegister(0x68, static_cast<BYTE>(c.stepShift << 6)));
        ASSERT_TRUE(rig.chip.WriteRegister(0x6A, static_cast<BYTE>(c.accel)));
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, c.feed));
        ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x18));
        ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
        DWORD counter0 = 0;
        ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter0));
        uint64_t t0 = rig.Clock()->GetMicroseconds();
        ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
        BYTE status = 1;
        uint64_t t1 = t0;
        while (status & 1) {
            rig.Clock()->Sleep(1);
            ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
            t1 = rig.Clock()->GetMicroseconds();
            ASSERT_LT(t1 - t0, 60000000u);
        }
        DWORD counter1 = 0;
        ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter1));
        uint64_t steps = c.feed + 2ull * c.accel;
        // Quarter steps of 1/9600 inch: 4 per full step.
        EXPECT_EQ(counter1 - counter0, steps * 4 / (1u << c.stepShift));
        double expected = steps * c.period * 18.0 * (1 << c.tgtime) / 48.0;
        EXPECT_NEAR(static_cast<double>(t1 - t0), expected, 2000.0 + 300.0);
    }
}

TEST(SimMotion, ScanStepsLockToTheLinePeriod)
{
    // Line time 5632 clocks; a table period of 704 is 8 steps a line. Periods close to that
    // lock to 8 whole steps; a table far off (a driver fault) still stretches the image.
    struct Case {
        uint16_t period;
        double stepsPerLine;
    } cases[] = {{704, 8}, {670, 8}, {741, 8}, {469, 12}, {2000, 3}, {9000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath()));
        ASSERT_TRUE(rig.MoveBy(2000));
        ScanSetup scan;
        scan.moving = true;
        scan.lines = 1000;
        scan.period = c.period;
        scan.feed = 5;
        ASSERT_TRUE(rig.Start(scan));
        auto sample = [&](double* lines, double* steps) {
            DWORD waiting = 0, counter = 0;
            ASSERT_TRUE(rig.chip.ReadRegisterValue(0x42, 3, &waiting));
            ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
            *lines = waiting / (scan.pixels * 6.0);
            *steps = counter / 2.0;  // half steps: two quarter steps of 1/9600 inch
        };
        double lines0 = 0, steps0 = 0, lines1 = 0, steps1 = 0;
        rig.Clock()->Sleep(40);
        sample(&lines0, &steps0);
        rig.Clock()->Sleep(500);
        sample(&lines1, &steps1);
        ASSERT_GT(lines1 - lines0, 200.0);
        // The sampling phase inside a line is the same both times, to within one request.
        EXPECT_NEAR((steps1 - steps0) / (lines1 - lines0), c.stepsPerLine, 0.05 * std::max(1.0, c.stepsPerLine / 4));
        ASSERT_TRUE(rig.Stop());
    }
}

TEST(SimMotion, BackwardsMoveStopsOnTheHomeSensorAndZeroesTheCounter)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 500)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 2));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 1000));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x18));
    BYTE status = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_TRUE(status & 0x08);  // at home
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(2000);
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_FALSE(status & 0x09);
    DWORD counter = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
    EXPECT_EQ(counter, 1004u * 4);
    // Much further back than forward: the sensor stops it at home.
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 50000));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x1C));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(1000);
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_EQ(status & 0x09, 0x08);
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
    EXPECT_EQ(counter, 0u);
}

TEST(SimFaults, MotorStuckKeepsBusyAndDoesNotMove)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "fault=motorstuck")));
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 500)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 2));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 100));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x18));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(30000);
    BYTE status = 0, busy = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    ASSERT_TRUE(rig.usb.ReadRegisters(0x8E, 1, &busy, 0x1C));
    EXPECT_EQ(status & 0x09, 0x09);  // busy, still home
    EXPECT_EQ(busy & 1, 1);
    DWORD counter = 1;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
    EXPECT_EQ(counter, 0u);
}

namespace {

double MeanSignal(CSimRig& rig, const ScanSetup& scan)
{
    std::vector<uint8_t> image;
    if (!rig.Start(scan) || !rig.Read(scan.pixels * 6 * scan.lines, &image) || !rig.Stop())
        return -1;
    double sum = 0;
    size_t n = 0;
    for (uint32_t l = 0; l < scan.lines; ++l)
        for (uint32_t p = 100; p < scan.pixels; ++p, ++n)
            sum += CSimRig::Sample(image, (static_cast<size_t>(l) * scan.pixels + p) * 3 + 1);
    return sum / n;
}

}  // namespace

TEST(SimLamp, BrightnessFollowsTheWarmUpCurveFasterWithOverdrive)
{
    for (bool overdrive : {false, true}) {
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath()));
        ASSERT_TRUE(rig.AfeNeutral());
        ScanSetup scan;
        scan.lines = 2;
        scan.lamps = false;
        double dark = MeanSignal(rig, scan);
        ASSERT_TRUE(rig.chip.WriteRegister(0x0A, overdrive ? 0x00 : 0x10));
        ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0xC0));
        ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x10));
        BYTE status = 0;
        ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
        EXPECT_FALSE(status & 0x04);  // not lit at once
        rig.Clock()->Sleep(400);
        ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
        EXPECT_TRUE(status & 0x04);
        double tau = overdrive ? 6.0 : 25.0;
        uint64_t on = rig.Clock()->GetMicroseconds() - 400000;
        std::vector<std::pair<double, double>> samples;
        for (int s : {0, 3, 10, 30, 60, 200}) {
            uint64_t now = rig.Clock()->GetMicroseconds();
            if (now < on + s * 1000000ull)
                rig.Clock()->Sleep(static_cast<DWORD>((on + s * 1000000ull - now) / 1000));
            double t = (rig.Clock()->GetMicroseconds() - on) / 1e6;
            samples.push_back({t, MeanSignal(rig, scan) - dark});
        }
        double warm = samples.back().second;
        for (auto [t, signal] : samples) {
            double model = (0.35 + 0.65 * (1 - std::exp(-t / tau))) / (0.35 + 0.65 * (1 - std::exp(-200.0 / tau)));
            EXPECT_NEAR(signal / warm, model, 0.02) << "t " << t << " overdrive " << overdrive;
        }
        EXPECT_LT(samples[0].second, 0.45 * warm);  // cold lamps are dim
    }
}

TEST(SimFaults, NoLightLeavesTheLampDarkAndUnlit)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "fault=nolight")));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.lines = 2;
    double lit = MeanSignal(rig, scan);
    ScanSetup off = scan;
    off.lamps = false;
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x00));
    double dark = MeanSignal(rig, off);
    EXPECT_NEAR(lit, dark, 10.0);
    BYTE status = 0;
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x10));
    rig.Clock()->Sleep(1000);
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_FALSE(status & 0x04);
}

TEST(SimData, BytesBecomeAvailableAtTheLineRate)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ScanSetup scan;
    scan.lines = 100;
    ASSERT_TRUE(rig.Start(scan));
    // Line time: 5632 clocks at 48 MHz / 18 = 2112 us.
    DWORD waiting = 0;
    rig.Clock()->Sleep(50);
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x42, 3, &waiting));
    EXPECT_NEAR(waiting / (scan.pixels * 6.0), 50.0 / 2.112, 1.01);
    BYTE status = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_TRUE(status & 0x10);
}

TEST(SimMotion, AutomaticReturnAfterTheLastLine)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.MoveBy(2000));
    ScanSetup scan;
    scan.moving = true;
    scan.lines = 50;
    scan.period = 704;  // 8 half steps a line of 5632 clocks
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 400)));
    ASSERT_TRUE(rig.WriteTable(5, std::vector<uint16_t>(255, 400)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 4));
    ASSERT_TRUE(rig.chip.WriteRegister(0x5F, 4));
    ASSERT_TRUE(rig.chip.WriteRegister(0x68, 0));
    ASSERT_TRUE(rig.Start(scan));
    // The return feed, written once the scan runs (as the first read does), then bit 5.
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 900));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x30));
    DWORD before = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &before));
    std::vector<uint8_t> image;
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &image));
    ASSERT_TRUE(rig.Stop());  // the stop part clears the scan enable right after the data
    DWORD after = 0;
    BYTE status = 1;
    for (int i = 0; i < 100 && (status & 1); ++i) {
        rig.Clock()->Sleep(50);
        ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    }
    EXPECT_EQ(status & 1, 0);
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &after));
    // Forward 50 lines of 8 units (plus acceleration, feed and deceleration of 5 units), then
    // back 2 units a step for 900 + 2 x 4 steps.
    double forward = 50 * 8.0 + 5.0;
    EXPECT_NEAR((static_cast<double>(after) - before) / 2.0, forward - 2.0 * 908, 10.0);
}

TEST(SimLamp, TimeOutSwitchesThePowerOff)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x40));
    ASSERT_TRUE(rig.chip.WriteRegister(0x05, 0x00));
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x92));  // enabled, power, 2 minutes
    rig.Clock()->Sleep(100000);
    BYTE r03 = 0, status = 0;
    ASSERT_TRUE(rig.chip.ReadRegister(0x03, &r03));
    EXPECT_EQ(r03 & 0x10, 0x10);
    rig.Clock()->Sleep(30000);
    ASSERT_TRUE(rig.chip.ReadRegister(0x03, &r03));
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_EQ(r03 & 0x10, 0);
    EXPECT_EQ(status & 0x04, 0);
}

TEST(SimOptics, ChannelExposuresScaleEachColour)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.lines = 4;
    scan.lamps = false;
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x00));
    std::vector<uint8_t> dark, full, split;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &dark));
    scan.lamps = true;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &full));
    // Red exposed 3/4, green 1/2, blue 1/4 of the line period: (LPERIOD - EXPx) x 2^TGTIME.
    const uint32_t lp = scan.lperiod;
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x10, 2, lp / 4));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x12, 2, lp / 2));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x14, 2, lp * 3 / 4));
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.chip.WriteRegister(0x17, 0x40));
    // The engine takes its settings at the start: start again with 0x17 set.
    ASSERT_TRUE(rig.chip.WriteRegister(0x0D, 0x01));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0D, 0x00));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 0xFF));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &split));
    const double expected[3] = {0.75, 0.5, 0.25};
    for (int c = 0; c < 3; ++c) {
        std::vector<double> d = ColumnMeans(dark, scan.pixels, scan.lines, c);
        std::vector<double> f = ColumnMeans(full, scan.pixels, scan.lines, c);
        std::vector<double> s = ColumnMeans(split, scan.pixels, scan.lines, c);
        double a = 0, b = 0;
        for (uint32_t p = 100; p < scan.pixels; ++p) {
            a += f[p] - d[p];
            b += s[p] - d[p];
        }
        EXPECT_NEAR(b / a, expected[c], 0.01) << "channel " << c;
    }
}

TEST(SimOptics, SplitShadingTakesTheOddHalfFromTheSecondAddress)
{
    // Half-line reads: even cells use pixel k at address 0, odd cells pixel k at 0x420 << n x 16
    // words; unity 0x4000 with 0x06 bit 3. Coefficients: dark 0, gain 1 (even) and 2 (odd).
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.half = true;
    scan.pixels = 200;
    scan.start = 50;
    scan.lines = 4;
    std::vector<uint8_t> plain, shaded;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels / 2 * 6 * scan.lines, &plain));
    ASSERT_TRUE(rig.Stop());
    for (int half = 0; half < 2; ++half) {
        std::vector<uint16_t> words(100 * 6);
        for (int p = 0; p < 100; ++p)
            for (int c = 0; c < 3; ++c)
                words[p * 6 + 2 * c + 1] = half ? 0x8000 : 0x4000;
        std::vector<BYTE> image = ShadingImage(words);
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x29, 3, half ? 0x420 : 0));
        ASSERT_TRUE(rig.chip.WriteShadingData(image.data(), static_cast<DWORD>(image.size())));
    }
    scan.shading = true;
    ASSERT_TRUE(rig.chip.WriteRegister(0x06, 0xD8));
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.chip.WriteRegister(0x06, 0xD8));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0D, 0x01));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0D, 0x00));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 0xFF));
    ASSERT_TRUE(rig.Read(scan.pixels / 2 * 6 * scan.lines, &shaded));
    double ratio[2] = {0, 0};
    for (uint32_t l = 0; l < scan.lines; ++l)
        for (uint32_t k = 60; k < 100; ++k) {
            size_t i = (static_cast<size_t>(l) * 100 + k) * 3 + 1;
            ratio[l % 2] += static_cast<double>(CSimRig::Sample(shaded, i)) / CSimRig::Sample(plain, i);
        }
    EXPECT_NEAR(ratio[0] / 80, 1.0, 0.02);
    EXPECT_NEAR(ratio[1] / 80, 2.0, 0.04);
}

TEST(SimMotion, AdapterCarriageMovesWithItsOwnHomeSensor)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("senior")));
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 500)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 2));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 500));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA8, 0x00));  // adapter motor enabled
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x81));  // drive, adapter motor
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x08));  // move, flatbed not driven
    ASSERT_TRUE(rig.chip.WriteRegister(0xA9, 0x08));  // home sensor: adapter
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    BYTE busy = 0, status = 0;
    ASSERT_TRUE(rig.usb.ReadRegisters(0x8E, 1, &busy, 0x1C));
    EXPECT_EQ(busy & 3, 2);  // the adapter carriage, not the flatbed
    rig.Clock()->Sleep(2000);
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_EQ(status & 0x09, 0);  // idle, adapter away from home
    ASSERT_TRUE(rig.chip.WriteRegister(0xA9, 0x00));
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_EQ(status & 0x08, 0x08);  // the flatbed carriage stayed home
    DWORD counter = 1;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
    EXPECT_EQ(counter, 0u);
}

TEST(SimTime, RealClockOption)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed", "clock=real")));
    uint64_t t0 = rig.Clock()->GetMicroseconds();
    rig.Clock()->Sleep(20);
    uint64_t t1 = rig.Clock()->GetMicroseconds();
    EXPECT_GE(t1 - t0, 19000u);
    CSimRig virt;
    ASSERT_TRUE(virt.Open(FreshPath()));
    EXPECT_NE(virt.Clock(), rig.Clock());
}

TEST(SimData, ImageReadIsPaddedToItsAnnouncedLength)
{
    // The data path announces the scan rounded up to 512 bytes; after the run's lines the chip
    // pads the read, so the last block completes whole.
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ScanSetup scan;
    scan.lines = 3;
    ASSERT_TRUE(rig.Start(scan));
    const DWORD bytes = scan.pixels * 6 * scan.lines, rounded = (bytes + 511) / 512 * 512;
    ASSERT_NE(bytes, rounded);
    std::vector<uint8_t> buffer(rounded, 0xEE);
    ASSERT_TRUE(rig.chip.BeginImageRead(rounded, 0x45));
    DWORD done = 0;
    for (DWORD block : {bytes - 1000, rounded - (bytes - 1000)}) {
        ASSERT_TRUE(rig.chip.StartImageRead(buffer.data() + done, block));
        DWORD received = 0;
        for (int i = 0; i < 100 && !received; ++i) {
            ASSERT_TRUE(rig.chip.PollImageRead(&received, 60000));
            rig.Clock()->Sleep(1);
        }
        EXPECT_EQ(received, block);
        done += received;
    }
    EXPECT_GT(CSimRig::Sample(buffer, bytes / 2 - 1), 0);      // the last real sample
    EXPECT_EQ(buffer[bytes], 0);                                // padding
    EXPECT_EQ(buffer[rounded - 1], 0);
    // The announced read is used up: a further bulk read is not answered before the caller's limit.
    ASSERT_TRUE(rig.usb.StartAsyncRead(buffer.data(), 512));
    DWORD received = 0;
    int polls = 0;
    while (rig.usb.PollAsyncRead(&received, 1000) && !received && polls < 100) {
        rig.Clock()->Sleep(100);
        ++polls;
    }
    EXPECT_EQ(received, 0u);
    EXPECT_LT(polls, 100);
    EXPECT_FALSE(rig.usb.IsOpen());
}

TEST(SimMotion, ANewMoveStartsWhereTheCarriageIs)
{
    // A move started while another still runs takes over from the carriage's real position.
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath()));
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 1000)));  // 500 us a step
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 1));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 998));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x18));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x80));
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(250);  // about 500 of the 1000 steps
    DWORD mid = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &mid));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 98));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x1C));  // back by 100 steps
    ASSERT_TRUE(rig.chip.WriteRegister(0x0F, 1));
    rig.Clock()->Sleep(500);
    DWORD end = 0;
    ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &end));
    EXPECT_NEAR(static_cast<double>(end), static_cast<double>(mid) - 400.0, 8.0);  // 4 counts a full step
    EXPECT_GT(mid, 1800u);
    EXPECT_LT(mid, 2200u);
}

namespace {

// The controller form of an increasing 16-bit table: E[k] the first input whose output reaches
// k x 256, E[0] and flag a for a raised start, flag b with E[255] for a table that stops short.
std::vector<uint16_t> ControllerForm(const std::vector<uint16_t>& t, bool* a, bool* b)
{
    std::vector<uint16_t> e(256, 0);
    int h = t[0] >> 8;
    *a = h != 0;
    e[0] = static_cast<uint16_t>(h);
    int k = h + 1;
    for (int i = 1; i < 65536 && k < 256; ++i)
        if (t[i] >= k * 256)
            e[k++] = static_cast<uint16_t>(i);
    *b = k < 256;
    if (*b) {
        e[255] = static_cast<uint16_t>(k - 1);
        for (int j = k; j < 255; ++j)
            e[j] = 0xFFFF;
    }
    return e;
}

}  // namespace

TEST(SimOptics, ControllerGammaMapsThroughTheDownloadedForm)
{
    struct Case {
        const char* name;
        double gamma;
        uint16_t floor, ceiling;  // output range of the 16-bit table
    } cases[] = {{"gamma 2.2", 2.2, 0, 65535}, {"raised start", 1.0, 0x0A00, 65535}, {"stops short", 0.8, 0, 0x8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath()));
        ASSERT_TRUE(rig.Warm());
        ASSERT_TRUE(rig.AfeNeutral());
        std::vector<uint16_t> t(65536);
        for (int i = 0; i < 65536; ++i)
            t[i] = static_cast<uint16_t>(c.floor + (c.ceiling - c.floor) * std::pow(i / 65535.0, 1.0 / c.gamma));
        bool a = false, b = false;
        std::vector<uint16_t> e = ControllerForm(t, &a, &b);
        std::vector<BYTE> bytes;
        for (int ch = 0; ch < 3; ++ch)
            for (uint16_t v : e) {
                bytes.push_back(static_cast<BYTE>(v & 0xFF));
                bytes.push_back(static_cast<BYTE>(v >> 8));
            }
        ASSERT_TRUE(rig.chip.WriteRegisterValue(0x5B, 2, 0));
        ASSERT_TRUE(rig.chip.WriteMemoryData(bytes.data(), static_cast<DWORD>(bytes.size())));
        ASSERT_TRUE(rig.chip.WriteRegister(0x08, static_cast<BYTE>((a ? 0x07 : 0) | (b ? 0x38 : 0))));
        ScanSetup scan;
        scan.filter = 2;
        scan.lines = 1;
        scan.pixels = 600;
        std::vector<uint8_t> wide, narrow;
        ASSERT_TRUE(rig.Start(scan));
        ASSERT_TRUE(rig.Read(scan.pixels * 2, &wide));
        scan.sixteen = false;
        scan.gamma = true;
        ASSERT_TRUE(rig.Start(scan));
        ASSERT_TRUE(rig.Read(scan.pixels, &narrow));
        // Dark (masked) and bright pixels: the 8-bit output is the table's high byte, within noise.
        int worst = 0;
        for (uint32_t p = 0; p < scan.pixels; ++p) {
            int x = CSimRig::Sample(wide, p);
            int lo = t[std::max(0, x - 40)] >> 8, hi = t[std::min(65535, x + 40)] >> 8;
            int v = narrow[p];
            worst = std::max(worst, v < lo ? lo - v : v > hi ? v - hi : 0);
        }
        EXPECT_LE(worst, 1);
    }
}

// Where a moving read's lines fall on the glass: the first line where the feed ends (the phase
// remainders leave no wait for a line boundary), each chip line taken at the middle of its own
// exposure, a row at (its offset - smallest - largest) lines from the carriage. Measured on the
// top edge of the horizontal bar of the chart's first cross.
TEST(SimMotion, LinesStartWhereTheFeedEndsAndRowsSitAtTheirOffsets)
{
    uint32_t seed = 770;
    for (bool half : {false, true}) {
        for (uint32_t feed : {1u, 2u, 3u, 5u, 8u, 13u}) {
            SCOPED_TRACE(testing::Message() << (half ? "half-lines, " : "") << "feed " << feed);
            double dx = 0, dy = 0, irDx = 0, irDy = 0;
            sim::SimGlassTolerance(++seed, &dx, &dy, &irDx, &irDy);
            const double edge = sim::kDocumentY + 2400 - sim::kCrossBar / 2 + dy;  // in carriage units
            CSimRig rig;
            ASSERT_TRUE(rig.Open("sim:flatbed?seed=" + std::to_string(seed)));
            ASSERT_TRUE(rig.Warm());
            ASSERT_TRUE(rig.MoveBy(4800));
            DWORD counter = 0;
            ASSERT_TRUE(rig.chip.ReadRegisterValue(0x48, 3, &counter));
            ScanSetup scan;  // 600 dpi trad: green row offset 7 of 13, 7, 1
            scan.moving = true;
            scan.filter = 2;
            scan.half = half;
            scan.period = half ? 1408 : 704;  // 8 half steps of one unit a device line
            scan.feed = feed;
            scan.lines = half ? 128 : 64;
            ASSERT_TRUE(rig.Start(scan));
            std::vector<uint8_t> raw;
            const uint32_t chipPixels = half ? scan.pixels / 2 : scan.pixels;
            ASSERT_TRUE(rig.Read(scan.lines * chipPixels * 2, &raw));
            ASSERT_TRUE(rig.Stop());
            // A device line (two line periods in half-line output) holds 8 units.
            const double pitch = 8.0;
            const double firstLine = counter / 2.0 + scan.accel + feed;
            for (int h = 0; h < (half ? 2 : 1); ++h) {
                // Pixels over the bar's arm (glass x 3480..4440; pixel k at 8k + 4, or 16k + 8h + 132).
                std::vector<double> profile;
                for (uint32_t line = h; line < scan.lines; line += half ? 2 : 1) {
                    double sum = 0;
                    for (uint32_t k = 0; k < chipPixels; ++k) {
                        const double x = half ? 16.0 * k + 8 * h + 132 : 8.0 * k + 4;
                        if (x > 3550 && x < 4370)
                            sum += CSimRig::Sample(raw, static_cast<size_t>(line) * chipPixels + k);
                    }
                    profile.push_back(sum);
                }
                // Line n sees firstLine + (n + centre) x pitch - 56.
                const double centre = half ? 0.25 + 0.5 * h : 0.5;
                const double expected = (edge + 56.0 - firstLine) / pitch - centre;
                EXPECT_NEAR(FallingEdge(profile), expected, 0.1) << "half " << h;
            }
        }
    }
}

// A line sees what passes its cells during the exposure: over lines 8 units apart, each taking
// 8 units of travel, the darkness of the reference mark and of a cross's bar is centred where the
// glass has them whatever the lines' phase (sampled at one row per line, the mark's centre moved
// with the phase by up to a unit). A line without travel sees its one row.
TEST(SimOptics, ALineAveragesTheRowsItsExposurePasses)
{
    sim::CSimScene scene;
    sim::SceneOptions options;
    options.seed = 7;
    std::string error;
    ASSERT_TRUE(scene.Init(options, &error)) << error;
    struct Feature {
        const char* name;
        double x, y;  // glass frame
    } features[] = {{"mark", sim::kMarkX, sim::kMarkY},
                    {"cross bar", sim::kDocumentX + 2400 + 300, sim::kDocumentY + 2400}};
    for (const Feature& f : features) {
        SCOPED_TRACE(f.name);
        sim::CSimColumns columns;
        columns.pixelWidth = 8;
        for (int i = -4; i < 4; ++i)
            columns.x.push_back(f.x + scene.OffsetX() + 8 * i + 4);
        scene.PrepareColumns(&columns);
        std::vector<float> row(columns.x.size()), clear(columns.x.size());
        for (double phase = 0; phase < 8; phase += 1.25) {
            double sum = 0, weighted = 0;
            const double top = f.y - 96 + phase;  // clear of the feature
            scene.Reflective(columns, top + scene.OffsetY(), top + 8 + scene.OffsetY(), 1, clear.data());
            for (double y = top; y < f.y + 96; y += 8) {
                scene.Reflective(columns, y + scene.OffsetY(), y + 8 + scene.OffsetY(), 1, row.data());
                for (size_t i = 0; i < row.size(); ++i) {
                    sum += clear[i] - row[i];
                    weighted += (clear[i] - row[i]) * (y + 4);
                }
            }
            EXPECT_NEAR(weighted / sum, f.y, 0.05) << "phase " << phase;
        }
        const double y = f.y + scene.OffsetY();
        scene.Reflective(columns, y, y, 1, row.data());
        EXPECT_LT(row[4], 0.1);  // a dark row, not its neighbourhood's mean
    }
}
