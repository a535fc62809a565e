// The transport backend table: the one contract between CUsb and the ways of reaching a scanner.
#pragma once

#include "platform/clock.h"
#include "platform/types.h"

// Results of backend operations. Backends map OS errors to these where they occur.
enum UsbResult {
    USB_OK = 0,
    USB_ERROR_IO = -1,            // the transfer or request failed (stall, pipe error)
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_ACCESS = -3,        // not permitted
    USB_ERROR_NO_DEVICE = -4,     // absent or disconnected
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,          // claimed by another program
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_PENDING = -8,       // poll_async_read: not finished yet
    USB_ERROR_NOT_SUPPORTED = -12,
};

// The still-image driver's device descriptor: the fields CUsb keeps.
struct UsbDeviceDescriptor {
    WORD idVendor;
    WORD idProduct;
    WORD bcdDevice;
    WORD wLanguageId;
};

// Per-device private state of a backend; CUsb only passes it back.
struct UsbBackendDevice;

// Every operation of a backend. All calls on one device come from the thread that holds the
// session; no lock is held. An entry may be null where marked optional: CUsb answers
// USB_ERROR_NOT_SUPPORTED for it, in one place.
struct UsbBackend {
    // Short name for logs ("usbscan", "libusb", "sim").
    const char* name;

    // Does this backend serve the path? Pure string test; must not block or touch a device.
    bool (*claims)(const char* path);

    // Opens the device and reads its descriptor. May block briefly. On success stores the
    // private state in *device. On failure leaves nothing open and returns
    // USB_ERROR_NO_DEVICE, USB_ERROR_ACCESS, USB_ERROR_BUSY or USB_ERROR_IO.
    int (*open)(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor);

    // Releases the device and frees its state; cancels an outstanding async read. Never fails.
    void (*close)(UsbBackendDevice* device);

    // Vendor control read: value/index/length as the still-image IO_BLOCK carries them
    // (uOffset, uIndex, uLength). Blocks until the device answers. USB_OK or USB_ERROR_*.
    int (*control_read)(UsbBackendDevice* device, DWORD value, DWORD index, BYTE* data, DWORD length);

    // Vendor control write, as control_read.
    int (*control_write)(UsbBackendDevice* device, DWORD value, DWORD index, const BYTE* data, DWORD length);

    // Bulk-in transfer of up to *length bytes; blocks at most timeoutMs of this device's clock,
    // then cancels and returns USB_ERROR_TIMEOUT. On USB_OK *length holds the bytes received.
    int (*bulk_read)(UsbBackendDevice* device, BYTE* data, DWORD* length, DWORD timeoutMs);

    // Bulk-out transfer, as bulk_read; on USB_OK *length holds the bytes written.
    int (*bulk_write)(UsbBackendDevice* device, const BYTE* data, DWORD* length, DWORD timeoutMs);

    // Starts the one asynchronous bulk-in read of `length` bytes into `data` (the buffer stays
    // the caller's until the read completes or is cancelled). Does not block. USB_OK or an error.
    int (*start_async_read)(UsbBackendDevice* device, BYTE* data, DWORD length);

    // Tests the outstanding asynchronous read without blocking: USB_OK with *received set once
    // it has completed (a read that completed inside start_async_read is reported here),
    // USB_ERROR_PENDING while it runs, another error when it failed.
    int (*poll_async_read)(UsbBackendDevice* device, DWORD* received);

    // Cancels the outstanding asynchronous read, if any. Optional.
    void (*cancel_async_read)(UsbBackendDevice* device);

    // The clock every wait on this device uses (real for hardware, virtual for the simulator).
    // Never null while the device is open.
    platform::IClock* (*clock)(UsbBackendDevice* device);
};

// Backends are found by path. The built-in ones of the platform (usbscan on Win32, libusb on
// Linux) are always present; others (the simulator) add themselves with UsbRegisterBackend.
// Registration is process-wide and idempotent.
void UsbRegisterBackend(const UsbBackend* backend);
// The first registered backend that claims the path, the simulator and then the built-ins; null
// when none does.
const UsbBackend* UsbFindBackend(const char* path);
