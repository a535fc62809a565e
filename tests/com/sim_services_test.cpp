// Lamps, lamp timer, instant warm-up and template detection through COM on the simulated scanner:
// what the hardware did, as the driver reads it back.
#include <chrono>
#include <string>
#include <thread>

#include "scanner_fixture.h"

namespace comtest {
namespace {

// The simulator keeps a path's powered state for the process: every test opens paths of its own
// (a distinct seed), so it starts from a cold scanner.
class SimServicesTest : public ScannerTest {
protected:
    SimServicesTest() { m_devicePath = "sim:"; }

    unsigned char FlatbedLamp()
    {
        unsigned char on = 9;
        ULONG error = 99;
        EXPECT_EQ(m_scanner->GetLampStatus(m_session, &on, &error), S_OK);
        EXPECT_EQ(error, 0u);
        return on;
    }

    unsigned char AdapterLamp()
    {
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        unsigned char on = 9;
        ULONG error = 99;
        EXPECT_EQ(xpa->GetXPALampStatus(m_session, &on, &error), S_OK);
        EXPECT_EQ(error, 0u);
        return on;
    }

    // Lets the device's virtual time run on: each full read of the parameter memory waits on its
    // busy flag, and that wait advances the device clock. No scan or move runs meanwhile.
    void IdleRead()
    {
        CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
        BYTE buffer[128];
        ULONG actual = 0;
        ULONG error = 0;
        ASSERT_EQ(nvram->ReadNVRAM(m_session, 0, 128, buffer, &actual, &error), S_OK);
    }

    // Idle reads until the flatbed (or adapter) lamp reads as lit: the lit bit follows the power
    // after a short delay. False when it never does.
    bool WaitLit(int limit = 50, bool adapter = false)
    {
        for (int i = 0; i < limit; ++i) {
            if ((adapter ? AdapterLamp() : FlatbedLamp()) == 1)
                return true;
            IdleRead();
        }
        return false;
    }

