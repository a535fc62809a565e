// Whole scans through the module against the simulated scanner: the built-in chart and film found
// where they lie, calibrated white, colour channels, events, cancel and the scan counter.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scan_test_params.h"
#include "scanner_fixture.h"
#include "sim/scene.h"

namespace comtest {
namespace {

constexpr double kUnit = 4800.0;  // the chart's coordinates are in 1/4800 inch

// A caller's sink that records every event with its value.
class CEventRecorder : public IEventCallback {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEventCallback)) {
            *ppv = static_cast<IEventCallback*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP EventCallback(ULONG, DAXEL_EVENT event, int data, ULONG*) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        events.emplace_back(static_cast<int>(event), data);
        return S_OK;
    }

    std::vector<std::pair<int, int>> Take()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return std::exchange(events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> events;
};

// A scanned image and how to read its samples.
struct Image {
    std::vector<unsigned char> data;
    ULONG bytesPerLine = 0;
    ULONG lines = 0;
    ULONG width = 0;
    int channels = 3;
    int bytes = 1;       // per sample
    bool bits = false;   // one bit per pixel
    double xres = 0, yres = 0;
    double left = 0, top = 0;  // window origin in pixels of the chart frame

    // 0..1; for black and white 0 or 1.
    double At(ULONG x, ULONG y, int channel) const
    {
        const unsigned char* line = data.data() + static_cast<size_t>(y) * bytesPerLine;
        if (bits)
            return (line[x / 8] >> (7 - x % 8)) & 1 ? 1.0 : 0.0;
        const size_t i = (static_cast<size_t>(x) * channels + channel) * bytes;
        return bytes == 1 ? line[i] / 255.0 : (line[i] | line[i + 1] << 8) / 65535.0;
    }
    double Grey(ULONG x, ULONG y) const
    {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += At(x, y, c);
        return sum / channels;
    }
    // Mean of a channel (-1: all) over a box of pixels.
    double Mean(ULONG x0, ULONG y0, ULONG x1, ULONG y1, int channel = -1) const
    {
        double sum = 0;
        for (ULONG y = y0; y < y1; ++y)
            for (ULONG x = x0; x < x1; ++x)
                sum += channel < 0 ? Grey(x, y) : At(x, y, channel);
        return sum / (static_cast<double>(x1 - x0) * (y1 - y0));
    }
    // Pixel position of a point of the chart (1/4800 inch); pixel k covers [k, k + 1).
    double PixelX(double unitX) const { return unitX * xres / kUnit - left - 0.5; }
    double PixelY(double unitY) const { return unitY * yres / kUnit - top - 0.5; }
};

// The centre of the dark pixels (below half of `paper`) in a box around (x, y): a cross's centre.
bool DarkCentre(const Image& image, double x, double y, double radius, double paper, double* cx, double* cy)
{
    const long x0 = std::max(0L, std::lround(x - radius)), x1 = std::min<long>(image.width, std::lround(x + radius));
    const long y0 = std::max(0L, std::lround(y - radius)), y1 = std::min<long>(image.lines, std::lround(y + radius));
    double sx = 0, sy = 0, n = 0;
    for (long j = y0; j < y1; ++j)
        for (long i = x0; i < x1; ++i)
            if (image.Grey(i, j) < paper / 2) {
                sx += i;
                sy += j;
                n += 1;
            }
    if (n == 0)
        return false;
    *cx = sx / n;
    *cy = sy / n;
    return true;
}

// One chart scan of the table tests.
struct ChartCase {
    const char* name;
    DWORD mode;
    BYTE bits;
    WORD channel;
    WORD xres, yres;
    DWORD left, top, width, length;  // 1/300 inch, or pixels with SCAN_OPTION_PIXEL_COORDINATES
    DWORD options;
    int crosses;
};


class ScanSimTest : public ScannerTest {
protected:
    ScanSimTest() { m_devicePath = "sim:"; }

