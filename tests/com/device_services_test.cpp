// The interface layer's side of the device services, against a scripted device in place of CDevice:
// the open's device steps, the adapter-dependent capabilities, and what each service hands the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_client.h"
#include "fake_device.h"
#include "interface/module.h"
#include "platform/sync.h"

namespace comtest {

namespace {
// Not owned. The factory below reads it at the moment a device is created, so a test has to set
// its script before it opens a session.
FakeDeviceScript* g_script = nullptr;
}  // namespace

void SetFakeDeviceScript(FakeDeviceScript* script)
{
    g_script = script;
}

}  // namespace comtest

// Takes the place of the device layer's factory in this program.
std::unique_ptr<CSessionDevice> CreateSessionDevice()
{
    using comtest::g_script;
    // Without a script there is no device to hand out. With one, the device works on the caller's
    // script itself, which lets a test read the recorded calls after the device is gone.
    return g_script != nullptr ? std::make_unique<comtest::CFakeDevice>(*g_script) : nullptr;
}

namespace comtest {
namespace {

// Each test gets a fresh scanner object, an empty log and a default script. The class object comes
// from GetScannerClassObject, linked into this program, and not through LoadModule; only so can
// the factory above replace the real device.
class DeviceServicesTest : public ::testing::Test {
protected:
    // A POSIX named semaphore outlives a test program killed while it held the lock; start clean.
    static void SetUpTestSuite() { platform::RemoveNamedSemaphore("fake:scanner"); }

    void SetUp() override
    {
        ConfigureLogging();
        ClearLog();
        SetFakeDeviceScript(&m_script);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(GetScannerClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        void* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IScanner, &object), S_OK);
        factory->Release();
        m_scanner.Reset(static_cast<IScanner*>(object));
    }

    void TearDown() override
    {
        ULONG error = 0;
        // A test that stopped at a failed assertion may leave its session open more than once, so
        // this closes until a close is refused. The limit of 8 keeps a close that goes on
        // succeeding from hanging the program.
        for (int i = 0; i < 8 && m_session != 0 && m_scanner->CloseScannerSession(m_session, &error) == S_OK; ++i) {
        }
        // The scanner goes before the script pointer is cleared and before m_script is destroyed,
        // as a device still open would use the script.
        m_scanner.Reset();
        SetFakeDeviceScript(nullptr);
    }

    // Opens "fake:scanner" and locks it for this thread.
    void Open()
    {
        // The odd start value shows that a successful open writes 0 itself and does not just leave
        // the variable alone.
        ULONG error = 99;
        ASSERT_EQ(m_scanner->OpenScannerSession(Wide("fake:scanner").c_str(), 0, &m_session, &error), S_OK);
        ASSERT_EQ(error, 0u);
        ASSERT_EQ(m_scanner->LockScanner(m_session, LOCK_TYPE_THREAD, 1000, &error), S_OK);
    }

    // A session on a device with these adapters, closed again by Close().
    void OpenWith(FakeDeviceScript& script, int senior, int junior)
    {
        // The adapters must be in the script before Open, because the flags are recorded while the
        // session opens; a later change would not reach the capabilities.
        script.senior = senior;
        script.junior = junior;
        SetFakeDeviceScript(&script);
        Open();
    }

    void Close()
    {
        ULONG error = 0;
        EXPECT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
        // Zero tells TearDown that nothing is left to close. Tests with a script local to a loop
        // must get here before that script goes out of scope.
        m_session = 0;
    }

    // An interface the scanner does not offer gives an empty CRef, since Query returns null for
    // it. Otherwise the CRef releases the reference that QueryInterface added.
    template <class Interface>
    CRef<Interface> As(REFIID riid)
    {
        return CRef<Interface>(Query<Interface>(m_scanner.get(), riid));
    }

