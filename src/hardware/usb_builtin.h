// The platform's built-in transport backend, defined by the one backend file built for it.
#pragma once

#include "hardware/usb_backend.h"

// usbscan on Win32, libusb on Linux. Never null.
const UsbBackend* UsbPlatformBackend();
