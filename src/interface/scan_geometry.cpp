// The caller's scan record turned into the device scan request, and the buffer geometry of a record.
#include "interface/scan_geometry.h"

#include <cstring>

namespace {

// Where the adapter's film area lies on the bed, in 1/300 inch.
struct AdapterOffset {
    DWORD right;
    DWORD down;
};
// Offsets scale with the resolution: the 120 to the right is 240 pixels at 600 dpi, the 40 down is
// 80 lines.
constexpr AdapterOffset kLargeAdapterOffset = {120, 40};
constexpr AdapterOffset kSmallAdapterOffset = {1046, 48};

// Both lamps as one mask, so that infrared can clear them together and the large adapter's
// negatives can set them together.
constexpr DWORD kLampFlags = kScanLampA | kScanLampB;

// A channel that is not listed falls back to index 0, the same as red, instead of failing the
// request.
DWORD GreyChannelIndex(WORD channel)
{
    switch (channel) {
    case GREY_CHANNEL_RED: return 0;
    case GREY_CHANNEL_GREEN: return 1;
    case GREY_CHANNEL_BLUE: return 2;
    case GREY_CHANNEL_NTSC: return 3;
    default: return 0;
    }
}

// Overwrites the left and top that BuildScanRequest stored before. It starts again from `params`,
// not from the request, so the offset is added to the caller's own units; width and lines stay as
// they are.
void MoveOntoAdapter(const SCANNER_PARAMETERS& params, const AdapterOffset& offset, DeviceScanRequest* request)
{
    // The window is in pixels already, so only the offset is scaled. At 600 dpi on the large
    // adapter a left of -10 gives 600 * 120 / 300 - 10 = 230.
    if (params.dwScanOptions & SCAN_OPTION_PIXEL_COORDINATES) {
        // Signed, as the window may be given relative to the film area.
        request->dwLeft = static_cast<DWORD>(static_cast<int32_t>(params.wXResolution) *
                                                 static_cast<int32_t>(offset.right) / 300 +
                                             static_cast<int32_t>(params.dwLeft));
        request->dwTop = static_cast<DWORD>(static_cast<int32_t>(params.wYResolution) *
                                                static_cast<int32_t>(offset.down) / 300 +
                                            static_cast<int32_t>(params.dwTop));
    } else {
        // Both values are in 1/300 inch, so they are added first and truncated once. A left of 1
        // on the small adapter at 200 dpi gives 1047 * 200 / 300 = 698; converting each part alone
        // would give 697.
        request->dwLeft = ConvertFrom300(params.dwLeft + offset.right, params.wXResolution);
        request->dwTop = ConvertFrom300(params.dwTop + offset.down, params.wYResolution);
    }
}

}  // namespace

DWORD ConvertFrom300(DWORD value, DWORD resolution)
{
    // The product is formed in DWORD before the division, so value * resolution has to fit in 32
    // bits. 2550 at 200 dpi gives 1700.
    return static_cast<DWORD>(static_cast<double>(value * resolution) / 300.0);
}

// Shared by BuildScanRequest and ComputeBufferInfo, so both start from the same window. The four
// values are truncated separately.
ScanWindow ConvertScanWindow(const SCANNER_PARAMETERS& params)
{
    if (params.dwScanOptions & SCAN_OPTION_PIXEL_COORDINATES)
        return {params.dwLeft, params.dwTop, params.dwWidth, params.dwLength};
    return {ConvertFrom300(params.dwLeft, params.wXResolution), ConvertFrom300(params.dwTop, params.wYResolution),
            ConvertFrom300(params.dwWidth, params.wXResolution), ConvertFrom300(params.dwLength, params.wYResolution)};
}

