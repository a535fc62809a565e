// Lamps, warm-up, timing and slope through CDevice against the simulator, with the device's log read back.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "log_capture.h"
#include "diagnostics/log_settings.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/system.h"

using devtest::OpenSession;

namespace {

devtest::CLogCapture* const kLog = devtest::AddLogCapture("engine-test.log");

std::vector<int> Numbers(const std::string& text, const std::string& pattern)
{
    std::vector<int> values;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        values.push_back(std::stoi((*it)[1].str()));
    return values;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OpenSession(m_device, devtest::FreshTapPath()));
        kLog->NewText();
    }
    void TearDown() override { devtest::CloseSession(m_device); }
    DWORD Now() { return m_device.GetClock()->GetTickCount(); }
    BYTE Reg(int reg) { return m_device.GetRegister(reg, 1); }

    CDevice m_device;
};

}  // namespace

// From cold: the overdrive and stability phases run on the device clock and write their lines;
// the warm lamp is not warmed again.
TEST_F(EngineTest, WarmUpFromColdRunsBothPhasesOnce)
{
    const DWORD start = Now();
    ASSERT_EQ(m_device.WarmUpLamp(kSourceFlatbed, kScanLampA | kScanLampB), 1);
    const DWORD took = Now() - start;
    const std::string log = kLog->NewText();
    EXPECT_NE(log.find("==========================OverDriver====================="), std::string::npos);
    EXPECT_NE(log.find("========================Check Stable====================="), std::string::npos);
    EXPECT_NE(log.find("==========================END WarmUp====================="), std::string::npos);
    const std::vector<int> overdrive = Numbers(log, "Overdrive:  Average=(\\d+), stable count=\\d+, target stable count=3");
    const std::vector<int> stable = Numbers(log, "Stable: average=(\\d+), stable count=\\d+, target stable count=10");
    ASSERT_GE(overdrive.size(), 2u);
    ASSERT_GE(stable.size(), 5u);
    // The lamp brightens during the overdrive and settles in the stability check.
    EXPECT_GT(overdrive.back(), overdrive.front());
    EXPECT_NEAR(stable.back(), stable[stable.size() - 2], 1);
    // The total the log reports is the device time the warm-up took.
    const std::vector<int> total = Numbers(log, "Warmup Total = (\\d+)\\.\\d+, \\(Overdrive=");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NEAR(total[0], took / 1000.0, 1.0);
    EXPECT_GT(took, 5000u);
    EXPECT_LT(took, 40000u + 140000u + 60000u);
    BYTE flag = 0;
    ASSERT_EQ(m_device.GetLampFlag(&flag), 1);
    EXPECT_EQ(flag, 1);

    const DWORD again = Now();
    ASSERT_EQ(m_device.WarmUpLamp(kSourceFlatbed, kScanLampA | kScanLampB), 1);
    EXPECT_LT(Now() - again, 1000u);
    EXPECT_EQ(kLog->NewText().find("OverDriver"), std::string::npos);
}

// "MorphidWrap.ini" in the driver folder bounds the overdrive: it stops at the first average
// that reaches the bound.
TEST_F(EngineTest, OverrideFileBoundsTheOverdrive)
{
    const std::string folder = platform::TempDirectory();
    const char* unused = nullptr;
    CSystem::Instance().ReadSettingsFile(&unused, (folder + "no-such-driver.ini").c_str());
    const DWORD bound = 60;
    {
        std::ofstream file(folder + "MorphidWrap.ini");
        file << "[Flatbed]\nODUpperBound=" << bound << "\n";
    }
    ASSERT_EQ(m_device.WarmUpLamp(kSourceFlatbed, kScanLampA), 1);
    platform::RemoveFile(folder + "MorphidWrap.ini");
    const std::vector<int> overdrive = Numbers(kLog->NewText(), "Overdrive:  Average=(\\d+)");
    ASSERT_FALSE(overdrive.empty());
    EXPECT_GE(overdrive.back(), static_cast<int>(bound));
    for (size_t i = 0; i + 1 < overdrive.size(); ++i)
        EXPECT_LT(overdrive[i], static_cast<int>(bound)) << "measurement " << i;
}

