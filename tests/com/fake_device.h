// A scripted stand-in for the session's device: a parameter memory, a button byte, lamp flags and a
// record of every call, so the interface layer's part of each device service can be checked.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/session_device.h"

namespace comtest {

// What the next device created for a session looks like, and what happened to it.
struct FakeDeviceScript {
    int openResult = 1;
    int powerOnResult = 1;
    // PowerOn does not change this value, so a test that wants a different handle sets it here.
    uint64_t handle = 0x1234;
    int senior = 0;
    int junior = 0;
    // IsLampOn maps lamp 0 to the first entry and any other lamp number to the second.
    int lampOn[2] = {0, 0};
    int lampControlResult = 1;
    BYTE buttons = 0;
    // ReadButtons returns this as its result, apart from the button byte it writes through the
    // pointer.
    int buttonCount = 4;
    // Zero makes both ReadNvram and WriteNvram fail before they touch any memory, though the call
    // is still recorded.
    int nvramResult = 1;
    BYTE nvram[128] = {};
    int selectedTemplate = -1;
    int detectedTemplate = 1;
    int detectResult = 1;
    DWORD errorCode = 0;
    DWORD settingsLength = 0;
    // SubscribeEvents overwrites these three fields and records nothing in calls, so Called cannot
    // see a subscription. Unsubscribing leaves them as they were and fills only
    // unsubscribedEvents.
    DWORD subscribedSession = 0;
    IEventCallback* subscribedSink = nullptr;
    DWORD subscribedEvents = 0;
    DWORD unsubscribedEvents = 0;
    int destroyed = 0;
    // Entries stand in call order with their arguments as text. The plain getters, the template
    // setter and the event methods add none.
    std::vector<std::string> calls;

    // The whole text must match, arguments included: after LampControl(1, 0x10) only
    // "LampControl(1,10)" is found, because the lamps are written in hex without a prefix.
    bool Called(const std::string& call) const
    {
        for (const std::string& c : calls)
            if (c == call)
                return true;
        return false;
    }
};

// The script the next CreateSessionDevice uses; null makes sessions without a device.
void SetFakeDeviceScript(FakeDeviceScript* script);

// Results come from the script and records go into it, so a test can still read them after the
// session has destroyed the device. The script must outlive the device, whose destructor writes to
// it too.
class CFakeDevice : public CSessionDevice {
public:
    explicit CFakeDevice(FakeDeviceScript& script) : m_s(script) {}
    ~CFakeDevice() override { ++m_s.destroyed; }

    // The comma operator records the call first and then yields the scripted result. The name must
    // not be null, since a std::string is built from it.
    int OpenDevice(const char* name) override { return Note("OpenDevice(" + std::string(name) + ")"), m_s.openResult; }
    void CloseDevice() override { Note("CloseDevice"); }
    int LoadSettings(const char*, DWORD length) override
    {
        // Only the length is kept; the settings' content is ignored and loading always succeeds.
        m_s.settingsLength = length;
        return Note("LoadSettings"), 1;
    }
    void UnloadSettings() override { Note("UnloadSettings"); }
    int PowerOn() override { return Note("PowerOn"), m_s.powerOnResult; }
    uint64_t GetDeviceHandle() override { return m_s.handle; }
    int GetSenior() override { return m_s.senior; }
    int GetJunior() override { return m_s.junior; }

    int IsLampOn(int lamp) override { return m_s.lampOn[lamp != 0 ? 1 : 0]; }
    int LampControl(int on, DWORD lamps) override
    {
        return Note("LampControl(" + std::to_string(on) + "," + Hex(lamps) + ")"), m_s.lampControlResult;
    }
    int SetLampTimeoutEnable(int enable) override { return Note("SetLampTimeoutEnable(" + std::to_string(enable) + ")"), 1; }
    int ClearLampSelection() override { return Note("ClearLampSelection"), 1; }
    // A BYTE is promoted to int here, so 15 is recorded as "SetLampTimer(15)" and not as a
    // character.
    int SetLampTimer(BYTE minutes) override { return Note("SetLampTimer(" + std::to_string(minutes) + ")"), 1; }
    int SetInstantWarmup(BYTE state) override { return Note("SetInstantWarmup(" + std::to_string(state) + ")"), 1; }

    int ReadButtons(BYTE* status) override
    {
        *status = m_s.buttons;
        return Note("ReadButtons"), m_s.buttonCount;
    }

    int ReadNvram(BYTE offset, BYTE length, BYTE* buffer) override
    {
        Note("ReadNvram(" + std::to_string(offset) + "," + std::to_string(length) + ")");
        // Both BYTEs are promoted to int, so the sum cannot wrap: 120 + 8 = 128 passes, 120 + 9 is
        // refused, and 200 + 100 gives 300 and is refused as well. A refused call has already been
        // recorded.
        if (m_s.nvramResult == 0 || offset + length > 128)
            return 0;
        std::memcpy(buffer, m_s.nvram + offset, length);
        return 1;
    }
    int WriteNvram(BYTE offset, BYTE length, const BYTE* buffer) override
    {
        Note("WriteNvram(" + std::to_string(offset) + "," + std::to_string(length) + ")");
        if (m_s.nvramResult == 0 || offset + length > 128)
            return 0;
        std::memcpy(m_s.nvram + offset, buffer, length);
        return 1;
    }

    int GetSelectedTemplate() override { return m_s.selectedTemplate; }
    void SetSelectedTemplate(int templateNumber) override { m_s.selectedTemplate = templateNumber; }
    int DetectTemplate(int* templateNumber) override
    {
        *templateNumber = m_s.detectedTemplate;
        // The template number is written even when the scripted result reports a failure.
        return Note("DetectTemplate"), m_s.detectResult;
    }
    DWORD GetErrorCode() override { return m_s.errorCode; }

    int SetCancel(int cancel) override { return Note("SetCancel(" + std::to_string(cancel) + ")"), 1; }
    int SubscribeEvents(DWORD session, IEventCallback* sink, DWORD events) override
    {
        m_s.subscribedSession = session;
        // The pointer is stored without AddRef, so it is valid only while someone else keeps the
        // sink alive.
        m_s.subscribedSink = sink;
        m_s.subscribedEvents = events;
        return 1;
    }
    int UnsubscribeEvents(DWORD events) override
    {
        m_s.unsubscribedEvents = events;
        return 1;
    }

private:
    static std::string Hex(DWORD value)
    {
        // Eight hex digits of a 32-bit value and the terminator need nine characters.
        char text[16];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
        return text;
    }
    void Note(const std::string& call) { m_s.calls.push_back(call); }

    FakeDeviceScript& m_s;
};

}  // namespace comtest
