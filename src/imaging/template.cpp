// Film-template detection: a strip scan through the adapter at the code bands, then the band decision.
#include "imaging/template.h"

#include <algorithm>
#include <memory>
#include <new>

#include "daxel/errors.h"
#include "device/device.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"

int ClassifyTemplate(const BYTE* image, DWORD width, DWORD pitch, DWORD lines, DWORD testLines, DWORD threshold)
{
    const DWORD band = width / 3;
    const DWORD first = lines - std::min(testLines, lines);
    BYTE largest[3] = {0, 0, 0};
    for (DWORD y = first; y < lines; ++y) {
        const BYTE* line = image + static_cast<size_t>(y) * pitch;
        for (int b = 0; b < 3; ++b)
            for (DWORD x = b * band; x < (b + 1) * band; ++x)
                largest[b] = std::max(largest[b], line[x]);
    }
    const bool left = largest[0] > threshold, middle = largest[1] > threshold, right = largest[2] > threshold;
    if (left)
        return middle && right ? kTemplateNone : kTemplateSlides;
    if (middle)
        return kTemplateStrip;
    return right ? kTemplateLarge : kTemplateUnusable;
}

int CDevice::TemplateDetect(int* type)
{
    *type = kTemplateNone;
    const LONG unit = static_cast<LONG>(std::max<DWORD>(GetUnitDpi(), 1));
    const SettingRef t = m_TemplateDetect;
    const auto at600 = [unit](int64_t v) { return static_cast<DWORD>(std::max<int64_t>(v, 0) * 600 / unit); };
    const auto value = [t](DWORD i) { return static_cast<int64_t>(static_cast<LONG>(t ? t->Value(i) : 0)); };
    const DWORD width = at600(value(2));
    const DWORD lines = at600(value(1) + value(3));
    const DWORD testLines = at600(value(3));
    const DWORD threshold = static_cast<DWORD>(value(4));
    if (width < 3 || testLines == 0 || lines < testLines) {
        m_pLog->WriteLine(0x80000040, "TemplateDetect: no template window in the settings");
        return Fail(DERR_INVALID_PARAMETER);
    }

    LONG refX = 0, refY = 0;
    GetReferenceOffsets(&refX, &refY, 0);
    // The code bands lie 27 mm below the reference mark; only the flatbed carriage goes there.
    Move(refY + 270 * unit / 254, 1, kScanFlatbedCarriage, 0);
    const int64_t left = static_cast<int64_t>(refX) + 10 * unit / 254 + value(0);

    DeviceScanRequest& work = m_WorkingScan;
    work = DeviceScanRequest{};
    work.dwSource = kSourcePositive;
    work.dwBitsPerPixel = 8;
    work.dwXResolution = work.dwYResolution = 600;
    work.dwLeft = at600(left);
    work.dwTop = 0;
    work.dwWidth = width;
    work.dwBytesPerLine = width;
    work.dwLines = lines;
    work.dwFlags = 0x3B400;
    ProgramMode(kSourcePositive, 8, 600, 0x3B400);
    ModifyRegister(0x01, 0x20, 0x00, 0);  // no shading: the bands' raw light decides
    ModifyRegister(0x05, 0x08, 0x00, 0);  // no gamma

    // The engine widens a line to a multiple of 4 pixels.
    const DWORD pitch = (width + 3) / 4 * 4;
    std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[static_cast<size_t>(pitch) * lines]());
    if (!image)
        return Fail(DERR_OUT_OF_MEMORY);
    Sleep(100);
    StartScanEngine(0);
    Sleep(1000);
    // The working record is the one read: its lines, not the caller's request.
    SetCalibrationMode(1);
    ReadLines(image.get(), pitch * lines);
    EndScan(0);
    SetCalibrationMode(0);

    *type = ClassifyTemplate(image.get(), width, pitch, lines, testLines, threshold);
    m_pLog->WriteFormatted("TemplateDetect: template type %d", *type);
    return 1;
}
