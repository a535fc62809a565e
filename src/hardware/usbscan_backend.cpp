// The usbscan backend (Win32): the still-image USB scanner driver through a Win32 device path.
#include <cstring>
#include <new>

#include "hardware/usb_backend_entry.h"
#include "hardware/usb_builtin.h"
#include "platform/clock.h"
#include "platform/types.h"

namespace {

// Control codes of the still-image USB interface.
constexpr DWORD IOCTL_READ_REGISTERS = 0x8000200C;
constexpr DWORD IOCTL_WRITE_REGISTERS = 0x80002010;
constexpr DWORD IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;

// Read and write access is requested because the same handle serves both ReadFile and WriteFile in
// the bulk transfers.
constexpr DWORD kOpenAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kOpenSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// FILE_FLAG_OVERLAPPED is what lets a bulk transfer report ERROR_IO_PENDING, so that Bulk can wait
// with a limit and PollAsyncRead can test without blocking.
constexpr DWORD kOpenFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_SYSTEM;
static_assert(kOpenAccess == 0xC0000000 && kOpenSharing == 3 && kOpenFlags == 0x48000004);

struct IO_BLOCK {
    ULONG uOffset;
    ULONG uLength;
    BYTE* pbyData;
    ULONG uIndex;
    // Spells out the tail padding: 4 + 4 + 8 + 4 bytes make 20, which the pointer's 8-byte
    // alignment rounds up to 24.
    ULONG uPadding;
};
// With 4-byte pointers the block would be 20 bytes, so a 32-bit build stops here.
static_assert(sizeof(IO_BLOCK) == 24, "the driver expects the 64-bit layout");

struct DEVICE_DESCRIPTOR {
    WORD usVendorId;
    WORD usProductId;
    WORD usBcdDevice;
    WORD usLanguageId;
};
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8);

// Never yields USB_OK: a code not listed, even 0, falls through to USB_ERROR_IO, so callers can
// return the result directly as a failure.
int MapError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT:
        return USB_ERROR_NO_DEVICE;
    case ERROR_ACCESS_DENIED:
        return USB_ERROR_ACCESS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return USB_ERROR_BUSY;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
        return USB_ERROR_TIMEOUT;
    default:
        return USB_ERROR_IO;
    }
}

// An overlapped record on the caller's stack with its own manual-reset event.
class COverlapped {
public:
    COverlapped()
    {
        std::memset(&m_overlapped, 0, sizeof m_overlapped);
        // Manual reset keeps the event signalled after the wait that sees it, so the
        // GetOverlappedResult that follows still finds it set.
        m_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Only the event is released here. A transfer using the record must have finished or been
    // settled before the scope ends.
    ~COverlapped()
    {
        if (m_overlapped.hEvent)
            CloseHandle(m_overlapped.hEvent);
    }
    // A copy would close the same event twice, and the system knows a running transfer by the
    // address of its original record.
    COverlapped(const COverlapped&) = delete;
    COverlapped& operator=(const COverlapped&) = delete;
    bool IsValid() const { return m_overlapped.hEvent != nullptr; }
    OVERLAPPED* Get() { return &m_overlapped; }

private:
    OVERLAPPED m_overlapped;
};

}  // namespace


namespace {

// Lives on the heap because the system writes into `async` while a read runs, so the record must
// keep its address between calls. async.hEvent is open exactly while asyncOutstanding is true.
struct UsbscanDevice {
    HANDLE handle;
    OVERLAPPED async;
    bool asyncOutstanding;
    DWORD asyncBytes;
};

bool Claims(const char* path)
{
    return path && (std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "\\\\?\\", 4) == 0);
}