    void TearDown() override
    {
        if (m_session != 0 && m_events) {
            ULONG error = 0;
            m_events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0), &error);
        }
        m_events.Reset();
        ScannerTest::TearDown();
    }

    void OpenScanner(const std::string& path, USHORT lockType = LOCK_TYPE_THREAD)
    {
        ULONG error = 0;
        ASSERT_EQ(m_scanner->OpenScannerSession(Wide(path.c_str()).c_str(), 0, &m_session, &error), S_OK) << path;
        LockSession(lockType);
        m_events.Reset(Query<IEventNotify>(m_scanner.get(), IID_IEventNotify));
        EVENT_CAPABILITIES caps;
        ASSERT_EQ(m_events->GetEventCapabilities(m_session, &caps, &error), S_OK);
        ASSERT_EQ(m_events->SubscribeDriverEvents(m_session, &m_recorder,
                                                  static_cast<DAXEL_EVENT>(caps.dwDriverEventsSupported), &error),
                  S_OK);
    }

    // Parameters, geometry, start; false (with the failure recorded) when the scan does not start.
    bool Start(SCANNER_PARAMETERS params, Image* image)
    {
        ULONG error = 0;
        EXPECT_EQ(m_scanner->SetScannerParameters(m_session, &params, &error), S_OK);
        BUFFER_INFO info{};
        EXPECT_EQ(m_scanner->GetBufferInfo(m_session, &params, &info, &error), S_OK);
        image->bytesPerLine = info.dwBytesPerLine;
        image->lines = info.dwPixelHeight;
        image->width = info.dwPixelWidth;
        image->xres = params.wXResolution;
        image->yres = params.wYResolution;
        const bool pixels = (params.dwScanOptions & SCAN_OPTION_PIXEL_COORDINATES) != 0;
        image->left = pixels ? params.dwLeft : params.dwLeft * image->xres / 300.0;
        image->top = pixels ? params.dwTop : params.dwTop * image->yres / 300.0;
        image->channels = params.dwScanMode == SCAN_MODE_COLOR ? 3 : 1;
        image->bytes = params.byBitsPerChannel == 8 ? 1 : 2;
        image->bits = params.dwScanMode == SCAN_MODE_BW;
        const HRESULT hr = m_scanner->StartScan(m_session, &error);
        EXPECT_EQ(hr, S_OK) << "StartScan error " << error;
        return hr == S_OK;
    }

    // A whole scan, read `linesPerRead` lines at a time.
    bool Scan(const SCANNER_PARAMETERS& params, Image* image, ULONG linesPerRead = 64)
    {
        if (!Start(params, image))
            return false;
        image->data.assign(static_cast<size_t>(image->bytesPerLine) * image->lines, 0);
        ULONG error = 0;
        for (ULONG line = 0; line < image->lines; line += linesPerRead) {
            const ULONG n = std::min(linesPerRead, image->lines - line);
            ULONG read = 0;
            const HRESULT hr = m_scanner->ReadScanEx(m_session, image->data.data() + size_t(line) * image->bytesPerLine,
                                                     n * image->bytesPerLine, &read, &error);
            if (hr != S_OK || read != n * image->bytesPerLine) {
                ADD_FAILURE() << "ReadScanEx at line " << line << ": error " << error;
                return false;
            }
        }
        const HRESULT stopped = m_scanner->StopScan(m_session, &error);
        EXPECT_EQ(stopped, S_OK) << error;
        return stopped == S_OK;
    }

    // Every chart cross inside the image lies within one pixel of where the chart puts it, or a
    // unit where a unit is more: at 9600 dpi along, the stored reference y and the carriage
    // position read after the white shading are whole units (two lines). Across, the mark's x is
    // measured at 600 dpi without shading, to about two units: at 4800 dpi two pixels.
    void ExpectCrossesInPlace(const Image& image, double paper, int expectedCount)
    {
        const double toleranceX = std::max(1.0, 2.0 * image.xres / kUnit);
        const double toleranceY = std::max(1.0, image.yres / kUnit);
        const double arm = sim::kCrossArm * image.xres / kUnit;
        int found = 0;
        for (const sim::SimCross& cross : sim::SimChartCrosses()) {
            const double x = image.PixelX(cross.x), y = image.PixelY(cross.y);
            const double armY = sim::kCrossArm * image.yres / kUnit;
            if (x - arm < 2 || y - armY < 2 || x + arm > image.width - 2 || y + armY > image.lines - 2)
                continue;
            double cx = 0, cy = 0;
            ASSERT_TRUE(DarkCentre(image, x, y, 1.5 * std::max(arm, armY), paper, &cx, &cy)) << x << "," << y;
            EXPECT_NEAR(cx, x, toleranceX) << "cross at " << cross.x << "," << cross.y;
            EXPECT_NEAR(cy, y, toleranceY) << "cross at " << cross.x << "," << cross.y;
            ++found;
        }
        EXPECT_EQ(found, expectedCount);
    }

    // One scan of a chart case: paper in its first tenth of an inch, the crosses in place.
    void ExpectChartCase(const ChartCase& c)
    {
        SCOPED_TRACE(c.name);
        SCANNER_PARAMETERS p = ScanParams(c.mode, c.bits, c.xres, c.yres, c.width, c.length, c.options);
        p.dwLeft = c.left;
        p.dwTop = c.top;
        p.wGreyChannel = c.channel;
        Image image;
        ASSERT_TRUE(Scan(p, &image));
        const ULONG band = std::max<ULONG>(2, static_cast<ULONG>(image.yres / 10));
        const double paper = image.Mean(0, 0, image.width, band);
        ASSERT_GT(paper, 0.5);
        ExpectCrossesInPlace(image, paper, c.crosses);
    }

    // A band of paper: each column's mean within 1 % of the band's mean.
    void ExpectFlatWhite(const Image& image, ULONG y0, ULONG y1, int channel = -1)
    {
        const double mean = image.Mean(0, y0, image.width, y1, channel);
        ASSERT_GT(mean, 0.5);
        int off = 0;
        double worst = 0;
        for (ULONG x = 0; x < image.width; ++x) {
            const double column = image.Mean(x, y0, x + 1, y1, channel);
            worst = std::max(worst, std::fabs(column / mean - 1));
            if (std::fabs(column / mean - 1) > 0.01) {
                ++off;
                ADD_FAILURE() << "column " << x << " at " << column / mean;
            }
        }
        EXPECT_EQ(off, 0) << "worst column off by " << worst * 100 << " %";
    }

    ULONG ScanCount()
    {
        CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
        BYTE bytes[4] = {};
        ULONG actual = 0, error = 0;
        EXPECT_EQ(nvram->ReadNVRAM(m_session, 0, 4, bytes, &actual, &error), S_OK);
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<ULONG>(bytes[3]) << 24;
    }

    CEventRecorder m_recorder;
    CRef<IEventNotify> m_events;
};

