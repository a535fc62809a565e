// --info: the device's capabilities, as the driver reports them, in readable form.
#include <cstdio>
#include <string>

#include "exit_codes.h"
#include "scan.h"
#include "session.h"

namespace daxelscan {

namespace {

// Bit i of value selects names[i], and bits from count upwards are ignored. With kOptions, 5 (bits
// 0 and 2) gives "preview, quality". count must not exceed the length of the table.
std::string Bits(DWORD value, const char* const names[], int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        if (value & (1u << i))
            text += (text.empty() ? "" : ", ") + std::string(names[i]);
    return text.empty() ? "none" : text;
}

// The list ends at the first zero or after eight entries: 8, 16, 0 gives "8, 16", and a leading
// zero gives "none".
std::string Depths(const BYTE* list)
{
    std::string text;
    for (int i = 0; i < 8 && list[i] != 0; ++i)
        text += (text.empty() ? "" : ", ") + std::to_string(list[i]);
    return text.empty() ? "none" : text;
}

// Takes lengths in 1/300 inch, whatever the scan resolution: 2550 x 3300 gives 215.9 x 279.4 mm.
std::string Size(DWORD width, DWORD height)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f x %.1f mm", width * 25.4 / 300.0, height * 25.4 / 300.0);
    return text;
}

// Stops at the first zero byte or at size, so a field filled to its last byte needs no terminator.
std::string Model(const BYTE* bytes, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i)
        text += static_cast<char>(bytes[i]);
    return text;
}

// The position of each name in this and the next three tables is its bit number for Bits(). A new
// name goes at its bit's place, and the count passed by the callers has to grow with it.
const char* const kModes[] = {"color", "gray", "bw", "color (two exposures)", "color (two exposures, raw)"};
const char* const kOptions[] = {"preview", "pixel coordinates", "quality", "bw dither", "infrared", "dewarp"};
const char* const kChannels[] = {"red", "green", "blue", "ntsc", "grey CCD"};
const char* const kEvents[] = {"cancel", "percent complete", "scan", "two-exposure pass", "infrared pass",
                               "calibration", "lamp warm-up"};
// Indexed by the template type itself, not by bits; PrintAdapter() checks the range before it
// looks up a name.
const char* const kTemplateTypes[] = {"none (full bed)", "mounted slides", "negative strips", "large format",
                                      "lid mounted slides", "lid mounted negatives"};

// Returns void so that a caller which also returns void can print and leave with "return
// Unavailable(...)".
void Unavailable(const char* what, HRESULT hr, ULONG code)
{
    std::printf("  %s: not available (%s)\n", what, DescribeFailure(hr, code).c_str());
}

// A template because the flatbed and the adapter report their limits in different structures whose
// fields have the same names. Each field used here must exist in both SCANNER_CAPABILITIES and
// XPA_CAPABILITIES.
template <class Caps>
void PrintScanLimits(const Caps& c)
{
    std::printf("  resolution: optical %u dpi, %u to %u dpi across, up to %u along; grey CCD up to %u dpi\n",
                c.wOpticalResolution, c.wMinimumResolution, c.wMaximumXResolution, c.wMaximumYResolution,
                c.wMaxGreyCCDResolution);
    std::printf("  area: %s, smallest %s\n", Size(c.dwMaximumWidth, c.dwMaximumHeight).c_str(),
                Size(c.dwMinimumWidth, c.dwMinimumHeight).c_str());
    std::printf("  modes: %s\n  options: %s\n  grey channels: %s\n", Bits(c.dwScanModesSupported, kModes, 5).c_str(),
                Bits(c.dwScanOptionsSupported, kOptions, 6).c_str(), Bits(c.wGreyChannelsSupported, kChannels, 5).c_str());
    std::printf("  bits per channel: color %s; gray %s\n", Depths(c.byColorBitsPerChannel).c_str(),
                Depths(c.byGreyBitsPerChannel).c_str());
    // DWORD is not the same type as unsigned int on Windows, so the casts make the arguments match
    // %u.
    std::printf("  gamma table: %u entries of %u bytes, largest value %u\n", static_cast<unsigned>(c.dwGammaEntriesPerChannel),
                static_cast<unsigned>(c.dwGammaBytesPerEntry), static_cast<unsigned>(c.dwGammaMaxEntryValue));
}