    // With `minutes` on the lamp timer and the lamp on: the idle reads until the time-out
    // switched the lamp off, or -1.
    int ReadsUntilTimeOut(const std::string& path, USHORT minutes)
    {
        Open(path);
        CRef<ILampTimer> timer = As<ILampTimer>(IID_ILampTimer);
        ULONG error = 99;
        EXPECT_EQ(timer->SetLampTimer(m_session, minutes, &error), S_OK);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
        int reads = -1;
        if (WaitLit()) {
            for (int i = 0; i < 5000; ++i) {
                IdleRead();
                if (FlatbedLamp() == 0) {
                    reads = i;
                    break;
                }
            }
        }
        Close();
        return reads;
    }
};

TEST_F(SimServicesTest, FlatbedLampOnAndOff)
{
    Open("sim:flatbed?seed=101");
    EXPECT_EQ(FlatbedLamp(), 0);
    ULONG error = 99;
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(WaitLit());
    EXPECT_EQ(AdapterLamp(), 0);  // the flatbed side is selected
    EXPECT_GE(CountInLog("Flatbed lamp is ON"), 1);
    EXPECT_GE(CountInLog("XPA lamp is OFF"), 1);

    // Already lit: LampOn leaves the lamp as it is.
    ClearLog();
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    EXPECT_EQ(FlatbedLamp(), 1);

    ClearLog();
    ASSERT_EQ(m_scanner->LampOff(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(FlatbedLamp(), 0);  // the power goes at once
    EXPECT_EQ(CountInLog("Flatbed lamp is OFF"), 1);
    EXPECT_NE(LogText().find(ExitLine("LampOff") + " Returned 0x0"), std::string::npos) << LogText();
}

TEST_F(SimServicesTest, AdapterLampsOnTheLargeAdapter)
{
    Open("sim:senior?seed=102");
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    ULONG error = 99;
    ASSERT_EQ(xpa->XPALampOn(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(WaitLit(50, true));
    EXPECT_EQ(FlatbedLamp(), 0);  // the adapter side is selected: the flatbed lamp reads off
    EXPECT_GE(CountInLog("XPA lamp is ON"), 1);
    ClearLog();
    ASSERT_EQ(xpa->XPALampOff(m_session, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(AdapterLamp(), 0);
    EXPECT_EQ(CountInLog("XPA lamp is OFF"), 1);
}

TEST_F(SimServicesTest, ALampWithoutLightNeverReadsLit)
{
    Open("sim:flatbed?seed=103&fault=nolight");
    ULONG error = 99;
    // The switching itself succeeds; the lamp status reports what the scanner sees.
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    EXPECT_FALSE(WaitLit(20));
    EXPECT_EQ(CountInLog("Flatbed lamp is ON"), 0);
    EXPECT_GE(CountInLog("Flatbed lamp is OFF"), 20);
}

TEST_F(SimServicesTest, TheLampTimerSwitchesTheLampOffAfterItsMinutes)
{
    const int oneMinute = ReadsUntilTimeOut("sim:flatbed?seed=104", 1);
    const int twoMinutes = ReadsUntilTimeOut("sim:flatbed?seed=105", 2);
    ASSERT_GT(oneMinute, 0);
    ASSERT_GT(twoMinutes, 0);
    // The same idle reads take the same device time: twice the minutes, about twice the reads.
    EXPECT_GT(twoMinutes, oneMinute * 3 / 2);
    EXPECT_LT(twoMinutes, oneMinute * 5 / 2);
    // Timer 0 turns the time-out off: the lamp outlasts both.
    Open("sim:flatbed?seed=106");
    CRef<ILampTimer> timer = As<ILampTimer>(IID_ILampTimer);
    ULONG error = 99;
    ASSERT_EQ(timer->SetLampTimer(m_session, 0, &error), S_OK);
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    ASSERT_TRUE(WaitLit());
    for (int i = 0; i < twoMinutes * 3 / 2; ++i)
        IdleRead();
    EXPECT_EQ(FlatbedLamp(), 1);
}

TEST_F(SimServicesTest, InstantWarmupIsKeptInTheParameterMemory)
{
    Open("sim:flatbed?seed=107");
    CRef<ILampInstantWarmup> warmup = As<ILampInstantWarmup>(IID_ILampInstantWarmup);
    CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
    ULONG error = 99;
    ClearLog();
    for (BYTE set : {BYTE{5}, BYTE{0}}) {
        SCOPED_TRACE(static_cast<int>(set));
        ASSERT_EQ(warmup->SetLampInstantWarmupState(m_session, set, &error), S_OK);
        EXPECT_EQ(error, 0u);
        BYTE stored = 9;
        ULONG actual = 0;
        ASSERT_EQ(nvram->ReadNVRAM(m_session, 112, 1, &stored, &actual, &error), S_OK);
        EXPECT_EQ(stored, set);
        BYTE state = 9;
        ASSERT_EQ(warmup->GetLampInstantWarmupState(m_session, &state, &error), S_OK);
        EXPECT_EQ(state, set);
    }
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state set to ON"), 1);
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state set to OFF"), 1);
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state is ON"), 1);
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state is OFF"), 1);
}

TEST_F(SimServicesTest, TemplateDetectionOnTheLargeAdapter)
{
    struct Case {
        const char* path;
        HRESULT result;
        ULONG error;
        USHORT found;
        int type;  // what the device's detection saw
    };
    for (const Case& c : {
             Case{"sim:senior?seed=110&template=1", S_OK, 0, 1, 1},
             Case{"sim:senior?seed=111&template=2", S_OK, 0, 2, 2},
             Case{"sim:senior?seed=112&template=3", S_OK, 0, 3, 3},
             Case{"sim:senior?seed=113&template=0", E_FAIL, DERR_TEMPLATE, 0, 0},
             Case{"sim:senior?seed=114&fault=nolight", E_FAIL, DERR_BACKING_NOT_REMOVED, 0, -1},
         }) {
        SCOPED_TRACE(c.path);
        Open(c.path);
        ClearLog();
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        USHORT found = 99;
        ULONG error = 99;
        EXPECT_EQ(xpa->TemplateDetect(m_session, &found, &error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(CountInLog("TemplateDetect: template type"), 1);
        EXPECT_EQ(CountInLog("TemplateDetect: template type " + std::to_string(c.type)), 1);
        EXPECT_EQ(CountInLog("Detected Template #: "), c.result == S_OK ? 1 : 0);
        // A found template is selected: the next call returns it without scanning again. A
        // failed detection selects nothing, so the next call detects again.
        found = 99;
        EXPECT_EQ(xpa->TemplateDetect(m_session, &found, &error), c.result);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(CountInLog("TemplateDetect: template type"), c.result == S_OK ? 1 : 2);
        Close();
    }
}

TEST_F(SimServicesTest, ASelectedTemplateAndAMissingAdapterNeedNoDetection)
{
    Open("sim:senior?seed=115&template=3");
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    ULONG error = 99;
    ASSERT_EQ(xpa->SetTemplate(m_session, 2, &error), S_OK);
    USHORT found = 99;
    ASSERT_EQ(xpa->TemplateDetect(m_session, &found, &error), S_OK);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(CountInLog("Template 2 selected"), 1);
    EXPECT_EQ(CountInLog("TemplateDetect: template type"), 0);
    Close();

    Open("sim:flatbed?seed=116");
    xpa.Reset(Query<IXPA4>(m_scanner.get(), IID_IXPA4));
    ClearLog();
    found = 99;
    EXPECT_EQ(xpa->TemplateDetect(m_session, &found, &error), E_FAIL);
    EXPECT_EQ(error, DERR_UNPLUGGED);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(CountInLog("TemplateDetect: template type"), 0);
    EXPECT_NE(LogText().find("DaxelError=DERR_UNPLUGGED (TMA) (142)"), std::string::npos);
}

}  // namespace
}  // namespace comtest
