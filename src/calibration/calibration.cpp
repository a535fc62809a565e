// DoCalibration: the calibration before every scan pass, with its reference-position and exposure adjustments.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "calibration/calibration.h"
#include "calibration/shading.h"
#include "device/device.h"
#include "diagnostics/log.h"
#include "diagnostics/log_settings.h"
#include "hardware/gl122.h"
#include "hardware/wm8196.h"

namespace {

constexpr DWORD kLogCalibration = kLogInfo | kLogGeneral;
constexpr DWORD kErrorCommunicationFailed = 12;
constexpr DWORD kSettleMs = 200;
constexpr DWORD kPreviewShadingLines = 48;
// Calibration lines span the whole sensor: 8.67 inches of it.
constexpr double kSensorInches = 8.67;

// A list whose first value is 0xFFFFFFFF counts as absent, just like a null or empty one.
// DoCalibration sets its shading switches by this test.
bool Present(SettingRef key)
{
    return key != nullptr && key->IsList() && key->dwCount > 0 && key->pdwValues[0] != 0xFFFFFFFF;
}

bool IsNegative(DWORD source) { return source == kSourceNegative || source == kSourceNegative2; }

DWORD Pick(const SettingRef key, DWORD i, DWORD def) { return key ? key->Value(i, def) : def; }

// The reference x in whole pixels of the scan, to the nearest pixel: truncating would start
// every window up to a pixel left of the place asked for (column 0 then sees what lies left).
int64_t OriginPixels(DWORD resolution, LONG reference, DWORD unit)
{
    // Both terms are doubled so that half a pixel can be added in whole numbers: resolution 300,
    // reference 578 and unit 1200 give (346800 + 1200) / 2400 = 145 for an exact 144.5. A zero or
    // negative reference gives 0.
    const int64_t twice = 2 * static_cast<int64_t>(resolution) * reference;
    return twice > 0 ? (twice + unit) / (2 * static_cast<int64_t>(unit)) : 0;
}

}  // namespace

