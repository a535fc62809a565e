// CUsb: the results of the transport, written once over the backend table.
#include "hardware/usb.h"

#include <cstdint>
#include <cstring>

namespace {

// An empty entry of the table answers "not supported", checked here only.
template <typename Fn, typename... Args>
int CallEntry(Fn fn, Args... args)
{
    // Tested before each call, so a backend may leave an operation out. The caller then handles
    // the missing entry like any other failed result.
    if (!fn)
        return USB_ERROR_NOT_SUPPORTED;
    return fn(args...);
}

}  // namespace

CUsb::CUsb()
    : m_szDeviceName{},
      m_pszShortName(m_szDeviceName + 4),
      m_pBackend(nullptr),
      m_pDevice(nullptr),
      m_bAsyncOutstanding(false),
      m_dwAsyncBytes(0),
      m_dwAsyncStartTick(0),
      m_wVendorId(0),
      m_wProductId(0),
      m_wDeviceRelease(0),
      m_iOpenResult(USB_ERROR_NO_DEVICE)
{
}

CUsb::~CUsb()
{
    Close();
}

HANDLE CUsb::InvalidHandle()
{
    // All bits set, not null: a caller has to compare with this value to recognise a closed
    // device.
    return reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));
}

HANDLE CUsb::GetDeviceHandle() const
{
    return m_pDevice ? reinterpret_cast<HANDLE>(m_pDevice) : InvalidHandle();
}

platform::IClock* CUsb::GetClock() const
{
    // An open device may bring its own clock. Without a device, an entry or a clock from it, the
    // real clock is used, so the result does not depend on a device being open.
    if (m_pDevice && m_pBackend->clock) {
        if (platform::IClock* clock = m_pBackend->clock(m_pDevice))
            return clock;
    }
    return platform::RealClock();
}

int CUsb::Open(const char* devicePath)
{
    // The previous device goes first, so it is closed even when the new path turns out to be
    // unusable.
    Close();
    if (!devicePath || !*devicePath) {
        m_iOpenResult = USB_ERROR_INVALID_PARAM;
        return 0;
    }
    std::strncpy(m_szDeviceName, devicePath, sizeof m_szDeviceName - 1);
    // strncpy adds no terminator when the path fills the buffer. Only this stored name can be
    // shortened; the lookup and the open below use the full path.
    m_szDeviceName[sizeof m_szDeviceName - 1] = '\0';
    m_pszShortName = m_szDeviceName + 4;

    const UsbBackend* backend = UsbFindBackend(devicePath);
    if (!backend) {
        m_iOpenResult = USB_ERROR_NOT_FOUND;
        return 0;
    }
    UsbDeviceDescriptor descriptor{};
    UsbBackendDevice* device = nullptr;
    m_iOpenResult = CallEntry(backend->open, devicePath, &device, &descriptor);
    // A backend that reports success without giving a device is recorded as an I/O error.
    if (m_iOpenResult != USB_OK || !device) {
        if (m_iOpenResult == USB_OK)
            m_iOpenResult = USB_ERROR_IO;
        return 0;
    }
    // Set together, only after success, and cleared together in Close. The other methods therefore
    // test only the device before using the backend.
    m_pBackend = backend;
    m_pDevice = device;
    m_wVendorId = descriptor.idVendor;
    m_wProductId = descriptor.idProduct;
    m_wDeviceRelease = descriptor.bcdDevice;
    return 1;
}

void CUsb::Close()
{
    if (!m_pDevice)
        return;
    // The read must be withdrawn before the device it runs on is closed.
    if (m_bAsyncOutstanding && m_pBackend->cancel_async_read)
        m_pBackend->cancel_async_read(m_pDevice);
    m_bAsyncOutstanding = false;
    if (m_pBackend->close)
        m_pBackend->close(m_pDevice);
    m_pDevice = nullptr;
    m_pBackend = nullptr;
}

// Shared exit for transport errors: the device is closed, so later transfers return 0 until Open
// succeeds again.
int CUsb::Failed()
{
    Close();
    return 0;
}

int CUsb::ReadRegisters(DWORD value, DWORD length, BYTE* buffer, DWORD index)
{
    if (!m_pDevice)
        return 0;
    if (CallEntry(m_pBackend->control_read, m_pDevice, value, index, buffer, length) != USB_OK)
        return Failed();
    return 1;
}

int CUsb::WriteRegisters(DWORD value, DWORD length, const BYTE* buffer, DWORD index)
{
    if (!m_pDevice)
        return 0;
    if (CallEntry(m_pBackend->control_write, m_pDevice, value, index, buffer, length) != USB_OK)
        return Failed();
    return 1;
}

int CUsb::BulkRead(BYTE* buffer, DWORD* length)
{
    // A bad argument or closed device just returns 0; only a transfer that fails closes the
    // device.
    if (!m_pDevice || !length)
        return 0;
    if (CallEntry(m_pBackend->bulk_read, m_pDevice, buffer, length, kBulkTimeoutMs) != USB_OK)
        return Failed();
    return 1;
}

int CUsb::BulkWrite(const BYTE* buffer, DWORD* length)
{
    if (!m_pDevice || !length)
        return 0;
    if (CallEntry(m_pBackend->bulk_write, m_pDevice, buffer, length, kBulkTimeoutMs) != USB_OK)
        return Failed();
    return 1;
}

int CUsb::StartAsyncRead(BYTE* buffer, DWORD length)
{
    if (!m_pDevice || m_bAsyncOutstanding)
        return 0;
    m_dwAsyncBytes = 0;
    m_dwAsyncStartTick = GetClock()->GetTickCount();
    if (CallEntry(m_pBackend->start_async_read, m_pDevice, buffer, length) != USB_OK) {
        // The outstanding flag is not set yet, so Close would skip the cancel; it is done here
        // instead.
        if (m_pBackend->cancel_async_read)
            m_pBackend->cancel_async_read(m_pDevice);
        return Failed();
    }
    m_bAsyncOutstanding = true;
    return 1;
}

// A pending read within the limit returns 1 with 0 bytes and stays outstanding. Time counts from
// StartAsyncRead, not from this call: a start at 0xFFFFFFF0 and a tick of 0x10 make 32 ms.
// Reaching the limit or any other error closes the device.
int CUsb::PollAsyncRead(DWORD* received, DWORD timeoutMs)
{
    if (!m_pDevice || !m_bAsyncOutstanding)
        return 0;
    DWORD bytes = 0;
    int result = CallEntry(m_pBackend->poll_async_read, m_pDevice, &bytes);
    if (result == USB_OK) {
        m_bAsyncOutstanding = false;
        m_dwAsyncBytes = bytes;
        if (received)
            *received = bytes;
        return 1;
    }
    // Unsigned difference: right across a wrap of the tick count.
    if (result == USB_ERROR_PENDING && GetClock()->GetTickCount() - m_dwAsyncStartTick < timeoutMs) {
        if (received)
            *received = 0;
        return 1;
    }
    return Failed();  // Close cancels the outstanding read
}
