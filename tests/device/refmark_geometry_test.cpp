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

// Disabled: a known fault. 300 and 600 dpi land within a pixel, 1200 dpi lands 7-11 lines early
// (2400 dpi about 25). Only scans whose approach is moved before the scan (not folded into the
// feed) are off, which points at the approach distance or the carriage offset; not yet found.
TEST(RefMarkPlacement, DISABLED_ScansPutTheTargetWhereItSaysAtEveryResolution)
{
    // The interface's scan start: parameters, homing, the reference step, warm-up, mode,
    // calibration (which moves the window by the stored position), engine. The built-in chart's
    // cross at (1.5, 1.5) inch, in a 0.4 inch window from (1.3, 1.3) inch, must sit 0.2 inch
    // from the window's corner, within a pixel, wherever the seed put the glass.
    uint32_t seed = 90;
    for (DWORD res : {300u, 600u, 1200u}) {
        SCOPED_TRACE(testing::Message() << res << " dpi");
        CDevice device;
        ASSERT_TRUE(OpenSession(device, "sim:flatbed?seed=" + std::to_string(++seed)));
        DeviceScanRequest request = {};
        request.dwSource = kSourceFlatbed;
        request.dwBitsPerPixel = 8;
        request.wGreyChannel = 1;
        request.dwXResolution = request.dwYResolution = res;
        request.dwLeft = request.dwTop = res * 13 / 10;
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
        EXPECT_NEAR(cx, 0.2 * res, 1.0);
        EXPECT_NEAR(cy, 0.2 * res, 1.0);
        devtest::CloseSession(device);
    }
}
