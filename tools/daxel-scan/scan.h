// The three things daxel-scan does: scan into a file, list the scanners, describe one.
#pragma once

#include "driver_client.h"
#include "options.h"

namespace daxelscan {

// Each returns the program's exit code and reports failures on stderr.
int RunScan(const Options& options, CDriverClient& driver);
int RunInfo(const Options& options, CDriverClient& driver);
int RunList(CDriverClient* driver);

// A scan window in the interface's unit, 1/300 inch.
struct Window300 {
    DWORD left = 0, top = 0, width = 0, length = 0;
};

// Millimetres to 1/300 inch, to the nearest unit.
Window300 WindowFromArea(const AreaMm& area);

// The SCANNER_PARAMETERS record a set of options asks for, over the given window.
SCANNER_PARAMETERS BuildScanParameters(const Options& options, const Window300& window);

// Samples per pixel and bits per sample of the lines the driver delivers for these options.
void SampleLayout(const Options& options, int* samples, int* bits);

}  // namespace daxelscan