// 3 x 3 inches of the chart at 300 dpi in colour: nine crosses, white, patches, progress.
TEST_F(ScanSimTest, ColourChartAtThreeHundredDpi)
{
    OpenScanner("sim:flatbed");
    const ULONG scansBefore = ScanCount();
    Image image;
    ASSERT_TRUE(Scan(ScanParams(SCAN_MODE_COLOR, 8, 300, 300, 900, 900), &image, 100));
    ASSERT_EQ(image.width, 900u);
    const double paper = image.Mean(0, 60, 900, 90);  // 0.2-0.3 inch: paper only
    ExpectCrossesInPlace(image, paper, 9);
    // The colour patches from 1 inch across at 2.0-2.3 inch: each channel as the chart has it.
    for (int patch = 0; patch < 3; ++patch) {
        const double ux = (1.3 + 0.6 * patch) * kUnit, uy = 2.15 * kUnit;
        const ULONG x = static_cast<ULONG>(image.PixelX(ux)), y = static_cast<ULONG>(image.PixelY(uy));
        for (int c = 0; c < 3; ++c) {
            const double truth = sim::SimChartReflectance(ux, uy, c) / sim::kChartPaper;
            const double seen = image.Mean(x - 10, y - 10, x + 10, y + 10, c) / image.Mean(0, 60, 900, 90, c);
            EXPECT_NEAR(seen, truth, 0.05) << "patch " << patch << " channel " << c;
        }
    }
    // Events: warm-up, calibration, scan, then progress before each read and 100 at the end.
    const auto events = m_recorder.Take();
    std::vector<std::pair<int, int>> phases, progress;
    for (const auto& e : events)
        (e.first == D_EVENT_PERCENT_COMPLETE ? progress : phases).push_back(e);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[phases.size() - 3].first, D_EVENT_LAMP_WARMUP);
    EXPECT_EQ(phases[phases.size() - 2].first, D_EVENT_CALIBRATION);
    EXPECT_EQ(phases.back().first, D_EVENT_SCAN);
    // The 0 before the first read repeats the scan event's 0, which the device does not send again.
    std::vector<std::pair<int, int>> expected;
    for (int read = 1; read < 9; ++read)
        expected.emplace_back(D_EVENT_PERCENT_COMPLETE, read * 100 * 100 / 900);
    expected.emplace_back(D_EVENT_PERCENT_COMPLETE, 100);
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(ScanCount(), scansBefore + 1);
}

