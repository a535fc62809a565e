// Calibration with every log category on: the calibration dumps, the lamp sets' lists and the exposure factor.
#include <filesystem>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "log_capture.h"
#include "diagnostics/log_settings.h"
#include "platform/registry.h"
#include "platform/system.h"

using devtest::OpenSession;

namespace {

// Created during static initialization, before any test runs, and shared by all tests here.
// NewText hands out what was logged since its previous call, so a call whose result is ignored
// serves to discard earlier lines.
devtest::CLogCapture* const kLog = devtest::AddLogCapture("calibration-log-test.log");

DeviceScanRequest Request(DWORD source, DWORD res, DWORD width, DWORD flags)
{
    DeviceScanRequest r = {};
    r.dwSource = source;
    r.dwBitsPerPixel = 48;
    r.dwXResolution = r.dwYResolution = res;
    r.dwLeft = 60;
    r.dwTop = 30;
    r.dwWidth = width;
    // 48 bits per pixel are three 16-bit samples, or 6 bytes: a width of 600 gives 3600 bytes per
    // line.
    r.dwBytesPerLine = width * 6;
    r.dwLines = 20;
    r.dwFlags = kScanStaggered | kScanFlatbedCarriage | flags;
    return r;
}

// Every calibration dump in the temporary folder goes, so that each test numbers from 1.
void RemoveDumps()
{
    // The error code overloads keep a missing folder or a file that can't be removed from throwing
    // out of the set-up or tear-down.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platform::TempDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        for (const char* prefix : {"AFE_LineShading_", "DarkShading_", "WhiteShading_"})
            if (name.rfind(prefix, 0) == 0)
                std::filesystem::remove(entry.path(), error);
    }
}

class CalibrationLogTest : public ::testing::Test {
protected:
    // Cleans up before the test as well as after it, because dumps left by an interrupted run
    // would shift the numbers in the expected names.
    void SetUp() override { RemoveDumps(); }
    void Open(const std::string& model = "flatbed", const std::string& options = "")
    {
        ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath(model, options)));
        kLog->NewText();
    }
    void TearDown() override
    {
        devtest::CloseSession(m_device);
        RemoveDumps();
    }
    // The scan start up to calibration: parameters, homing, warm-up, the mode.
    ::testing::AssertionResult StartUp(DeviceScanRequest* request)
    {
        m_device.SetParameters(*request);
        // The order matters: the lamp is warmed up only if homing succeeded, and the error code
        // then belongs to whichever step failed. Returning an assertion result lets the calling
        // test stop with that code in its message.
        if (!m_device.HomeCarriages() || !m_device.WarmUpLamp(request->dwSource, request->dwFlags))
            return ::testing::AssertionFailure() << "error " << m_device.GetErrorCode();
        m_device.PrepareScan(request);
        return ::testing::AssertionSuccess();
    }
    CDevice m_device;
};

}  // namespace

// The three calibration dumps: raw, named by the lines they hold, numbered from 1.
TEST_F(CalibrationLogTest, DumpsOfTheThreeSteps)
{
    Open();
    DeviceScanRequest request = Request(kSourceFlatbed, 600, 600, kScanLampA | kScanLampB);
    ASSERT_TRUE(StartUp(&request));
    ASSERT_EQ(m_device.DoCalibration(), 1);
    const std::string dir = platform::TempDirectory();
    // The size is pixels x 6 bytes x lines, with pixels and lines taken from the name: 5204 x 6 x
    // 10 = 312240 bytes for the first dump. That one is 5204 pixels wide although the scan is 600;
    // the two shading dumps have the width of the scan.
    struct Dump {
        std::string name;
        size_t bytes;
    } dumps[] = {{"AFE_LineShading_5204x10_600ppi_1.raw", 5204u * 6 * 10},
                 {"DarkShading_600x120_600ppi_1.raw", 600u * 6 * 120},
                 {"WhiteShading_600x72_600ppi_1.raw", 600u * 6 * 72}};
    const std::string log = kLog->NewText();
    for (const Dump& d : dumps) {
        std::string contents;
        ASSERT_TRUE(platform::ReadWholeFile(dir + d.name, &contents)) << d.name;
        EXPECT_EQ(contents.size(), d.bytes) << d.name;
        EXPECT_NE(log.find("WriteToBMP: Log file " + dir + d.name + " created"), std::string::npos) << d.name;
        // Dark lines hold the black level, white lines the strip: neither is blank.
        size_t nonZero = 0;
        // Looks at the second byte of each 16-bit sample, which is half of the file. Passing a
        // quarter of the file size therefore means that more than half of the samples are nonzero
        // there.
        for (size_t i = 1; i < contents.size(); i += 2)
            nonZero += contents[i] != 0;
        EXPECT_GT(nonZero, contents.size() / 4) << d.name;
    }
}