int Open(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor)
{
    HANDLE handle = CreateFileA(path, kOpenAccess, kOpenSharing, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return MapError(GetLastError());
    DEVICE_DESCRIPTOR raw{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &raw, sizeof raw, &returned, nullptr)) {
        // The error is fetched before CloseHandle, which may overwrite the thread's last error.
        int result = MapError(GetLastError());
        CloseHandle(handle);
        return result == USB_OK ? USB_ERROR_IO : result;
    }
    // Allocated last, so earlier failures have only the handle to release. The empty braces zero
    // the state, which leaves no read outstanding; nothrow turns lack of memory into a result
    // code.
    auto* dev = new (std::nothrow) UsbscanDevice{};
    if (!dev) {
        CloseHandle(handle);
        return USB_ERROR_IO;
    }
    dev->handle = handle;
    descriptor->idVendor = raw.usVendorId;
    descriptor->idProduct = raw.usProductId;
    descriptor->bcdDevice = raw.usBcdDevice;
    descriptor->wLanguageId = raw.usLanguageId;
    *device = ToBackendDevice(dev);
    return USB_OK;
}

// Cancels the transfer of `overlapped` and lets it settle: the system writes into the record
// and the buffer until it has.
void CancelAndSettle(HANDLE handle, OVERLAPPED* overlapped)
{
    // CancelIo covers every request this thread has pending on the handle, not just `overlapped`:
    // a bulk transfer that times out also cancels a running asynchronous read. It does not reach
    // requests issued by other threads.
    CancelIo(handle);
    DWORD ignored = 0;
    // TRUE blocks until the request has ended, cancelled or completed. Returning sooner would let
    // the system write into a stack record or buffer that is already gone.
    GetOverlappedResult(handle, overlapped, &ignored, TRUE);
}

// Does nothing when no read is outstanding, so Close can call it unconditionally. The event is
// closed only after the read has settled, since the system signals it at the end.
void CancelAsync(UsbscanDevice* device)
{
    if (!device->asyncOutstanding)
        return;
    CancelAndSettle(device->handle, &device->async);
    CloseHandle(device->async.hEvent);
    device->async.hEvent = nullptr;
    device->asyncOutstanding = false;
}

// The order matters: cancelling needs the open handle, and the running read still uses the record
// inside `device`.
void Close(UsbscanDevice* device)
{
    CancelAsync(device);
    CloseHandle(device->handle);
    delete device;
}

int Control(UsbscanDevice* device, DWORD code, DWORD value, DWORD index, BYTE* data, DWORD length, bool read)
{
    COverlapped overlapped;
    if (!overlapped.IsValid())
        return USB_ERROR_IO;
    // The fields follow the driver's order, not the parameters': value goes to uOffset, length to
    // uLength and index to uIndex. A read also passes `data` as the output buffer below, while a
    // write hands it over through pbyData alone.
    IO_BLOCK block{value, length, data, index, 0};
    DWORD returned = 0;
    if (DeviceIoControl(device->handle, code, &block, sizeof block, read ? data : nullptr, read ? length : 0,
                        &returned, overlapped.Get()))
        return USB_OK;
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING)
        return MapError(error);
    // No limit of our own: the still-image driver ends a control request that does not answer.
    if (WaitForSingleObject(overlapped.Get()->hEvent, INFINITE) != WAIT_OBJECT_0) {
        // Both the record and `block` are on this stack frame, so the request must be over before
        // returning.
        CancelAndSettle(device->handle, overlapped.Get());
        return USB_ERROR_IO;
    }
    return USB_OK;
}

int ControlRead(UsbscanDevice* device, DWORD value, DWORD index, BYTE* data, DWORD length)
{
    return Control(device, IOCTL_READ_REGISTERS, value, index, data, length, true);
}

int ControlWrite(UsbscanDevice* device, DWORD value, DWORD index, const BYTE* data, DWORD length)
{
    // The IO_BLOCK has no const pointer; a write only reads the buffer.
    return Control(device, IOCTL_WRITE_REGISTERS, value, index, const_cast<BYTE*>(data), length, false);
}