// A window from the document's left edge: column 0 is paper like the rest (the lid beside the
// document is 3.5 % darker), so the window does not start left of the place asked for. At 2400
// and 4800 dpi the hardware starts on an even readout clock, left of lefts that are not multiples
// of 4 pixels: the shading must still be the scan's own pixels' (the response differs by up to
// 20 % between neighbours) and the lid must stay out of column 0.
TEST_F(ScanSimTest, CalibratedWhiteIsFlatFromTheFirstColumn)
{
    OpenScanner("sim:flatbed");
    {
        SCOPED_TRACE("300 dpi from the edge");
        Image image;
        ASSERT_TRUE(Scan(ScanParams(SCAN_MODE_COLOR, 8, 300, 300, 900, 900), &image));
        ExpectFlatWhite(image, 60, 90);
    }
    // A paper band 0.2 .. 0.25 inch down, clear of the crosses, in pixels.
    const struct {
        WORD res;
        DWORD left;
    } cases[] = {{2400, 1}, {2400, 3}, {4800, 1}, {4800, 2}, {4800, 3}, {4800, 4803}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.res << " dpi from pixel " << c.left);
        SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR, 8, c.res, c.res, c.res / 10, c.res / 20,
                                          SCAN_OPTION_PIXEL_COORDINATES);
        p.dwLeft = c.left;
        p.dwTop = c.res / 5;
        Image image;
        ASSERT_TRUE(Scan(p, &image));
        ExpectFlatWhite(image, 0, image.lines);
    }
}

// The chart in several modes and resolutions: the crosses where the chart has them.
TEST_F(ScanSimTest, ChartFeaturesInEveryModeAndResolution)
{
    const ChartCase cases[] = {
        {"colour 48 bits at 600", SCAN_MODE_COLOR, 16, 0, 600, 600, 0, 0, 600, 600, 0, 4},
        {"black and white at 300", SCAN_MODE_BW, 8, GREY_CHANNEL_NTSC, 300, 300, 0, 0, 600, 600, 0, 4},
    };
    OpenScanner("sim:flatbed");
    for (const ChartCase& c : cases)
        ExpectChartCase(c);
}

