// The libusb backend (Linux): usb:VVVV:PPPP or usb:BUS:ADDR paths, vendor requests as the still-image driver sends them.
#include <libusb.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "hardware/libusb_seam.h"
#include "hardware/usb_backend_entry.h"
#include "hardware/usb_builtin.h"
#include "platform/clock.h"

// The seam's error numbers are libusb's own.
constexpr bool SameError(LibusbSeamError seam, libusb_error real)
{
    // The two enums are distinct types, so they are compared as plain integers.
    return static_cast<int>(seam) == static_cast<int>(real);
}
// MapError switches on libusb's constants, while a substitute seam returns the LIBUSB_SEAM ones.
// If a pair differed, an error would be mapped to the wrong USB result, so a mismatch stops the
// build.
static_assert(SameError(LIBUSB_SEAM_ERROR_IO, LIBUSB_ERROR_IO) &&
              SameError(LIBUSB_SEAM_ERROR_INVALID_PARAM, LIBUSB_ERROR_INVALID_PARAM) &&
              SameError(LIBUSB_SEAM_ERROR_ACCESS, LIBUSB_ERROR_ACCESS) &&
              SameError(LIBUSB_SEAM_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE) &&
              SameError(LIBUSB_SEAM_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND) &&
              SameError(LIBUSB_SEAM_ERROR_BUSY, LIBUSB_ERROR_BUSY) &&
              SameError(LIBUSB_SEAM_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT) &&
              SameError(LIBUSB_SEAM_ERROR_OVERFLOW, LIBUSB_ERROR_OVERFLOW) &&
              SameError(LIBUSB_SEAM_ERROR_PIPE, LIBUSB_ERROR_PIPE) &&
              SameError(LIBUSB_SEAM_ERROR_INTERRUPTED, LIBUSB_ERROR_INTERRUPTED) &&
              SameError(LIBUSB_SEAM_ERROR_NO_MEM, LIBUSB_ERROR_NO_MEM) &&
              SameError(LIBUSB_SEAM_ERROR_NOT_SUPPORTED, LIBUSB_ERROR_NOT_SUPPORTED));

// ---- the real libusb behind the seam ----

struct LibusbSeamTransfer {
    // Allocated by libusb and freed together with this holder in RealFreeTransfer.
    libusb_transfer* transfer;
    int done;  // set by the completion callback, inside libusb's event handling
};

