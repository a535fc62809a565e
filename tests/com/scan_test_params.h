// A caller's scan record for the scan tests: mode, depth, one resolution both ways, window size.
#pragma once

#include "daxel/driver.h"

inline SCANNER_PARAMETERS ScanParams(DWORD mode, BYTE bits, WORD xres, WORD yres, DWORD width, DWORD length,
                                     DWORD options = 0)
{
    SCANNER_PARAMETERS p{};
    p.dwWidth = width;
    p.dwLength = length;
    p.dwScanMode = mode;
    p.dwScanOptions = options;
    p.byBitsPerChannel = bits;
    p.wXResolution = xres;
    p.wYResolution = yres;
    return p;
}
