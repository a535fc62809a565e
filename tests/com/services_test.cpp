// Device services through the interface: argument checks, the session copies, and a session
// without a device refusing every method that needs one.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scanner_fixture.h"

namespace comtest {
namespace {

// Drives the device services of one scanner object through its COM interfaces, on a locked session
// that has no device behind it. A request is judged first by its arguments and, for named
// variables, exposure and events, by a capability copy kept with the session. One that passes and
// needs the device ends in DERR_SCANNER_NOT_FOUND, so the tests read that code as proof that the
// arguments were accepted. The Get...Capabilities calls fill the copy, which makes the order of
// calls inside a test decide which error comes back. ExpectAll runs a table of such calls against
// one expected code.
class ServicesTest : public ScannerTest {
protected:
    // Takes the open session from the base fixture, locks it for this thread, then queries the
    // same object for the interfaces under test.
    void SetUp() override
    {
        ScannerTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the lines below would go on with a missing scanner or session.
        if (HasFatalFailure())
            return;
        // Without the lock, device methods answer DERR_SCANNER_NOT_LOCKED before they look for a
        // device, and the codes expected in these tests would not appear.
        LockSession();
        m_button.Reset(Query<IButton>(m_scanner.get(), IID_IButton));
        m_xpa.Reset(Query<IXPA4>(m_scanner.get(), IID_IXPA4));
        m_nvram.Reset(Query<INVRAM>(m_scanner.get(), IID_INVRAM));
        m_wrapper.Reset(Query<INVRAMWrapper>(m_scanner.get(), IID_INVRAMWrapper));
        m_events.Reset(Query<IEventNotify>(m_scanner.get(), IID_IEventNotify));
        m_exposure.Reset(Query<IExposure>(m_scanner.get(), IID_IExposure));
        m_property.Reset(Query<IHWProperty>(m_scanner.get(), IID_IHWProperty));
    }

    // GoogleTest runs this even after a fatal failure in SetUp, so the references may still be
    // empty here. They are dropped before the base closes the session and lets go of m_scanner, so
    // that the base's reset is the fixture's last hold on the object.
    void TearDown() override
    {
        m_button.Reset(), m_xpa.Reset(), m_nvram.Reset(), m_wrapper.Reset();
        m_events.Reset(), m_exposure.Reset(), m_property.Reset();
        ScannerTest::TearDown();
    }

    // Runs every call, expecting E_FAIL with `expected`.
    static void ExpectAll(const std::vector<std::pair<const char*, std::function<HRESULT(ULONG*)>>>& calls,
                          DWORD expected)
    {
        for (const auto& [name, call] : calls) {
            // Starts at 0 for each call, so the expected code can only come from the call itself
            // and not from the one before it.
            ULONG error = 0;
            // EXPECT rather than ASSERT lets the rest of the table run after a mismatch; the
            // streamed name tells which entry failed.
            EXPECT_EQ(call(&error), E_FAIL) << name;
            EXPECT_EQ(error, expected) << name;
        }
    }