// The order matters: the mode assigns the flags, the options then change them, and the scan method
// adds the carriages and lamps last.
bool BuildScanRequest(SCANNER_PARAMETERS* params, bool largeAdapter, DeviceScanRequest* request)
{
    // Fields that a case below does not set, such as the grey channel of a colour scan, stay 0
    // through this.
    std::memset(request, 0, sizeof(*request));
    request->dwXResolution = params->wXResolution;
    request->dwYResolution = params->wYResolution;
    const ScanWindow window = ConvertScanWindow(*params);
    request->dwLeft = window.left;
    request->dwTop = window.top;
    request->dwWidth = window.width;
    request->dwLines = window.lines;

    // One-bit pixels have to fill whole bytes. A width of 501 in 1/300 inch at 600 dpi is 1002
    // pixels, which becomes 1008.
    if (params->dwScanMode == SCAN_MODE_BW && request->dwWidth % 8 != 0) {
        request->dwWidth = (request->dwWidth + 7) / 8 * 8;
        // The rounded width goes back in the unit the caller used: 1008 pixels at 600 dpi are
        // written as 504.
        params->dwWidth = (params->dwScanOptions & SCAN_OPTION_PIXEL_COORDINATES)
                              ? request->dwWidth
                              : request->dwWidth * 300 / params->wXResolution;
    }

    // A depth other than 8 counts as two bytes per channel.
    const bool eightBits = params->byBitsPerChannel == 8;
    switch (params->dwScanMode) {
    case SCAN_MODE_COLOR:
        request->dwBitsPerPixel = eightBits ? 24 : 48;
        request->dwFlags = kScanLampA;
        break;
    case SCAN_MODE_GREYSCALE:
        request->dwBitsPerPixel = eightBits ? 8 : 16;
        request->dwFlags = kScanLampA;
        break;
    case SCAN_MODE_BW:
        request->dwBitsPerPixel = 1;
        request->dwFlags = kScanLampA;
        break;
    case SCAN_MODE_COLOR_S3L:
    case SCAN_MODE_COLOR_S3L_RAW:
        request->dwBitsPerPixel = eightBits ? 24 : 48;
        // Same depths as plain colour, but lit by lamp B and counted as one more pass by
        // ScanPassCount.
        request->dwFlags = kScanTwoExposure | kScanLampB;
        break;
    default:
        return false;
    }

    if (params->dwScanOptions & SCAN_OPTION_PREVIEW)
        request->dwFlags |= kScanPreview;
    // Has to follow the mode switch, which assigns the lamp being cleared here. The preview and
    // two-exposure flags survive the mask.
    if (params->dwScanOptions & SCAN_OPTION_IR)
        request->dwFlags = (request->dwFlags & ~kLampFlags) | kScanInfrared;

    if (params->dwScanMode == SCAN_MODE_GREYSCALE || params->dwScanMode == SCAN_MODE_BW)
        request->wGreyChannel = static_cast<WORD>(GreyChannelIndex(params->wGreyChannel));

    switch (params->wScanMethod) {
    case SCAN_METHOD_FLATBED:
        request->dwSource = kSourceFlatbed;
        request->dwFlags |= kScanFlatbedCarriage;
        break;
    case SCAN_METHOD_ADF:
        request->dwSource = kSourceSheetFeeder;
        request->dwFlags |= kScanAdapterCarriage;
        break;
    case SCAN_METHOD_XPA_POSITIVE:
    case SCAN_METHOD_XPA_NEGATIVE: {
        // Replaces the left and top taken from the window; the flatbed and sheet feeder keep them
        // unshifted.
        MoveOntoAdapter(*params, largeAdapter ? kLargeAdapterOffset : kSmallAdapterOffset, request);
        const bool positive = params->wScanMethod == SCAN_METHOD_XPA_POSITIVE;
        if (positive && largeAdapter) {
            request->dwSource = kSourcePositive;
            request->dwFlags |= kScanAdapterLamps | kScanFlatbedCarriage | kScanAdapterCarriage;
        } else if (positive) {
            request->dwSource = kSourcePositive2;
            request->dwFlags |= kScanAdapterLamps | kScanFlatbedCarriage;
        } else if (largeAdapter) {
            // The large adapter's negatives are lit through the flatbed lamps as well, also
            // when the infrared option cleared them.
            request->dwSource = kSourceNegative;
            // The lamps are set again only because this runs after the infrared step; moving it
            // earlier would lose them.
            request->dwFlags |= kScanAdapterLamps | kScanFlatbedCarriage | kScanAdapterCarriage | kLampFlags;
        } else {
            request->dwSource = kSourceNegative2;
            request->dwFlags |= kScanAdapterLamps | kScanFlatbedCarriage;
        }
        break;
    }
    // Another method keeps the source 0 from the memset and gets no carriage flag; the build still
    // succeeds.
    default:
        break;
    }

    // Uses the width after the BW rounding, and rounds up to whole bytes: 1008 pixels at 1 bit
    // take 126 bytes.
    request->dwBytesPerLine = (request->dwWidth * request->dwBitsPerPixel + 7) / 8;
    request->wReserved = 0;
    request->dwFlags |= kScanStaggered;
    return true;
}

