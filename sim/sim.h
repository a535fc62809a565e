// The simulated scanner as a transport backend for "sim:" device paths.
#pragma once

#include "hardware/usb_backend.h"

// The backend table of the simulator. Never null.
const UsbBackend* SimBackend();

// Adds the simulator to the transport backends (idempotent, process-wide). Called by the driver
// module's initialisation and by tests.
void SimRegisterBackend();
