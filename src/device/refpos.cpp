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
    // The fixed move stands for the end of the mark scan, and the approach takes that scan's
    // acceleration (at least two steps) back off as the fine offset. A device object that has not
    // run the mark scan itself (a new session on a scanner that kept its stored mark) has no fine
    // offset: it scans the mark once, as after power-up, rather than start that much too far on.
    if (m_dReferenceAdjust == 0.0)
        return RefMarkDetect(lampB, 1);
    Move(1217, 1, kScanFlatbedCarriage, 0);
    return read;
}
