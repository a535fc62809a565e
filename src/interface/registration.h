// The registration script of the scanner class: its ProgIDs and class keys under HKEY_CLASSES_ROOT.
#pragma once

#include <string>

#include "platform/types.h"

inline constexpr const char* kProgId = "DAXELDriver.scanner.1";
inline constexpr const char* kVersionIndependentProgId = "DAXELDriver.scanner";
// SELFREG_E_CLASS (olectl.h): a class key could not be written or removed.
inline constexpr HRESULT kSelfRegClassFailed = static_cast<HRESULT>(0x80040201);

// Writes the keys with `modulePath` as the in-process server; the class key is rewritten whole.
HRESULT RegisterScannerClass(const std::string& modulePath);
// Removes the keys the registration created; the CLSID key itself stays.
HRESULT UnregisterScannerClass();
