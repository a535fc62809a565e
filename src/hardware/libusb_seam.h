// The libusb-1.0 calls of the libusb backend, behind a table so tests can stand in for libusb.
#pragma once

#include "hardware/usb_backend.h"
#include "platform/types.h"

// Error numbers as libusb returns them (the backend checks they match <libusb.h>).
enum LibusbSeamError {
    LIBUSB_SEAM_SUCCESS = 0,
    LIBUSB_SEAM_ERROR_IO = -1,
    LIBUSB_SEAM_ERROR_INVALID_PARAM = -2,
    LIBUSB_SEAM_ERROR_ACCESS = -3,
    LIBUSB_SEAM_ERROR_NO_DEVICE = -4,
    LIBUSB_SEAM_ERROR_NOT_FOUND = -5,
    LIBUSB_SEAM_ERROR_BUSY = -6,
    LIBUSB_SEAM_ERROR_TIMEOUT = -7,
    LIBUSB_SEAM_ERROR_OVERFLOW = -8,
    LIBUSB_SEAM_ERROR_PIPE = -9,
    LIBUSB_SEAM_ERROR_INTERRUPTED = -10,
    LIBUSB_SEAM_ERROR_NO_MEM = -11,
    LIBUSB_SEAM_ERROR_NOT_SUPPORTED = -12,
};

// What the backend needs to know of a device on the bus.
struct LibusbSeamDeviceInfo {
    BYTE bus;
    BYTE address;
    WORD idVendor;
    WORD idProduct;
    WORD bcdDevice;
};

// The first alternate setting of one interface of the active configuration.
struct LibusbSeamInterface {
    static constexpr int kMaxEndpoints = 16;
    int bInterfaceNumber;
    int bNumEndpoints;
    struct {
        BYTE bEndpointAddress;  // bit 7 set: in
        BYTE bmAttributes;      // bits 0-1: 2 = bulk
    } endpoints[kMaxEndpoints];
};

// An asynchronous bulk transfer in flight; owned by the seam between submit and free.
struct LibusbSeamTransfer;

// Each entry is one libusb call or a thin wrapper around a few; all return libusb error
// numbers. Devices, contexts and handles are libusb's own objects, passed through untouched.
struct LibusbSeam {
    int (*init)(void** context);
    void (*exit)(void* context);
    // Count of devices (>= 0) or an error; the list is freed (and unreferenced) with free_device_list.
    long (*get_device_list)(void* context, void*** list);
    void (*free_device_list)(void** list);
    int (*get_device_info)(void* device, LibusbSeamDeviceInfo* info);
    // Fills up to maxInterfaces entries; returns the count or an error.
    int (*get_interfaces)(void* device, LibusbSeamInterface* interfaces, int maxInterfaces);
    int (*open)(void* device, void** handle);
    void (*close)(void* handle);
    int (*claim_interface)(void* handle, int interfaceNumber);
    int (*release_interface)(void* handle, int interfaceNumber);
    // libusb_control_transfer: bytes transferred or an error.
    int (*control_transfer)(void* handle, BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex,
                            BYTE* data, WORD wLength, unsigned timeoutMs);
    // libusb_bulk_transfer.
    int (*bulk_transfer)(void* handle, BYTE endpoint, BYTE* data, int length, int* transferred,
                         unsigned timeoutMs);
    // Allocates, fills and submits one bulk transfer without a time limit.
    int (*submit_bulk)(void* handle, BYTE endpoint, BYTE* data, int length, LibusbSeamTransfer** transfer);
    // Handles pending events without waiting, then reports the transfer: *done 1 once it has
    // finished, with *status (0 or an error number) and *actual bytes.
    int (*poll_transfer)(void* context, LibusbSeamTransfer* transfer, int* done, int* status, int* actual);
    // Cancels a transfer and waits until libusb has given it back.
    void (*cancel_transfer)(void* context, LibusbSeamTransfer* transfer);
    void (*free_transfer)(LibusbSeamTransfer* transfer);
};

// The table that calls the real libusb.
const LibusbSeam* LibusbRealSeam();
// Replaces the table for devices opened afterwards (tests); null restores the real one.
void LibusbSetSeam(const LibusbSeam* seam);
// The backend itself (also what UsbPlatformBackend answers on Linux).
const UsbBackend* LibusbBackend();
