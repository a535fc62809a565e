// Placement of a scanned target after the reference step and calibration, against the simulator's chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "sim/scene.h"

using devtest::OpenSession;

namespace {

// Centroid of the pixels darker than half the white level.
bool DarkCentre(const std::vector<BYTE>& image, DWORD width, DWORD lines, double* cx, double* cy)
{
    BYTE white = 0;
    for (BYTE v : image)
        white = std::max(white, v);
    double sx = 0, sy = 0, n = 0;
    for (DWORD y = 0; y < lines; ++y)
        for (DWORD x = 0; x < width; ++x)
            if (image[static_cast<size_t>(y) * width + x] < white / 2)
                sx += x, sy += y, n += 1;
    if (n < 10)
        return false;
    *cx = sx / n;
    *cy = sy / n;
    return true;
}

// The reference step stores the left edge of the 600 dpi pixel centred on the mark: 4 units left.
constexpr double kHalfPixel600 = 4.0;

}  // namespace

// The interface's scan start: parameters, homing, the reference step, warm-up, mode, calibration
// (which moves the window by the stored position), engine. The built-in chart's cross at
// (1.5, 1.5) inch, in a 0.4 inch window from (1.35, 1.35) inch (clear of the grey wedge that ends
// at 1.3 inch), must be centred at 0.15 inch from the window's corner, pixel 0.15 x res - 0.5,
// within a pixel, wherever the seed put the glass, at every resolution and through each filter.
// One part of x is not the scan's and is expected as it is: the mark's x as the reference step
// measured it (at 600 dpi without shading, to about two units; RefMarkDetect bounds it). At 2400
// and 4800 dpi the hardware starts on an even readout clock (two or four pixels); the shifts of
// the window's left give these cases different distances to it, and each window must still
// start where it was asked. Along, a unit is two lines at 9600 dpi: the stored y and the
// carriage position read after the white shading are whole units, so there the tolerance is a
// unit.
TEST(RefMarkPlacement, ScansPutTheTargetWhereItSaysAtEveryResolution)
{
    struct Case {
        DWORD res, yres;
        WORD channel;  // 0 red, 1 green, 2 blue
        DWORD shift;   // pixels added to the window's left
    } cases[] = {{200, 200, 1, 0},    {300, 300, 1, 0},    {600, 600, 0, 0},    {600, 600, 1, 0},
                 {600, 600, 2, 0},    {1200, 1200, 0, 0},  {1200, 1200, 1, 0},  {1200, 1200, 2, 0},
                 {2400, 2400, 1, 0},  {2400, 2400, 0, 0},  {2400, 2400, 1, 1},  {4800, 4800, 1, 0},
                 {4800, 4800, 2, 3},  {4800, 4800, 0, 0},  {4800, 4800, 1, 1},  {4800, 4800, 1, 2},
                 {4800, 9600, 1, 0}};
    uint32_t seed = 90;
    for (const Case& c : cases) {
        const DWORD res = c.res;
        SCOPED_TRACE(testing::Message() << res << " x " << c.yres << " dpi, channel " << c.channel << ", left + "
                                        << c.shift);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, "sim:flatbed?seed=" + std::to_string(++seed)));
        DeviceScanRequest request = {};
        request.dwSource = kSourceFlatbed;
        request.dwBitsPerPixel = 8;
        request.wGreyChannel = c.channel;
        request.dwXResolution = res;
        request.dwYResolution = c.yres;
        request.dwLeft = res * 135 / 100 + c.shift;
        request.dwTop = c.yres * 135 / 100;
        request.dwWidth = res * 4 / 10;
        request.dwLines = c.yres * 4 / 10;
        request.dwBytesPerLine = request.dwWidth;
        request.dwFlags = kScanStaggered | kScanLampA | kScanFlatbedCarriage;

        ASSERT_EQ(device.HomeCarriages(), 1);
        device.MarkScanStarted();
        device.SetParameters(request);
        ASSERT_EQ(device.CheckReferencePosition(0), 1);
        ASSERT_EQ(device.WarmUpLamp(request.dwSource, request.dwFlags), 1);
        ASSERT_EQ(device.PrepareScan(&request), 1);
        ASSERT_EQ(device.DoCalibration(), 1);
        ASSERT_EQ(device.BeginScan(0), 1);
        std::vector<BYTE> image(static_cast<size_t>(request.dwBytesPerLine) * request.dwLines);
        ASSERT_EQ(device.ReadScanData(image.data(), static_cast<DWORD>(image.size())), 1);
        device.FinishScan(0);

        LONG storedX = 0, storedY = 0;
        ASSERT_EQ(device.GetReferenceOffsets(&storedX, &storedY, 0), 1);
        double dx = 0, dy = 0, irx = 0, iry = 0;
        sim::SimGlassTolerance(seed, &dx, &dy, &irx, &iry);
        const double markError = storedX - (sim::kMarkX + dx - kHalfPixel600);  // units

        double cx = 0, cy = 0;
        ASSERT_TRUE(DarkCentre(image, request.dwWidth, request.dwLines, &cx, &cy));
        const double centre = 0.15 * res - 0.5;
        EXPECT_NEAR(cx, centre - c.shift - markError * res / 4800.0, 1.0);
        EXPECT_NEAR(cy, 0.15 * c.yres - 0.5, std::max(1.0, c.yres / 4800.0));
        devtest::CloseSession(device);
    }
}
