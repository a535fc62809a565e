// The measuring steps of a calibration: front-end offset and gain, dark shading and white shading.
#include <algorithm>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/shading.h"
#include "device/device.h"
#include "diagnostics/log.h"
#include "diagnostics/log_settings.h"
#include "hardware/gl122.h"
#include "hardware/wm8196.h"
#include "imaging/dump.h"

namespace {

constexpr DWORD kErrorCalibrationFailed = 7;
constexpr DWORD kErrorBackingNotRemoved = 320;
// A masked pixel this bright in the first lines of a fast mode is the sensor still settling.
constexpr WORD kSettlingLevel = 11264;
// The white strip is seen when a channel peaks this far above its dark target.
constexpr DWORD kLampCheckMargin = 5120;
constexpr DWORD kLampOffSettleMs = 400;
constexpr DWORD kAdapterWhiteSkipLines = 20;

// Grey work scans have 8 or 16 bits per pixel, colour ones 24 or 48, so anything above 16 means
// three samples per pixel.
bool IsColour(const DeviceScanRequest& r) { return r.dwBitsPerPixel > 16; }

const WORD* Samples(const CCalibrationState& state) { return reinterpret_cast<const WORD*>(state.buffer.data()); }

// The buffer holds the image in its first dwImageBytes and the coefficients right behind it. The
// steps check their read size against dwImageBytes because a longer read would run over the
// coefficients.
WORD* Coefficients(CCalibrationState& state)
{
    return reinterpret_cast<WORD*>(state.buffer.data() + state.dwImageBytes);
}

}  // namespace

void CDevice::DumpCalibration(const CCalibrationState& state, const char* name, DWORD lines)
{
    if (!m_pLog->IsLevelEnabled(kLogInfo | kLogImageDump))
        return;
    DeviceScanRequest record = m_WorkingScan;
    record.dwLines = lines;
    WriteToBMP(m_pLog.get(), state.buffer.data(), false, record, name, nullptr, nullptr, true);
}

// Packs the coefficients and writes them to shading memory, six words per pixel of the working
// width. The coefficients stay unpacked in the state, so a later step can change some slots and
// send the whole set again.
int CDevice::SendShading(CCalibrationState& state)
{
    const DWORD words = m_WorkingScan.dwWidth * shading::kWordsPerPixel;
    const WORD* coefficients = Coefficients(state);
    std::vector<BYTE> packed;
    auto send = [&](const WORD* first, DWORD count, DWORD address) {
        shading::PackBlocks(first, count, &packed);
        // The start address has to be in place before the data goes out. Each call packs from its
        // own first word, so the padding pattern starts afresh in each area.
        if (!m_pAsic->WriteRegisterValue(0x29, 3, address))
            return 0;
        return m_pAsic->WriteShadingData(packed.data(), static_cast<DWORD>(packed.size()));
    };
    if (!(m_pAsic->GetCached(0x01) & 0x10))
        return send(coefficients, words, 0);
    // Half-line mode: the odd cells' half of each line has its own coefficient area.
    const DWORD half = words / 2;
    // Bits 6 and 7 of register 0x05 double the start of the second area per step: 0 gives 0x420, 1
    // gives 0x840, 2 gives 0x1080 and 3 gives 0x2100.
    const DWORD second = 0x420u << ((m_pAsic->GetCached(0x05) >> 6) & 0x03);
    send(coefficients, half, 0);
    return send(coefficients + half, words - half, second);
}

