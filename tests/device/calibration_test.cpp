// Calibration through CDevice against the simulator: flat white after shading, AFE levels, the lamp check, the edge cases.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "calibration/calibration.h"
#include "device_fixture.h"
#include "hardware/wm8196.h"

using devtest::CSimTap;
using devtest::OpenSession;

namespace {

// Reaches the scan record and the front-end pass for the level checks.
class CCalDevice : public CDevice {
public:
    DeviceScanRequest& Working() { return m_WorkingScan; }
    // One AFE pass over the calibration line of the current scan (as calibration makes it),
    // measuring with the codes now in the front end.
    bool MeasureAfe(CCalibrationState* state)
    {
        const DeviceScanRequest saved = m_WorkingScan;
        DeviceScanRequest cal = saved;
        cal.dwWidth = (static_cast<DWORD>(saved.dwXResolution * 8.67) + 3) / 4 * 4;
        cal.dwLeft = cal.dwTop = 0;
        cal.dwYResolution = saved.dwXResolution <= 600 ? 1200 : 600;
        cal.dwBitsPerPixel = saved.dwBitsPerPixel > 16 ? 48 : 16;
        cal.dwFlags = kScanStationary | ((m_pAsic->GetCached(0x01) & 0x10) ? kScanHalfLines : 0);
        cal.dwBytesPerLine = cal.dwBitsPerPixel * cal.dwWidth / 8;
        cal.pdwStaggering = nullptr;
        cal.lStaggeringCount = 0;
        const DWORD lines = cal.dwXResolution < 1200 ? 10 : 20;
        state->request = saved;
        state->bLineGainOffsetOn = 1;
        for (int c = 0; c < 3; ++c) {
            state->byOffsetCode[c] = static_cast<BYTE>(m_pAfe->GetCached(0x20 + c));
            state->byGainCode[c] = static_cast<BYTE>(m_pAfe->GetCached(0x28 + c));
            state->fAfeSlope[c] = 0.1640625;
            state->dwTargetDark[c] = 0x1400;
            state->wTargetWhite[c] = 0xE000;
        }
        state->dwImageBytes = cal.dwBytesPerLine * (lines + 5);
        state->buffer.assign(state->dwImageBytes + 12 * cal.dwWidth, 0);
        m_WorkingScan = cal;
        SetCalibrationMode(1);
        const BYTE afe[6] = {static_cast<BYTE>(m_pAfe->GetCached(0x20)), static_cast<BYTE>(m_pAfe->GetCached(0x21)),
                             static_cast<BYTE>(m_pAfe->GetCached(0x22)), static_cast<BYTE>(m_pAfe->GetCached(0x28)),
                             static_cast<BYTE>(m_pAfe->GetCached(0x29)), static_cast<BYTE>(m_pAfe->GetCached(0x2A))};
        const int ok = AfeLineShading(*state, lines);
        SetCalibrationMode(0);
        m_WorkingScan = saved;
        // Keep the calibrated codes: this pass only measures.
        for (int c = 0; c < 3; ++c) {
            m_pAfe->SetCached(0x20 + c, afe[c]);
            m_pAfe->SetCached(0x28 + c, afe[3 + c]);
            m_pAfe->MarkDirty(0x20 + c);
            m_pAfe->MarkDirty(0x28 + c);
        }
        m_pAfe->Flush();
        return ok == 1;
    }
};

struct Image {
    DWORD width = 0, lines = 0, bits = 0;
    std::vector<BYTE> data;
    int Channels() const { return bits > 16 ? 3 : 1; }
    double At(DWORD x, DWORD y, int c) const
    {
        const size_t i = (static_cast<size_t>(y) * width + x) * Channels() + c;
        return data[2 * i] | (data[2 * i + 1] << 8);
    }
};

// Request for a window in inches on the glass's white strip (the window the interface would
// pass: calibration adds the reference position and the resolution's offsets).
DeviceScanRequest MakeRequest(DWORD bits, DWORD res, WORD grey, double x, double y, double w, double h, DWORD flags = 0)
{
    DeviceScanRequest r = {};
    r.dwSource = kSourceFlatbed;
    r.dwBitsPerPixel = bits;
    r.dwXResolution = r.dwYResolution = res;
    r.dwLeft = static_cast<DWORD>(std::lround(x * res));
    r.dwTop = static_cast<DWORD>(std::lround(y * res));
    r.dwWidth = static_cast<DWORD>(std::lround(w * res)) / 4 * 4;
    r.dwBytesPerLine = r.dwWidth * bits / 8;
    r.dwLines = static_cast<DWORD>(std::lround(h * res));
    r.wGreyChannel = grey;
    r.dwFlags = kScanStaggered | kScanLampA | kScanLampB | kScanFlatbedCarriage | flags;
    return r;
}

// The interface's scan start: warm-up, prepare, calibrate, begin; then the whole read.
::testing::AssertionResult CalibratedScan(CCalDevice& device, DeviceScanRequest request, Image* image, bool shading = true)
{
    device.SetParameters(request);
    if (!device.HomeCarriages())
        return ::testing::AssertionFailure() << "HomeCarriages";
    if (!device.WarmUpLamp(request.dwSource, request.dwFlags))
        return ::testing::AssertionFailure() << "WarmUpLamp, error " << device.GetErrorCode();
    device.PrepareScan(&request);
    if (!device.DoCalibration())
        return ::testing::AssertionFailure() << "DoCalibration, error " << device.GetErrorCode();
    if (!shading)
        device.ModifyRegister(0x01, 0x20, 0x00, 0);
    if (!device.BeginScan(0))
        return ::testing::AssertionFailure() << "BeginScan";
    image->width = request.dwWidth;
    image->lines = request.dwLines;
    image->bits = request.dwBitsPerPixel;
    image->data.assign(static_cast<size_t>(request.dwBytesPerLine) * request.dwLines, 0);
    const int read = device.ReadScanData(image->data.data(), static_cast<DWORD>(image->data.size()));
    device.FinishScan(0);
    if (!read)
        return ::testing::AssertionFailure() << "ReadScanData, error " << device.GetErrorCode();
    return ::testing::AssertionSuccess();
}

// Standard deviation over mean of one channel over the whole image.
double Spread(const Image& image, int c, double* meanOut = nullptr)
{
    double sum = 0, sq = 0;
    const double n = static_cast<double>(image.width) * image.lines;
    for (DWORD y = 0; y < image.lines; ++y)
        for (DWORD x = 0; x < image.width; ++x) {
            const double v = image.At(x, y, c);
            sum += v;
            sq += v * v;
        }
    const double mean = sum / n;
    if (meanOut)
        *meanOut = mean;
    return std::sqrt(std::max(sq / n - mean * mean, 0.0)) / mean;
}

class CalibrationTest : public ::testing::Test {
protected:
    void Open(const std::string& model = "flatbed", const std::string& options = "")
    {
        ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath(model, options)));
    }
    void TearDown() override { devtest::CloseSession(m_device); }
    CCalDevice m_device;
};

}  // namespace

