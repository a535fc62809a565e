// The narrow seam between a session and its device object: only what the interface layer calls.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

class CDevice;
struct IEventCallback;

// The session's device. The operations return 1 for success and 0 for failure and leave a driver
// error code in the device, as the device object does; the interface layer maps the outcome.
class CSessionDevice {
public:
    virtual ~CSessionDevice() = default;

    // Opening and closing (session open and last close).
    virtual int OpenDevice(const char* deviceName) = 0;
    virtual void CloseDevice() = 0;
    // Parses the settings text (the file next to the module, else the compiled-in document);
    // the open does not check its result: its effect shows in PowerOn.
    virtual int LoadSettings(const char* text, DWORD length) = 0;
    virtual void UnloadSettings() = 0;
    virtual int PowerOn() = 0;
    // The transport's handle: 0 or all ones when no device is open.
    virtual uint64_t GetDeviceHandle() = 0;
    virtual int GetSenior() = 0;
    virtual int GetJunior() = 0;

    // Lamps: lamp 0 the flatbed lamp, 1 the adapter lamp; the selection word of the lamp bits.
    virtual int IsLampOn(int lamp) = 0;
    virtual int LampControl(int on, DWORD lamps) = 0;
    virtual int SetLampTimeoutEnable(int enable) = 0;
    virtual int ClearLampSelection() = 0;
    virtual int SetLampTimer(BYTE minutes) = 0;
    virtual int SetInstantWarmup(BYTE state) = 0;

    // Front-panel status byte into *status; returns the settings' button count.
    virtual int ReadButtons(BYTE* status) = 0;

    // The 128-byte parameter memory.
    virtual int ReadNvram(BYTE offset, BYTE length, BYTE* buffer) = 0;
    virtual int WriteNvram(BYTE offset, BYTE length, const BYTE* buffer) = 0;

    // The selected film template, -1 when none is selected.
    virtual int GetSelectedTemplate() = 0;
    virtual void SetSelectedTemplate(int templateNumber) = 0;
    // Detection from an image of the adapter: *templateNumber is the number found (0 none).
    // 0 when the detection could not run (the reason in GetErrorCode).
    virtual int DetectTemplate(int* templateNumber) = 0;

    // Events: the cancel request and the subscription of a caller's sink.
    virtual int SetCancel(int cancel) = 0;
    virtual int SubscribeEvents(DWORD session, IEventCallback* sink, DWORD events) = 0;
    virtual int UnsubscribeEvents(DWORD events) = 0;

    // The driver error code the last failing operation left.
    virtual DWORD GetErrorCode() = 0;

    // The scan job drives the device object's scan engine directly; none behind a scripted seam.
    virtual CDevice* GetScanDevice() { return nullptr; }
};

// A new device object for a session opened on a device name (the device layer's CDevice).
std::unique_ptr<CSessionDevice> CreateSessionDevice();
