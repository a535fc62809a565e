// CUsb: the scanner's transport (control requests, bulk blocks, one asynchronous read) over a backend.
#pragma once

#include "hardware/usb_backend.h"
#include "platform/clock.h"
#include "platform/types.h"

// Every operation returns 1 for success and 0 for failure and writes no log. A failure of a
// control request, bulk transfer or asynchronous read closes the device, so every later
// operation fails at once until Open succeeds again.
class CUsb {
public:
    // Synchronous bulk transfers give up after this long on the backend's clock.
    static constexpr DWORD kBulkTimeoutMs = 1000;

    CUsb();
    virtual ~CUsb();
    CUsb(const CUsb&) = delete;
    CUsb& operator=(const CUsb&) = delete;

    // Opens the device path with the backend that claims it and reads the descriptor. A null
    // or empty path, or one no backend claims, fails without touching a device. An open
    // device is closed first.
    int Open(const char* devicePath);
    // Safe to call when closed; cancels an outstanding asynchronous read.
    void Close();
    bool IsOpen() const { return m_pDevice != nullptr; }

    int ReadRegisters(DWORD value, DWORD length, BYTE* buffer, DWORD index);
    int WriteRegisters(DWORD value, DWORD length, const BYTE* buffer, DWORD index);

    // *length: bytes asked for in, bytes moved out (on success).
    int BulkRead(BYTE* buffer, DWORD* length);
    int BulkWrite(const BYTE* buffer, DWORD* length);

    // Begins the one asynchronous read; `buffer` must stay valid until a poll reports it or
    // the device closes. Fails without a request while another read is outstanding.
    int StartAsyncRead(BYTE* buffer, DWORD length);
    // Never blocks. Success with *received 0: still running inside timeoutMs (measured from
    // the start on the backend's clock). Success with *received > 0: completed, reported once.
    // Past the limit, or when the read failed, the read is cancelled and the device closed.
    // Fails at once when no read is outstanding.
    int PollAsyncRead(DWORD* received, DWORD timeoutMs);
    bool IsAsyncReadOutstanding() const { return m_bAsyncOutstanding; }

    // The session keeps this; all bits set while closed.
    HANDLE GetDeviceHandle() const;
    static HANDLE InvalidHandle();
    WORD GetVendorId() const { return m_wVendorId; }
    WORD GetProductId() const { return m_wProductId; }
    WORD GetDeviceRelease() const { return m_wDeviceRelease; }
    // The result of the last Open, for the caller's log: USB_OK, the backend's UsbResult,
    // USB_ERROR_INVALID_PARAM for no path, USB_ERROR_NOT_FOUND when no backend serves it.
    int GetOpenResult() const { return m_iOpenResult; }
    // The clock every wait on this device goes through: the backend's while open, the real
    // clock while closed. Do not keep it across Close.
    platform::IClock* GetClock() const;

private:
    int Failed();  // closes the device and returns 0

    char m_szDeviceName[16];
    const char* m_pszShortName;
    const UsbBackend* m_pBackend;
    UsbBackendDevice* m_pDevice;
    bool m_bAsyncOutstanding;
    DWORD m_dwAsyncBytes;
    DWORD m_dwAsyncStartTick;
    WORD m_wVendorId;
    WORD m_wProductId;
    WORD m_wDeviceRelease;
    int m_iOpenResult;
};