bool ComputeBufferInfo(const SCANNER_PARAMETERS& params, DWORD requestBitsPerPixel, BUFFER_INFO* info)
{
    const ScanWindow window = ConvertScanWindow(params);
    DWORD width = window.width;
    // Repeats the rounding of BuildScanRequest, so a record that has not been through it gives the
    // same width.
    if (params.dwScanMode == SCAN_MODE_BW)
        width = (width + 7) / 8 * 8;

    // Picks the lowest base resolution that is not below the requested one, and stays at 4800 if
    // there is none: 250 dpi uses 300.
    DWORD base = 4800;
    for (DWORD candidate : kBaseResolutions) {
        if (candidate >= params.wXResolution) {
            base = candidate;
            break;
        }
    }
    // 1000 pixels at 250 dpi become 300 * 1000 / 250 = 1200. wXResolution must not be 0 here.
    DWORD pixels = base * width / params.wXResolution;  // the width at the base resolution

    DWORD padding = 0;
    if (params.dwScanMode == SCAN_MODE_BW) {
        // BW lines are filled to 16 pixels, and only a whole byte of filling is counted as
        // padding. 1000 pixels become 1008 with 1 byte of padding; 1004 become 1008 with none.
        const DWORD rest = pixels % 16;
        if (rest != 0) {
            pixels += 16 - rest;
            padding = (16 - rest >= 8) ? 1 : 0;  // bytes
        }
    } else if (requestBitsPerPixel < 14) {
        // Padding is counted in pixels here, not bytes. With 16 bits per channel at base 1200 the
        // alignment is 8, so 1001 pixels get 7 more.
        DWORD alignment = params.byBitsPerChannel > 8 ? 4 : 2;
        if (base == 1200)
            alignment *= 2;
        if (pixels % alignment != 0) {
            padding = alignment - pixels % alignment;
            pixels += padding;
        }
    }

    info->dwPixelHeight = window.lines;
    const bool infrared = (params.dwScanOptions & SCAN_OPTION_IR) != 0;
    switch (params.dwScanMode) {
    case SCAN_MODE_COLOR:
    case SCAN_MODE_COLOR_S3L: {
        const DWORD channels = params.byBitsPerChannel == 8 ? 3 : 6;
        // The padding comes off again, so the line covers image pixels only: 6 * 1008 - 6 * 7 =
        // 6006 bytes, a width of 1001.
        info->dwBytesPerLine = channels * pixels - channels * padding;
        info->dwPixelWidth = info->dwBytesPerLine / channels;
        // Done after the pixel width is taken, so the fourth channel lengthens the line but not
        // the width: 6006 bytes become 8008.
        if (infrared)
            info->dwBytesPerLine = 4 * info->dwBytesPerLine / 3;
        break;
    }
    case SCAN_MODE_GREYSCALE: {
        const DWORD bytes = params.byBitsPerChannel == 8 ? 1 : 2;
        info->dwBytesPerLine = bytes * pixels - bytes * padding;
        info->dwPixelWidth = info->dwBytesPerLine / bytes;
        if (infrared)
            info->dwBytesPerLine *= 2;
        break;
    }
    case SCAN_MODE_BW:
        // 1000 pixels filled to 1008 give 126 - 1 = 125 bytes, and so a width of 1000 again.
        info->dwBytesPerLine = pixels / 8 - padding;
        info->dwPixelWidth = 8 * info->dwBytesPerLine;
        break;
    // SCAN_MODE_COLOR_S3L_RAW ends here although BuildScanRequest accepts it. The height has been
    // written by then.
    default:
        return false;
    }
    return true;
}

DWORD ReadLineBytes(const DeviceScanRequest& request)
{
    const DWORD line = request.dwBytesPerLine;
    if (!(request.dwFlags & kScanInfrared))
        return line;
    switch (request.dwBitsPerPixel) {
    case 48: return 4 * line / 3;
    case 16: return 2 * line;
    // Infrared with 24, 8 or 1 bits per pixel ends here.
    default: return 0;
    }
}

DWORD ScanPassCount(DWORD flags)
{
    // A two-exposure scan with infrared counts 3.
    return 1 + ((flags & kScanInfrared) ? 1 : 0) + ((flags & kScanTwoExposure) ? 1 : 0);
}
