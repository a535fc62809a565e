// Lets a backend keep its own device type behind the table's opaque UsbBackendDevice.
#pragma once

#include "hardware/usb_backend.h"

// UsbBackendDevice is never defined: each backend casts to its own type, so several backends
// in one program do not give the one name several definitions.
template <typename Device>
UsbBackendDevice* ToBackendDevice(Device* device)
{
    return reinterpret_cast<UsbBackendDevice*>(device);
}

// UsbBackendEntry<&Fn>::Call adapts `R Fn(Device*, Args...)` to a table entry.
template <auto Fn>
struct UsbBackendEntry;

template <typename Device, typename R, typename... Args, R (*Fn)(Device*, Args...)>
struct UsbBackendEntry<Fn> {
    static R Call(UsbBackendDevice* device, Args... args)
    {
        return Fn(reinterpret_cast<Device*>(device), args...);
    }
};

// A whole table from a backend's functions over its own device type, in table order.
template <auto Close, auto ControlRead, auto ControlWrite, auto BulkRead, auto BulkWrite, auto StartAsyncRead,
          auto PollAsyncRead, auto CancelAsyncRead, auto Clock>
constexpr UsbBackend MakeUsbBackend(const char* name, bool (*claims)(const char*),
                                    int (*open)(const char*, UsbBackendDevice**, UsbDeviceDescriptor*))
{
    return UsbBackend{
        name,
        claims,
        open,
        UsbBackendEntry<Close>::Call,
        UsbBackendEntry<ControlRead>::Call,
        UsbBackendEntry<ControlWrite>::Call,
        UsbBackendEntry<BulkRead>::Call,
        UsbBackendEntry<BulkWrite>::Call,
        UsbBackendEntry<StartAsyncRead>::Call,
        UsbBackendEntry<PollAsyncRead>::Call,
        UsbBackendEntry<CancelAsyncRead>::Call,
        UsbBackendEntry<Clock>::Call,
    };
}
