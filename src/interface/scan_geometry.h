// The caller's scan record turned into the device scan request, and the buffer geometry of a record.
#pragma once

#include "daxel/driver.h"
#include "device/scan_request.h"
#include "platform/types.h"

// Base resolutions of the sensor modes, in dpi.
inline constexpr DWORD kBaseResolutions[] = {200, 300, 600, 1200, 2400, 4800};

// A length in 1/300 inch as pixels at `resolution` (truncated).
DWORD ConvertFrom300(DWORD value, DWORD resolution);

// The caller's window in pixels (lines along), before any adapter offset.
struct ScanWindow {
    DWORD left, top, width, lines;
};
ScanWindow ConvertScanWindow(const SCANNER_PARAMETERS& params);

// Builds `request` from `params`. For BW the width is rounded up to a multiple of 8 and the new
// width written back into params->dwWidth. Returns false for an unknown scan mode; the window
// and lines are set by then. `largeAdapter` selects the adapter offsets and sources.
bool BuildScanRequest(SCANNER_PARAMETERS* params, bool largeAdapter, DeviceScanRequest* request);

// Pixel width and bytes per line of `params` (the height too); `requestBitsPerPixel` are those of
// the session's current request, which decide the padding. False for a mode that has no fixed
// line size (the two fields are then left as they were).
bool ComputeBufferInfo(const SCANNER_PARAMETERS& params, DWORD requestBitsPerPixel, BUFFER_INFO* info);

// Bytes of one line as ReadScanEx delivers it: an infrared pass adds a fourth colour channel or
// doubles a 16-bit grey line. 0 when no line can be read (no parameters yet, or infrared with a
// depth that cannot carry it).
DWORD ReadLineBytes(const DeviceScanRequest& request);

// Passes a scan of this request counts: one, plus one for infrared, plus one for two exposures.
DWORD ScanPassCount(DWORD flags);
