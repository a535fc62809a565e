// The device object behind a session; the device layer supplies it.
#include "interface/session_device.h"

// The device object is not part of this build yet: a session opened on a device name then fails
// its open with DERR_SCANNER_COMMUNICATION_FAILED instead of pretending to reach a scanner.
std::unique_ptr<CSessionDevice> CreateSessionDevice()
{
    return nullptr;
}
