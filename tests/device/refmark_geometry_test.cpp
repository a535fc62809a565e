// Placement of a scanned target after the reference step and calibration, against the simulator's chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_fixture.h"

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

}  // namespace

// The interface's scan start: parameters, homing, the reference step, warm-up, mode, calibration
// (which moves the window by the stored position), engine. The built-in chart's cross at
// (1.5, 1.5) inch, in a 0.4 inch window from (1.35, 1.35) inch (clear of the grey wedge that ends
// at 1.3 inch), must be centred at 0.15 inch from the window's corner, pixel 0.15 x res - 0.5,
// within a pixel, wherever the seed put the glass, at every resolution and through each filter.
// At 2400 dpi the window starts on an even pixel (two sub-columns) and a pixel is two units: the
// mark, measured at 600 dpi to about two units, then allows up to two pixels across.
TEST(RefMarkPlacement, ScansPutTheTargetWhereItSaysAtEveryResolution)
{
    struct Case {
        DWORD res;
        WORD channel;  // 0 red, 1 green, 2 blue
    } cases[] = {{200, 1}, {300, 1}, {600, 0}, {600, 1}, {600, 2}, {1200, 0}, {1200, 1}, {1200, 2}, {2400, 1}};
    uint32_t seed = 90;
    for (const Case& c : cases) {
        const DWORD res = c.res;
        SCOPED_TRACE(testing::Message() << res << " dpi, channel " << c.channel);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, "sim:flatbed?seed=" + std::to_string(++seed)));
        DeviceScanRequest request = {};
        request.dwSource = kSourceFlatbed;
        request.dwBitsPerPixel = 8;
        request.wGreyChannel = c.channel;
        request.dwXResolution = request.dwYResolution = res;
        request.dwLeft = request.dwTop = res * 135 / 100;
        request.dwWidth = request.dwLines = res * 4 / 10;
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

        double cx = 0, cy = 0;
        ASSERT_TRUE(DarkCentre(image, request.dwWidth, request.dwLines, &cx, &cy));
        const double centre = 0.15 * res - 0.5;
        EXPECT_NEAR(cx, centre, res > 1200 ? 2.0 : 1.0);
        EXPECT_NEAR(cy, centre, 1.0);
        devtest::CloseSession(device);
    }
}