TEST_F(EngineTest, LampTimerCountAndMultiplier)
{
    struct Case {
        DWORD value, count, multiplier, timer;
    };
    const Case cases[] = {{45, 11, 2, 44}, {20, 10, 1, 20}, {60, 15, 2, 60}, {200, 15, 2, 60}, {31, 7, 2, 28}, {9, 9, 0, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(m_device.SetLampTimer(c.value), 1);
        EXPECT_EQ(Reg(0x03) & 0x0F, c.count);
        EXPECT_EQ((Reg(0x05) >> 4) & 0x03, c.multiplier);
        EXPECT_EQ(m_device.GetLampTimer(), c.timer);
    }
}

TEST_F(EngineTest, LampSelection)
{
    // No lamp bits: both flatbed lamps (code 3), warm flag cleared for a new selection.
    ASSERT_EQ(m_device.SelectLamps(0), 1);
    BYTE code = 0;
    ASSERT_EQ(m_device.GetStoredLampBits(&code), 1);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(m_device.GetLampSelection(), static_cast<DWORD>(kScanLampA | kScanLampB));
    ASSERT_EQ(m_device.LampControl(1, 0), 1);
    EXPECT_EQ(Reg(0x03) & 0x30, 0x10);  // power on, flatbed side
    EXPECT_EQ(Reg(0xA6) & 0xC0, 0xC0);  // lamps A and B

    // The adapter's lamp A after the flatbed: all off, half a second, then the adapter side.
    const DWORD start = Now();
    ASSERT_EQ(m_device.SelectLamps(kScanAdapterLamps | kScanLampA), 1);
    EXPECT_GE(Now() - start, 500u);
    ASSERT_EQ(m_device.GetStoredLampBits(&code), 1);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(Reg(0x03) & 0x30, 0x30);
    EXPECT_EQ(Reg(0xA6) & 0xE0, 0x20);  // adapter lamp A only
    EXPECT_EQ(m_device.IsLampOn(0), 0);  // the flatbed side is not selected

    ASSERT_EQ(m_device.LampControl(0, 0), 1);
    EXPECT_EQ(Reg(0x03) & 0x10, 0);
}

TEST_F(EngineTest, MultiExposure)
{
    ASSERT_EQ(m_device.ProgramMode(kSourceFlatbed, 24, 600, kScanLampA | kScanLampB), 1);
    m_device.SetLPeriod(0x1580);
    m_device.ModifyRegister(0x1C, 0x07, 0x02, 0);  // 22016 clocks
    const BYTE r17 = m_device.GetRegister(0x17, 0);
    ASSERT_EQ(m_device.SetMultiExposure(100, 100, 100), 1);
    EXPECT_EQ(m_device.GetLPeriod(), 0x1580u);
    EXPECT_EQ(m_device.GetTgTime(), 2u);
    EXPECT_EQ(m_device.GetRegister(0x17, 0), r17);

    // m = 260: total 360 x 22047 needs one more TGTIME step; base 2752.
    ASSERT_EQ(m_device.SetMultiExposure(100, 155, 260), 1);
    EXPECT_EQ(m_device.GetTgTime(), 3u);
    auto word = [&](int reg) { return (m_device.GetRegister(reg, 0) << 8) | m_device.GetRegister(reg + 1, 0); };
    EXPECT_EQ(word(0x10), 7155);  // 260 x 2752 / 100
    EXPECT_EQ(word(0x12), 5641);  // 205 x 2752 / 100
    EXPECT_EQ(word(0x14), 2752);
    EXPECT_EQ(m_device.GetLPeriod(), 9908u);  // (360 x 2752 + 99) / 100
    EXPECT_EQ(m_device.GetRegister(0x17, 0) >> 6, 1);
    // Each channel's time beyond its exposure is its percentage of the base period.
    EXPECT_NEAR((9908 - word(0x12)) / 2752.0, 1.55, 0.01);
    EXPECT_NEAR((9908 - word(0x10)) / 2752.0, 1.00, 0.01);
    EXPECT_NE(kLog->NewText().find("SetMultiExposure: TGTIME =3, LPERIOD = 26b4(9908)"), std::string::npos);
}

// At 300 dpi with full steps of a 2400-step motor, the line period becomes a multiple of 8.
TEST_F(EngineTest, ScanSlopeRoundsTheLinePeriodToTheStepRatio)
{
    DeviceScanRequest request = {};
    request.dwSource = kSourceFlatbed;
    request.dwBitsPerPixel = 24;
    request.dwXResolution = request.dwYResolution = 300;
    request.dwFlags = kScanLampA | kScanLampB | kScanFlatbedCarriage;
    m_device.SetParameters(request);
    ASSERT_EQ(m_device.ProgramMode(kSourceFlatbed, 24, 300, request.dwFlags), 1);
    m_device.ModifyRegister(0x67, 0xC0, 0x00, 0);
    m_device.SetLPeriod(0x1581);
    kLog->NewText();
    ASSERT_EQ(m_device.DownloadScanSlope(), 1);
    EXPECT_EQ(m_device.GetLPeriod(), 0x1588u);
    const std::string log = kLog->NewText();
    EXPECT_NE(log.find("DownloadScanSlope: img->dpi.y(300) < SetDpi(2400). Old LPERIOD=1581(5505).  Ratio = 8"),
              std::string::npos);
    EXPECT_NE(log.find("DownloadScanSlope: new LPERIOD is 1588(5512)"), std::string::npos);
    EXPECT_GE(m_device.GetRegister(0x21, 0), 2);
}

// The approach takes off the acceleration the scan will run: the steps AccelerationSteps counts
// are those the scan slope programs (0x21 step-time units), also where the table reaches the
// scan speed at once and the chip still runs its two units (1200 dpi and up).
TEST_F(EngineTest, AccelerationStepsAreTheStepsTheScanSlopeRuns)
{
    for (DWORD res : {200u, 300u, 600u, 1200u, 2400u, 4800u}) {
        SCOPED_TRACE(res);
        DeviceScanRequest request = {};
        request.dwSource = kSourceFlatbed;
        request.dwBitsPerPixel = 24;
        request.dwXResolution = request.dwYResolution = res;
        request.dwFlags = kScanLampA | kScanFlatbedCarriage;
        m_device.SetParameters(request);
        ASSERT_EQ(m_device.ProgramMode(kSourceFlatbed, 24, res, request.dwFlags), 1);
        const DWORD counted = m_device.AccelerationSteps();
        ASSERT_EQ(m_device.DownloadScanSlope(), 1);
        EXPECT_EQ(counted, m_device.GetRegister(0x21, 0) * m_device.GetStepTimeFactor());
    }
}

// The window of a 600 dpi colour scan 5100 pixels wide behind 0x1F dummy pixels ends at
// pixel 5131; a line period of 5000 clocks grows to 5136.
TEST_F(EngineTest, ScanWindowGrowsTheLinePeriod)
{
    DeviceScanRequest request = {};
    request.dwSource = kSourceFlatbed;
    request.dwBitsPerPixel = 24;
    request.dwXResolution = request.dwYResolution = 600;
    request.dwWidth = 5100;
    request.dwBytesPerLine = 5100 * 3;
    request.dwLines = 4;
    request.dwTop = 600;
    request.dwFlags = kScanLampA | kScanLampB | kScanFlatbedCarriage;
    m_device.SetParameters(request);
    m_device.PrepareScan(&request);
    m_device.ModifyRegister(0x34, 0xFF, 0x1F, 0);
    m_device.ModifyRegister(0x1C, 0x07, 0x01, 0);
    m_device.SetLPeriod(2500);
    kLog->NewText();
    ASSERT_EQ(m_device.BeginScan(0), 1);
    auto word = [&](int reg) { return (m_device.GetRegister(reg, 0) << 8) | m_device.GetRegister(reg + 1, 0); };
    EXPECT_EQ(word(0x30), 31);
    EXPECT_EQ(word(0x32), 5131);
    const std::string log = kLog->NewText();
    EXPECT_NE(log.find("SetScanWindow: endPixel (5131) >= lperiod (5000)"), std::string::npos);
    EXPECT_NE(log.find("SetScanWindow: new LPERIOD = a08(2568)"), std::string::npos);
    std::vector<BYTE> lines(request.dwBytesPerLine * request.dwLines);
    EXPECT_EQ(m_device.ReadScanData(lines.data(), static_cast<DWORD>(lines.size())), 1);
    m_device.FinishScan(0);
}

// A move of one inch drives the carriage one inch, and back; homing finds the sensor.
TEST_F(EngineTest, MovesAndHoming)
{
    ASSERT_EQ(m_device.HomeCarriages(), 1);
    EXPECT_EQ(m_device.GetCarriagePosition(0), 0);
    ASSERT_EQ(m_device.Move(4800, 1, kScanFlatbedCarriage, 0), 1);
    EXPECT_NEAR(m_device.GetCarriagePosition(0), 4800, 4);
    ASSERT_EQ(m_device.Move(-2400, 1, kScanFlatbedCarriage, 0), 1);
    EXPECT_NEAR(m_device.GetCarriagePosition(0), 2400, 4);
    ASSERT_EQ(m_device.MoveHome(0), 1);
    BYTE status = m_device.GetRegister(0x41, 1);
    EXPECT_EQ(status & 0x09, 0x08);
}

// A motor that never reports idle: Move and MoveHome give up after the device-time limit.
TEST(EngineStuckMotor, MovesGiveUpAfterTheirLimit)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("flatbed", "fault=motorstuck")));
    const DWORD start = device.GetClock()->GetTickCount();
    EXPECT_EQ(device.Move(4800, 1, kScanFlatbedCarriage, 0), 0);
    const DWORD took = device.GetClock()->GetTickCount() - start;
    EXPECT_GE(took, CDevice::kMoveLimitMs);
    EXPECT_LT(took, CDevice::kMoveLimitMs + 2000);
    EXPECT_EQ(device.MoveHome(0), 0);
    devtest::CloseSession(device);
}
