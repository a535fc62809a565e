// Identifiers of the log collector component and the registry value naming its file.
#pragma once

#include "platform/types.h"

extern "C" const CLSID CLSID_LogCollector;

// HKEY_LOCAL_MACHINE key and value naming the file the collector appends to.
inline constexpr const char* kCollectorSettingsKey = "Software\\Norvale\\Lumeo\\Daxel\\LogCollector";
inline constexpr const char* kCollectorFileValue = "LogFile";
// Used when the value is missing or empty: in the temporary-files directory.
inline constexpr const char* kCollectorDefaultFileName = "daxel-collector.log";
