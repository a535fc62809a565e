// The reference-mark step: scan the mark area at 600 dpi, find the dot and store the reference position.
#include "imaging/refmark.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "daxel/errors.h"
#include "device/device.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"
#include "imaging/dump.h"

namespace {

constexpr DWORD kEventLampWarmup = 0x40;
constexpr double kMarkSigma = 2.0;
constexpr double kMarkFraction = 0.25;

}  // namespace

int CDevice::RefMarkDetect(int lampB, int quick)
{
    const SettingRef area = m_RefMarkArea;
    const LONG a0 = area ? static_cast<LONG>(area->Value(0, 0xFFFFFFFF)) : -1;
    const LONG a1 = area ? static_cast<LONG>(area->Value(1)) : 0;
    if (a0 == -1)
        return 0;
    if (a0 < -1) {
        // A fixed reference position instead of a detection.
        SetReferenceOffsets(-a0, -a1, 0);
        return 0;
    }
    const LONG a2 = static_cast<LONG>(area->Value(2));
    const LONG a3 = static_cast<LONG>(area->Value(3));

    FireEvent(kEventLampWarmup, 0);
    const DWORD lamp = lampB ? kScanLampB : kScanLampA;
    if (quick) {
        LampControl(1, lamp);
        ModifyRegister(0x0A, 0x10, 0x00, 0);  // overdrive: no time for a warm-up
    } else if (!WarmUpLamp(kSourceFlatbed, lamp)) {
        return 0;
    }
    if (quick)
        m_pAsic->WriteCachedRegister(0x0A);

    const LONG unit = static_cast<LONG>(GetUnitDpi());
    const auto at600 = [unit](LONG v) { return static_cast<DWORD>(v > 0 ? static_cast<int64_t>(v) * 600 / unit : 0); };
    DeviceScanRequest mark = {};
    mark.dwSource = kSourceFlatbed;
    mark.dwBitsPerPixel = 8;
    mark.dwXResolution = mark.dwYResolution = 600;
    mark.dwLeft = at600(a0);
    mark.dwTop = at600(a1);
    mark.dwWidth = at600(a2);
    mark.dwLines = at600(a3);
    mark.dwBytesPerLine = mark.dwWidth;
    mark.dwFlags = lamp;
    const DWORD width = mark.dwWidth, lines = mark.dwLines;

    ModifyRegister(0x0D, 0x04, 0x04, 1);
    ModifyRegister(0x0D, 0x04, 0x00, 1);
    const DeviceScanRequest saved = m_RequestedScan;
    m_RequestedScan = m_WorkingScan = mark;
    ProgramMode(kSourceFlatbed, 8, 600, lamp);
    ModifyRegister(0x01, 0x20, 0x00, 0);  // no shading: the raw mark
    ModifyRegister(0x05, 0x08, 0x00, 0);
    ModifyRegister(0x67, 0xC0, 0x40, 0);  // half steps

    // The engine widens a line to a multiple of 4 pixels; the analysis takes the area's width.
    const DWORD pitch = (width + 3) / 4 * 4;
    std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[static_cast<size_t>(pitch) * lines + 1]()  /* never empty */);
    if (!image) {
        m_RequestedScan = m_WorkingScan = saved;
        return Fail(DERR_OUT_OF_MEMORY);
    }
    SaveGamma();
    const DWORD accel = AccelerationSteps();  // motor steps, here one unit each
    SetGamma(2.0);
    DownloadGamma();
    SetGamma(0.0);
    SetCalibrationMode(1);
    StartScanEngine(0);
    ReadLines(image.get(), pitch * lines);
    EndScan(0);
    SetCalibrationMode(0);
    RestoreGamma();
    if (pitch != width)
        for (DWORD y = 1; y < lines; ++y)
            std::memmove(image.get() + static_cast<size_t>(y) * width, image.get() + static_cast<size_t>(y) * pitch, width);

    if (m_pLog->IsLevelEnabled(kLogImageDump))
        WriteToBMP(m_pLog.get(), image.get(), false, mark, lampB ? kDumpRefMarkS3L : kDumpRefMarkNormal, nullptr,
                   nullptr, false);

    double dotX = 0.0, dotY = 0.0;
    const int analysed = FindDot(image.get(), 8, static_cast<int>(width), static_cast<int>(lines), kMarkSigma,
                                 kMarkFraction, &dotX, &dotY);
    if (!analysed)
        dotX = dotY = std::nan("");  // an area too small to analyse takes the defaults
    const RefMarkDot dot =
        CheckRefMarkDot(image.get(), width, lines, dotX, dotY, static_cast<LONG>(static_cast<int64_t>(accel) * 600 / unit));
    dotX = dot.dotX;
    dotY = dot.dotY;

    GetCarriagePosition(0);
    image.reset();
    m_RequestedScan = m_WorkingScan = saved;
    // The approach to a scan window takes this mark scan's acceleration back off.
    m_dReferenceAdjust = -static_cast<double>(accel);

    LONG nX = static_cast<LONG>(std::floor(unit * dotX / 600.0 + a0 + 0.5));
    const LONG nY = static_cast<LONG>(std::floor(a1 + unit * dotY / 600.0 + 0.5));
    if (!dot.found)
        m_pLog->WriteLine("RefMark Detect failed, using default position");
    m_pLog->WriteFormatted("Ref Mark: %s Lamp, dotX,dotY(%f,%f), nX,ny(%d,%d)", lampB ? "S3L" : "Normal", dotX, dotY,
                           static_cast<int>(nX), static_cast<int>(nY));
    if (lampB) {
        // Lamp B sees the mark through other optics: only its y is its own.
        LONG x = 0, y = 0;
        GetReferenceOffsets(&x, &y, 0);
        nX = x;
    }
    m_pLog->WriteFormatted("RefMark Detect: Using offset values nX=%d, nY=%d for this scan", static_cast<int>(nX),
                           static_cast<int>(nY));
    SetReferenceOffsets(nX, nY, lampB ? 1 : 0);
    SetReferenceCounter(1);
    if (quick)
        ClearLampSelection();
    return 1;
}
