// Uncalibrated scans through CDevice against the simulator: placement, scale, registration, formats, carriage return.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "platform/clock.h"

using devtest::OpenSession;

namespace {

// The tests reach the lineart threshold, which a scan start takes from the gamma tables.
class CScanDevice : public CDevice {
public:
    void SetLineartThreshold(LONG value) { m_lLineartThreshold = value; }
};

struct Image {
    DWORD width = 0, lines = 0, bytesPerLine = 0, bits = 0;
    std::vector<BYTE> data;
    // Channel value scaled to 0..1 (1-bit: 0 or 1); grey formats ignore the channel.
    double At(DWORD x, DWORD y, int channel) const
    {
        const BYTE* line = data.data() + static_cast<size_t>(y) * bytesPerLine;
        switch (bits) {
        case 1: return (line[x / 8] >> (7 - x % 8)) & 1;
        case 8: return line[x] / 255.0;
        case 16: return (line[2 * x] | (line[2 * x + 1] << 8)) / 65535.0;
        case 24: return line[3 * x + channel] / 255.0;
        default: return (line[6 * x + 2 * channel] | (line[6 * x + 2 * channel + 1] << 8)) / 65535.0;
        }
    }
    int Channels() const { return bits >= 24 ? 3 : 1; }
};

// A window in inches on the caller's coordinates (the interface adds the resolution's reference
// offsets to the window; no reference step runs here, so the stored reference is 0).
struct Window {
    double x, y, w, h;
};

DeviceScanRequest MakeRequest(CDevice& device, DWORD bits, DWORD res, WORD grey, const Window& window, DWORD flags)
{
    const std::string xKey = "RefPosOffset_X_" + std::to_string(res);
    const double offsetX = device.GetInt("Init", xKey.c_str(), 464) / 4800.0;
    const double offsetY = device.GetInt("Init", res >= 1200 ? "RefPosOffset_Y_1200" : "RefPosOffset_Y_600", 960) / 4800.0;
    DeviceScanRequest request = {};
    request.dwSource = kSourceFlatbed;
    request.dwBitsPerPixel = bits;
    request.dwXResolution = request.dwYResolution = res;
    request.dwLeft = static_cast<DWORD>(std::lround((window.x + offsetX) * res));
    request.dwTop = static_cast<DWORD>(std::lround((window.y + offsetY) * res));
    request.dwWidth = static_cast<DWORD>(std::lround(window.w * res));
    request.dwBytesPerLine = (request.dwWidth * bits + 7) / 8;
    request.dwLines = static_cast<DWORD>(std::lround(window.h * res));
    request.wGreyChannel = grey;
    request.dwFlags = kScanStaggered | kScanLampA | kScanLampB | kScanFlatbedCarriage | flags;
    return request;
}

// The interface's scan start without calibration: parameters, homing, warm-up, mode, shading
// off, engine start. The request may be adjusted (black and white widths).
::testing::AssertionResult StartScan(CDevice& device, DeviceScanRequest* request)
{
    device.SetParameters(*request);
    if (!device.HomeCarriages())
        return ::testing::AssertionFailure() << "HomeCarriages";
    if (!device.WarmUpLamp(request->dwSource, request->dwFlags))
        return ::testing::AssertionFailure() << "WarmUpLamp, error " << device.GetErrorCode();
    device.PrepareScan(request);
    device.ModifyRegister(0x01, 0x20, 0x00, 0);  // shading off: raw sensor levels
    if (!device.BeginScan(0))
        return ::testing::AssertionFailure() << "BeginScan";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Scan(CDevice& device, DeviceScanRequest request, Image* image)
{
    const DWORD bits = request.dwBitsPerPixel;
    ::testing::AssertionResult started = StartScan(device, &request);
    if (!started)
        return started;
    image->width = request.dwWidth;
    image->lines = request.dwLines;
    image->bytesPerLine = request.dwBytesPerLine;
    image->bits = bits;
    image->data.assign(static_cast<size_t>(request.dwBytesPerLine) * request.dwLines, 0);
    const int read = device.ReadScanData(image->data.data(), static_cast<DWORD>(image->data.size()));
    device.FinishScan(0);
    if (!read)
        return ::testing::AssertionFailure() << "ReadScanData, error " << device.GetErrorCode();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Scan(CDevice& device, DWORD bits, DWORD res, WORD grey, const Window& window, Image* image,
                                DWORD flags = 0)
{
    return Scan(device, MakeRequest(device, bits, res, grey, window, flags), image);
}

// Centroid of the pixels darker than half the region's median, in pixels; only the columns
// x mod stride = phase take part. False when nothing dark is found.
bool DarkCentroid(const Image& image, int channel, DWORD stride, DWORD phase, double* cx, double* cy, size_t* count = nullptr)
{
    std::vector<double> values;
    for (DWORD y = 0; y < image.lines; y += 7)
        for (DWORD x = 0; x < image.width; x += 7)
            values.push_back(image.At(x, y, channel));
    if (values.empty())
        return false;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const double level = image.bits == 1 ? 0.5 : values[values.size() / 2] / 2;
    double sx = 0, sy = 0;
    size_t n = 0;
    for (DWORD y = 0; y < image.lines; ++y)
        for (DWORD x = phase; x < image.width; x += stride)
            if (image.At(x, y, channel) < level)
                sx += x, sy += y, ++n;
    if (count)
        *count = n;
    if (n < 10)
        return false;
    *cx = sx / static_cast<double>(n);
    *cy = sy / static_cast<double>(n);
    return true;
}

// Length in pixels of the longest dark run along the row (or column) through a point.
DWORD DarkRun(const Image& image, DWORD cx, DWORD cy, bool along, int channel, double level)
{
    DWORD best = 0, run = 0;
    const DWORD n = along ? image.width : image.lines;
    for (DWORD i = 0; i < n; ++i) {
        const double v = along ? image.At(i, cy, channel) : image.At(cx, i, channel);
        run = v < level ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

struct Format {
    DWORD bits;
    WORD grey;
    const char* name;
};

const Format kFormats[] = {
    {24, 0, "colour 24"}, {48, 0, "colour 48"}, {8, 0, "grey 8 red"}, {8, 1, "grey 8 green"},
    {8, 2, "grey 8 blue"}, {8, 3, "grey 8 luminance"}, {16, 0, "grey 16 red"}, {16, 1, "grey 16 green"},
    {16, 2, "grey 16 blue"}, {16, 3, "grey 16 luminance"}, {1, 1, "black and white"},
};

class ScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_path = devtest::FreshTapPath();
        CScanDevice device;
        ASSERT_TRUE(OpenSession(device, s_path));
        // Where the first chart cross lies on the caller's coordinates, from an overview.
        Image overview;
        ASSERT_TRUE(Scan(device, 24, 200, 0, {0.0, 0.0, 1.5, 1.3}, &overview));
        double cx = 0, cy = 0;
        ASSERT_TRUE(DarkCentroid(overview, 1, 1, 0, &cx, &cy));
        s_crossX = cx / 200.0;
        s_crossY = cy / 200.0;
        devtest::CloseSession(device);
    }

    void SetUp() override { ASSERT_TRUE(OpenSession(m_device, s_path)); }
    void TearDown() override { devtest::CloseSession(m_device); }

    // A window of 0.4 inch around the cross.
    static Window AroundCross() { return {s_crossX - 0.2, s_crossY - 0.2, 0.4, 0.4}; }

    CScanDevice m_device;
    static std::string s_path;
    static double s_crossX, s_crossY;
};

std::string ScanTest::s_path;
double ScanTest::s_crossX = 0;
double ScanTest::s_crossY = 0;

}  // namespace

// Every resolution of the document and every output format puts the cross at the same place
// on the glass, and its arms (0.2 inch) at the scale of the resolution, in both directions.
TEST_F(ScanTest, EveryResolutionAndFormatLandsAtThePlaceAndScale)
{
    m_device.SetLineartThreshold(64);  // uncalibrated paper reads about half scale
    const ParseKey* colour = m_device.FindKey("Flatbed", "Color");
    ASSERT_NE(colour, nullptr);
    for (DWORD i = 0; i < colour->dwCount; ++i) {
        const DWORD res = colour->Value(i);
        for (const Format& format : kFormats) {
            SCOPED_TRACE(std::string(format.name) + " at " + std::to_string(res) + " dpi");
            const Window window = AroundCross();
            Image image;
            ASSERT_TRUE(Scan(m_device, format.bits, res, format.grey, window, &image));
            double cx = 0, cy = 0;
            ASSERT_TRUE(DarkCentroid(image, 1 % image.Channels(), 1, 0, &cx, &cy));
            const DWORD left = static_cast<DWORD>(std::lround(window.x * res));
            const DWORD top = static_cast<DWORD>(std::lround(window.y * res));
            // Within 1/100 inch of where the overview found it.
            EXPECT_NEAR((cx + left) / res, s_crossX, 0.01);
            EXPECT_NEAR((cy + top) / res, s_crossY, 0.01);
            const double level = format.bits == 1 ? 0.5 : 0.25;
            const double arm = 0.2 * res;
            EXPECT_NEAR(DarkRun(image, 0, static_cast<DWORD>(cy), true, 1 % image.Channels(), level), arm, 0.03 * arm + 2);
            EXPECT_NEAR(DarkRun(image, static_cast<DWORD>(cx), 0, false, 1 % image.Channels(), level), arm, 0.03 * arm + 2);
        }
    }
}

// At 2400 and 4800 dpi the sensor's rows lie tens of lines apart; de-staggered, every channel
// and every sub-column sees the cross at the same line and column.
TEST_F(ScanTest, HighResolutionsShowNoColourOrSubColumnDisplacement)
{
    for (DWORD res : {2400u, 4800u}) {
        for (DWORD bits : {24u, 48u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits at " + std::to_string(res) + " dpi");
            Image image;
            ASSERT_TRUE(Scan(m_device, bits, res, 0, AroundCross(), &image));
            double gx = 0, gy = 0;
            ASSERT_TRUE(DarkCentroid(image, 1, 1, 0, &gx, &gy));
            const DWORD subColumns = res == 4800 ? 4 : 2;
            for (int channel = 0; channel < 3; ++channel) {
                for (DWORD phase = 0; phase < subColumns; ++phase) {
                    SCOPED_TRACE("channel " + std::to_string(channel) + ", sub-column " + std::to_string(phase));
                    double cx = 0, cy = 0;
                    ASSERT_TRUE(DarkCentroid(image, channel, subColumns, phase, &cx, &cy));
                    EXPECT_NEAR(cx, gx, 1.5);
                    EXPECT_NEAR(cy, gy, 1.5);
                }
            }
        }
    }
}

// At 2400 and 4800 dpi the hardware starts a window on an even readout clock (two or four
// pixels): lefts 4k .. 4k + 3 all put the cross at the same place from the left asked for.
TEST_F(ScanTest, HighResolutionWindowsStartAtTheLeftAskedFor)
{
    const struct {
        DWORD res, bits;
        WORD grey;
    } cases[] = {{2400, 24, 0}, {4800, 24, 0}, {4800, 16, 1}};
    for (const auto& c : cases) {
        DeviceScanRequest request = MakeRequest(m_device, c.bits, c.res, c.grey, AroundCross(), 0);
        request.dwLeft = request.dwLeft / 4 * 4;
        double first = 0;
        for (DWORD shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits at " + std::to_string(c.res) + " dpi, left 4k + " +
                         std::to_string(shift));
            DeviceScanRequest shifted = request;
            shifted.dwLeft += shift;
            Image image;
            ASSERT_TRUE(Scan(m_device, shifted, &image));
            double cx = 0, cy = 0;
            ASSERT_TRUE(DarkCentroid(image, 1 % image.Channels(), 1, 0, &cx, &cy));
            if (shift == 0)
                first = cx;
            EXPECT_NEAR(cx + shift, first, 0.25);
        }
    }
}

// 4800 dpi reads half-lines (even cells, then odd cells); merged, neighbouring columns agree
// everywhere, which they would not if the halves were taken as whole pixels.
TEST_F(ScanTest, HalfLineModeIsMergedIntoWholeLines)
{
    Image image;
    ASSERT_TRUE(Scan(m_device, 24, 4800, 0, AroundCross(), &image));
    EXPECT_NE(m_device.GetWorkingScan().dwFlags & kScanHalfLines, 0u);
    // Across the vertical arm's edges, the dark run along a row has the arm's width (0.02 in)
    // and sits at the cross centre: a mixed-up half-line would split it in two runs.
    double cx = 0, cy = 0;
    ASSERT_TRUE(DarkCentroid(image, 1, 1, 0, &cx, &cy));
    const DWORD row = static_cast<DWORD>(cy) - 200;  // on the vertical arm, away from the bar
    EXPECT_NEAR(DarkRun(image, 0, row, true, 1, 0.25), 0.02 * 4800, 12);
}

// The return stops a fifth of an inch before the home sensor (the next scan homes the rest):
// stopped, and within that distance of home.
::testing::AssertionResult BackHome(CDevice& device, DWORD waitMs)
{
    platform::IClock* clock = device.GetClock();
    const DWORD start = clock->GetTickCount();
    int busy = 1;
    while (device.IsMotorBusy(&busy) && busy && clock->GetTickCount() - start < waitMs)
        clock->Sleep(50);
    if (busy)
        return ::testing::AssertionFailure() << "the carriage is still moving";
    const LONG position = device.GetCarriagePosition(0);
    const LONG limit = static_cast<LONG>(device.GetUnitDpi() / 5) + 24;
    if (position < 0 || position > limit)
        return ::testing::AssertionFailure() << "stopped at " << position << " units";
    return ::testing::AssertionSuccess();
}

// After each scan the carriage is back home; a preview's end starts the return and comes back
// at once, and a later FinishScan adds nothing.
TEST_F(ScanTest, CarriageReturnsHomeAndPreviewDoesNotWait)
{
    Image image;
    ASSERT_TRUE(Scan(m_device, 24, 600, 0, {s_crossX - 0.2, s_crossY + 1.5, 0.5, 1.0}, &image));
    EXPECT_TRUE(BackHome(m_device, 0)) << "FinishScan waits for the return";

    DeviceScanRequest request = MakeRequest(m_device, 24, 300, 0, {0.5, 2.0, 1.0, 1.0}, kScanPreview);
    ASSERT_TRUE(StartScan(m_device, &request));
    std::vector<BYTE> data(static_cast<size_t>(request.dwBytesPerLine) * request.dwLines);
    ASSERT_EQ(m_device.ReadScanData(data.data(), static_cast<DWORD>(data.size())), 1);
    const DWORD before = m_device.GetClock()->GetTickCount();
    m_device.FinishScan(0);
    EXPECT_LT(m_device.GetClock()->GetTickCount() - before, 500u);
    int busy = 0;
    ASSERT_TRUE(m_device.IsMotorBusy(&busy));
    EXPECT_EQ(busy, 1) << "the carriage is still on its way home";
    const DWORD again = m_device.GetClock()->GetTickCount();
    m_device.FinishScan(0);
    EXPECT_LT(m_device.GetClock()->GetTickCount() - again, 50u);
    EXPECT_TRUE(BackHome(m_device, 10000));
}

// A cancel between two reads (from another thread) ends the next read with error 16; the
// carriage is still brought back.
TEST_F(ScanTest, CancelDuringReadingEndsTheReadWithError16)
{
    DeviceScanRequest request = MakeRequest(m_device, 24, 300, 0, {0.5, 0.5, 1.0, 2.0}, 0);
    ASSERT_TRUE(StartScan(m_device, &request));
    std::vector<BYTE> data(static_cast<size_t>(request.dwBytesPerLine) * 100);
    ASSERT_EQ(m_device.ReadScanData(data.data(), static_cast<DWORD>(data.size())), 1);
    std::thread cancel([&] { m_device.SetCancel(1); });
    cancel.join();
    EXPECT_EQ(m_device.ReadScanData(data.data(), static_cast<DWORD>(data.size())), 0);
    EXPECT_EQ(m_device.GetErrorCode(), 16u);
    m_device.SetCancel(0);
    m_device.FinishScan(0);
    EXPECT_TRUE(BackHome(m_device, 0));
}

// A bulk read that is never answered ends the read with failure once the transfer's time limit
// has passed, instead of pumping on. The session's first bulk reads belong to the power-on and
// the warm-up; the search starts close to where this scan's reading begins (a stall before it
// closes the device and costs real time), and any stall inside the reading will do.
TEST(ScanStall, UnansweredTransferEndsTheReadAtOnce)
{
    for (int n = 60; n < 400; ++n) {
        CScanDevice device;
        if (!OpenSession(device, devtest::FreshTapPath("flatbed", "fault=stall:" + std::to_string(n))))
            continue;
        DeviceScanRequest request = MakeRequest(device, 24, 300, 0, {0.5, 0.5, 1.0, 2.0}, 0);
        // A stall before the reading closes the device (the warm-up survives a failed measurement).
        if (!StartScan(device, &request) || device.GetDeviceHandle() == reinterpret_cast<HANDLE>(~uintptr_t{0})) {
            devtest::CloseSession(device);
            continue;
        }
        std::vector<BYTE> data(static_cast<size_t>(request.dwBytesPerLine) * request.dwLines);
        platform::IClock* clock = device.GetClock();  // the simulator's, also once the device is closed
        const DWORD before = clock->GetTickCount();
        const int read = device.ReadScanData(data.data(), static_cast<DWORD>(data.size()));
        const DWORD took = clock->GetTickCount() - before;
        device.FinishScan(0);
        devtest::CloseSession(device);
        if (read == 1)
            continue;  // the stall comes after this scan
        SCOPED_TRACE("stall at bulk read " + std::to_string(n));
        EXPECT_GE(took, CDevice::kDataWaitMs);
        EXPECT_LT(took, CDevice::kDataWaitMs + 5000) << "the read gave up after the first failed transfer";
        return;
    }
    FAIL() << "no stall fell inside the reading";
}