// Goes from the interface to the adapter to its templates and stops at the first of these that is
// missing. That is no error for the program: RunInfo() carries on with the other services either
// way.
void PrintAdapter(CDriverClient& driver, ULONG h)
{
    std::printf("Transparency adapter:\n");
    CComRef<IXPA4> xpa;
    if (!driver.Query(IID_IXPA4, &xpa)) {
        std::printf("  not available (no IXPA4 interface)\n");
        return;
    }
    ULONG code = 0;
    XPA_CAPABILITIES caps{};
    HRESULT hr = xpa->GetXPACapabilities(h, &caps, &code);
    if (hr != S_OK)
        return Unavailable("capabilities", hr, code);
    // A successful call does not mean an adapter is there; this field tells, and without one the
    // rest of the structure is not printed.
    if (caps.byHasXPA == 0) {
        std::printf("  none attached\n");
        return;
    }
    std::printf("  model %s, image rotated by %u degrees\n", Model(caps.byModelNumber, sizeof caps.byModelNumber).c_str(),
                caps.wRotation);
    PrintScanLimits(caps);
    XPA3_CAPABILITIES caps3{};
    hr = xpa->GetXPA3Capabilities(h, &caps3, &code);
    if (hr != S_OK)
        return Unavailable("templates", hr, code);
    std::printf("  templates: %u%s\n", caps3.wNumTemplates, caps3.byCanDetectTemplate ? " (detected by the hardware)" : "");
    // Templates are numbered from 0 to wNumTemplates - 1. One that cannot be read gets its own
    // message, and the loop goes on to the next.
    for (USHORT t = 0; t < caps3.wNumTemplates; ++t) {
        TEMPLATE_CAPABILITIES tc{};
        hr = xpa->GetTemplateCapabilities(h, t, &tc, &code);
        if (hr != S_OK) {
            std::printf("    %u: not available (%s)\n", t, DescribeFailure(hr, code).c_str());
            continue;
        }
        // The same numbers as in the media loop below: 2 is positive film and 3 is negative; other
        // values print as "any".
        const char* media = tc.byDefaultMediaType == 2 ? "positive" : tc.byDefaultMediaType == 3 ? "negative" : "any";
        // kTemplateTypes has six entries, so a type of 6 or more must not be used as an index and
        // prints as "unknown".
        std::printf("    %u: %s, media %s, up to %s, rotated %u degrees%s\n", t,
                    tc.wTemplateType < 6 ? kTemplateTypes[tc.wTemplateType] : "unknown", media,
                    Size(tc.dwMaximumWidth, tc.dwMaximumHeight).c_str(), tc.wRotation, tc.byMirror ? ", mirrored" : "");
    }
    // A film kind for which the driver returns anything but S_OK is left out without a message.
    for (USHORT media = 2; media <= 3; ++media) {
        MEDIA_CAPABILITIES mc{};
        hr = xpa->GetMediaCapabilities(h, media, &mc, &code);
        if (hr == S_OK)
            std::printf("  %s film: modes %s; options %s\n", media == 2 ? "positive" : "negative",
                        Bits(mc.dwScanModesSupported, kModes, 5).c_str(), Bits(mc.dwScanOptionsSupported, kOptions, 6).c_str());
    }
    BYTE lamp = 0;
    if (xpa->GetXPALampStatus(h, &lamp, &code) == S_OK)
        std::printf("  lamp: %s\n", lamp ? "on" : "off");
}

