// The reference step before a scan: the reference-mark detection decides, or a short move for film.
#include "device/device.h"

int CDevice::CheckReferencePosition(int lampB)
{
    WORD counter = 0;
    const int read = GetReferenceCounter(&counter);
    if (!read)
        return RefMarkDetect(lampB, 0);
    if (m_RequestedScan.dwSource == kSourceFlatbed || counter == 0)
        return RefMarkDetect(lampB, counter == 0 ? 1 : 0);
    Move(1217, 1, kScanFlatbedCarriage, 0);
    return read;
}