// The request's lamp flags choose the lists (seen in the pixel offsets the log names).
TEST_F(CalibrationLogTest, LampFlagsChooseTheLists)
{
    // Each lamp combination has a list of its own: both flatbed lamps give 1a0, not the sum of 80
    // and f0, which would be 170. Infrared takes precedence over the lamp flags, so both infrared
    // rows expect 40, and lamp B gives 200 on the adapter against f0 on the flatbed.
    struct Case {
        DWORD source, flags;
        const char* pixelDark;
    } cases[] = {
        {kSourceFlatbed, kScanLampA, "(80,80,80)"},
        {kSourceFlatbed, kScanLampB, "(f0,f0,f0)"},
        {kSourceFlatbed, kScanLampA | kScanLampB, "(1a0,1a0,1a0)"},
        {kSourcePositive, kScanLampA | kScanLampB | kScanInfrared | kScanAdapterLamps, "(40,40,40)"},
        {kSourcePositive, kScanInfrared | kScanAdapterLamps, "(40,40,40)"},
        {kSourcePositive, kScanLampB | kScanAdapterLamps, "(200,200,200)"},
    };
    Open("senior", "fault=nolight");
    for (const Case& c : cases) {
        DeviceScanRequest request = Request(c.source, 600, 600, c.flags);
        m_device.SetParameters(request);
        m_device.PrepareScan(&request);
        // The result is left unchecked because only the logged offsets matter here, and homing and
        // warm-up are skipped for the same reason.
        m_device.DoCalibration();
        const std::string log = kLog->NewText();
        EXPECT_NE(log.find(std::string("Pixel Offset (dark) R,G,B ") + c.pixelDark), std::string::npos)
            << "flags " << std::hex << c.flags << "\n" << log.substr(0, 2000);
    }
}

// A factor of 2.0 on LPERIOD 0xC000 at TGTIME 0 doubles the line period as 0xC000 at TGTIME 1.
TEST_F(CalibrationLogTest, ExposureFactorScalesTheLinePeriod)
{
    Open();
    DeviceScanRequest request = Request(kSourceFlatbed, 600, 600, kScanLampA | kScanLampB);
    ASSERT_TRUE(StartUp(&request));
    // Set after StartUp, so that calibration starts from these values and not from those of the
    // scan mode. TGTIME is the low three bits of 0x1C; LPERIOD has its high byte in 0x38 and its
    // low byte in 0x39.
    m_device.ModifyRegister(0x1C, 0x07, 0x00, 1);
    m_device.ModifyRegister(0x38, 0xFF, 0xC0, 1);
    m_device.ModifyRegister(0x39, 0xFF, 0x00, 1);
    // The factor is given in thousandths: 2000 is logged as 2.000000.
    ASSERT_TRUE(m_device.OverrideExposureFactor(2000));
    kLog->NewText();
    ASSERT_EQ(m_device.DoCalibration(), 1);
    // Twice 0xC000 (49152) is 0x18000 (98304), too large for the 16-bit LPERIOD. Raising TGTIME
    // from 0 to 1 doubles the period instead, so LPERIOD itself stays at 0xC000.
    EXPECT_EQ(m_device.GetRegister(0x1C, 0) & 0x07, 1);
    EXPECT_EQ((m_device.GetRegister(0x38, 0) << 8) | m_device.GetRegister(0x39, 0), 0xC000);
    const std::string log = kLog->NewText();
    EXPECT_NE(log.find("DoCalibration: factor to apply: 2.000000"), std::string::npos);
    EXPECT_NE(log.find("DoCalibration: New TGTIME=1, LPERIOD=c000(49152), final lperiod=18000(98304)"), std::string::npos)
        << log.substr(0, 3000);
}
