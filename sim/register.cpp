// Registration of the simulator with the transport backends (kept apart: it needs daxel_hardware).
#include "sim.h"

void SimRegisterBackend()
{
    UsbRegisterBackend(SimBackend());
}