    // These all refer to the object in m_scanner, which is why the handle in m_session can be
    // passed to any of them.
    CRef<IButton> m_button;
    CRef<IXPA4> m_xpa;
    CRef<INVRAM> m_nvram;
    CRef<INVRAMWrapper> m_wrapper;
    CRef<IEventNotify> m_events;
    CRef<IExposure> m_exposure;
    CRef<IHWProperty> m_property;
};

// The arguments are chosen to pass the checks, often just at the limit, so that the missing device
// is the one reason left to refuse. Button 3 is the last of four, and a write of 1 byte at 127
// ends exactly at 128. An entry added here needs valid arguments too, or it will report
// DERR_INVALID_PARAMETER instead.
TEST_F(ServicesTest, ASessionWithoutADeviceRefusesTheDeviceMethods)
{
    BYTE byte = 0;
    BYTE buffer[128] = {};
    USHORT word = 0;
    ULONG value = 0;
    // A nonzero start, so the check for 0 after the table shows that a refused transfer reset the
    // count.
    ULONG actual = 7;
    LPWSTR text = nullptr;
    NVRAMWrapper_CAPABILITIES caps;
    ULONG ignored = 0;
    // Has to come before the table: until the capabilities have been asked for, the named variable
    // calls fail with DERR_INVALID_PARAMETER and never get as far as the device.
    ASSERT_EQ(m_wrapper->GetNVRAMWrapperCapabilities(m_session, &caps, &ignored), S_OK);
    CRef<ILampTimer> timer(Query<ILampTimer>(m_scanner.get(), IID_ILampTimer));
    CRef<ILampInstantWarmup> warmup(Query<ILampInstantWarmup>(m_scanner.get(), IID_ILampInstantWarmup));
    SCANNER_PARAMETERS params{};
    BUFFER_INFO info{};
    ExpectAll(
        {
            {"GetLampStatus", [&](ULONG* e) { return m_scanner->GetLampStatus(m_session, &byte, e); }},
            {"LampOn", [&](ULONG* e) { return m_scanner->LampOn(m_session, e); }},
            {"LampOff", [&](ULONG* e) { return m_scanner->LampOff(m_session, e); }},
            {"XPALampOn", [&](ULONG* e) { return m_xpa->XPALampOn(m_session, e); }},
            {"XPALampOff", [&](ULONG* e) { return m_xpa->XPALampOff(m_session, e); }},
            {"GetXPALampStatus", [&](ULONG* e) { return m_xpa->GetXPALampStatus(m_session, &byte, e); }},
            {"SetTemplate", [&](ULONG* e) { return m_xpa->SetTemplate(m_session, 2, e); }},
            {"TemplateDetect", [&](ULONG* e) { return m_xpa->TemplateDetect(m_session, &word, e); }},
            {"GetButtonState", [&](ULONG* e) { return m_button->GetButtonState(m_session, 3, &byte, e); }},
            {"GetButtonStateEx", [&](ULONG* e) { return m_button->GetButtonStateEx(m_session, 4, buffer, e); }},
            {"ResetButton", [&](ULONG* e) { return m_button->ResetButton(m_session, 0, e); }},
            {"ResetButtonsEx", [&](ULONG* e) { return m_button->ResetButtonsEx(m_session, e); }},
            {"ReadNVRAM", [&](ULONG* e) { return m_nvram->ReadNVRAM(m_session, 0, 128, buffer, &actual, e); }},
            {"WriteNVRAM", [&](ULONG* e) { return m_nvram->WriteNVRAM(m_session, 127, 1, buffer, &actual, e); }},
            {"RAWReadNVRAM", [&](ULONG* e) { return m_wrapper->RAWReadNVRAM(m_session, 120, 20, buffer, &actual, e); }},
            {"GetNVRAMValue", [&](ULONG* e) { return m_wrapper->GetNVRAMValue(m_session, 0x02, &value, e); }},
            {"SetNVRAMValue", [&](ULONG* e) { return m_wrapper->SetNVRAMValue(m_session, 0x02, 2007, e); }},
            {"GetNVRAMString", [&](ULONG* e) { return m_wrapper->GetNVRAMString(m_session, 1, &text, e); }},
            {"SetNVRAMString", [&](ULONG* e) { return m_wrapper->SetNVRAMString(m_session, 1, Wide("x").c_str(), e); }},
            {"SetLampTimer", [&](ULONG* e) { return timer->SetLampTimer(m_session, 15, e); }},
            {"GetLampInstantWarmupState", [&](ULONG* e) { return warmup->GetLampInstantWarmupState(m_session, &byte, e); }},
            {"SetLampInstantWarmupState", [&](ULONG* e) { return warmup->SetLampInstantWarmupState(m_session, 1, e); }},
            {"SendAppEvent", [&](ULONG* e) { return m_events->SendAppEvent(m_session, D_EVENT_SW_CANCEL, e); }},
            {"SubscribeDriverEvents", [&](ULONG* e) { return m_events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0), e); }},
            {"UnsubscribeDriverEvents", [&](ULONG* e) { return m_events->UnsubscribeDriverEvents(m_session, D_EVENT_SCAN, e); }},
            {"SetScannerParameters", [&](ULONG* e) { return m_scanner->SetScannerParameters(m_session, &params, e); }},
            {"GetBufferInfo", [&](ULONG* e) { return m_scanner->GetBufferInfo(m_session, &params, &info, e); }},
            {"StartScan", [&](ULONG* e) { return m_scanner->StartScan(m_session, e); }},
            {"StopScan", [&](ULONG* e) { return m_scanner->StopScan(m_session, e); }},
            {"ReadScan", [&](ULONG* e) { return m_scanner->ReadScan(m_session, buffer, 128, e); }},
        },
        DERR_SCANNER_NOT_FOUND);
    EXPECT_EQ(actual, 0u);
    // The failed GetNVRAMString left no string behind, so there is nothing to free.
    EXPECT_EQ(text, nullptr);
    // Pins the name and the number under which the trace reports this error.
    EXPECT_NE(LogText().find("DaxelError=DERR_SCANNER_NOT_FOUND (3)"), std::string::npos);
    // ReadScan's call of ReadScanEx nests inside its own trace lines.
    const std::string log = LogText();
    const size_t outer = log.find("+++daxel::ReadScan : ");
    const size_t inner = log.find("     +++daxel::ReadScanEx : ");
    EXPECT_NE(outer, std::string::npos);
    EXPECT_GT(inner, outer);
}