// `transfer` starts the ReadFile or WriteFile and returns true if it finished at once. It must
// leave the last error intact on false, because that tells a pending transfer from a failed one.
template <typename Transfer>
int Bulk(UsbscanDevice* device, DWORD* length, DWORD timeoutMs, Transfer transfer)
{
    COverlapped overlapped;
    if (!overlapped.IsValid())
        return USB_ERROR_IO;
    if (transfer(overlapped.Get()))
        return USB_OK;  // completed at once; *length holds the count
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING)
        return MapError(error);
    if (WaitForSingleObject(overlapped.Get()->hEvent, timeoutMs) != WAIT_OBJECT_0) {
        // Bytes that arrive before the cancel takes effect are not counted; the caller sees only
        // the timeout.
        CancelAndSettle(device->handle, overlapped.Get());
        return USB_ERROR_TIMEOUT;
    }
    // Replaces the requested size in *length with the count moved: a read of 512 bytes that ends
    // after 64 leaves 64.
    if (!GetOverlappedResult(device->handle, overlapped.Get(), length, TRUE))
        return MapError(GetLastError());
    return USB_OK;
}

int BulkRead(UsbscanDevice* device, BYTE* data, DWORD* length, DWORD timeoutMs)
{
    return Bulk(device, length, timeoutMs, [&](OVERLAPPED* overlapped) {
        // *length is passed by value as the request size and its address as the place for the
        // count, so one variable serves both directions.
        return ReadFile(device->handle, data, *length, length, overlapped) != FALSE;
    });
}

int BulkWrite(UsbscanDevice* device, const BYTE* data, DWORD* length, DWORD timeoutMs)
{
    return Bulk(device, length, timeoutMs, [&](OVERLAPPED* overlapped) {
        return WriteFile(device->handle, data, *length, length, overlapped) != FALSE;
    });
}

int StartAsyncRead(UsbscanDevice* device, BYTE* data, DWORD length)
{
    if (device->asyncOutstanding)
        return USB_ERROR_BUSY;
    // The record is reused, so status left by the previous read is wiped before the system gets it
    // again.
    std::memset(&device->async, 0, sizeof device->async);
    device->async.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!device->async.hEvent)
        return USB_ERROR_IO;
    device->asyncBytes = 0;
    device->asyncOutstanding = true;
    // Completed at once or pending: either way the next poll reaps it through the event.
    if (ReadFile(device->handle, data, length, &device->asyncBytes, &device->async))
        return USB_OK;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return USB_OK;
    // The read never started, so the event and the flag are put back and a later start is not
    // refused as busy.
    CancelIo(device->handle);
    CloseHandle(device->async.hEvent);
    device->async.hEvent = nullptr;
    device->asyncOutstanding = false;
    return MapError(error);
}

int PollAsyncRead(UsbscanDevice* device, DWORD* received)
{
    if (!device->asyncOutstanding)
        return USB_ERROR_NOT_FOUND;
    // A zero timeout only tests the event. While it is unsignalled the state stays untouched and
    // the next poll asks again.
    DWORD wait = WaitForSingleObject(device->async.hEvent, 0);
    if (wait == WAIT_TIMEOUT)
        return USB_ERROR_PENDING;
    if (wait != WAIT_OBJECT_0)
        return USB_ERROR_IO;  // the caller cancels
    // A read that ended in an error is a failure, not a completion with what it left behind.
    BOOL ok = GetOverlappedResult(device->handle, &device->async, &device->asyncBytes, TRUE);
    DWORD error = ok ? 0 : GetLastError();
    // The event and flag are cleared on success and failure alike, so an outcome is reported once;
    // another poll gets USB_ERROR_NOT_FOUND and a new read may start. *received is written only on
    // success.
    CloseHandle(device->async.hEvent);
    device->async.hEvent = nullptr;
    device->asyncOutstanding = false;
    if (!ok)
        return MapError(error);
    *received = device->asyncBytes;
    return USB_OK;
}

// Bulk waits in real time through the system, so callers must measure their own limits on the real
// clock too.
platform::IClock* Clock(UsbscanDevice*)
{
    return platform::RealClock();
}

const UsbBackend kUsbscanBackend =
    MakeUsbBackend<&Close, &ControlRead, &ControlWrite, &BulkRead, &BulkWrite, &StartAsyncRead, &PollAsyncRead,
                   &CancelAsync, &Clock>("usbscan", Claims, Open);

}  // namespace

const UsbBackend* UsbPlatformBackend()
{
    return &kUsbscanBackend;
}