// Reads one set of lines with the current gain and offset codes, measures black and white per
// channel, and solves for new codes in a single pass. The codes in the state must match what the
// front end used for these lines, since the result is computed relative to them.
int CDevice::AfeLineShading(CCalibrationState& state, DWORD lines)
{
    ModifyRegister(0x01, 0x20, 0x00, 0);
    if (!state.bLineGainOffsetOn)
        return 0;
    if (state.bRaw) {
        m_pLog->WriteLine("AfeLineShading: raw mode keeps the front-end settings");
        return 1;
    }
    m_WorkingScan.dwLines = lines;
    StartScanEngine(0);
    const DWORD lineBytes = m_WorkingScan.dwBytesPerLine;
    const DWORD bytes = lines * lineBytes;
    if (bytes > state.dwImageBytes)
        return Fail(8);
    const int read = ReadLines(state.buffer.data(), bytes);
    // The scan is ended before the read result is tested, so a failed read ends it too.
    EndScan(0);
    if (!read)
        return 0;

    const bool colour = IsColour(m_WorkingScan);
    const DWORD pixelBytes = colour ? 6 : 2;
    const DWORD obCount = m_OpticalBlack ? m_OpticalBlack->Value(0, 0) : 0;
    const DWORD obFirst = m_OpticalBlack ? m_OpticalBlack->Value(1, 0) : 0;
    state.dwBlackStart = obFirst * pixelBytes;
    // Two pixels are taken off the black run: 20 black pixels give 108 bytes in colour or 36 in
    // grey, 18 pixels either way. The arithmetic is signed so that a count below 2 becomes 0
    // instead of wrapping to a huge length.
    const LONG runBytes = colour ? (static_cast<LONG>(obCount) * 3 - 6) * 2 : static_cast<LONG>(obCount) * 2 - 4;
    state.dwBlackLength = static_cast<DWORD>(std::max<LONG>(runBytes, 0));
    DumpCalibration(state, kDumpAfeLineShading, lines);

    DWORD skip = 0;
    if (m_WorkingScan.dwXResolution >= 1200) {
        // The first lines of the fast modes carry light in the masked pixels: skip them.
        DWORD remembered = 0;
        const DWORD runEnd = std::min(state.dwBlackStart + state.dwBlackLength, lineBytes) / 2;
        for (DWORD l = 10; l < lines; ++l) {
            const WORD* line = Samples(state) + static_cast<size_t>(l) * (lineBytes / 2);
            if (std::any_of(line, line + runEnd, [](WORD v) { return v >= kSettlingLevel; }))
                remembered = l + 1;
        }
        skip = std::max<DWORD>(remembered, 10);
        if (skip >= lines) {
            m_pLog->WriteLine(kLogError | kLogGeneral, "AfeLineShading: no settled line left");
            return 0;
        }
    }

    const DWORD channels = colour ? 3 : 1;
    const DWORD width = lineBytes / pixelBytes;
    const shading::SampleImage image{Samples(state) + static_cast<size_t>(skip) * (lineBytes / 2), lines - skip, width,
                                     channels};
    // Clamped to 2 because it indexes the three-entry channel arrays; a colour scan does not use
    // it.
    const DWORD grey = std::min<DWORD>(state.request.wGreyChannel, 2);
    const DWORD firstChannel = colour ? 0 : grey;
    const DWORD lastChannel = colour ? 2 : grey;
    for (DWORD c = firstChannel; c <= lastChannel; ++c) {
        state.dGainFactor[c] = shading::GainFactor(state.byGainCode[c]);
        // The slope is scaled in place from unity gain to the current gain, so it must come in at
        // its unity value. Running this twice on the same state would apply the gain twice.
        state.fAfeSlope[c] *= state.dGainFactor[c];
        state.dOffsetVoltage[c] = shading::OffsetVoltage(state.byOffsetCode[c], state.fAfeSlope[c]);
        const shading::AfeLevels levels =
            shading::MeasureAfe(image, colour ? c : 0, obFirst, state.dwBlackLength / pixelBytes);
        state.wDarkLevel[c] = levels.wDark;
        state.wMaximum[c] = levels.wMaximum;
        state.dBrightLevel[c] = levels.dBright;
    }

    // One channel above the margin is enough: with a dark target of 1000 its peak must reach 6120.
    // Infrared scans skip this test.
    if (!(state.request.dwFlags & kScanInfrared)) {
        bool seen = false;
        for (DWORD c = firstChannel; c <= lastChannel; ++c)
            seen = seen || state.wMaximum[c] >= state.dwTargetDark[c] + kLampCheckMargin;
        if (!seen) {
            const DWORD source = state.request.dwSource;
            m_pLog->WriteLine(kLogError | kLogGeneral, "AfeLineShading: the white strip was not seen");
            return Fail(source == kSourcePositive || source == kSourceNegative ? kErrorBackingNotRemoved
                                                                                 : kErrorCalibrationFailed);
        }
    }

    for (DWORD c = firstChannel; c <= lastChannel; ++c) {
        const double td = state.dwTargetDark[c];
        // Scales the old gain by wanted span over measured span. With gain 1.0, targets 2000 and
        // 50000, and measured levels 2000 and 26000, the factor is 48000 / 24000 = 2.0. The
        // voltage below then moves by (1000 - 2000) / 256, about -3.9, which puts black at 1000
        // before the doubled gain and at 2000 after it.
        const double factor = state.dGainFactor[c] * (state.wTargetWhite[c] - td) / (state.dBrightLevel[c] - state.wDarkLevel[c]);
        const BYTE gain = shading::NewGainCode(factor);
        // The offset voltage is referred to the output at the old gain, so the dark target is
        // taken back through the gain change, not through the whole new gain: with any other
        // starting gain than 1.0 the black level would miss its target.
        const double voltage = (td * state.dGainFactor[c] / factor - state.wDarkLevel[c]) / 256.0 + state.dOffsetVoltage[c];
        const BYTE offset = shading::OffsetCode(voltage, state.fAfeSlope[c]);
        // A grey scan measures one channel and copies its codes to all three; a colour scan sets
        // just its own channel.
        for (DWORD k = colour ? c : 0; k <= (colour ? c : 2); ++k) {
            state.byGainCode[k] = gain;
            state.byOffsetCode[k] = offset;
        }
    }
    // The loop stages the offsets in 0x20 to 0x22 and the gains in 0x28 to 0x2A; the Flush after
    // it sends them, and its result is the result of the step.
    for (int c = 0; c < 3; ++c) {
        m_pAfe->SetCached(0x20 + c, state.byOffsetCode[c]);
        m_pAfe->SetCached(0x28 + c, state.byGainCode[c]);
        m_pAfe->MarkDirty(0x20 + c);
        m_pAfe->MarkDirty(0x28 + c);
        m_pLog->WriteFormatted("AFE nOffset[%d]=%d, nGain[%d]=%d", c, state.byOffsetCode[c], c, state.byGainCode[c]);
    }
    return m_pAfe->Flush();
}