// The chart at 200 dpi (colour and grey through one filter) and from 1200 dpi up, where the rows
// lie furthest apart and the approach moves the carriage before the scan: the crosses in place.
TEST_F(ScanSimTest, ChartFeaturesAt200AndFrom1200)
{
    const ChartCase cases[] = {
        {"colour preview at 200", SCAN_MODE_COLOR, 8, 0, 200, 200, 0, 0, 900, 900, SCAN_OPTION_PREVIEW, 9},
        {"grey 8 bits red at 200", SCAN_MODE_GREYSCALE, 8, GREY_CHANNEL_RED, 200, 200, 0, 0, 900, 900, 0, 9},
        {"grey 16 bits green at 1200", SCAN_MODE_GREYSCALE, 16, GREY_CHANNEL_GREEN, 1200, 1200, 60, 60, 180, 180, 0, 1},
        {"colour 24 bits at 2400", SCAN_MODE_COLOR, 8, 0, 2400, 2400, 105, 105, 90, 90, 0, 1},
        {"colour 24 bits at 4800", SCAN_MODE_COLOR, 8, 0, 4800, 4800, 105, 105, 90, 90, 0, 1},
        {"grey 8 bits at 4800 x 9600", SCAN_MODE_GREYSCALE, 8, GREY_CHANNEL_GREEN, 4800, 9600, 105, 105, 90, 90, 0, 1},
        // Lefts that are not multiples of 4 pixels: the hardware starts on an even readout clock.
        {"colour 24 bits at 2400 from pixel 841", SCAN_MODE_COLOR, 8, 0, 2400, 2400, 841, 840, 720, 720,
         SCAN_OPTION_PIXEL_COORDINATES, 1},
        {"colour 24 bits at 4800 from pixel 1681", SCAN_MODE_COLOR, 8, 0, 4800, 4800, 1681, 1680, 1440, 1440,
         SCAN_OPTION_PIXEL_COORDINATES, 1},
        {"colour 24 bits at 4800 from pixel 1682", SCAN_MODE_COLOR, 8, 0, 4800, 4800, 1682, 1680, 1440, 1440,
         SCAN_OPTION_PIXEL_COORDINATES, 1},
        {"grey 16 bits at 4800 from pixel 1683", SCAN_MODE_GREYSCALE, 16, GREY_CHANNEL_GREEN, 4800, 4800, 1683, 1680,
         1440, 1440, SCAN_OPTION_PIXEL_COORDINATES, 1},
    };
    OpenScanner("sim:flatbed");
    for (const ChartCase& c : cases)
        ExpectChartCase(c);
}

// Grey from one colour channel or from all three: the colour patches as the chart has them.
TEST_F(ScanSimTest, GreyChannelsSeeThePatchesInTheirColour)
{
    OpenScanner("sim:flatbed");
    for (WORD channel : {GREY_CHANNEL_RED, GREY_CHANNEL_GREEN, GREY_CHANNEL_BLUE, GREY_CHANNEL_NTSC}) {
        SCOPED_TRACE(channel);
        SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_GREYSCALE, channel == GREY_CHANNEL_NTSC ? 16 : 8, 200, 200, 900, 900);
        p.wGreyChannel = channel;
        Image image;
        ASSERT_TRUE(Scan(p, &image));
        const double paper = image.Mean(0, 40, 600, 60);
        for (int patch = 0; patch < 3; ++patch) {
            const double ux = (1.3 + 0.6 * patch) * kUnit, uy = 2.15 * kUnit;
            double r[3];
            for (int c = 0; c < 3; ++c)
                r[c] = sim::SimChartReflectance(ux, uy, c) / sim::kChartPaper;
            const double truth = channel == GREY_CHANNEL_RED     ? r[0]
                                 : channel == GREY_CHANNEL_GREEN ? r[1]
                                 : channel == GREY_CHANNEL_BLUE  ? r[2]
                                                                 : 0.30 * r[0] + 0.59 * r[1] + 0.11 * r[2];
            const ULONG x = static_cast<ULONG>(image.PixelX(ux)), y = static_cast<ULONG>(image.PixelY(uy));
            EXPECT_NEAR(image.Mean(x - 8, y - 8, x + 8, y + 8) / paper, truth, 0.05) << "patch " << patch;
        }
        ExpectFlatWhite(image, 40, 60);
    }
}