// After calibration a uniform white window is flat within 1 % in every channel; the same
// scan with the shading switched off shows the sensor's non-uniformity.
TEST_F(CalibrationTest, WhiteIsFlatAfterShadingAndNotWithout)
{
    struct Case {
        DWORD bits, res;
        WORD grey;
        double height;
    } cases[] = {{48, 200, 0, 0.2}, {48, 300, 0, 0.2}, {48, 600, 0, 0.2}, {16, 600, 1, 0.2}, {48, 2400, 0, 0.04}, {48, 4800, 0, 0.02}};
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits at " + std::to_string(c.res) + " dpi");
        const DeviceScanRequest request = MakeRequest(c.bits, c.res, c.grey, 0.3, 0.05, 8.0, c.height);
        Image shaded, raw;
        ASSERT_TRUE(CalibratedScan(m_device, request, &shaded));
        ASSERT_TRUE(CalibratedScan(m_device, request, &raw, false));
        for (int ch = 0; ch < shaded.Channels(); ++ch) {
            double mean = 0;
            EXPECT_LT(Spread(shaded, ch, &mean), 0.01) << "channel " << ch;
            EXPECT_GT(mean, 30000) << "channel " << ch;
            EXPECT_GE(Spread(raw, ch), 0.03) << "channel " << ch;
        }
    }
}

// The front-end codes bring the black reference near LineDark and the strip near LineGain.
TEST_F(CalibrationTest, FrontEndCodesMeetTheLineTargets)
{
    Open();
    for (DWORD res : {600u, 1200u}) {
        SCOPED_TRACE(std::to_string(res) + " dpi");
        Image image;
        ASSERT_TRUE(CalibratedScan(m_device, MakeRequest(48, res, 0, 0.3, 0.05, 1.0, 0.02), &image));
        // Setting the mode up again loads its front-end list: put the calibrated codes back.
        CWM8196* afe = m_device.GetAfe();
        WORD codes[6];
        for (int c = 0; c < 3; ++c) {
            codes[c] = afe->GetCached(0x20 + c);
            codes[3 + c] = afe->GetCached(0x28 + c);
        }
        DeviceScanRequest request = MakeRequest(48, res, 0, 0.3, 0.05, 1.0, 0.02);
        m_device.PrepareScan(&request);
        for (int c = 0; c < 3; ++c) {
            afe->SetCached(0x20 + c, codes[c]);
            afe->SetCached(0x28 + c, codes[3 + c]);
            afe->MarkDirty(0x20 + c);
            afe->MarkDirty(0x28 + c);
        }
        ASSERT_TRUE(afe->Flush());
        CCalibrationState state;
        ASSERT_TRUE(m_device.MeasureAfe(&state));
        // Both lamps light the glass: the AB targets apply.
        for (int c = 0; c < 3; ++c) {
            const double dark = m_device.m_LineDarkAB->Value(c), white = m_device.m_LineGainAB->Value(c);
            EXPECT_NEAR(state.wDarkLevel[c], dark, dark * 0.05) << "channel " << c;
            EXPECT_NEAR(state.dBrightLevel[c], white, white * 0.03) << "channel " << c;
        }
    }
}

