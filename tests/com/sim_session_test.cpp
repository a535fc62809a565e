// Sessions on the simulated scanner: the open powers a real (simulated) device, and the services
// reach its parameter memory, buttons and adapters.
#include <cstring>
#include <string>

#include "scanner_fixture.h"

namespace comtest {
namespace {

// Opens its simulated device in each test.
class SimSessionTest : public ScannerTest {
protected:
    SimSessionTest() { m_devicePath = "sim:"; }
};

// Both the flatbed and the junior path report scanner model R7731, so the adapter fields are what
// tells these rows apart. Without an adapter the calls still succeed: the flatbed row expects an
// empty adapter model, width 0 and not ready, yet 4 templates.
TEST_F(SimSessionTest, EveryModelReportsItsAdapters)
{
    struct Case {
        const char* path;
        const char* model;
        const char* adapter;
        ULONG maxWidth;
        USHORT templates;
    };
    for (const Case& c : {Case{"sim:flatbed", "R7731", "", 0, 4}, Case{"sim:senior", "R7735", "35", 2500, 4},
                          Case{"sim:junior", "R7731", "31", 500, 2}}) {
        SCOPED_TRACE(c.path);
        Open(c.path);
        ULONG error = 0;
        SCANNER_CAPABILITIES caps;
        ASSERT_EQ(m_scanner->GetScannerCapabilities(m_session, &caps, &error), S_OK);
        EXPECT_STREQ(reinterpret_cast<const char*>(caps.byModelNumber), c.model);
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        XPA_CAPABILITIES xcaps;
        ASSERT_EQ(xpa->GetXPACapabilities(m_session, &xcaps, &error), S_OK);
        EXPECT_STREQ(reinterpret_cast<const char*>(xcaps.byModelNumber), c.adapter);
        EXPECT_EQ(xcaps.dwMaximumWidth, c.maxWidth);
        XPA3_CAPABILITIES x3;
        ASSERT_EQ(xpa->GetXPA3Capabilities(m_session, &x3, &error), S_OK);
        EXPECT_EQ(x3.wNumTemplates, c.templates);
        unsigned char ready = 9;
        ASSERT_EQ(xpa->XPAIsReady(m_session, &ready, &error), S_OK);
        // Readiness follows from the width column: 2500 and 500 expect 1, and 0 expects 0. The
        // starting value 9 makes a call that succeeds without writing its result fail here.
        EXPECT_EQ(ready, c.maxWidth != 0 ? 1 : 0);
        Close();
    }
}

// A second open of the same path in one process hands back the same session id, and the opens are
// counted: one close must leave the session usable for the other opener.
TEST_F(SimSessionTest, SamePathTwiceSharesThePoweredDevice)
{
    Open("sim:flatbed");
    ClearLog();
    ULONG second = 0;
    ULONG error = 0;
    ASSERT_EQ(m_scanner->OpenScannerSession(Wide("sim:flatbed").c_str(), 0, &second, &error), S_OK);
    EXPECT_EQ(second, m_session);
    // Neither the lock nor the device was touched: only the open's own lines were written.
    EXPECT_EQ(CountInLog("Using Session locking"), 0);
    EXPECT_EQ(CountInLog("+++"), 1);
    // This close balances only the second open. The capabilities call below uses the same id and
    // would fail if a single close ended the session.
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    NVRAM_CAPABILITIES caps;
    CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
    EXPECT_EQ(nvram->GetNVRAMCapabilities(m_session, &caps, &error), S_OK);  // still open
}

TEST_F(SimSessionTest, NamedVariablesInTheScannersMemory)
{
    Open("sim:flatbed");
    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    ULONG error = 0;
    NVRAMWrapper_CAPABILITIES caps;
    ASSERT_EQ(wrapper->GetNVRAMWrapperCapabilities(m_session, &caps, &error), S_OK);
    // The year is kept as an offset: 2007 - 1900 = 107, found in the byte at 12, while the bytes
    // at 13 and 14 read 0. GetNVRAMValue must add the 1900 back, so checking both the raw bytes
    // and the value pins down the stored form as well as the round trip.
    ASSERT_EQ(wrapper->SetNVRAMValue(m_session, 0x02, 2007, &error), S_OK);
    BYTE bytes[3] = {9, 9, 9};
    ULONG actual = 0;
    ASSERT_EQ(wrapper->RAWReadNVRAM(m_session, 12, 3, bytes, &actual, &error), S_OK);
    EXPECT_EQ(actual, 3u);
    EXPECT_EQ(bytes[0], 107);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    ULONG value = 0;
    ASSERT_EQ(wrapper->GetNVRAMValue(m_session, 0x02, &value, &error), S_OK);
    EXPECT_EQ(value, 2007u);

    ASSERT_EQ(wrapper->SetNVRAMString(m_session, 1, Wide("Daxel").c_str(), &error), S_OK);
    // The text goes in as wide characters but is stored one byte each: 5 letters, then 7 zeros up
    // to the field's 12 bytes at 25. The whole field is compared with memcmp, since a string
    // comparison would stop at the first zero and miss leftovers behind it.
    BYTE field[12];
    ASSERT_EQ(wrapper->RAWReadNVRAM(m_session, 25, 12, field, &actual, &error), S_OK);
    EXPECT_EQ(std::memcmp(field, "Daxel\0\0\0\0\0\0\0", 12), 0);
    LPWSTR text = nullptr;
    ASSERT_EQ(wrapper->GetNVRAMString(m_session, 1, &text, &error), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::basic_string<WCHAR>(text), Wide("Daxel"));
    // The returned string belongs to the caller, so it is freed here, after its last use.
    FreeTaskMemory(text);

    BYTE tail[20] = {};
    // A read that runs past the end is cut short and still succeeds. The memory holds 128 bytes,
    // so 20 bytes asked for at 120 give 128 - 120 = 8.
    ASSERT_EQ(wrapper->RAWReadNVRAM(m_session, 120, 20, tail, &actual, &error), S_OK);
    EXPECT_EQ(actual, 8u);
}

TEST_F(SimSessionTest, PressedButtonsOfTheFrontPanel)
{
    // The option's digits are read as hexadecimal: 0x48 is 0x08 + 0x40. Read as decimal, 48 would
    // be 0x30 and set other bits.
    Open("sim:flatbed?buttons=48");  // status bits 0x08 and 0x40: buttons 0 and 1
    CRef<IButton> button = As<IButton>(IID_IButton);
    ULONG error = 0;
    // Filled with 9 so that the two zeros expected for the unpressed buttons must have been
    // written by the call.
    BYTE states[4] = {9, 9, 9, 9};
    ASSERT_EQ(button->GetButtonStateEx(m_session, 4, states, &error), S_OK);
    const BYTE expected[4] = {1, 1, 0, 0};
    EXPECT_EQ(std::memcmp(states, expected, 4), 0);
    EXPECT_EQ(CountInLog("Button 1 has been pressed"), 1);
}

TEST_F(SimSessionTest, InstantWarmupAndTheSmallAdaptersTemplate)
{
    Open("sim:junior");
    CRef<ILampInstantWarmup> warmup = As<ILampInstantWarmup>(IID_ILampInstantWarmup);
    ULONG error = 0;
    ASSERT_EQ(warmup->SetLampInstantWarmupState(m_session, 1, &error), S_OK);
    // Starts at the opposite of the value just set, so the 1 below can only come from the read.
    BYTE state = 0;
    ASSERT_EQ(warmup->GetLampInstantWarmupState(m_session, &state, &error), S_OK);
    EXPECT_EQ(state, 1);
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    USHORT found = 0;
    ASSERT_EQ(xpa->TemplateDetect(m_session, &found, &error), S_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(CountInLog("Detected Template #: 1"), 1);
}

// A caller's event sink that counts the references the driver holds on it.
class CCountingSink : public IEventCallback {
public:
    // Follows the COM rule for both outcomes: a pointer handed out carries a new reference, and an
    // unknown interface id sets the output to null.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEventCallback)) {
            *ppv = static_cast<IEventCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    // Only counts and does not delete at zero, because the sink is a local variable of the test
    // and not a heap object.
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP EventCallback(ULONG, DAXEL_EVENT, int, ULONG*) override { return S_OK; }

    // The initial 1 stands for the test's own reference, so 2 means that the driver holds exactly
    // one.
    ULONG references = 1;
};

TEST_F(SimSessionTest, TheDeviceHoldsOneCountedReferenceToTheSink)
{
    Open("sim:flatbed");
    CRef<IEventNotify> events = As<IEventNotify>(IID_IEventNotify);
    ULONG error = 0;
    EVENT_CAPABILITIES caps;
    ASSERT_EQ(events->GetEventCapabilities(m_session, &caps, &error), S_OK);
    CCountingSink sink;
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, &sink, D_EVENT_PERCENT_COMPLETE, &error), S_OK);
    EXPECT_EQ(sink.references, 2u);
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, &sink, D_EVENT_SCAN, &error), S_OK);
    EXPECT_EQ(sink.references, 2u);  // the same sink again keeps its one reference
    ASSERT_EQ(events->UnsubscribeDriverEvents(m_session, D_EVENT_SCAN, &error), S_OK);
    EXPECT_EQ(sink.references, 2u);  // unsubscribing keeps the sink
    // A null sink with no events makes the driver let go of its reference, which unsubscribing
    // from an event does not do.
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0), &error), S_OK);
    EXPECT_EQ(sink.references, 1u);
    // Subscribes once more so that the close has a reference to release. The sink is still in
    // scope then, so the driver's Release reaches a live object.
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, &sink, D_EVENT_CALIBRATION, &error), S_OK);
    Close();  // the device goes with the last close, and its reference with it
    EXPECT_EQ(sink.references, 1u);
}

TEST_F(SimSessionTest, ASecondProcessOpeningTheSamePathWaitsForTheLock)
{
    Open("sim:flatbed");
    ClearLog();
    // The first session stays open while the helper runs. Unlike a second open within this
    // process, which shares the session, another process has to wait until the lock is given up.
    EXPECT_TRUE(SecondProcessWaitsForTheLock("sim:flatbed", &ScannerTest::UnlockFixture, this));
}

}  // namespace
}  // namespace comtest