// The whole image in one read; a read past the lines remaining is refused, the count never wraps.
TEST_F(ScanSimTest, WholeImageInOneReadThenEndOfPage)
{
    OpenScanner("sim:flatbed");
    SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR, 8, 300, 300, 600, 300);
    Image image;
    ASSERT_TRUE(Start(p, &image));
    m_recorder.Take();
    std::vector<unsigned char> buffer(static_cast<size_t>(image.bytesPerLine) * (image.lines + 1));
    ULONG read = 0, error = 0;
    EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), image.bytesPerLine * (image.lines + 1), &read, &error),
              E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_SCANNER_END_OF_PAGE));
    ASSERT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), image.bytesPerLine * image.lines, &read, &error), S_OK);
    EXPECT_EQ(read, image.bytesPerLine * image.lines);
    const auto events = m_recorder.Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::make_pair(static_cast<int>(D_EVENT_PERCENT_COMPLETE), 100));
    EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), image.bytesPerLine, &read, &error), E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_SCANNER_END_OF_PAGE));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(m_scanner->StopScan(m_session, &error), S_OK);
}

// A cancel sent from a second thread while the scan is being read ends the read with
// DERR_CANCEL_PRESSED; the next scan runs and counts.
TEST_F(ScanSimTest, CancelFromASecondThreadThenTheNextScanWorks)
{
    OpenScanner("sim:flatbed", LOCK_TYPE_PROCESS);
    SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR, 8, 600, 600, 900, 900);
    Image image;
    ASSERT_TRUE(Start(p, &image));
    const ULONG chunk = 50 * image.bytesPerLine;
    std::vector<unsigned char> buffer(chunk);
    ULONG read = 0, error = 0;
    ASSERT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), chunk, &read, &error), S_OK);
    HRESULT cancelResult = E_UNEXPECTED;
    ULONG cancelError = 0;
    std::thread canceller([&] {
        CRef<IEventNotify> events(Query<IEventNotify>(m_scanner.get(), IID_IEventNotify));
        cancelResult = events->SendAppEvent(m_session, D_EVENT_SW_CANCEL, &cancelError);
    });
    canceller.join();
    EXPECT_EQ(cancelResult, S_OK);
    // Lines already in the ring may still arrive; the cancel ends the scan before its last line.
    HRESULT hr = S_OK;
    ULONG readsLeft = image.lines / 50;
    while (hr == S_OK && --readsLeft > 0)
        hr = m_scanner->ReadScanEx(m_session, buffer.data(), chunk, &read, &error);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_CANCEL_PRESSED));
    m_scanner->StopScan(m_session, &error);

    const ULONG scansBefore = ScanCount();
    Image next;
    ASSERT_TRUE(Scan(ScanParams(SCAN_MODE_COLOR, 8, 600, 600, 600, 600), &next));
    ExpectCrossesInPlace(next, next.Mean(0, 0, next.width, 60), 4);
    EXPECT_EQ(ScanCount(), scansBefore + 1);
}

// Exposure set through IExposure reaches the device only for the methods the capabilities name:
// never for the flatbed.
TEST_F(ScanSimTest, PendingExposureFactorIsDroppedForTheFlatbed)
{
    OpenScanner("sim:flatbed");
    CRef<IExposure> exposure = As<IExposure>(IID_IExposure);
    EXPOSURE_CAPABILITIES caps;
    ULONG error = 0;
    ASSERT_EQ(exposure->GetExposureCapabilities(m_session, &caps, &error), S_OK);
    ASSERT_EQ(exposure->SetExposureFactor(m_session, caps.dwMaxExposureFactor, &error), S_OK);
    ClearLog();
    Image image;
    ASSERT_TRUE(Scan(ScanParams(SCAN_MODE_COLOR, 8, 300, 300, 300, 300), &image));
    EXPECT_NE(CountInLog("LineGainOffsetOn="), 0);  // the calibration ran
    EXPECT_EQ(CountInLog("factor to apply"), 0);
}