// No light: the white strip is not seen. The flatbed fails with 7, a film source with 320;
// an infrared request skips the check.
TEST_F(CalibrationTest, NoLightFailsTheFrontEndPass)
{
    struct Case {
        const char* model;
        DWORD source, flags, error;
    } cases[] = {{"flatbed", kSourceFlatbed, 0, 7}, {"senior", kSourcePositive, kScanAdapterLamps, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath(c.model, "fault=nolight")));
        DeviceScanRequest request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05, c.flags);
        request.dwSource = c.source;
        m_device.SetParameters(request);
        m_device.HomeCarriages();
        m_device.PrepareScan(&request);
        m_device.SetErrorCode(0);
        const DeviceScanRequest before = m_device.Working();
        EXPECT_EQ(m_device.DoCalibration(), 0);
        EXPECT_EQ(m_device.GetErrorCode(), c.error);
        EXPECT_EQ(m_device.Working().dwWidth, before.dwWidth);  // restored
        EXPECT_EQ(m_device.Working().dwLines, before.dwLines);
        EXPECT_EQ(m_device.Working().dwFlags, before.dwFlags);
        devtest::CloseSession(m_device);
    }
}

// The calibration line at 600 x 600 dpi: 1200 lines per inch, 5204 pixels, stationary; the
// shading words of the 600-pixel-wide request go out as 7312 bytes (14 blocks and 72 words).
TEST_F(CalibrationTest, CalibrationScansAndShadingTransfers)
{
    Open();
    DeviceScanRequest request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05);
    ASSERT_EQ(request.dwWidth, 600u);
    m_device.SetParameters(request);
    ASSERT_TRUE(m_device.HomeCarriages());
    ASSERT_TRUE(m_device.WarmUpLamp(request.dwSource, request.dwFlags));
    m_device.PrepareScan(&request);
    CSimTap::Clear();
    ASSERT_TRUE(m_device.DoCalibration());
    std::vector<DWORD> imageReads;
    std::vector<size_t> shadingSends;
    const auto& records = CSimTap::Records();
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.kind == devtest::TapRecord::ControlWrite && r.value == 0x82 && r.data.size() == 8 && r.data[3] == 0x45)
            imageReads.push_back(r.data[4] | (r.data[5] << 8) | (r.data[6] << 16) | (static_cast<DWORD>(r.data[7]) << 24));
        if (r.kind == devtest::TapRecord::ControlWrite && r.value == 0x83 && r.data.size() == 1 && r.data[0] == 0x3C) {
            // The blocks of this send: bulk writes up to the next register write.
            size_t bytes = 0;
            for (size_t j = i + 1; j < records.size(); ++j) {
                if (records[j].kind == devtest::TapRecord::ControlWrite && records[j].value == 0x83)
                    break;
                if (records[j].kind == devtest::TapRecord::BulkWrite)
                    bytes += records[j].data.size();
            }
            shadingSends.push_back(bytes);
        }
    }
    // The AFE pass reads 10 lines of 5204 pixels x 6 bytes (rounded up to the 512-byte granule).
    ASSERT_GE(imageReads.size(), 3u);
    EXPECT_EQ(imageReads[0], (10u * 5204 * 6 + 511) / 512 * 512);
    // Dark and white: two sends of the request's 600 pixels each.
    ASSERT_EQ(shadingSends.size(), 2u);
    for (size_t bytes : shadingSends)
        EXPECT_EQ(bytes, 7312u);
}