// Probes both sides of the limits: button numbers run from 0 to 3, a state request covers at most
// 4 buttons, and memory offsets run from 0 to 127. The first table must stop at the argument
// check, the second must get past it.
TEST_F(ServicesTest, RequestsOutsideTheLatchesOrTheMemoryAreRefused)
{
    BYTE byte = 0;
    // Larger than the 128-byte memory, so that even the 129-byte write request has that many bytes
    // behind its pointer.
    BYTE buffer[256] = {};
    ULONG actual = 0;
    // For the plain transfers, 120 + 20 = 140 and 0 + 129 = 129 both run past 128, while -1 and
    // 256 already start outside.
    ExpectAll(
        {
            {"GetButtonState(4)", [&](ULONG* e) { return m_button->GetButtonState(m_session, 4, &byte, e); }},
            {"GetButtonState(255)", [&](ULONG* e) { return m_button->GetButtonState(m_session, 255, &byte, e); }},
            {"ResetButton(4)", [&](ULONG* e) { return m_button->ResetButton(m_session, 4, e); }},
            {"GetButtonStateEx(5)", [&](ULONG* e) { return m_button->GetButtonStateEx(m_session, 5, buffer, e); }},
            // The plain transfers must lie inside the 128 bytes.
            {"ReadNVRAM(120,20)", [&](ULONG* e) { return m_nvram->ReadNVRAM(m_session, 120, 20, buffer, &actual, e); }},
            {"WriteNVRAM(0,129)", [&](ULONG* e) { return m_nvram->WriteNVRAM(m_session, 0, 129, buffer, &actual, e); }},
            {"ReadNVRAM(-1,1)", [&](ULONG* e) { return m_nvram->ReadNVRAM(m_session, -1, 1, buffer, &actual, e); }},
            {"ReadNVRAM(256,1)", [&](ULONG* e) { return m_nvram->ReadNVRAM(m_session, 256, 1, buffer, &actual, e); }},
            // The raw ones are cut at the end, but must start inside.
            {"RAWReadNVRAM(128,1)", [&](ULONG* e) { return m_wrapper->RAWReadNVRAM(m_session, 128, 1, buffer, &actual, e); }},
            {"RAWWriteNVRAM(-5,10)", [&](ULONG* e) { return m_wrapper->RAWWriteNVRAM(m_session, -5, 10, buffer, &actual, e); }},
        },
        DERR_INVALID_PARAMETER);
    // The same 120 and 20 that ReadNVRAM refused above pass here, because only 128 - 120 = 8 bytes
    // are taken. In the second entry 10 + 0xFFFFFFFF wraps to 9 in 32 bits; the start of 10 lies
    // inside, so the request is still expected to reach the device check.
    ExpectAll(
        {
            // Accepted (cut to 8 bytes, or a length whose 32-bit sum with the start wraps), then
            // refused only for want of a device.
            {"RAWReadNVRAM(120,20)", [&](ULONG* e) { return m_wrapper->RAWReadNVRAM(m_session, 120, 20, buffer, &actual, e); }},
            {"RAWReadNVRAM(10,~0)", [&](ULONG* e) { return m_wrapper->RAWReadNVRAM(m_session, 10, 0xFFFFFFFFu, buffer, &actual, e); }},
            {"GetButtonStateEx(4)", [&](ULONG* e) { return m_button->GetButtonStateEx(m_session, 4, buffer, e); }},
        },
        DERR_SCANNER_NOT_FOUND);
    ULONG error = 0;
    // Null pointers are refused even when the length is 0, and they show in the return value as
    // E_POINTER, not as E_FAIL with an error code.
    EXPECT_EQ(m_nvram->ReadNVRAM(m_session, 0, 0, nullptr, &actual, &error), E_POINTER);
    EXPECT_EQ(m_nvram->ReadNVRAM(m_session, 0, 0, buffer, nullptr, &error), E_POINTER);
}