// A two-exposure negative on the large adapter at 4800 dpi is started as one plain pass and read
// from the device.
TEST_F(ScanSimTest, TwoExposureNegativeAt4800IsAPlainScan)
{
    OpenScanner("sim:senior");
    SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR_S3L, 8, 4800, 4800, 30, 30);
    p.wScanMethod = SCAN_METHOD_XPA_NEGATIVE;
    Image image;
    ASSERT_TRUE(Scan(p, &image));
    EXPECT_EQ(image.width, 480u);
}

// The crosses of the built-in film frame (every 0.25 inch from its top-left corner) that lie
// wholly inside the frame, in 1/4800 inch from that corner.
std::vector<sim::SimCross> FilmCrosses()
{
    std::vector<sim::SimCross> crosses;
    for (double y = 600; y + 240 < sim::kFrameHeight; y += 1200)
        for (double x = 600; x + 240 < sim::kFrameWidth; x += 1200)
            crosses.push_back({x, y});
    return crosses;
}

// The centre of a film cross: the darkness of the pixels well below their column's level at the
// top and the bottom of the box (the frame's wedge rises from left to right), so that the bars'
// partly covered edge pixels count in part. The darkness is taken against the column's darkest
// pixel, the ink: against the level alone, the arm on the dense side of the wedge would weigh
// less than the other (over a pixel at 2400 and 4800 dpi).
bool FilmCrossCentre(const Image& image, double x, double y, double radius, double* cx, double* cy)
{
    const long x0 = std::max(0L, std::lround(x - radius)), x1 = std::min<long>(image.width, std::lround(x + radius));
    const long y0 = std::max(0L, std::lround(y - radius)), y1 = std::min<long>(image.lines, std::lround(y + radius));
    if (y1 - y0 < 8)
        return false;
    double sx = 0, sy = 0, n = 0;
    for (long i = x0; i < x1; ++i) {
        double level = 0, ink = 1.0;
        for (long j : {y0, y0 + 1, y1 - 2, y1 - 1})
            level += image.Grey(i, j) / 4;
        for (long j = y0; j < y1; ++j)
            ink = std::min(ink, image.Grey(i, j));
        for (long j = y0; j < y1; ++j) {
            const double v = image.Grey(i, j);
            const double w = v < 0.8 * level ? (level - v) / (level - ink) : 0.0;
            sx += w * i;
            sy += w * j;
            n += w;
        }
    }
    if (n == 0)
        return false;
    *cx = sx / n;
    *cy = sy / n;
    return true;
}

// A film scan from the caller's window origin shows the film's top-left corner there: every
// cross of the frame wholly inside the window within a pixel of where the frame puts it.
void ExpectFilmInPlace(const Image& image, int expectedCount)
{
    int found = 0;
    const double arm = 240.0 * image.xres / kUnit, armY = 240.0 * image.yres / kUnit;
    for (const sim::SimCross& cross : FilmCrosses()) {
        const double x = image.PixelX(cross.x), y = image.PixelY(cross.y);
        if (x - 1.2 * arm < 0 || y - 1.2 * armY < 0 || x + 1.2 * arm > image.width || y + 1.2 * armY > image.lines)
            continue;
        double cx = 0, cy = 0;
        ASSERT_TRUE(FilmCrossCentre(image, x, y, 1.2 * arm, &cx, &cy)) << x << "," << y;
        EXPECT_NEAR(cx, x, 1.0) << "cross at " << cross.x << "," << cross.y;
        EXPECT_NEAR(cy, y, 1.0) << "cross at " << cross.x << "," << cross.y;
        ++found;
    }
    EXPECT_EQ(found, expectedCount);
}