// Measures the dark level per pixel with the lamps off. It must run before WhiteShading, which
// fills in gains next to the dark values left in the buffer here.
int CDevice::DarkShading(CCalibrationState& state)
{
    ModifyRegister(0x01, 0x20, 0x00, 0);
    const WORD unity = (m_pAsic->GetCached(0x06) & 0x08) ? 0x4000 : 0x2000;
    const DWORD lines = m_WorkingScan.dwLines;
    // With nothing to measure, neutral coefficients are still sent, so shading memory does not
    // keep values from an earlier scan.
    if (lines == 0 || !state.bBlackShadingOn || state.bRaw) {
        shading::NeutralCoefficients(Coefficients(state), m_WorkingScan.dwWidth, unity);
        return SendShading(state);
    }
    const DWORD lamp = GetLampSelection();
    LampControl(0, lamp);
    // Light remaining from the lamps would be counted as dark level and later subtracted from the
    // image.
    Sleep(kLampOffSettleMs);
    StartScanEngine(0);
    const DWORD lineBytes = m_WorkingScan.dwBytesPerLine;
    // The product is formed in 64 bits so that a large line count cannot wrap and pass the test.
    if (static_cast<uint64_t>(lines) * lineBytes > state.dwImageBytes)
        return Fail(8);
    const int read = ReadLines(state.buffer.data(), lines * lineBytes);
    EndScan(0);
    if (!read)
        return 0;  // the lamps stay off until the next lamp operation
    LampControl(1, lamp);
    // Sets the gain slots to unity as well as clearing the dark slots; DarkCoefficients then
    // replaces just the dark ones.
    shading::NeutralCoefficients(Coefficients(state), m_WorkingScan.dwWidth, unity);
    DumpCalibration(state, kDumpDarkShading, lines);
    const bool colour = IsColour(m_WorkingScan);
    const shading::SampleImage image{Samples(state), lines, lineBytes / (colour ? 6 : 2), colour ? 3u : 1u};
    shading::DarkCoefficients(image, state.dwPixelDark, Coefficients(state));
    return SendShading(state);
}