// Asks for one optional interface after another. A missing one, or a failing capabilities call,
// just drops its section, so the sections do not depend on each other. The flatbed lamp is the
// exception and reports its failure.
void PrintServices(CDriverClient& driver, ULONG h)
{
    ULONG code = 0;
    HRESULT hr;
    CComRef<IResCCD> res;
    if (driver.Query(IID_IResCCD, &res)) {
        RESCCD_CAPABILITIES rc{};
        if ((hr = res->GetResCCDCapabilities(h, 0, &rc, &code)) == S_OK) {
            std::printf("Resolutions and CCD rows:");
            // Stops after 30 entries even if the driver reports a larger count. The comma goes in
            // front of each entry but the first, as in " 300x300 (1), 600x600 (1)".
            for (int i = 0; i < rc.wDiscreteResCount && i < 30; ++i)
                std::printf("%s %ux%u (%u)", i ? "," : "", rc.wDiscreteRes[i].wXRes, rc.wDiscreteRes[i].wYRes,
                            rc.wDiscreteRes[i].byNumCCD);
            std::printf("\n");
        }
    }
    CComRef<IExposure> exposure;
    if (driver.Query(IID_IExposure, &exposure)) {
        EXPOSURE_CAPABILITIES ec{};
        if ((hr = exposure->GetExposureCapabilities(h, &ec, &code)) == S_OK)
            std::printf("Exposure: factor %s (%u to %u), ratios %s (%u to %u)\n", ec.byCanAdjustExposureFactor ? "adjustable" : "fixed",
                        static_cast<unsigned>(ec.dwMinExposureFactor), static_cast<unsigned>(ec.dwMaxExposureFactor),
                        ec.byCanAdjustExposureRatios ? "adjustable" : "fixed", static_cast<unsigned>(ec.dwMinExposureRatio),
                        static_cast<unsigned>(ec.dwMaxExposureRatio));
    }
    CComRef<IEventNotify> notify;
    if (driver.Query(IID_IEventNotify, &notify)) {
        EVENT_CAPABILITIES ev{};
        if ((hr = notify->GetEventCapabilities(h, &ev, &code)) == S_OK)
            std::printf("Events: from the application %s; from the driver %s\n",
                        Bits(ev.dwAppEventsSupported, kEvents, 7).c_str(), Bits(ev.dwDriverEventsSupported, kEvents, 7).c_str());
    }
    CComRef<INVRAMWrapper> nvram;
    if (driver.Query(IID_INVRAMWrapper, &nvram)) {
        NVRAMWrapper_CAPABILITIES nc{};
        if ((hr = nvram->GetNVRAMWrapperCapabilities(h, &nc, &code)) == S_OK) {
            std::printf("Parameter memory: %u bytes", nc.wNVRAMSize);
            // The count is an extra on the same line: if it cannot be read, the size still stands
            // alone, which is why the line break is printed separately.
            ULONG scans = 0;
            if (nvram->GetNVRAMValue(h, 0x01, &scans, &code) == S_OK)
                std::printf(", %u scans counted", static_cast<unsigned>(scans));
            std::printf("\n");
        }
    }
    BYTE lamp = 0;
    // The lamp is asked through the scanner interface itself, with no Query() before it, so a
    // failure is worth a message here.
    if ((hr = driver.Scanner()->GetLampStatus(h, &lamp, &code)) == S_OK)
        std::printf("Flatbed lamp: %s\n", lamp ? "on" : "off");
    else
        std::printf("Flatbed lamp: not available (%s)\n", DescribeFailure(hr, code).c_str());
    CComRef<IButton> buttons;
    USHORT count = 0;
    // The order of the two conditions matters: buttons may be used only after Query() has
    // succeeded.
    if (driver.Query(IID_IButton, &buttons) && buttons->GetButtonCount(h, &count, &code) == S_OK)
        std::printf("Buttons: %u\n", count);
}

}  // namespace

// Opens the device, prints the scanner's own limits, then the adapter and the services. Only a
// failed open or a failed GetScannerCapabilities() changes the exit code; whatever is unavailable
// later still ends in kExitOk.
int RunInfo(const Options& options, CDriverClient& driver)
{
    std::printf("Device: %s\nDriver: %s\n", options.device.c_str(), driver.Origin().c_str());
    // Pushes the two lines out before the device is touched, so they come ahead of any error text
    // on stderr even when stdout is buffered.
    std::fflush(stdout);
    CScannerSession session(driver.Scanner());
    std::string error;
    if (!session.Open(options.device, &error)) {
        std::fprintf(stderr, "daxel-scan: %s\n", error.c_str());
        return kExitDevice;
    }
    // Valid only after a successful Open(). session stays in scope until the function returns, so
    // the print functions get the handle of a live session.
    const ULONG h = session.Handle();
    ULONG code = 0;
    SCANNER_CAPABILITIES caps{};
    const HRESULT hr = driver.Scanner()->GetScannerCapabilities(h, &caps, &code);
    if (hr != S_OK) {
        std::fprintf(stderr, "daxel-scan: GetScannerCapabilities failed with %s\n", DescribeFailure(hr, code).c_str());
        return kExitScan;
    }
    std::printf("Scanner: model %s, %s, pixels %s, %s\n", Model(caps.byModelNumber, sizeof caps.byModelNumber).c_str(),
                caps.wPaperPath == 0 ? "flatbed" : "sheet path", caps.wRawPixelOrder == 1 ? "RGB" : "BGR or other order",
                caps.wPixelPacking == 1 ? "packed" : "planar");
    PrintScanLimits(caps);
    PrintAdapter(driver, h);
    PrintServices(driver, h);
    return kExitOk;
}

}  // namespace daxelscan