// Film in both adapters, positive and negative: the scan starts, calibrates and delivers the
// frame where the film lies, and the clear template around it is calibrated white. From 1200 dpi
// on, a small window around two crosses inside the frame keeps the scans small.
TEST_F(ScanSimTest, FilmInBothAdapters)
{
    struct Case {
        const char* path;
        WORD method;
        WORD resolution;
        DWORD left, top, width, length;  // 1/300 inch from the film's corner
        int crosses;
    };
    // At 600 dpi 1.5 x 1 inch from the film's corner: the 36 x 24 mm frame and clear film base
    // right of it.
    for (const Case& c : {Case{"sim:senior?seed=41", SCAN_METHOD_XPA_POSITIVE, 600, 0, 0, 450, 300, 20},
                          Case{"sim:senior?seed=42", SCAN_METHOD_XPA_NEGATIVE, 600, 0, 0, 450, 300, 20},
                          Case{"sim:junior?seed=43", SCAN_METHOD_XPA_POSITIVE, 600, 0, 0, 450, 300, 20},
                          Case{"sim:junior?seed=44", SCAN_METHOD_XPA_NEGATIVE, 600, 0, 0, 450, 300, 20},
                          Case{"sim:senior?seed=51", SCAN_METHOD_XPA_POSITIVE, 1200, 15, 15, 120, 45, 2},
                          Case{"sim:junior?seed=52", SCAN_METHOD_XPA_NEGATIVE, 1200, 15, 15, 120, 45, 2},
                          Case{"sim:junior?seed=53", SCAN_METHOD_XPA_POSITIVE, 2400, 15, 15, 120, 45, 2},
                          Case{"sim:senior?seed=54", SCAN_METHOD_XPA_NEGATIVE, 2400, 15, 15, 120, 45, 2},
                          Case{"sim:senior?seed=55", SCAN_METHOD_XPA_POSITIVE, 4800, 15, 15, 120, 45, 2},
                          Case{"sim:junior?seed=56", SCAN_METHOD_XPA_POSITIVE, 4800, 15, 15, 120, 45, 2}}) {
        SCOPED_TRACE(testing::Message() << c.path << " method " << c.method << " at " << c.resolution);
        OpenScanner(std::string(c.path) + "&template=0");
        SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR, 16, c.resolution, c.resolution, c.width, c.length);
        p.wScanMethod = c.method;
        p.dwLeft = c.left;
        p.dwTop = c.top;
        Image image;
        ASSERT_TRUE(Scan(p, &image));
        ExpectFilmInPlace(image, c.crosses);
        if ((c.left + c.width) * kUnit / 300 > sim::kFrameWidth + 240) {
            // Right of the frame the template is open: as bright as the calibration made clear film.
            const double clear = image.Mean(image.width - 20, 0, image.width, image.lines);
            EXPECT_GT(clear, 0.5);
            EXPECT_GT(clear, 1.5 * image.Mean(0, 0, 40, 40));  // the dense end of the frame's wedge
        }
        Close();
    }
}

// A second film scan on the same scanner starts from the fixed move after the reference step
// instead of the end of the mark scan, in the same session and in a later one (the scanner stayed
// powered and kept its mark): the film where the first scan found it.
TEST_F(ScanSimTest, SecondFilmScanOnADeviceInPlace)
{
    struct Case {
        const char* path;
        bool laterSession;
    };
    for (const Case& c : {Case{"sim:junior?seed=45&template=0", false}, Case{"sim:junior?seed=46&template=0", true}}) {
        SCOPED_TRACE(testing::Message() << c.path << (c.laterSession ? " later session" : " same session"));
        SCANNER_PARAMETERS p = ScanParams(SCAN_MODE_COLOR, 16, 600, 600, 450, 300);
        p.wScanMethod = SCAN_METHOD_XPA_POSITIVE;
        Image first, second;
        OpenScanner(c.path);
        ASSERT_TRUE(Scan(p, &first));
        if (c.laterSession) {
            Close();
            OpenScanner(c.path);
        }
        ASSERT_TRUE(Scan(p, &second));
        ExpectFilmInPlace(second, 20);
        Close();
    }
}

}  // namespace
}  // namespace comtest
