// DeviceScanRequest: the 80-byte scan description the interface layer builds and the device adjusts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// Scan sources (they select the settings section of the scan).
inline constexpr DWORD kSourceFlatbed = 0x1;
inline constexpr DWORD kSourcePositive = 0x2;   // large adapter
inline constexpr DWORD kSourceNegative = 0x4;   // large adapter
inline constexpr DWORD kSourceSheetFeeder = 0x8;
inline constexpr DWORD kSourcePositive2 = 0x20;  // small adapter
inline constexpr DWORD kSourceNegative2 = 0x40;  // small adapter

// Flag bits of DeviceScanRequest::dwFlags.
inline constexpr DWORD kScanReturnCarriage = 0x2;
inline constexpr DWORD kScanStationary = 0x40;
inline constexpr DWORD kScanStaggered = 0x100;
inline constexpr DWORD kScanHalfLines = 0x800;
inline constexpr DWORD kScanLampA = 0x1000;
inline constexpr DWORD kScanLampB = 0x2000;
inline constexpr DWORD kScanInfrared = 0x4000;
inline constexpr DWORD kScanAdapterLamps = 0x8000;
inline constexpr DWORD kScanFlatbedCarriage = 0x10000;
inline constexpr DWORD kScanAdapterCarriage = 0x20000;
inline constexpr DWORD kScanTwoExposure = 0x40000;
inline constexpr DWORD kScanPreview = 0x100000;

struct DeviceScanRequest {
    DWORD dwSource;
    DWORD dwBitsPerPixel;      // 24 or 48 colour, 8 or 16 grey, 1 black and white
    DWORD dwXResolution;
    DWORD dwYResolution;
    DWORD dwLeft;              // pixels at the x resolution
    DWORD dwTop;               // lines at the y resolution
    DWORD dwWidth;             // pixels
    DWORD dwBytesPerLine;      // (width x bits per pixel + 7) / 8
    DWORD dwLines;
    WORD wReserved;
    WORD wGreyChannel;         // 0 red, 1 green, 2 blue, 3 luminance
    DWORD dwFirstReadFeed;     // working copy only
    LONG lReturnDistance;      // working copy only
    LONG lCarriagePosition;    // at the scan start, settings units
    LONG lReturnPosition;      // at the scan end, settings units
    DWORD dwFlags;
    const DWORD* pdwStaggering;  // not owned: the mode's Staggered key or a derived list
    LONG lStaggeringCount;
};

static_assert(sizeof(void*) != 8 || sizeof(DeviceScanRequest) == 80, "the device scan request is 80 bytes");
static_assert(offsetof(DeviceScanRequest, dwFlags) == 56, "flags follow the four carriage fields");