// Reads the white lines and replaces the gain slots, then sends dark values and gains together. If
// no gains are computed, the set already in the buffer goes out unchanged.
int CDevice::WhiteShading(CCalibrationState& state)
{
    ModifyRegister(0x01, 0x20, 0x20, 0);
    DeviceScanRequest& work = m_WorkingScan;
    work.dwFlags &= ~kScanStationary;
    const DWORD source = state.request.dwSource;
    // kSourcePositive2 and kSourceNegative2, which ChooseAdapterSections can select, do not match
    // here, so they get neither the carriage flags nor the skipped lines.
    const bool adapter = source == kSourcePositive || source == kSourceNegative;
    if (adapter)
        work.dwFlags |= kScanFlatbedCarriage | kScanAdapterCarriage;
    const DWORD lines = work.dwLines;
    StartScanEngine(0);
    const DWORD lineBytes = work.dwBytesPerLine;
    if (static_cast<uint64_t>(lines) * lineBytes > state.dwImageBytes)
        return Fail(8);
    // Zero lines count as a successful read, so the step still reaches SendShading.
    const int read = lines ? ReadLines(state.buffer.data(), lines * lineBytes) : 1;
    EndScan(0);
    if (!read)
        return 0;
    DWORD first = 0;
    // Limited to the lines read, so the subtraction below cannot wrap: 12 lines leave 0 used and
    // no gains are computed, 50 lines leave 30.
    if (adapter)
        first = std::min(kAdapterWhiteSkipLines, lines);
    DumpCalibration(state, kDumpWhiteShading, lines);
    const DWORD used = lines - first;
    if (used > 0 && state.bWhiteShadingOn && !state.bRaw) {
        // Chosen by the same register bit as in DarkShading, so measured gains and the neutral
        // ones share one scale.
        const WORD unity = (m_pAsic->GetCached(0x06) & 0x08) ? 0x4000 : 0x2000;
        const bool colour = IsColour(work);
        const shading::SampleImage image{Samples(state) + static_cast<size_t>(first) * (lineBytes / 2), used,
                                         lineBytes / (colour ? 6 : 2), colour ? 3u : 1u};
        if (colour) {
            const DWORD fraction = source == kSourceFlatbed && state.request.dwXResolution <= 600 ? 3 : 4;
            shading::ColourWhiteGains(image, state.dwPixelGain, unity, fraction, Coefficients(state));
        } else {
            // The filter names the grey channel (1 red, 2 green, 3 blue); none set: green.
            const int filter = (m_pAsic->GetCached(0x04) >> 2) & 0x03;
            // Turns the filter number into an index from 0: filter 3 gives channel 2, and both 0
            // and 2 give channel 1.
            const int ch = filter == 0 ? 1 : filter - 1;
            shading::GreyWhiteGains(image, state.dwPixelGain[ch], unity, Coefficients(state));
        }
    }
    return SendShading(state);
}