// The count is answered without a device, unlike the button states. Its value of 4 matches the
// highest button number, 3, that the other tests use as valid.
TEST_F(ServicesTest, ButtonCountNeedsNoDevice)
{
    USHORT count = 0;
    ULONG error = 99;
    EXPECT_EQ(m_button->GetButtonCount(m_session, &count, &error), S_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(m_button->GetButtonCount(m_session, nullptr, &error), E_POINTER);
}

// Support for the named variables is looked up in the session's copy, which is empty until
// GetNVRAMWrapperCapabilities has run. The refusals in the loop therefore have to be checked
// before that call; afterwards the same variables get through to the device check.
TEST_F(ServicesTest, NamedVariablesNeedTheWrapperCapabilitiesFirst)
{
    ULONG value = 5;
    // Each variable is a single bit, and both reading and writing it must be refused at this
    // point.
    for (ULONG variable : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u}) {
        ULONG error = 0;
        EXPECT_EQ(m_wrapper->GetNVRAMValue(m_session, variable, &value, &error), E_FAIL) << variable;
        EXPECT_EQ(error, DERR_INVALID_PARAMETER) << variable;
        EXPECT_EQ(m_wrapper->SetNVRAMValue(m_session, variable, 1, &error), E_FAIL) << variable;
        EXPECT_EQ(error, DERR_INVALID_PARAMETER) << variable;
    }
    NVRAMWrapper_CAPABILITIES caps;
    ULONG error = 0;
    // An ASSERT, because the checks below mean nothing unless the copy has been filled.
    ASSERT_EQ(m_wrapper->GetNVRAMWrapperCapabilities(m_session, &caps, &error), S_OK);
    // Supported now; only the missing device stops them.
    EXPECT_EQ(m_wrapper->GetNVRAMValue(m_session, 0x20, &value, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_FOUND);
    // With the copy filled, these still fail on their own arguments. 0x40 is the next bit after
    // the last variable, 0x03 joins two variables and 0x00 names none. 256 is the lowest value
    // that needs a ninth bit, 1899 lies one below the first year, and 1900 + 2^24 = 16779116 is
    // the lowest whose distance from 1900 needs a 25th bit.
    ExpectAll(
        {
            {"Get(0x40)", [&](ULONG* e) { return m_wrapper->GetNVRAMValue(m_session, 0x40, &value, e); }},
            {"Get(0x03)", [&](ULONG* e) { return m_wrapper->GetNVRAMValue(m_session, 0x03, &value, e); }},
            {"Set(0x00)", [&](ULONG* e) { return m_wrapper->SetNVRAMValue(m_session, 0x00, 1, e); }},
            // Values the variable's bytes cannot hold, and years before 1900.
            {"Set(0x04,256)", [&](ULONG* e) { return m_wrapper->SetNVRAMValue(m_session, 0x04, 256, e); }},
            {"Set(0x02,1899)", [&](ULONG* e) { return m_wrapper->SetNVRAMValue(m_session, 0x02, 1899, e); }},
            {"Set(0x08,1900+2^24)", [&](ULONG* e) { return m_wrapper->SetNVRAMValue(m_session, 0x08, 1900 + (1u << 24), e); }},
            {"GetString(2)", [&](ULONG* e) {
                 LPWSTR text = nullptr;
                 return m_wrapper->GetNVRAMString(m_session, 2, &text, e);
             }},
            {"SetString(0)", [&](ULONG* e) { return m_wrapper->SetNVRAMString(m_session, 0, Wide("x").c_str(), e); }},
        },
        DERR_INVALID_PARAMETER);
    // String 1 is a valid choice, so the refusal is about the null text. It comes back as E_FAIL
    // with DERR_OUT_OF_MEMORY, not as the E_POINTER that null arguments give elsewhere in these
    // tests.
    EXPECT_EQ(m_wrapper->SetNVRAMString(m_session, 1, nullptr, &error), E_FAIL);
    EXPECT_EQ(error, DERR_OUT_OF_MEMORY);
}

TEST_F(ServicesTest, HardwareProperty)
{
    // A non-null marker that is never dereferenced; the call has to replace it.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    ULONG error = 99;
    // An ASSERT, as the text is read and freed below and must be a real string by then.
    ASSERT_EQ(m_property->GetHWPropString(m_session, Wide("HardwareProperty").c_str(), &text, &error), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::basic_string<WCHAR>(text), Wide("HardwareValue"));
    // The returned string belongs to the caller, who frees it as task memory.
    FreeTaskMemory(text);

    ULONG value = 9;
    // Asking for the number of the same tag succeeds and gives 0; the 9 set before the call shows
    // that the 0 was written by it.
    EXPECT_EQ(m_property->GetHWPropValue(m_session, Wide("HardwareProperty").c_str(), &value, &error), S_OK);
    EXPECT_EQ(value, 0u);

    // Tags must match exactly: a different case, an extra character at the end or a mere beginning
    // of the name is refused. Both outputs are set to markers again in each round, because a
    // refused call clears them to null and 0.
    for (const char* tag : {"hardwareproperty", "HardwareProperty2", "Hardware", ""}) {
        text = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(m_property->GetHWPropString(m_session, Wide(tag).c_str(), &text, &error), E_FAIL) << tag;
        EXPECT_EQ(error, DERR_INVALID_PROPERTY) << tag;
        EXPECT_EQ(text, nullptr);
        value = 9;
        EXPECT_EQ(m_property->GetHWPropValue(m_session, Wide(tag).c_str(), &value, &error), E_FAIL) << tag;
        EXPECT_EQ(error, DERR_INVALID_PROPERTY) << tag;
        EXPECT_EQ(value, 0u);
    }
    EXPECT_EQ(m_property->GetHWPropValue(m_session, nullptr, &value, &error), E_POINTER);
}

// The limits come from the session's copy, so the refusals before GetExposureCapabilities and the
// acceptances after it depend on this order. Accepted settings need no device: they return S_OK
// and leave a line in the log.
TEST_F(ServicesTest, ExposureSettingsAreCheckedAgainstTheSessionCopy)
{
    ULONG error = 0;
    // No capabilities asked yet: nothing can be adjusted.
    EXPECT_EQ(m_exposure->SetExposureFactor(m_session, 10, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    EXPECT_EQ(m_exposure->SetExposureRatios(m_session, 1, 1, 1, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);

    EXPOSURE_CAPABILITIES caps;
    ASSERT_EQ(m_exposure->GetExposureCapabilities(m_session, &caps, &error), S_OK);
    // One above the reported maximum fails, while the maximum itself and 0 are accepted, so both
    // ends of the range belong to it.
    EXPECT_EQ(m_exposure->SetExposureFactor(m_session, caps.dwMaxExposureFactor + 1, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    EXPECT_EQ(m_exposure->SetExposureFactor(m_session, caps.dwMaxExposureFactor, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(m_exposure->SetExposureFactor(m_session, 0, &error), S_OK);
    // Since the factor set was caps.dwMaxExposureFactor, this line also fixes that maximum at
    // 1000000.
    EXPECT_EQ(CountInLog("Exposure Factor set to 1000000"), 1);
    EXPECT_EQ(CountInLog("Exposure Factor set to 0"), 1);

    // 501 is refused in the first and in the last place. The accepted 100:500:0 adds up to 600, so
    // the limit of 500 holds for a single ratio and not for their sum, and 0 is allowed.
    EXPECT_EQ(m_exposure->SetExposureRatios(m_session, 501, 1, 1, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    EXPECT_EQ(m_exposure->SetExposureRatios(m_session, 1, 1, 501, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    EXPECT_EQ(m_exposure->SetExposureRatios(m_session, 100, 500, 0, &error), S_OK);
    EXPECT_EQ(CountInLog("Exposure Ratios (R:G:B) set to (100:500:0)"), 1);

    // The copy is shared by every opener of the device name.
    ULONG second = 0;
    // This second open of the default name adds one more close to be made; the base TearDown
    // closes the handle repeatedly until a close fails.
    ASSERT_EQ(m_scanner->OpenScannerSession(nullptr, 0, &second, &error), S_OK);
    CRef<IScanner> other(CreateScanner());
    CRef<IExposure> otherExposure(Query<IExposure>(other.get(), IID_IExposure));
    // The other object never asked for the capabilities, yet the factor is accepted: the copy goes
    // with the session, not with the object that filled it.
    EXPECT_EQ(otherExposure->SetExposureFactor(second, 5, &error), S_OK);
}

// Follows one event set, 0x7E, through both stages. Before GetEventCapabilities it is an invalid
// parameter; afterwards it passes the check and stops only at the missing device.
TEST_F(ServicesTest, EventSetsAreCheckedAgainstTheSessionCopy)
{
    ULONG error = 0;
    ExpectAll(
        {
            {"Subscribe(0x02)", [&](ULONG* e) { return m_events->SubscribeDriverEvents(m_session, nullptr, D_EVENT_PERCENT_COMPLETE, e); }},
            {"Subscribe(0x7E)", [&](ULONG* e) { return m_events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0x7E), e); }},
        },
        DERR_INVALID_PARAMETER);
    EVENT_CAPABILITIES caps;
    ASSERT_EQ(m_events->GetEventCapabilities(m_session, &caps, &error), S_OK);
    // The cancel event is the application's, not one the driver fires.
    EXPECT_EQ(m_events->SubscribeDriverEvents(m_session, nullptr, D_EVENT_SW_CANCEL, &error), E_FAIL);
    EXPECT_EQ(error, DERR_INVALID_PARAMETER);
    // The null callback is the same as in the calls refused above, so the change of error code
    // comes from the filled copy alone.
    EXPECT_EQ(m_events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0x7E), &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_NOT_FOUND);
    // Events other than cancel are ignored and need no device.
    error = 99;
    EXPECT_EQ(m_events->SendAppEvent(m_session, D_EVENT_SCAN, &error), S_OK);
    EXPECT_EQ(error, 0u);
    // The trace is searched for SendEvent and SubscribeEvents, which are not the names of the
    // interface methods called here.
    EXPECT_NE(LogText().find("+++daxel::SendEvent : "), std::string::npos);
    EXPECT_NE(LogText().find("+++daxel::SubscribeEvents : "), std::string::npos);
}

// The log interface takes no session handle, so these calls depend neither on the lock nor on a
// device.
TEST_F(ServicesTest, LogInterface)
{
    CRef<ILog> log(Query<ILog>(m_scanner.get(), IID_ILog));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->LogString(0x10000040, Wide("a line from the application").c_str()), S_OK);
    EXPECT_EQ(CountInLog("a line from the application"), 1);
    // A null text is accepted with S_OK, whereas the null result pointer of IsEnabled below gives
    // E_POINTER.
    EXPECT_EQ(log->LogString(0x10000040, nullptr), S_OK);
    // Neither 0 nor 1, so the value checked below must have been written by IsEnabled.
    unsigned char enabled = 7;
    EXPECT_EQ(log->IsEnabled(0x10000002, &enabled), S_OK);
    EXPECT_EQ(enabled, 1);  // every level is on in this program
    EXPECT_EQ(log->IsEnabled(0, nullptr), E_POINTER);
}

}  // namespace
}  // namespace comtest
