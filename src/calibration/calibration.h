// The calibration state that DoCalibration fills and its three measuring steps share.
#pragma once

#include <vector>

#include "device/scan_request.h"
#include "platform/types.h"

struct CCalibrationState {
    // Switches: LineDark and LineGain present, PixelDark present, PixelGain present.
    DWORD bLineGainOffsetOn = 0;
    DWORD bBlackShadingOn = 0;
    DWORD bWhiteShadingOn = 0;
    DWORD dwTargetDark[3] = {};
    WORD wTargetWhite[3] = {};
    DWORD dwPixelDark[3] = {};
    DWORD dwPixelGain[3] = {};
    BYTE byOffsetCode[3] = {};
    BYTE byGainCode[3] = {};
    double fAfeSlope[3] = {};
    double dGainFactor[3] = {};
    double dOffsetVoltage[3] = {};
    WORD wDarkLevel[3] = {};
    double dBrightLevel[3] = {};
    WORD wMaximum[3] = {};
    // The sensor's masked pixels within a line, in bytes.
    DWORD dwBlackStart = 0;
    DWORD dwBlackLength = 0;
    // The scan that is being calibrated (its flags, source and resolution decide the steps).
    DeviceScanRequest request = {};
    // Image area, then the coefficient area of 2W bytes (W = 6 words per pixel).
    std::vector<BYTE> buffer;
    DWORD dwImageBytes = 0;
    // Raw mode calibrates with dark 0 and unity gain.
    DWORD bRaw = 0;
};