// A mode with the shading bit clear is not calibrated and its scan record is not moved.
TEST_F(CalibrationTest, ShadingBitClearSkipsCalibration)
{
    Open();
    DeviceScanRequest request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05);
    m_device.SetParameters(request);
    m_device.PrepareScan(&request);
    m_device.ModifyRegister(0x01, 0x20, 0x00, 0);
    const DeviceScanRequest before = m_device.Working();
    CSimTap::Clear();
    EXPECT_EQ(m_device.DoCalibration(), 1);
    EXPECT_EQ(m_device.Working().dwLeft, before.dwLeft);
    EXPECT_EQ(m_device.Working().dwTop, before.dwTop);
    for (const auto& r : CSimTap::Records())
        EXPECT_FALSE(r.kind == devtest::TapRecord::BulkRead || r.kind == devtest::TapRecord::BulkWrite);
}

// Raw mode (section RAW, IsRawFlag 1) calibrates with neutral coefficients: dark 0 and unity
// gain reach the shading memory, and the calibration succeeds.
TEST_F(CalibrationTest, RawModeSendsNeutralCoefficients)
{
    const char* text = nullptr;
    const DWORD length = CSystem::Instance().GetDefaultSettings(&text);
    std::string settings(text, length ? length - 1 : 0);
    const size_t raw = settings.find("[RAW]\n");
    ASSERT_NE(raw, std::string::npos);
    settings.insert(raw + 6, "IsRawFlag=1\n");
    ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath(), &settings));
    DeviceScanRequest request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05);
    m_device.SetParameters(request);
    ASSERT_TRUE(m_device.HomeCarriages());
    ASSERT_TRUE(m_device.WarmUpLamp(request.dwSource, request.dwFlags));
    m_device.PrepareScan(&request);
    CSimTap::Clear();
    ASSERT_EQ(m_device.DoCalibration(), 1);
    std::vector<BYTE> shading;
    bool selected = false;
    for (const auto& r : CSimTap::Records()) {
        if (r.kind == devtest::TapRecord::ControlWrite && r.value == 0x83)
            selected = r.data.size() == 1 && r.data[0] == 0x3C;
        else if (selected && r.kind == devtest::TapRecord::BulkWrite)
            shading.insert(shading.end(), r.data.begin(), r.data.end());
    }
    ASSERT_EQ(shading.size(), 7312u);  // one send: the white step does not run
    for (size_t block = 0; block < shading.size(); block += 512)
        for (size_t i = block; i < std::min(block + 504, shading.size()); i += 4) {
            EXPECT_EQ(shading[i] | (shading[i + 1] << 8), 0) << i;
            EXPECT_EQ(shading[i + 2] | (shading[i + 3] << 8), 0x2000) << i;
        }
}

// A dark-shading read that never completes fails the calibration (the shading memory would be
// wrong) and gives the scan record back unchanged.
TEST_F(CalibrationTest, StalledDarkReadFailsTheCalibration)
{
    auto start = [&](const std::string& options, DeviceScanRequest* request) {
        ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath("flatbed", options)));
        m_device.SetParameters(*request);
        ASSERT_TRUE(m_device.HomeCarriages());
        ASSERT_TRUE(m_device.WarmUpLamp(request->dwSource, request->dwFlags));
        m_device.PrepareScan(request);
    };
    // Where the dark pass's bulk read falls in a fault-free session: the simulator counts the
    // recorded (memory) reads and the image reads, one per image read of these small scans.
    DeviceScanRequest request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05);
    CSimTap::Clear();
    start("", &request);
    const size_t calibrationStart = CSimTap::Records().size();
    ASSERT_EQ(m_device.DoCalibration(), 1);
    size_t memoryReads = 0, imageReads = 0, darkRead = 0;
    int calibrationHeaders = 0;
    const auto& records = CSimTap::Records();
    for (size_t k = 0; k < records.size() && darkRead == 0; ++k) {
        const auto& r = records[k];
        if (r.kind == devtest::TapRecord::BulkRead)
            ++memoryReads;
        if (r.kind == devtest::TapRecord::ControlWrite && r.value == 0x82 && r.data.size() == 8 && r.data[3] == 0x45) {
            if (k >= calibrationStart && ++calibrationHeaders == 2)
                darkRead = memoryReads + imageReads + 1;
            ++imageReads;
        }
    }
    ASSERT_GT(darkRead, 0u);
    devtest::CloseSession(m_device);

    request = MakeRequest(48, 600, 0, 0.3, 0.05, 1.0, 0.05);
    start("fault=stall:" + std::to_string(darkRead), &request);
    const DeviceScanRequest before = m_device.Working();
    m_device.SetErrorCode(0);
    EXPECT_EQ(m_device.DoCalibration(), 0);
    EXPECT_NE(m_device.GetErrorCode(), 0u);
    EXPECT_EQ(m_device.Working().dwLeft, before.dwLeft);
    EXPECT_EQ(m_device.Working().dwTop, before.dwTop);
    EXPECT_EQ(m_device.Working().dwWidth, before.dwWidth);
}
