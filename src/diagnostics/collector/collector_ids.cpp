// Definition of the log collector's class identifier.
#include "diagnostics/collector/collector_ids.h"

extern "C" const CLSID CLSID_LogCollector = {
    0xA6C3854B, 0x0C77, 0x43BD, {0x8E, 0x1C, 0x2E, 0xC7, 0x1D, 0xBE, 0xC5, 0xC9}};