    FakeDeviceScript m_script;
    CRef<IScanner> m_scanner;
    ULONG m_session = 0;
};

TEST_F(DeviceServicesTest, FirstOpenRunsTheDeviceStepsAndTheLastCloseUndoesThem)
{
    Open();
    // The open starts with a close, so CloseDevice is expected even though nothing was open
    // before.
    const std::vector<std::string> steps = {"CloseDevice", "OpenDevice(fake:scanner)", "LoadSettings", "PowerOn"};
    EXPECT_EQ(m_script.calls, steps);
    EXPECT_GT(m_script.settingsLength, 0u);  // the compiled-in document, as no file lies beside us
    ULONG second = 0;
    ULONG error = 0;
    ASSERT_EQ(m_scanner->OpenScannerSession(Wide("fake:scanner").c_str(), 0, &second, &error), S_OK);
    // Both opens return the same handle, which is why the two closes below pass the same value.
    // The first only takes back one open; the second destroys the device.
    EXPECT_EQ(second, m_session);
    EXPECT_EQ(m_script.calls.size(), steps.size());  // the second open shares the device
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    EXPECT_EQ(m_script.destroyed, 0);
    ASSERT_EQ(m_scanner->CloseScannerSession(m_session, &error), S_OK);
    m_session = 0;
    EXPECT_EQ(m_script.destroyed, 1);
    EXPECT_EQ(m_script.calls.back(), "CloseDevice");
    EXPECT_TRUE(m_script.Called("UnloadSettings"));
}

TEST_F(DeviceServicesTest, AFailingDeviceStepClosesTheSessionAgain)
{
    struct Case {
        int open;
        int powerOn;
        uint64_t handle;
        bool unloads;  // only an opened transport handle is closed at the end
    };
    // In the first case the open fails, so PowerOn is not reached and nothing is unloaded. In the
    // other two PowerOn fails: handle 0x10 counts as open and leads to UnloadSettings, while a
    // handle with all bits set counts as not open.
    for (const Case& c : {Case{0, 1, 0, false}, Case{1, 0, 0x10, true}, Case{1, 0, ~uint64_t{0}, false}}) {
        FakeDeviceScript script;
        script.openResult = c.open;
        script.powerOnResult = c.powerOn;
        script.handle = c.handle;
        SetFakeDeviceScript(&script);
        ULONG handle = 0;
        ULONG error = 0;
        EXPECT_EQ(m_scanner->OpenScannerSession(Wide("fake:scanner").c_str(), 0, &handle, &error), E_FAIL);
        EXPECT_EQ(error, DERR_SCANNER_COMMUNICATION_FAILED);
        // The device object is destroyed after a failure at either step, so the failed session
        // keeps nothing alive that points to this iteration's script.
        EXPECT_EQ(script.destroyed, 1);
        EXPECT_EQ(script.Called("UnloadSettings"), c.unloads);
        EXPECT_EQ(script.Called("PowerOn"), c.open == 1);
    }
    // The lock went with the failed record: a new open takes it again at once.
    SetFakeDeviceScript(&m_script);
    Open();
}

// The adapter flags recorded at open choose the model and the adapter records.
TEST_F(DeviceServicesTest, CapabilitiesFollowTheAdapters)
{
    struct Case {
        const char* model;
        int senior;
        int junior;
        const char* scannerModel;
        const char* adapterModel;
        ULONG maxWidth, maxHeight, modes, options;
        USHORT rotation, templates;
    };
    // With both adapters the records are mixed: the model texts R7735 and 35 follow the senior
    // flag, while sizes, modes, options, rotation and template count are those of the junior row.
    const Case cases[] = {
        {"flatbed", 0, 0, "R7731", "", 0, 0, 0x07, 0x02, 0, 4},
        {"senior", 1, 0, "R7735", "35", 2500, 3000, 0x0F, 0x12, 0, 4},
        {"junior", 0, 1, "R7731", "31", 500, 2950, 0x07, 0x02, 180, 2},
        {"both", 1, 1, "R7735", "35", 500, 2950, 0x07, 0x02, 180, 2},  // the small adapter's sizes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        FakeDeviceScript script;
        OpenWith(script, c.senior, c.junior);
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        ULONG error = 0;
        SCANNER_CAPABILITIES caps;
        ASSERT_EQ(m_scanner->GetScannerCapabilities(m_session, &caps, &error), S_OK);
        EXPECT_STREQ(reinterpret_cast<const char*>(caps.byModelNumber), c.scannerModel);
        XPA_CAPABILITIES xcaps;
        ASSERT_EQ(xpa->GetXPACapabilities(m_session, &xcaps, &error), S_OK);
        EXPECT_EQ(xcaps.byHasXPA, (c.senior | c.junior) != 0 ? 1 : 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(xcaps.byModelNumber), c.adapterModel);
        EXPECT_EQ(xcaps.dwMaximumWidth, c.maxWidth);
        EXPECT_EQ(xcaps.dwMaximumHeight, c.maxHeight);
        EXPECT_EQ(xcaps.dwScanModesSupported, c.modes);
        EXPECT_EQ(xcaps.dwScanOptionsSupported, c.options);
        EXPECT_EQ(xcaps.wRotation, c.rotation);
        XPA3_CAPABILITIES x3;
        ASSERT_EQ(xpa->GetXPA3Capabilities(m_session, &x3, &error), S_OK);
        EXPECT_EQ(x3.wNumTemplates, c.templates);
        EXPECT_STREQ(reinterpret_cast<const char*>(x3.byModelNumber), c.adapterModel);
        MEDIA_CAPABILITIES media;
        ASSERT_EQ(xpa->GetMediaCapabilities(m_session, 3, &media, &error), S_OK);
        // The media record looks at the senior flag alone. With both adapters it therefore reports
        // modes 0x0F, where the adapter record above reports 0x07.
        EXPECT_EQ(media.dwScanModesSupported, c.senior ? 0x0Fu : 0x07u);
        EXPECT_EQ(media.dwScanOptionsSupported, c.senior ? 0x12u : 0x02u);
        // 9 is neither of the two valid answers, so a call that leaves the byte untouched fails
        // the check.
        unsigned char ready = 9;
        ASSERT_EQ(xpa->XPAIsReady(m_session, &ready, &error), S_OK);
        EXPECT_EQ(ready, (c.senior | c.junior) != 0 ? 1 : 0);
        Close();
    }
}

TEST_F(DeviceServicesTest, TemplateTablesOfBothAdapters)
{
    struct Row {
        int senior, junior;
        USHORT index;
        HRESULT hr;
        USHORT type;
        BYTE media;
        ULONG maxWidth;
        BYTE mirror;
    };
    // The valid numbers run from 0 up to and including the reported template count: 0 to 4 for the
    // senior adapter with its count of 4, 0 to 2 for the junior with 2. The next number is
    // refused, and with both adapters the junior table applies.
    const Row rows[] = {
        {1, 0, 0, S_OK, 0, 0, 2362, 1}, {1, 0, 1, S_OK, 1, 2, 2362, 1}, {1, 0, 2, S_OK, 2, 3, 2362, 1},
        {1, 0, 3, S_OK, 3, 3, 2362, 1}, {1, 0, 4, S_OK, 0, 0, 2362, 1}, {1, 0, 5, E_FAIL, 0, 0, 0, 0},
        {0, 1, 0, S_OK, 4, 2, 500, 0},  {0, 1, 1, S_OK, 5, 3, 500, 0},  {0, 1, 2, S_OK, 0, 0, 500, 0},
        {0, 1, 3, E_FAIL, 0, 0, 0, 0},  {1, 1, 1, S_OK, 5, 3, 500, 0},  {1, 1, 3, E_FAIL, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.senior << r.junior << " template " << r.index);
        FakeDeviceScript script;
        OpenWith(script, r.senior, r.junior);
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        TEMPLATE_CAPABILITIES caps;
        // The fill pattern makes the zeros expected for a refused number meaningful: the method
        // must have cleared the structure before it failed.
        std::memset(&caps, 0xA5, sizeof caps);
        ULONG error = 0;
        EXPECT_EQ(xpa->GetTemplateCapabilities(m_session, r.index, &caps, &error), r.hr);
        EXPECT_EQ(error, r.hr == S_OK ? 0u : DERR_INVALID_PARAMETER);
        EXPECT_EQ(caps.wTemplateType, r.type);
        EXPECT_EQ(caps.byDefaultMediaType, r.media);
        EXPECT_EQ(caps.dwMaximumWidth, r.maxWidth);
        EXPECT_EQ(caps.byMirror, r.mirror);
        EXPECT_EQ(caps.dwMinimumWidth, r.hr == S_OK ? 30u : 0u);
        // A refused template number is neither logged nor dumped.
        EXPECT_EQ(CountInLog(" << TEMPLATE CAPABILITIES >>> "), r.hr == S_OK ? 1 : 0);
        // The count above is per row, so the text of this row must not be carried into the next.
        ClearLog();
        Close();
    }
}

TEST_F(DeviceServicesTest, NamedVariablesKeepTheLayoutAndTheYearRule)
{
    Open();
    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    ULONG error = 0;
    NVRAMWrapper_CAPABILITIES caps;
    ASSERT_EQ(wrapper->GetNVRAMWrapperCapabilities(m_session, &caps, &error), S_OK);
    ASSERT_EQ(wrapper->SetNVRAMValue(m_session, 0x02, 2007, &error), S_OK);
    // The year is stored as its distance from 1900: 2007 - 1900 = 107. The getter below adds the
    // 1900 again and returns 2007.
    EXPECT_EQ(m_script.nvram[12], 107);
    EXPECT_EQ(m_script.nvram[13], 0);
    EXPECT_EQ(m_script.nvram[14], 0);
    ASSERT_EQ(wrapper->SetNVRAMValue(m_session, 0x01, 0x01020304, &error), S_OK);
    // The value lies in memory with its low byte first, so 0x01020304 puts 0x04 at offset 0 and
    // 0x01 at offset 3.
    EXPECT_EQ(m_script.nvram[0], 0x04);
    EXPECT_EQ(m_script.nvram[3], 0x01);
    ASSERT_EQ(wrapper->SetNVRAMValue(m_session, 0x20, 255, &error), S_OK);
    EXPECT_EQ(m_script.nvram[22], 255);
    EXPECT_EQ(m_script.nvram[23], 0);  // nothing beyond the variable's byte
    ULONG value = 0;
    ASSERT_EQ(wrapper->GetNVRAMValue(m_session, 0x02, &value, &error), S_OK);
    EXPECT_EQ(value, 2007u);
    ASSERT_EQ(wrapper->GetNVRAMValue(m_session, 0x01, &value, &error), S_OK);
    EXPECT_EQ(value, 0x01020304u);
    // Variable 2 has been set once and read once by now, and the same text is expected for both.
    EXPECT_EQ(CountInLog("NVRAMWrapper: Variable 2 set to 2007"), 2);

    // A failing memory: the getter reports 12, the setter E_FAIL with code 0.
    m_script.nvramResult = 0;
    // A value other than 0 shows that the failing getter clears its output.
    value = 5;
    EXPECT_EQ(wrapper->GetNVRAMValue(m_session, 0x02, &value, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_COMMUNICATION_FAILED);
    EXPECT_EQ(value, 0u);
    // The setter has to overwrite this with 0 although it fails, so a caller must go by the
    // HRESULT and not by the error code.
    error = 99;
    EXPECT_EQ(wrapper->SetNVRAMValue(m_session, 0x02, 2007, &error), E_FAIL);
    EXPECT_EQ(error, 0u);
}

TEST_F(DeviceServicesTest, TheStringVariableIsTwelveBytesAtOffset25)
{
    Open();
    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    // The old content shows that a short text is padded: the 5 characters of "Scan1" must be
    // followed by 7 zero bytes and no leftover x.
    std::memset(m_script.nvram + 25, 'x', 12);
    ULONG error = 0;
    ASSERT_EQ(wrapper->SetNVRAMString(m_session, 1, Wide("Scan1").c_str(), &error), S_OK);
    EXPECT_EQ(std::memcmp(m_script.nvram + 25, "Scan1\0\0\0\0\0\0\0", 12), 0);
    LPWSTR text = nullptr;
    ASSERT_EQ(wrapper->GetNVRAMString(m_session, 1, &text, &error), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::basic_string<WCHAR>(text), Wide("Scan1"));
    // The returned text belongs to the caller and comes from the task allocator, so each
    // successful read is paired with a free.
    CoTaskMemFree(text);
    // Longer texts are cut after 12 bytes; a full field reads back without a terminator of its own.
    ASSERT_EQ(wrapper->SetNVRAMString(m_session, 1, Wide("ABCDEFGHIJKLMNOP").c_str(), &error), S_OK);
    // The field covers offsets 25 to 36, so offset 37 is the first byte behind it and must not
    // receive the 13th character.
    EXPECT_EQ(m_script.nvram[37], 0);
    ASSERT_EQ(wrapper->GetNVRAMString(m_session, 1, &text, &error), S_OK);
    EXPECT_EQ(std::basic_string<WCHAR>(text), Wide("ABCDEFGHIJKL"));
    CoTaskMemFree(text);
}

TEST_F(DeviceServicesTest, RawTransfersAreCutAtTheEndOfTheMemory)
{
    Open();
    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
    // Each byte holds its own offset, so the values read back tell where the transfer started.
    for (int i = 0; i < 128; ++i)
        m_script.nvram[i] = static_cast<BYTE>(i);
    BYTE buffer[32] = {};
    ULONG actual = 0;
    ULONG error = 0;
    // Only 128 - 120 = 8 bytes are left from offset 120, so the 20 requested are cut to 8. The
    // call still succeeds, and the caller learns of the cut only from the actual count.
    ASSERT_EQ(wrapper->RAWReadNVRAM(m_session, 120, 20, buffer, &actual, &error), S_OK);
    EXPECT_EQ(actual, 8u);
    EXPECT_EQ(buffer[0], 120);
    EXPECT_EQ(buffer[7], 127);
    EXPECT_EQ(buffer[8], 0);
    // The cut is made before the device is asked, so the device sees the length 8 and not 20.
    EXPECT_EQ(m_script.calls.back(), "ReadNvram(120,8)");
    const BYTE data[4] = {9, 8, 7, 6};
    // 124 + 4 = 128 ends exactly at the end of the memory, so this write is not cut and its last
    // byte lands at offset 127.
    ASSERT_EQ(nvram->WriteNVRAM(m_session, 124, 4, const_cast<BYTE*>(data), &actual, &error), S_OK);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(m_script.nvram[127], 6);
    m_script.nvramResult = 0;
    actual = 9;
    EXPECT_EQ(nvram->ReadNVRAM(m_session, 0, 4, buffer, &actual, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_COMMUNICATION_FAILED);
    EXPECT_EQ(actual, 0u);
}

TEST_F(DeviceServicesTest, InstantWarmupLivesInByte112)
{
    Open();
    CRef<ILampInstantWarmup> warmup = As<ILampInstantWarmup>(IID_ILampInstantWarmup);
    ULONG error = 0;
    // One call has two effects: it stores the state in the memory and also tells the device at
    // once.
    ASSERT_EQ(warmup->SetLampInstantWarmupState(m_session, 1, &error), S_OK);
    EXPECT_EQ(m_script.nvram[112], 1);
    EXPECT_TRUE(m_script.Called("SetInstantWarmup(1)"));
    BYTE state = 0;
    ASSERT_EQ(warmup->GetLampInstantWarmupState(m_session, &state, &error), S_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state set to ON"), 1);
    EXPECT_EQ(CountInLog("Instant Lamp Warmup state is ON"), 1);
    CRef<ILampTimer> timer = As<ILampTimer>(IID_ILampTimer);
    ASSERT_EQ(timer->SetLampTimer(m_session, 0x123, &error), S_OK);
    // 0x123 without its upper bits is 0x23, which is 35 in decimal.
    EXPECT_TRUE(m_script.Called("SetLampTimer(35)"));  // the low 8 bits
}

TEST_F(DeviceServicesTest, PressedButtonsStayLatchedUntilReset)
{
    Open();
    CRef<IButton> button = As<IButton>(IID_IButton);
    ULONG error = 0;
    BYTE state = 0;
    m_script.buttons = 0x08 | 0x01;  // buttons 0 and 3
    // Asking for button 3 alone still latches every button the poll found pressed; the next read
    // sees button 0 as well, although it has been released by then.
    ASSERT_EQ(button->GetButtonState(m_session, 3, &state, &error), S_OK);
    EXPECT_EQ(state, 1);
    m_script.buttons = 0;  // released before the next poll
    BYTE states[4] = {9, 9, 9, 9};
    ASSERT_EQ(button->GetButtonStateEx(m_session, 4, states, &error), S_OK);
    const BYTE expected[4] = {1, 0, 0, 1};
    EXPECT_EQ(std::memcmp(states, expected, 4), 0);
    // A latched button is logged at each read that reports it: button 3 was in both reads, button
    // 0 only in the second.
    EXPECT_EQ(CountInLog("Button 3 has been pressed"), 2);
    EXPECT_EQ(CountInLog("Button 0 has been pressed"), 1);
    ASSERT_EQ(button->ResetButton(m_session, 0, &error), S_OK);
    ASSERT_EQ(button->GetButtonState(m_session, 0, &state, &error), S_OK);
    EXPECT_EQ(state, 0);
    m_script.buttons = 0x40 | 0x04;  // buttons 1 and 2 while resetting: the reset clears them too
    // The buttons are still down while this runs. Were the latch cleared before a last poll, that
    // poll would set them again and the read below would show them.
    ASSERT_EQ(button->ResetButtonsEx(m_session, &error), S_OK);
    m_script.buttons = 0;
    ASSERT_EQ(button->GetButtonStateEx(m_session, 4, states, &error), S_OK);
    const BYTE none[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(states, none, 4), 0);
}

TEST_F(DeviceServicesTest, TemplateDetection)
{
    struct Case {
        int senior, junior, selected, detected;
        HRESULT hr;
        DWORD error;
        USHORT result;
        bool detects;
    };
    // Detected values 0 and 7 are failures with error codes of their own even though the detection
    // itself ran. In the junior row the device would answer 3, but it is not asked and the result
    // is 1.
    const Case cases[] = {
        {1, 0, 2, 1, S_OK, 0, 2, false},          // selected before: no detection
        {1, 0, -1, 3, S_OK, 0, 3, true},
        {1, 0, -1, 0, E_FAIL, DERR_TEMPLATE, 0, true},
        {1, 0, -1, 7, E_FAIL, DERR_BACKING_NOT_REMOVED, 0, true},
        {0, 1, -1, 3, S_OK, 0, 1, false},         // the small adapter: always template 1
        {0, 0, -1, 1, E_FAIL, DERR_UNPLUGGED, 0, false},
        {1, 0, -1, -1, E_FAIL, DERR_NOT_IMPLEMENTED, 0, true},  // detection could not run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.senior << c.junior << c.selected << c.detected);
        FakeDeviceScript script;
        // -1 stands for no template selected; with 2 the method returns the earlier choice without
        // asking the device.
        script.selectedTemplate = c.selected;
        script.detectedTemplate = c.detected;
        // A negative detected value makes the detection step itself fail, and the method then
        // passes on the error code the device holds.
        script.detectResult = c.detected >= 0 ? 1 : 0;
        script.errorCode = c.detected >= 0 ? 0 : DERR_NOT_IMPLEMENTED;
        OpenWith(script, c.senior, c.junior);
        CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
        // The start value shows that a failed detection sets the number to 0.
        USHORT found = 99;
        ULONG error = 0;
        EXPECT_EQ(xpa->TemplateDetect(m_session, &found, &error), c.hr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(found, c.result);
        EXPECT_EQ(script.Called("DetectTemplate"), c.detects);
        // A success selects the template for the scans that follow.
        EXPECT_EQ(script.selectedTemplate, c.hr == S_OK ? c.result : c.selected);
        Close();
    }
}

TEST_F(DeviceServicesTest, LampsSwitchInTheirOrder)
{
    Open();
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    ULONG error = 0;
    // Drops the steps recorded by the open, so the comparison below covers the lamp call alone.
    m_script.calls.clear();
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    // The lamp timeout is disabled before the lamp is switched and enabled again afterwards, and
    // the lamp selection is cleared last; the comparison of the whole list fixes this order.
    const std::vector<std::string> on = {"SetLampTimeoutEnable(0)", "LampControl(1,1000)", "SetLampTimeoutEnable(1)",
                                         "ClearLampSelection"};
    EXPECT_EQ(m_script.calls, on);
    m_script.calls.clear();
    // The script does not follow LampControl by itself, so the test marks the flatbed lamp as lit
    // by hand.
    m_script.lampOn[0] = 1;
    ASSERT_EQ(m_scanner->LampOn(m_session, &error), S_OK);
    EXPECT_TRUE(m_script.calls.empty());  // already lit
    // The two lamps are judged separately: a lit flatbed lamp does not keep the adapter lamp from
    // being switched.
    ASSERT_EQ(xpa->XPALampOn(m_session, &error), S_OK);
    EXPECT_TRUE(m_script.Called("LampControl(1,b000)"));
    BYTE lit = 0;
    ASSERT_EQ(m_scanner->GetLampStatus(m_session, &lit, &error), S_OK);
    EXPECT_EQ(lit, 1);
    EXPECT_EQ(CountInLog("Flatbed lamp is ON"), 1);
    // The status comes from the device and is not remembered from the last switch, so the lamp
    // reads as off although XPALampOn has just succeeded.
    ASSERT_EQ(xpa->GetXPALampStatus(m_session, &lit, &error), S_OK);
    EXPECT_EQ(CountInLog("XPA lamp is OFF"), 1);
    m_script.lampControlResult = 0;
    EXPECT_EQ(m_scanner->LampOff(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_LAMP_FAILED);
    EXPECT_EQ(xpa->XPALampOn(m_session, &error), E_FAIL);
    EXPECT_EQ(error, DERR_SCANNER_LAMP_FAILED);
}

TEST_F(DeviceServicesTest, EventsReachTheDevice)
{
    Open();
    CRef<IEventNotify> events = As<IEventNotify>(IID_IEventNotify);
    ULONG error = 0;
    ASSERT_EQ(events->SendAppEvent(m_session, D_EVENT_SW_CANCEL, &error), S_OK);
    // The call succeeds and still returns a nonzero code, so the error value alone does not mean
    // failure here.
    EXPECT_EQ(error, DERR_CANCEL_PRESSED);
    EXPECT_TRUE(m_script.Called("SetCancel(1)"));
    EXPECT_EQ(CountInLog("Cancel Event received, firing event"), 1);
    // An empty set needs no capabilities and replaces the sink.
    auto* sink = reinterpret_cast<IEventCallback*>(0x1000);
    // The sink is a made-up address that can only be compared, so nothing on this path may call
    // through it.
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, sink, static_cast<DAXEL_EVENT>(0), &error), S_OK);
    EXPECT_EQ(m_script.subscribedSink, sink);
    EXPECT_EQ(m_script.subscribedSession, m_session);
    EVENT_CAPABILITIES caps;
    ASSERT_EQ(events->GetEventCapabilities(m_session, &caps, &error), S_OK);
    ASSERT_EQ(events->SubscribeDriverEvents(m_session, nullptr, static_cast<DAXEL_EVENT>(0x22), &error), S_OK);
    EXPECT_EQ(m_script.subscribedEvents, 0x22u);
    // Subscribing again with a null sink removes the earlier one; the old pointer must not stay
    // behind.
    EXPECT_EQ(m_script.subscribedSink, nullptr);
    ASSERT_EQ(events->UnsubscribeDriverEvents(m_session, D_EVENT_CALIBRATION, &error), S_OK);
    // Only the 0x20 bit of the subscribed set 0x22 is handed on, so an unsubscribe names the
    // events to drop and not those that remain.
    EXPECT_EQ(m_script.unsubscribedEvents, 0x20u);
}

}  // namespace
}  // namespace comtest
