// The session's device: the device layer's CDevice behind the interface layer's seam.
#include "interface/session_device.h"

#include <cstdint>
#include <mutex>

#include "device/device.h"
#include "sim/sim.h"

namespace {

// Passes each session operation on to one CDevice held by value, with arguments and results
// unchanged apart from the device handle, which becomes a 64-bit integer. Callers work through the
// abstract seam, where CDevice is only forward-declared. Nothing is cached or checked here: after
// a failure the reason stays in the device until GetErrorCode fetches it. CreateSessionDevice is
// the way in, and it registers the simulated backend before it builds the object.
class CDeviceSession : public CSessionDevice {
public:
    int OpenDevice(const char* deviceName) override { return m_device.OpenDevice(deviceName); }
    void CloseDevice() override { m_device.CloseDevice(); }
    int LoadSettings(const char* text, DWORD length) override { return m_device.LoadSettings(text, length); }
    void UnloadSettings() override { m_device.UnloadSettings(); }
    int PowerOn() override { return m_device.PowerOn(); }
    uint64_t GetDeviceHandle() override
    {
        // A pointer converts to an integer of its own width first; widening that to 64 bits then
        // only adds zeros.
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_device.GetDeviceHandle()));
    }
    int GetSenior() override { return m_device.GetSenior(); }
    int GetJunior() override { return m_device.GetJunior(); }

    int IsLampOn(int lamp) override { return m_device.IsLampOn(lamp); }
    int LampControl(int on, DWORD lamps) override { return m_device.LampControl(on, lamps); }
    int SetLampTimeoutEnable(int enable) override { return m_device.SetLampTimeoutEnable(enable); }
    int ClearLampSelection() override { return m_device.ClearLampSelection(); }
    int SetLampTimer(BYTE minutes) override { return m_device.SetLampTimer(minutes); }
    int SetInstantWarmup(BYTE state) override { return m_device.SetInstantWarmup(state); }

    int ReadButtons(BYTE* status) override { return m_device.ReadButtons(status); }

    int ReadNvram(BYTE offset, BYTE length, BYTE* buffer) override { return m_device.ReadNvram(offset, length, buffer); }
    int WriteNvram(BYTE offset, BYTE length, const BYTE* buffer) override
    {
        return m_device.WriteNvram(offset, length, buffer);
    }

    int GetSelectedTemplate() override { return m_device.GetSelectedTemplate(); }
    void SetSelectedTemplate(int templateNumber) override { m_device.SetSelectedTemplate(templateNumber); }
    int DetectTemplate(int* templateNumber) override { return m_device.TemplateDetect(templateNumber); }

    int SetCancel(int cancel) override { return m_device.SetCancel(cancel); }
    int SubscribeEvents(DWORD session, IEventCallback* sink, DWORD events) override
    {
        return m_device.SubscribeEvents(session, sink, events);
    }
    int UnsubscribeEvents(DWORD events) override { return m_device.UnsubscribeEvents(events); }

    DWORD GetErrorCode() override { return m_device.GetErrorCode(); }
    // The pointer leads into this object, so it is valid only while the session device lives, and
    // the caller must not delete it.
    CDevice* GetScanDevice() override { return &m_device; }

private:
    CDevice m_device;
};

}  // namespace

std::unique_ptr<CSessionDevice> CreateSessionDevice()
{
    // "sim:" paths reach the simulated scanner; the platform's own backend serves the rest.
    static std::once_flag registered;
    // Threads that arrive during the first call wait here until the registration is done, so no
    // device is created ahead of it; later calls pass straight through.
    std::call_once(registered, [] { SimRegisterBackend(); });
    return std::make_unique<CDeviceSession>();
}