// Returns 1 after a successful calibration or when bit 0x20 of register 0x01 is clear, and 0 when
// a measuring step failed; a failed allocation returns through Fail(8). Once SetCalibrationMode(1)
// has run, every exit has to call SetCalibrationMode(0).
int CDevice::DoCalibration()
{
    CCalibrationState state;
    const DeviceScanRequest savedWorking = m_WorkingScan;
    const DeviceScanRequest savedRequested = m_RequestedScan;
    // Refers to the saved copy, not to m_WorkingScan, so the request's values stay the same while
    // the member is overwritten below.
    const DeviceScanRequest& req = savedWorking;
    state.request = req;
    const DWORD flags = req.dwFlags;
    const DWORD unit = std::max<DWORD>(GetUnitDpi(), 1);

    // 1. The lamp set, the targets and the switches.
    for (int c = 0; c < 3; ++c) {
        state.byOffsetCode[c] = static_cast<BYTE>(m_pAfe->GetCached(0x20 + c));
        state.byGainCode[c] = static_cast<BYTE>(m_pAfe->GetCached(0x28 + c));
        state.fAfeSlope[c] = shading::kAfeSlope;
    }
    // One lamp alone picks its own set, even when the infrared flag is also set. Infrared counts
    // only when both lamps or neither are flagged; what remains uses the AB set.
    SettingRef lineDark = m_LineDarkAB, lineGain = m_LineGainAB, pixelDark = m_PixelDarkAB, pixelGain = m_PixelGainAB;
    const bool lampA = (flags & kScanLampA) != 0, lampB = (flags & kScanLampB) != 0;
    if (lampA && !lampB) {
        lineDark = m_LineDark, lineGain = m_LineGain, pixelDark = m_PixelDark, pixelGain = m_PixelGain;
    } else if (lampB && !lampA) {
        lineDark = m_LineDarkB, lineGain = m_LineGainB, pixelDark = m_PixelDarkB, pixelGain = m_PixelGainB;
    } else if (flags & kScanInfrared) {
        lineDark = m_LineDarkIR, lineGain = m_LineGainIR, pixelDark = m_PixelDarkIR, pixelGain = m_PixelGainIR;
    }
    for (DWORD c = 0; c < 3; ++c) {
        state.dwTargetDark[c] = Pick(lineDark, c, 0);
        state.wTargetWhite[c] = static_cast<WORD>(Pick(lineGain, c, 0));
        state.dwPixelDark[c] = m_bScanStart ? 0 : Pick(pixelDark, c, 0);
        state.dwPixelGain[c] = Pick(pixelGain, c, 0);
    }
    state.bLineGainOffsetOn = Present(lineDark) && Present(lineGain);
    state.bBlackShadingOn = Present(pixelDark);
    state.bWhiteShadingOn = Present(pixelGain);
    state.bRaw = GetInt("RAW", "IsRawFlag", 0) != 0;

    // 2.
    m_pLog->WriteLine(kLogCalibration, "Calibration Info");
    m_pLog->WriteFormatted(kLogCalibration, "Line Offset (dark) R,G,B (%x,%x,%x)", state.dwTargetDark[0],
                           state.dwTargetDark[1], state.dwTargetDark[2]);
    m_pLog->WriteFormatted(kLogCalibration, "Line Gain (white) R,G,B (%x,%x,%x)", state.wTargetWhite[0],
                           state.wTargetWhite[1], state.wTargetWhite[2]);
    m_pLog->WriteFormatted(kLogCalibration, "Pixel Offset (dark) R,G,B (%x,%x,%x)", state.dwPixelDark[0],
                           state.dwPixelDark[1], state.dwPixelDark[2]);
    m_pLog->WriteFormatted(kLogCalibration, "Pixel Gain (white) R,G,B (%x,%x,%x)", state.dwPixelGain[0],
                           state.dwPixelGain[1], state.dwPixelGain[2]);
    m_pLog->WriteFormatted(kLogCalibration, "fAfeSlope R,G,B (%f, %f, %f)", state.fAfeSlope[0], state.fAfeSlope[1],
                           state.fAfeSlope[2]);
    m_pLog->WriteFormatted(kLogCalibration, "LineGainOffsetOn=%d, BlackShadingOn=%d, WhiteShadingOn=%d",
                           state.bLineGainOffsetOn, state.bBlackShadingOn, state.bWhiteShadingOn);

    // 3. The reference position and the origin offsets of this resolution.
    LONG refX = 0, refY = 0;
    const bool flatbed = req.dwSource == kSourceFlatbed;
    if (flatbed) {
        GetReferenceOffsets(&refX, &refY, lampB ? 1 : 0);
    } else {
        GetReferenceOffsets(&refX, nullptr, 0);
        refY = 0;
    }
    const DWORD xres = req.dwXResolution, yres = req.dwYResolution;
    const bool knownX = xres == 200 || xres == 300 || xres == 600 || xres == 1200 || xres == 2400 || xres == 4800;
    const bool lowY = yres == 200 || yres == 300 || yres == 600;
    const bool highY = yres == 1200 || yres == 2400 || yres == 4800 || yres == 9600;
    const std::string prefix = flatbed ? "RefPosOffset_" : "RefPosOffset_TMA_";
    if (knownX) {
        const DWORD def = flatbed ? 576 : (xres >= 1200 ? 752 : 576);
        refX += static_cast<LONG>(GetInt("Init", (prefix + "X_" + std::to_string(xres)).c_str(), def));
    }
    // The vertical offset has two keys: 200, 300 and 600 share Y_600, and 1200 to 9600 share
    // Y_1200. A resolution outside these lists, such as 150, adds no offset.
    if (lowY)
        refY += static_cast<LONG>(GetInt("Init", (prefix + "Y_600").c_str(), flatbed ? 1600 : 576));
    else if (highY)
        refY += static_cast<LONG>(GetInt("Init", (prefix + "Y_1200").c_str(), flatbed ? 1450 : 752));

    // 4. Shading switched off by the mode: nothing to calibrate.
    if (!(m_pAsic->GetCached(0x01) & 0x20))
        return 1;

    // 5.
    const BYTE saved01 = m_pAsic->GetCached(0x01), saved02 = m_pAsic->GetCached(0x02);
    // These four registers are read before SetCalibrationMode(1) and put back in step 13, whether
    // shading succeeded or not.
    const BYTE saved1E = m_pAsic->GetCached(0x1E), saved9D = m_pAsic->GetCached(0x9D);
    SetCalibrationMode(1);
    auto restoreRecord = [&]() {
        m_WorkingScan = savedWorking;
        m_RequestedScan = savedRequested;
    };

    // 6. The calibration record: one stationary line across the whole sensor.
    DeviceScanRequest cal = req;
    const DWORD shadingPos = Pick(m_ShadingPos, 0, 0);
    // Rounded up to a multiple of four pixels: at 200 the sensor spans 1734 pixels and the line
    // becomes 1736.
    cal.dwWidth = (static_cast<DWORD>(xres * kSensorInches) + 3) / 4 * 4;
    cal.dwLeft = 0;
    cal.dwYResolution = flatbed && xres <= 600 ? 1200 : 600;
    cal.dwTop = static_cast<DWORD>(static_cast<uint64_t>(shadingPos) * cal.dwYResolution / unit);
    if (cal.dwTop > 0)
        cal.dwTop += static_cast<DWORD>(std::max<int64_t>(static_cast<int64_t>(cal.dwYResolution) * refY / unit, 0));
    if (cal.dwBitsPerPixel == 24)
        cal.dwBitsPerPixel = 48;
    else if (cal.dwBitsPerPixel == 8 || cal.dwBitsPerPixel == 1)
        cal.dwBitsPerPixel = 16;
    // With bit 0x02 of register 0x01 clear, the line uses the sensor's configured resolution and
    // pixel count. From here cal.dwXResolution can differ from xres, so step 10 places its window
    // with calXres.
    if (!(m_pAsic->GetCached(0x01) & 0x02)) {
        cal.dwTop = 0;
        cal.dwLeft = 0;
        cal.dwXResolution = Pick(m_SensorDpi, 0, xres);
        cal.dwWidth = Pick(m_SensorPixel, 0, cal.dwWidth);
    }
    cal.dwLines = 1;
    cal.dwFlags = kScanStationary;
    cal.dwBytesPerLine = cal.dwBitsPerPixel * cal.dwWidth / 8;
    cal.pdwStaggering = nullptr;
    cal.lStaggeringCount = 0;

    // 7. The work buffer: the largest image of the three steps, then the coefficients.
    const DWORD afeLines = cal.dwXResolution < 1200 ? 10 : 20;
    const DWORD darkLines = Pick(m_DarkShadingLine, 0, 0), whiteLines = Pick(m_WhiteShadingLine, 0, 0);
    // The scan reads from its hardware start, which can lie a few pixels left of its window
    // (StartScanEngine): the shading window starts there too, so that the shading memory's
    // pixel k is the scan's device pixel k.
    const DWORD scanOrigin = static_cast<DWORD>(OriginPixels(xres, refX, unit));
    DeviceScanRequest scanWindow = req;
    scanWindow.dwLeft += scanOrigin;
    DWORD lead = 0;
    GetWindowStart(scanWindow, &lead);
    // Widened by the lead pixels and rounded up to a multiple of four: 1000 pixels with a lead of
    // 5 become 1008. Step 10 must use this same width, since the buffer is sized from it.
    const DWORD requestWidth = (req.dwWidth + lead + 3) / 4 * 4;
    // The front-end step uses a line across the sensor and the shading steps use the request's
    // window; either can be the longer, so the larger one sizes the buffer.
    const uint64_t lineBytes = std::max<uint64_t>(cal.dwBytesPerLine, static_cast<uint64_t>(requestWidth) * cal.dwBitsPerPixel / 8);
    const uint64_t imageBytes = std::max<uint64_t>(lineBytes, req.dwBytesPerLine) *
                                (std::max({afeLines, darkLines, whiteLines}) + 5);
    const uint64_t words = static_cast<uint64_t>(std::max(cal.dwWidth, requestWidth)) * shading::kWordsPerPixel;
    try {
        state.buffer.assign(static_cast<size_t>(imageBytes + 2 * words), 0);
    } catch (const std::bad_alloc&) {
        SetCalibrationMode(0);
        return Fail(8);
    }
    state.dwImageBytes = static_cast<DWORD>(imageBytes);
    if (m_pAsic->GetCached(0x01) & 0x10)
        cal.dwFlags |= kScanHalfLines;
    cal.dwFlags &= ~kScanReturnCarriage;
    m_WorkingScan = cal;

    // 8. Negative film: half the line period (the colour exposures make up for it).
    const bool negative = IsNegative(req.dwSource);
    // For negatives without infrared, the period in register 0x38 is halved above 600, for example
    // 10000 to 5000; at 600 or below only kSourceNegative changes register 0x6C. Step 12 tests the
    // same conditions, so a change here needs its counterpart there.
    if (negative && !(flags & kScanInfrared)) {
        if (xres > 600) {
            DWORD period = 0;
            m_pAsic->ReadRegisterValue(0x38, 2, &period);
            m_pAsic->WriteRegisterValue(0x38, 2, period / 2);
            m_pAsic->ReadRegisterValue(0x38, 2, &period);
        } else if (req.dwSource == kSourceNegative) {
            ModifyRegister(0x6C, 0x60, 0x60, 1);
        }
    } else if (negative && req.dwSource == kSourceNegative) {
        // Exposure and gain are percentages: 150 and 120 give 180. Infrared negatives get their
        // exposures here, because step 17 only logs its values for them.
        DWORD e[3];
        for (DWORD c = 0; c < 3; ++c)
            e[c] = Pick(m_MultiExposure, c, 100) * Pick(m_MultiAfeGain, c, 100) / 100;
        SetMultiExposure(e[0], e[1], e[2]);
    }

    // 9. Front end.
    if (!AfeLineShading(state, afeLines)) {
        restoreRecord();
        SetCalibrationMode(0);
        return 0;
    }

    // 10. Dark shading over the request's window.
    const DWORD calXres = cal.dwXResolution;
    DeviceScanRequest& work = m_WorkingScan;
    work = cal;
    work.dwWidth = requestWidth;
    work.dwBytesPerLine = work.dwBitsPerPixel * work.dwWidth / 8;
    work.dwFlags &= ~kScanHalfLines;
    work.dwTop = 0;
    work.dwLeft = static_cast<DWORD>(OriginPixels(calXres, refX, unit)) + req.dwLeft;
    // The lead is counted at xres and rescaled to calXres: 6 pixels at 300 are 12 at 600. The
    // subtraction takes at most dwLeft, since an unsigned value would wrap below 0.
    work.dwLeft -= std::min<DWORD>(lead * calXres / std::max<DWORD>(xres, 1), work.dwLeft);
    DWORD lines = darkLines;
    // Higher resolutions read fewer dark lines: 128 at 2400 becomes 128 / 4 = 32. The white count
    // below is not divided.
    if (calXres > 600)
        lines /= calXres / 600;
    if (flags & kScanPreview)
        lines = std::min(lines, kPreviewShadingLines);
    work.dwLines = lines;
    const DeviceScanRequest shadingRecord = work;
    const DWORD darkStart = Now();
    // A dark failure does not return at once: the white step is skipped, and step 13 restores the
    // registers and records before reporting it.
    const int dark = DarkShading(state);
    m_pLog->WriteFormatted(kLogCalibration, "DarkShading: lamp off for %d ms", static_cast<int>(Now() - darkStart));

    // 11. White shading: the carriage moves over the strip from a zeroed counter.
    m_WorkingScan = shadingRecord;
    lines = whiteLines;
    if (flags & kScanPreview)
        lines = std::min(lines, kPreviewShadingLines);
    m_WorkingScan.dwLines = lines;
    ResetPositionCounter();
    if (xres < 301) {
        // These cached values go back before register 0x02 is modified below; in the opposite
        // order they would overwrite the 0x10 bit in the cache.
        m_pAsic->SetCached(0x02, saved02);
        m_pAsic->SetCached(0x9D, saved9D);
    }
    ModifyRegister(0x02, 0x10, 0x10, 1);
    ModifyRegister(0x6B, 0x80, 0x80, 1);
    Sleep(kSettleMs);
    // Raw mode counts as a successful white step. After a dark failure the 1 only skips the work,
    // and the check of dark in step 13 still fails the calibration.
    const int white = state.bRaw || !dark ? 1 : WhiteShading(state);
    // Read from the counter that was reset before the white step; step 13 subtracts it from refY
    // to find the remaining distance.
    const LONG position = GetCarriagePosition(0);
    state.buffer.clear();
    state.buffer.shrink_to_fit();

    // 12. Negative film: the full line period again.
    if (negative && !(flags & kScanInfrared)) {
        if (xres > 600) {
            DWORD period = 0;
            m_pAsic->ReadRegisterValue(0x38, 2, &period);
            m_pAsic->WriteRegisterValue(0x38, 2, std::min<DWORD>(period * 2, 0xFFFF));
            m_pAsic->ReadRegisterValue(0x38, 2, &period);
        } else if (req.dwSource == kSourceNegative) {
            ModifyRegister(0x6C, 0x60, 0x20, 1);
        }
    }

    // 13. The registers and the scan back; its window moves to the reference position.
    const BYTE restored[4][2] = {{0x01, saved01}, {0x02, saved02}, {0x1E, saved1E}, {0x9D, saved9D}};
    for (const auto& r : restored) {
        m_pAsic->SetCached(r[0], r[1]);
        m_pAsic->MarkDirty(r[0]);
    }
    restoreRecord();
    if (!dark || !white) {
        // A shading step that could not read its lines or send its coefficients leaves the
        // shading memory wrong: the scan would come out corrupted, so calibration fails.
        SetCalibrationMode(0);
        if (GetErrorCode() == 0)
            SetErrorCode(kErrorCommunicationFailed);
        return 0;
    }
    m_WorkingScan.dwLeft += scanOrigin;
    if (shadingPos != 0) {
        // With a shading position the top moves by a fixed 2000 units: at 600 with unit 1200 that
        // is 1000 lines.
        m_WorkingScan.dwTop += static_cast<DWORD>(static_cast<uint64_t>(yres) * 2000 / unit);
    } else {
        // The distance in scan lines from the carriage to the reference line, negative when the
        // carriage is past it. With refY 1601, position 1000, yres 300 and unit 1200, 601 units
        // give 150 lines.
        const int64_t d = (static_cast<int64_t>(refY) - position) * yres / unit;
        m_WorkingScan.dwTop = static_cast<DWORD>(std::max<int64_t>(static_cast<int64_t>(m_WorkingScan.dwTop) + d, 0));
        // Keeps the units lost in that division: 150 lines are 600 units, so 1601 - 600 - 1000
        // leaves 1.
        m_lReferenceAdjust = static_cast<LONG>(refY - d * unit / std::max<DWORD>(yres, 1) - position);
    }

    // 14. A pending exposure factor scales the line period.
    if (m_bExposureFactorSet) {
        const double factor = m_dwExposureFactor / 1000.0;
        const DWORD tg = m_pAsic->GetCached(0x1C) & 0x07;
        const DWORD lp = GetLPeriod();
        // The low three bits of 0x1C act as a shift on the stored period, so the effective period
        // is lp times 2 to the power tg.
        const DWORD final = lp << tg;
        m_pLog->WriteFormatted(kLogCalibration, "DoCalibration: Original TGTIME=%d, LPERIOD=%x(%d), final lperiod=%x(%d)",
                               static_cast<int>(tg), lp, static_cast<int>(lp), final, static_cast<int>(final));
        m_pLog->WriteFormatted(kLogCalibration, "DoCalibration: factor to apply: %f", factor);
        const uint64_t product = static_cast<uint64_t>(final * factor);
        uint64_t n = product;
        DWORD newTg = 0;
        // Finds the smallest shift that makes the period fit 16 bits: 60000 * 1.5 = 90000 is
        // halved once to 45000 with newTg 1. The shift stops at 7, the most its three bits hold.
        while (n > 65535 && newTg < 7) {
            n >>= 1;
            ++newTg;
        }
        m_pLog->WriteFormatted(kLogCalibration, "DoCalibration: New TGTIME=%d, LPERIOD=%x(%d), final lperiod=%x(%d)",
                               static_cast<int>(newTg), static_cast<DWORD>(n), static_cast<int>(n),
                               static_cast<DWORD>(product), static_cast<int>(product));
        m_pAsic->SetCached(0x1C, static_cast<BYTE>((m_pAsic->GetCached(0x1C) & ~0x07) | newTg));
        m_pAsic->SetCachedValue(0x38, 2, static_cast<DWORD>(n));
        m_pAsic->MarkDirty(0x1C);
    }

    // 15. Pending exposure ratios replace the mode's colour exposures.
    if (m_bExposureRatiosSet && m_MultiExposure && m_MultiExposure->IsList() && m_MultiExposure->dwCount >= 3) {
        // Writes into the setting's own list, so step 16 reads the new ratios through Pick. This
        // has to stay ahead of step 16.
        DWORD* e = m_MultiExposure->pdwValues;
        m_pLog->WriteFormatted(kLogCalibration,
                               "DoCalibration: Override Ratios: original R:G:B (%d:%d:%d). New values (%d:%d:%d)",
                               e[0], e[1], e[2], m_dwExposureRatio[0], m_dwExposureRatio[1], m_dwExposureRatio[2]);
        for (int c = 0; c < 3; ++c)
            e[c] = m_dwExposureRatio[c];
    }

    // 16, 17. The final colour exposures of negatives.
    if (negative) {
        DWORD exposure[3], multiple = 100;
        DWORD me[3], mg[3];
        for (DWORD c = 0; c < 3; ++c) {
            me[c] = Pick(m_MultiExposure, c, 100);
            mg[c] = Pick(m_MultiAfeGain, c, 100);
        }
        if (req.dwBitsPerPixel < 24) {
            // A grey scan uses its one channel's product for all three exposures; a channel number
            // above 2 selects 100.
            const WORD ch = req.wGreyChannel;
            const DWORD e = ch <= 2 ? mg[ch] * me[ch] / 100 : 100;
            exposure[0] = exposure[1] = exposure[2] = e;
        } else if (flags & kScanTwoExposure) {
            // The percentage is divided in whole numbers, so 200 and 250 both give 2. With 150 and
            // 120 the exposure is then 150 * 2 * 120 / 100 = 360.
            multiple = GetInt("Negative", "S3lMultiple", 200) / 100;
            for (DWORD c = 0; c < 3; ++c)
                exposure[c] = static_cast<DWORD>(me[c] * multiple * mg[c] / 100.0);
        } else {
            for (DWORD c = 0; c < 3; ++c)
                exposure[c] = me[c] * mg[c] / 100;
        }
        m_pLog->WriteFormatted(kLogCalibration, "MultiExp: R,G,B=%d,%d,%d", me[0], me[1], me[2]);
        m_pLog->WriteFormatted(kLogCalibration, "MultiAFEGain: R,G,B=%d,%d,%d", mg[0], mg[1], mg[2]);
        m_pLog->WriteFormatted(kLogCalibration, "S3L Multiple: %d", multiple);
        m_pLog->WriteFormatted(kLogCalibration, "Final Exposure: R,G,B=%d,%d,%d", exposure[0], exposure[1], exposure[2]);
        if (!(flags & kScanInfrared))
            SetMultiExposure(exposure[0], exposure[1], exposure[2]);
    }
    SetCalibrationMode(0);
    if (!(flags & kScanPreview))
        Sleep(kSettleMs);
    return 1;
}