namespace {

// The context starts as null and is stored whatever the result, so the caller's pointer is written
// even when libusb_init fails.
int RealInit(void** context)
{
    libusb_context* ctx = nullptr;
    int result = libusb_init(&ctx);
    *context = ctx;
    return result;
}

void RealExit(void* context)
{
    libusb_exit(static_cast<libusb_context*>(context));
}

long RealGetDeviceList(void* context, void*** list)
{
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(static_cast<libusb_context*>(context), &devices);
    *list = reinterpret_cast<void**>(devices);
    return static_cast<long>(count);
}

void RealFreeDeviceList(void** list)
{
    // The 1 also drops the list's reference on each device. An opened handle holds a reference of
    // its own, so OpenDevice can free the list and keep using the handle.
    libusb_free_device_list(reinterpret_cast<libusb_device**>(list), 1);
}

// On failure the error is returned and info stays as the caller set it.
int RealGetDeviceInfo(void* device, LibusbSeamDeviceInfo* info)
{
    libusb_device* dev = static_cast<libusb_device*>(device);
    libusb_device_descriptor descriptor;
    int result = libusb_get_device_descriptor(dev, &descriptor);
    if (result != 0)
        return result;
    info->bus = libusb_get_bus_number(dev);
    info->address = libusb_get_device_address(dev);
    info->idVendor = descriptor.idVendor;
    info->idProduct = descriptor.idProduct;
    info->bcdDevice = descriptor.bcdDevice;
    return 0;
}

int RealGetInterfaces(void* device, LibusbSeamInterface* interfaces, int maxInterfaces)
{
    libusb_config_descriptor* config = nullptr;
    // Only the active configuration is examined. A device without one gives an error here, which
    // OpenDevice passes on as the reason for the failed open.
    int result = libusb_get_active_config_descriptor(static_cast<libusb_device*>(device), &config);
    if (result != 0)
        return result;
    int count = 0;
    // Interfaces without an alternate setting are skipped and do not use up an entry, so an
    // entry's position can differ from the interface number. Code that claims an interface must
    // use bInterfaceNumber.
    for (int i = 0; i < config->bNumInterfaces && count < maxInterfaces; ++i) {
        if (config->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        LibusbSeamInterface& out = interfaces[count++];
        out.bInterfaceNumber = alt.bInterfaceNumber;
        out.bNumEndpoints = 0;
        // The count is raised as entries are filled, so it never exceeds kMaxEndpoints, even if
        // the descriptor lists more.
        for (int e = 0; e < alt.bNumEndpoints && e < LibusbSeamInterface::kMaxEndpoints; ++e) {
            out.endpoints[e].bEndpointAddress = alt.endpoint[e].bEndpointAddress;
            out.endpoints[e].bmAttributes = alt.endpoint[e].bmAttributes;
            out.bNumEndpoints = e + 1;
        }
    }
    // What the caller needs has been copied by value, so nothing in the result points into the
    // descriptor freed here.
    libusb_free_config_descriptor(config);
    return count;
}

int RealOpen(void* device, void** handle)
{
    libusb_device_handle* h = nullptr;
    int result = libusb_open(static_cast<libusb_device*>(device), &h);
    *handle = h;
    return result;
}

void RealClose(void* handle)
{
    libusb_close(static_cast<libusb_device_handle*>(handle));
}

int RealClaimInterface(void* handle, int interfaceNumber)
{
    return libusb_claim_interface(static_cast<libusb_device_handle*>(handle), interfaceNumber);
}

int RealReleaseInterface(void* handle, int interfaceNumber)
{
    return libusb_release_interface(static_cast<libusb_device_handle*>(handle), interfaceNumber);
}

int RealControlTransfer(void* handle, BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex, BYTE* data,
                        WORD wLength, unsigned timeoutMs)
{
    return libusb_control_transfer(static_cast<libusb_device_handle*>(handle), bmRequestType, bRequest, wValue,
                                   wIndex, data, wLength, timeoutMs);
}

int RealBulkTransfer(void* handle, BYTE endpoint, BYTE* data, int length, int* transferred, unsigned timeoutMs)
{
    return libusb_bulk_transfer(static_cast<libusb_device_handle*>(handle), endpoint, data, length, transferred,
                                timeoutMs);
}

// Runs inside libusb's event handling, so it only sets the flag. Status and byte count stay in the
// transfer until RealPollTransfer reads them.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer)
{
    static_cast<LibusbSeamTransfer*>(transfer->user_data)->done = 1;
}

// Ownership passes to the caller only on success; on every error the output pointer is left
// unwritten. The data buffer has to stay valid until the transfer is done, because libusb fills it
// after this function has returned.
int RealSubmitBulk(void* handle, BYTE endpoint, BYTE* data, int length, LibusbSeamTransfer** transfer)
{
    auto* holder = new (std::nothrow) LibusbSeamTransfer{libusb_alloc_transfer(0), 0};
    if (!holder)
        return LIBUSB_ERROR_NO_MEM;
    if (!holder->transfer) {
        delete holder;
        return LIBUSB_ERROR_NO_MEM;
    }
    // The holder travels as user_data, which is how OnTransferDone finds the flag to set. The
    // final 0 means no time limit; CUsb applies its own limit when it polls.
    libusb_fill_bulk_transfer(holder->transfer, static_cast<libusb_device_handle*>(handle), endpoint, data, length,
                              OnTransferDone, holder, 0);
    int result = libusb_submit_transfer(holder->transfer);
    // A transfer that was refused never reaches the callback, so both objects can be freed
    // directly.
    if (result != 0) {
        libusb_free_transfer(holder->transfer);
        delete holder;
        return result;
    }
    *transfer = holder;
    return 0;
}

// Cancelled and generally failed transfers both end in the default case as an I/O error.
int TransferStatusError(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// A zero timeout makes libusb handle what is already pending and return at once. If the callback
// has run earlier, during other event handling, no events are handled here and the stored outcome
// is reported.
int RealPollTransfer(void* context, LibusbSeamTransfer* transfer, int* done, int* status, int* actual)
{
    timeval zero{0, 0};
    int result = 0;
    if (!transfer->done)
        result = libusb_handle_events_timeout_completed(static_cast<libusb_context*>(context), &zero,
                                                        &transfer->done);
    *done = transfer->done;
    // A finished transfer takes precedence over an error from the event handling: the function
    // returns 0 and the transfer's own outcome goes into status and actual.
    if (transfer->done) {
        *status = TransferStatusError(transfer->transfer->status);
        *actual = transfer->transfer->actual_length;
        return 0;
    }
    // An interrupted call says nothing about the transfer, so it is reported as not done yet and
    // the caller polls again. Status and actual are not written in this case.
    return result == LIBUSB_ERROR_INTERRUPTED ? 0 : result;
}

void RealCancelTransfer(void* context, LibusbSeamTransfer* transfer)
{
    if (transfer->done)
        return;
    // This only requests the cancellation. The transfer is given back when the callback runs,
    // which needs the event handling below.
    libusb_cancel_transfer(transfer->transfer);
    // libusb owns the buffer until the callback has run; wait for it, but not forever.
    for (int i = 0; i < 50 && !transfer->done; ++i) {
        // 100000 microseconds a round and 50 rounds bound the wait to about 5 seconds. Passing the
        // done flag lets libusb return as soon as the callback has set it.
        timeval slice{0, 100000};
        libusb_handle_events_timeout_completed(static_cast<libusb_context*>(context), &slice, &transfer->done);
    }
}

void RealFreeTransfer(LibusbSeamTransfer* transfer)
{
    // A transfer libusb never gave back must not be freed under it; leaking it is the lesser harm.
    if (!transfer->done)
        return;
    libusb_free_transfer(transfer->transfer);
    delete transfer;
}

// Filled by position, so the order must follow the fields of LibusbSeam. Some neighbours, such as
// claim and release, have the same signature, and swapping them would still compile.
const LibusbSeam kRealSeam = {
    RealInit,         RealExit,         RealGetDeviceList,   RealFreeDeviceList,   RealGetDeviceInfo,
    RealGetInterfaces, RealOpen,        RealClose,           RealClaimInterface,   RealReleaseInterface,
    RealControlTransfer, RealBulkTransfer, RealSubmitBulk,   RealPollTransfer,     RealCancelTransfer,
    RealFreeTransfer,
};

// Read once for each Open and then kept in the device, so replacing the table does not affect
// devices that are already open.
std::atomic<const LibusbSeam*> g_seam{&kRealSeam};

}  // namespace

const LibusbSeam* LibusbRealSeam()
{
    return &kRealSeam;
}

void LibusbSetSeam(const LibusbSeam* seam)
{
    g_seam.store(seam ? seam : &kRealSeam);
}

// ---- the backend ----

namespace {

// State of one open device. Once Open has succeeded, the context and handle are live, the
// interface is claimed and both endpoints are nonzero. Close takes these apart in reverse order.
struct LibusbDevice {
    const LibusbSeam* api;
    void* context;
    void* handle;
    int interfaceNumber;
    BYTE endpointIn;
    BYTE endpointOut;
    // The one outstanding read, or null. StartAsyncRead refuses to begin while it is set;
    // PollAsyncRead and CancelAsync clear it.
    LibusbSeamTransfer* async;
};

constexpr BYTE kRequestTypeVendorIn = 0xC0;   // vendor, device, device-to-host
constexpr BYTE kRequestTypeVendorOut = 0x40;  // vendor, device, host-to-device
constexpr BYTE kRequestRegisters = 0x04;      // more than one byte
constexpr BYTE kRequestRegister = 0x0C;       // one byte
// The still-image driver sets no limit on control requests; neither does this backend.
constexpr unsigned kNoTimeout = 0;

// Translates seam results into the transport's codes. Errors without a case of their own, such as
// overflow, a stalled pipe or lack of memory, become USB_ERROR_IO.
int MapError(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return USB_OK;
    case LIBUSB_ERROR_ACCESS:
        return USB_ERROR_ACCESS;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_ERROR_NO_DEVICE;
    case LIBUSB_ERROR_NOT_FOUND:
        return USB_ERROR_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return USB_ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return USB_ERROR_TIMEOUT;
    case LIBUSB_ERROR_INVALID_PARAM:
        return USB_ERROR_INVALID_PARAM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return USB_ERROR_NOT_SUPPORTED;
    default:
        return USB_ERROR_IO;
    }
}

// Which device a path names. Two fields of exactly four hex digits are vendor:product
// ("usb:04b8:0142"); otherwise two decimal fields of up to three digits are bus:address
// ("usb:001:004", as lsusb prints them).
struct DeviceMatch {
    bool byId;
    unsigned first;
    unsigned second;
};

// Reads exactly length characters and leaves value alone if one is not a digit of the base: "04b8"
// in base 16 gives 0x04B8, or 1208. An empty field would give 0, so ParsePath rules it out. Its
// limits of four hex or three decimal digits also keep the sum from overflowing.
bool ParseField(const char* text, size_t length, int base, unsigned* value)
{
    unsigned result = 0;
    for (size_t i = 0; i < length; ++i) {
        // The ctype functions need a value in the range of unsigned char; a negative char would be
        // undefined behaviour.
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

bool ParsePath(const char* path, DeviceMatch* match)
{
    if (std::strncmp(path, "usb:", 4) != 0)
        return false;
    const char* first = path + 4;
    const char* colon = std::strchr(first, ':');
    if (!colon)
        return false;
    const char* second = colon + 1;
    size_t firstLength = static_cast<size_t>(colon - first);
    size_t secondLength = std::strlen(second);
    // The vendor:product form is tried first and needs four digits on both sides. "usb:04b8:014"
    // fits neither form, since its first field is too long for a bus number.
    if (firstLength == 4 && secondLength == 4 && ParseField(first, 4, 16, &match->first) &&
        ParseField(second, 4, 16, &match->second)) {
        match->byId = true;
        return true;
    }
    if (firstLength < 1 || firstLength > 3 || secondLength < 1 || secondLength > 3)
        return false;
    match->byId = false;
    // Three digits allow values up to 999, but bus and address are single bytes, so anything above
    // 255 is refused. A further colon, as in "usb:1:2:3", fails because it is not a digit.
    return ParseField(first, firstLength, 10, &match->first) && ParseField(second, secondLength, 10, &match->second) &&
           match->first <= 255 && match->second <= 255;
}

// A vendor:product pair can fit several devices on the bus, in which case OpenDevice settles on
// the first in list order. A bus and address pair singles out one.
bool Matches(const DeviceMatch& match, const LibusbSeamDeviceInfo& info)
{
    if (match.byId)
        return info.idVendor == match.first && info.idProduct == match.second;
    return info.bus == match.first && info.address == match.second;
}

// The first interface that offers a bulk-in and a bulk-out endpoint carries the scanner's data.
bool FindBulkEndpoints(const LibusbSeamInterface* interfaces, int count, LibusbDevice* device)
{
    for (int i = 0; i < count; ++i) {
        // Reset for each interface, so that an in endpoint of one is never paired with an out
        // endpoint of another. 0 can mean "none yet" because endpoint 0 is the control endpoint,
        // not a bulk one.
        BYTE in = 0, out = 0;
        for (int e = 0; e < interfaces[i].bNumEndpoints; ++e) {
            BYTE address = interfaces[i].endpoints[e].bEndpointAddress;
            if ((interfaces[i].endpoints[e].bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            // Bit 7 gives the direction, and the first endpoint each way is kept: with bulk
            // endpoints 0x81, 0x02 and 0x83, the pair is 0x81 and 0x02.
            if ((address & LIBUSB_ENDPOINT_IN) && !in)
                in = address;
            else if (!(address & LIBUSB_ENDPOINT_IN) && !out)
                out = address;
        }
        if (in && out) {
            device->interfaceNumber = interfaces[i].bInterfaceNumber;
            device->endpointIn = in;
            device->endpointOut = out;
            return true;
        }
    }
    return false;
}

// Looks at the prefix alone. A malformed path such as "usb:zz" is still claimed here, and Open
// then answers USB_ERROR_NO_DEVICE.
bool Claims(const char* path)
{
    return path && std::strncmp(path, "usb:", 4) == 0;
}

// Finds the device on the bus, opens it and claims its data interface; unwinds on failure.
int OpenDevice(const LibusbSeam* api, const DeviceMatch& match, LibusbDevice* device,
               UsbDeviceDescriptor* descriptor)
{
    void** list = nullptr;
    long count = api->get_device_list(device->context, &list);
    if (count < 0)
        return MapError(static_cast<int>(count));
    // Stands if the loop finds no match, including when the bus is empty.
    int result = USB_ERROR_NO_DEVICE;
    for (long i = 0; i < count; ++i) {
        LibusbSeamDeviceInfo info{};
        // A device whose descriptor cannot be read is passed over, so it does not stop the search.
        // After a match every outcome leaves the loop, and a second matching device is not tried.
        if (api->get_device_info(list[i], &info) != 0 || !Matches(match, info))
            continue;
        LibusbSeamInterface interfaces[8];
        int interfaceCount = api->get_interfaces(list[i], interfaces, 8);
        if (interfaceCount < 0) {
            result = MapError(interfaceCount);
            break;
        }
        if (!FindBulkEndpoints(interfaces, interfaceCount, device)) {
            result = USB_ERROR_IO;  // not a device with the scanner's pipes
            break;
        }
        result = MapError(api->open(list[i], &device->handle));
        if (result != USB_OK) {
            device->handle = nullptr;
            break;
        }
        // Bulk transfers need the interface to be claimed. If another program or a kernel driver
        // holds it, libusb reports busy and the handle is closed again.
        result = MapError(api->claim_interface(device->handle, device->interfaceNumber));
        if (result != USB_OK) {
            api->close(device->handle);
            device->handle = nullptr;
            break;
        }
        descriptor->idVendor = info.idVendor;
        descriptor->idProduct = info.idProduct;
        descriptor->bcdDevice = info.bcdDevice;
        descriptor->wLanguageId = 0;
        break;
    }
    // Reached from every exit of the loop, so the list is released on success and failure alike.
    api->free_device_list(list);
    return result;
}

// The device pointer is written only on success. On failure whatever was acquired is undone, in
// the reverse order.
int Open(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor)
{
    DeviceMatch match{};
    if (!path || !ParsePath(path, &match))
        return USB_ERROR_NO_DEVICE;
    auto* dev = new (std::nothrow) LibusbDevice{g_seam.load(), nullptr, nullptr, -1, 0, 0, nullptr};
    if (!dev)
        return USB_ERROR_IO;
    // The context is closed only if init succeeded; when init itself fails, only the holder is
    // deleted.
    int result = MapError(dev->api->init(&dev->context));
    if (result == USB_OK) {
        result = OpenDevice(dev->api, match, dev, descriptor);
        if (result != USB_OK)
            dev->api->exit(dev->context);
    }
    if (result != USB_OK) {
        delete dev;
        return result;
    }
    *device = ToBackendDevice(dev);
    return USB_OK;
}

// The cancel has to come before the free, because free_transfer keeps a transfer that is not done.
// Without an outstanding read this does nothing, so Close can call it unconditionally.
void CancelAsync(LibusbDevice* device)
{
    if (!device->async)
        return;
    device->api->cancel_transfer(device->context, device->async);
    device->api->free_transfer(device->async);
    device->async = nullptr;
}

// The order matters: the transfer uses the handle, the claim belongs to the handle, and the handle
// belongs to the context, so each goes before what it depends on.
void Close(LibusbDevice* device)
{
    CancelAsync(device);
    device->api->release_interface(device->handle, device->interfaceNumber);
    device->api->close(device->handle);
    device->api->exit(device->context);
    delete device;
}

int ControlTransfer(LibusbDevice* device, BYTE requestType, DWORD value, DWORD index, BYTE* data, DWORD length)
{
    // The length field of a control request has 16 bits; a larger value would be cut off by the
    // cast below.
    if (length > 0xFFFF)
        return USB_ERROR_INVALID_PARAM;
    // The length picks the request code: 1 byte uses 0x0C, 2 bytes or more use 0x04.
    BYTE request = length > 1 ? kRequestRegisters : kRequestRegister;
    int result = device->api->control_transfer(device->handle, requestType, request, static_cast<WORD>(value),
                                               static_cast<WORD>(index), data, static_cast<WORD>(length),
                                               kNoTimeout);
    // A result of 0 or more is libusb's byte count, so only negative values are errors.
    return result < 0 ? MapError(result) : USB_OK;
}

int ControlRead(LibusbDevice* device, DWORD value, DWORD index, BYTE* data, DWORD length)
{
    return ControlTransfer(device, kRequestTypeVendorIn, value, index, data, length);
}

int ControlWrite(LibusbDevice* device, DWORD value, DWORD index, const BYTE* data, DWORD length)
{
    // libusb takes a non-const buffer for both directions; an out transfer only reads it.
    return ControlTransfer(device, kRequestTypeVendorOut, value, index, const_cast<BYTE*>(data), length);
}

// The length is the requested size on entry and the size actually moved on success. On an error it
// keeps the requested value.
int BulkTransfer(LibusbDevice* device, BYTE endpoint, BYTE* data, DWORD* length, DWORD timeoutMs)
{
    // libusb takes the length as a signed int, so anything above its maximum is refused before the
    // cast.
    if (*length > 0x7FFFFFFF)
        return USB_ERROR_INVALID_PARAM;
    int transferred = 0;
    int result = device->api->bulk_transfer(device->handle, endpoint, data, static_cast<int>(*length), &transferred,
                                            timeoutMs);
    if (result != 0)
        return MapError(result);
    *length = static_cast<DWORD>(transferred);
    return USB_OK;
}

int BulkRead(LibusbDevice* device, BYTE* data, DWORD* length, DWORD timeoutMs)
{
    return BulkTransfer(device, device->endpointIn, data, length, timeoutMs);
}

int BulkWrite(LibusbDevice* device, const BYTE* data, DWORD* length, DWORD timeoutMs)
{
    return BulkTransfer(device, device->endpointOut, const_cast<BYTE*>(data), length, timeoutMs);
}

// The caller's buffer must outlive the read, until PollAsyncRead reports an end or CancelAsync has
// run. A failed submit leaves the slot null, so another start is possible.
int StartAsyncRead(LibusbDevice* device, BYTE* data, DWORD length)
{
    if (device->async)
        return USB_ERROR_BUSY;
    if (length > 0x7FFFFFFF)
        return USB_ERROR_INVALID_PARAM;
    return MapError(device->api->submit_bulk(device->handle, device->endpointIn, data, static_cast<int>(length),
                                             &device->async));
}

int PollAsyncRead(LibusbDevice* device, DWORD* received)
{
    if (!device->async)
        return USB_ERROR_NOT_FOUND;
    int done = 0, status = 0, actual = 0;
    int result = device->api->poll_transfer(device->context, device->async, &done, &status, &actual);
    // The transfer stays in its slot after a failed poll, so CancelAsync or Close still has to
    // give it up.
    if (result != 0)
        return MapError(result);
    if (!done)
        return USB_ERROR_PENDING;
    // Freed before the status is examined, so a read that ended in an error also empties the slot.
    // The byte count was already copied out by the poll.
    device->api->free_transfer(device->async);
    device->async = nullptr;
    if (status != 0)
        return MapError(status);
    *received = static_cast<DWORD>(actual);
    return USB_OK;
}

// Real hardware runs on real time, so the device plays no part in the answer.
platform::IClock* Clock(LibusbDevice*)
{
    return platform::RealClock();
}

const UsbBackend kLibusbBackend =
    MakeUsbBackend<&Close, &ControlRead, &ControlWrite, &BulkRead, &BulkWrite, &StartAsyncRead, &PollAsyncRead,
                   &CancelAsync, &Clock>("libusb", Claims, Open);

}  // namespace

const UsbBackend* LibusbBackend()
{
    return &kLibusbBackend;
}

// The same table as LibusbBackend, under the name that does not depend on the platform.
const UsbBackend* UsbPlatformBackend()
{
    return &kLibusbBackend;
}
