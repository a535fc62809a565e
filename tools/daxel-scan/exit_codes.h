// The exit codes of daxel-scan; --help lists them, scripts and tests rely on the numbers.
#pragma once

namespace daxelscan {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,        // anything not covered below (e.g. out of memory)
    kExitUsage = 2,          // bad command line: unknown option, bad value, missing argument
    kExitDriver = 3,         // the driver module could not be loaded or its object created
    kExitDevice = 4,         // the device could not be opened or locked
    kExitScan = 5,           // the driver refused or failed a step of the scan
    kExitOutput = 6,         // the output file could not be written
    kExitCancelled = 130,    // Ctrl-C: the scan was cancelled and the partial file removed
};

}  // namespace daxelscan
