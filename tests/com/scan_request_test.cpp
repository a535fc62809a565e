// The caller's scan record as the device scan request, the buffer geometry and the read line sizes.
#include <gtest/gtest.h>

#include "interface/scan_geometry.h"
#include "scan_test_params.h"

namespace {

// Checks, by arithmetic alone and with no scanner opened, how one parameter record turns into
// sizes and flags. BuildScanRequest converts the window to pixels and picks depth, lamps, carriage
// and source. ComputeBufferInfo works out the line size the caller sees, and ReadLineBytes and
// ScanPassCount derive the transfer size and number of passes from a finished request.
// BuildScanRequest takes the record by pointer because it may change the width, so the tests build
// a fresh record for each case and read it again after the call.
SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD xres, WORD yres, DWORD width, DWORD length)
{
    return ScanParams(mode, bits, xres, yres, width, length);
}

TEST(ScanRequest, WindowIsConvertedFromThreeHundredthsOfAnInch)
{
    // Different resolutions across and down make a mix-up of the axes visible. At 300 dpi across,
    // units equal pixels, so 150 and 900 stay; at 600 dpi down they double, so 7 becomes 14 and
    // 300 becomes 600.
    SCANNER_PARAMETERS p = Params(SCAN_MODE_COLOR, 8, 300, 600, 900, 300);
    p.dwLeft = 150;
    p.dwTop = 7;
    DeviceScanRequest r;
    ASSERT_TRUE(BuildScanRequest(&p, false, &r));
    EXPECT_EQ(r.dwLeft, 150u);
    EXPECT_EQ(r.dwTop, 14u);
    EXPECT_EQ(r.dwWidth, 900u);
    EXPECT_EQ(r.dwLines, 600u);
    EXPECT_EQ(r.dwBitsPerPixel, 24u);
    EXPECT_EQ(r.dwBytesPerLine, 2700u);
    EXPECT_EQ(r.dwSource, kSourceFlatbed);
    EXPECT_EQ(r.dwFlags, kScanLampA | kScanFlatbedCarriage | kScanStaggered);
    // Truncation toward zero: 1/300 inch at 200 dpi is two thirds of a pixel.
    EXPECT_EQ(ConvertFrom300(1, 200), 0u);
    // 4800 dpi is exactly 16 pixels per unit, so nothing is truncated: 899 * 16 = 14384.
    EXPECT_EQ(ConvertFrom300(899, 4800), 14384u);
}

// One-bit lines are packed eight pixels to a byte, so the width goes up to the next multiple of 8:
// 100 becomes 104 pixels, or 13 bytes. The caller's record must receive the new width, in the unit
// it was given in, or its idea of the line would differ from the request's.
TEST(ScanRequest, BlackAndWhiteWidthIsRoundedAndWrittenBack)
{
    SCANNER_PARAMETERS p = Params(SCAN_MODE_BW, 8, 300, 300, 100, 10);
    p.dwScanOptions = SCAN_OPTION_PIXEL_COORDINATES;
    DeviceScanRequest r;
    ASSERT_TRUE(BuildScanRequest(&p, false, &r));
    EXPECT_EQ(r.dwWidth, 104u);
    EXPECT_EQ(p.dwWidth, 104u);
    EXPECT_EQ(r.dwBytesPerLine, 13u);
    EXPECT_EQ(r.dwBitsPerPixel, 1u);

    // In 1/300 inch at 600 dpi: 101 → 202 pixels → 208 → 104 back.
    p = Params(SCAN_MODE_BW, 8, 600, 600, 101, 10);
    ASSERT_TRUE(BuildScanRequest(&p, false, &r));
    EXPECT_EQ(r.dwWidth, 208u);
    EXPECT_EQ(p.dwWidth, 104u);

    // A multiple of 8 is left alone, and other modes never rewrite the caller's width.
    for (DWORD mode : {SCAN_MODE_BW, SCAN_MODE_GREYSCALE}) {
        // The two widths differ on purpose: 96 needs no rounding in black and white, while 101 in
        // grey would show any rounding that leaked into other modes.
        p = Params(mode, 8, 300, 300, mode == SCAN_MODE_BW ? 96 : 101, 10);
        p.dwScanOptions = SCAN_OPTION_PIXEL_COORDINATES;
        // Saved before the call, because BuildScanRequest may overwrite the field being compared.
        const DWORD before = p.dwWidth;
        ASSERT_TRUE(BuildScanRequest(&p, false, &r));
        EXPECT_EQ(p.dwWidth, before);
    }
}

// Depth follows from mode and bits per channel, lamps from mode and options. Infrared takes the
// place of the lamp flags instead of joining them, whereas preview is added to whatever is set.
// Black and white is 1 bit per pixel even when 16 bits are asked for.
TEST(ScanRequest, ModesGiveDepthsAndLamps)
{
    struct Case {
        DWORD mode;
        BYTE bits;
        DWORD options;
        DWORD bitsPerPixel;
        DWORD flags;  // besides flatbed carriage and stagger
    };
    const Case cases[] = {
        {SCAN_MODE_COLOR, 8, 0, 24, kScanLampA},
        {SCAN_MODE_COLOR, 16, 0, 48, kScanLampA},
        {SCAN_MODE_GREYSCALE, 8, 0, 8, kScanLampA},
        {SCAN_MODE_GREYSCALE, 16, 0, 16, kScanLampA},
        {SCAN_MODE_GREYSCALE, 12, 0, 16, kScanLampA},  // anything but 8 is the 16-bit depth
        {SCAN_MODE_BW, 16, 0, 1, kScanLampA},
        {SCAN_MODE_COLOR_S3L, 8, 0, 24, kScanTwoExposure | kScanLampB},
        {SCAN_MODE_COLOR_S3L_RAW, 16, 0, 48, kScanTwoExposure | kScanLampB},
        {SCAN_MODE_COLOR, 8, SCAN_OPTION_PREVIEW, 24, kScanLampA | kScanPreview},
        {SCAN_MODE_COLOR, 16, SCAN_OPTION_IR, 48, kScanInfrared},
        {SCAN_MODE_COLOR_S3L, 16, SCAN_OPTION_IR | SCAN_OPTION_PREVIEW, 48,
         kScanTwoExposure | kScanInfrared | kScanPreview},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bits " << int(c.bits) << " options " << c.options);
        SCANNER_PARAMETERS p = Params(c.mode, c.bits, 300, 300, 30, 30);
        p.dwScanOptions = c.options;
        DeviceScanRequest r;
        ASSERT_TRUE(BuildScanRequest(&p, false, &r));
        EXPECT_EQ(r.dwBitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(r.dwFlags, c.flags | kScanFlatbedCarriage | kScanStaggered);
        // Bits are rounded up to whole bytes: 30 pixels at 24 bits give 90. At 1 bit the formula
        // gives 37 / 8 = 4, the same as the width rounded to 32. The infrared rows get no extra
        // bytes here; ReadLineBytes adds those later.
        EXPECT_EQ(r.dwBytesPerLine, (30 * c.bitsPerPixel + 7) / 8);
    }
}

// A failed call still writes to the request: the window is converted, but flags and depth end up
// zero. A caller must go by the return value and not by whether the request looks filled in.
TEST(ScanRequest, UnknownModeKeepsTheWindowOnly)
{
    SCANNER_PARAMETERS p = Params(32, 8, 300, 300, 30, 60);
    DeviceScanRequest r;
    // Set to all ones so that the zero expected below can only come from BuildScanRequest.
    r.dwFlags = 0xFFFFFFFF;
    EXPECT_FALSE(BuildScanRequest(&p, false, &r));
    EXPECT_EQ(r.dwLines, 60u);
    EXPECT_EQ(r.dwFlags, 0u);
    EXPECT_EQ(r.dwBitsPerPixel, 0u);
}

// The index is 0 to 2 for red, green and blue and 3 for NTSC. The grey CCD shares index 0 with
// red, and colour gives 0 even when the record names NTSC.
TEST(ScanRequest, GreyChannelOnlyForGreyAndBlackAndWhite)
{
    struct Case {
        DWORD mode;
        WORD channel;
        WORD index;
    };
    const Case cases[] = {
        {SCAN_MODE_GREYSCALE, GREY_CHANNEL_RED, 0},   {SCAN_MODE_GREYSCALE, GREY_CHANNEL_GREEN, 1},
        {SCAN_MODE_GREYSCALE, GREY_CHANNEL_BLUE, 2},  {SCAN_MODE_GREYSCALE, GREY_CHANNEL_NTSC, 3},
        {SCAN_MODE_GREYSCALE, GREY_CHANNEL_GREY_CCD, 0}, {SCAN_MODE_BW, GREY_CHANNEL_NTSC, 3},
        {SCAN_MODE_COLOR, GREY_CHANNEL_NTSC, 0},
    };
    for (const Case& c : cases) {
        SCANNER_PARAMETERS p = Params(c.mode, 8, 300, 300, 32, 30);
        p.wGreyChannel = c.channel;
        DeviceScanRequest r;
        ASSERT_TRUE(BuildScanRequest(&p, false, &r));
        EXPECT_EQ(r.wGreyChannel, c.index) << "mode " << c.mode << " channel " << c.channel;
    }
}

// Film windows are shifted by an adapter offset in 1/300 inch: (120, 40) for the large adapter and
// (1046, 48) for the other. For the large one at 600 x 1200 dpi, left is (30 + 120) * 2 = 300 and
// top is (60 + 40) * 4 = 400. Flatbed and sheet feeder windows are not shifted. An unknown method,
// unlike an unknown mode, still succeeds, with source 0 and no carriage flag.
TEST(ScanRequest, ScanMethodsPlaceTheWindowAndPickTheSource)
{
    struct Case {
        WORD method;
        // Selects between the two film sources and their offsets; the flatbed source is the same
        // for either value.
        bool large;
        DWORD options;
        DWORD source;
        DWORD flags;  // besides stagger
        DWORD left, top;
    };
    // Shared by the film rows of both adapters; the large one adds kScanAdapterCarriage to it.
    constexpr DWORD adapter = kScanAdapterLamps | kScanFlatbedCarriage;
    // Window (30, 60)/300 inch at 600 x 1200 dpi; in pixels (30, 60).
    const Case cases[] = {
        {SCAN_METHOD_FLATBED, true, 0, kSourceFlatbed, kScanLampA | kScanFlatbedCarriage, 60, 240},
        {SCAN_METHOD_ADF, false, 0, kSourceSheetFeeder, kScanLampA | kScanAdapterCarriage, 60, 240},
        {SCAN_METHOD_XPA_POSITIVE, true, 0, kSourcePositive, kScanLampA | adapter | kScanAdapterCarriage,
         (30 + 120) * 2, (60 + 40) * 4},
        {SCAN_METHOD_XPA_POSITIVE, false, 0, kSourcePositive2, kScanLampA | adapter, (30 + 1046) * 2, (60 + 48) * 4},
        {SCAN_METHOD_XPA_NEGATIVE, true, 0, kSourceNegative,
         kScanLampA | kScanLampB | adapter | kScanAdapterCarriage, 300, 400},
        {SCAN_METHOD_XPA_NEGATIVE, false, 0, kSourceNegative2, kScanLampA | adapter, 2152, 432},
        // The large adapter's negatives keep both flatbed lamps through the infrared option.
        {SCAN_METHOD_XPA_NEGATIVE, true, SCAN_OPTION_IR, kSourceNegative,
         kScanInfrared | kScanLampA | kScanLampB | adapter | kScanAdapterCarriage, 300, 400},
        {SCAN_METHOD_XPA_POSITIVE, false, SCAN_OPTION_IR, kSourcePositive2, kScanInfrared | adapter, 2152, 432},
        // Pixel coordinates: offset at the resolution plus the pixels given.
        {SCAN_METHOD_XPA_POSITIVE, true, SCAN_OPTION_PIXEL_COORDINATES, kSourcePositive,
         kScanLampA | adapter | kScanAdapterCarriage, 240 + 30, 160 + 60},
        {SCAN_METHOD_XPA_NEGATIVE, false, SCAN_OPTION_PIXEL_COORDINATES, kSourceNegative2, kScanLampA | adapter,
         2092 + 30, 192 + 60},
        {7, false, 0, 0, kScanLampA, 60, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " large " << c.large << " options " << c.options);
        SCANNER_PARAMETERS p = Params(SCAN_MODE_COLOR, 8, 600, 1200, 30, 30);
        p.dwLeft = 30;
        p.dwTop = 60;
        p.wScanMethod = c.method;
        p.dwScanOptions = c.options;
        DeviceScanRequest r;
        ASSERT_TRUE(BuildScanRequest(&p, c.large, &r));
        EXPECT_EQ(r.dwSource, c.source);
        EXPECT_EQ(r.dwFlags, c.flags | kScanStaggered);
        EXPECT_EQ(r.dwLeft, c.left);
        EXPECT_EQ(r.dwTop, c.top);
    }
}

// Infrared adds one 16-bit sample per pixel: colour goes from 6 to 8 bytes, so 900 pixels take
// 7200, and grey from 2 to 4, so 100 pixels take 400. Off the base resolutions the width is scaled
// and truncated: 101 * 300 / 250 gives 121, and 100 * 4800 / 9600 gives 50.
TEST(BufferInfo, LineSizesPerMode)
{
    struct Case {
        DWORD mode;
        BYTE bits;
        DWORD options;
        WORD xres;
        DWORD width;           // pixels
        DWORD requestBits;     // of the session's current request
        DWORD pixelWidth, bytesPerLine;
    };
    constexpr DWORD px = SCAN_OPTION_PIXEL_COORDINATES;
    const Case cases[] = {
        {SCAN_MODE_COLOR, 8, 0, 300, 900, 0, 900, 2700},       // 3 inches
        {SCAN_MODE_COLOR, 8, 0, 300, 900, 24, 900, 2700},
        {SCAN_MODE_COLOR, 8, px, 300, 901, 0, 901, 2703},       // padded to 902, less the pad
        {SCAN_MODE_COLOR, 16, px, 300, 901, 0, 901, 5406},
        {SCAN_MODE_COLOR, 16, px | SCAN_OPTION_IR, 300, 900, 48, 900, 7200},
        {SCAN_MODE_GREYSCALE, 16, px | SCAN_OPTION_IR, 600, 100, 16, 100, 400},
        {SCAN_MODE_GREYSCALE, 8, px, 600, 101, 8, 101, 101},
        // Between base resolutions the width is measured at the next one up: 250 dpi at 300.
        {SCAN_MODE_GREYSCALE, 8, px, 250, 101, 8, 121, 121},
        {SCAN_MODE_GREYSCALE, 8, px, 9600, 100, 8, 50, 50},  // above 2400: 4800
        {SCAN_MODE_BW, 8, px, 300, 100, 1, 104, 13},
        {SCAN_MODE_BW, 8, px, 300, 136, 1, 136, 17},  // 8 short of 144: no pad byte
        {SCAN_MODE_BW, 8, px, 300, 128, 1, 128, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bits " << int(c.bits) << " xres " << c.xres
                                        << " width " << c.width);
        SCANNER_PARAMETERS p = Params(c.mode, c.bits, c.xres, 300, c.width, 40);
        p.dwScanOptions = c.options;
        BUFFER_INFO info{};
        ASSERT_TRUE(ComputeBufferInfo(p, c.requestBits, &info));
        EXPECT_EQ(info.dwPixelWidth, c.pixelWidth);
        EXPECT_EQ(info.dwBytesPerLine, c.bytesPerLine);
        // The vertical resolution is 300 dpi in each case, so a length of 40 means 40 lines in
        // either unit.
        EXPECT_EQ(info.dwPixelHeight, 40u);
    }
}

// The caller sizes its buffer from ComputeBufferInfo while the device is set up from the request,
// so both must give the same bytes per line.
TEST(BufferInfo, BaseResolutionsAgreeWithTheRequest)
{
    for (WORD xres : {200, 300, 600, 1200, 2400, 4800}) {
        for (DWORD mode : {SCAN_MODE_COLOR, SCAN_MODE_GREYSCALE, SCAN_MODE_BW}) {
            for (BYTE bits : {8, 16}) {
                SCOPED_TRACE(testing::Message() << xres << " dpi mode " << mode << " bits " << int(bits));
                // 1000 is a multiple of 8, so black and white keeps its width and gives 125 bytes
                // in both results; 24-bit colour gives 3000.
                SCANNER_PARAMETERS p = Params(mode, bits, xres, 300, 1000, 30);
                p.dwScanOptions = SCAN_OPTION_PIXEL_COORDINATES;
                DeviceScanRequest r;
                ASSERT_TRUE(BuildScanRequest(&p, false, &r));
                BUFFER_INFO info{};
                // Needs the request built first, since its depth is an input here.
                ASSERT_TRUE(ComputeBufferInfo(p, r.dwBitsPerPixel, &info));
                EXPECT_EQ(info.dwBytesPerLine, r.dwBytesPerLine);
                EXPECT_EQ(info.dwPixelHeight, 30u);
            }
        }
    }
}

// On refusal only the height is written; width and bytes per line keep what the caller had in
// them.
TEST(BufferInfo, RawTwoExposureHasNoLineSize)
{
    SCANNER_PARAMETERS p = Params(SCAN_MODE_COLOR_S3L_RAW, 8, 300, 300, 300, 300);
    BUFFER_INFO info{};
    // Nonzero starting values tell a field left untouched from one that was cleared.
    info.dwPixelWidth = 7;
    info.dwBytesPerLine = 9;
    EXPECT_FALSE(ComputeBufferInfo(p, 0, &info));
    EXPECT_EQ(info.dwPixelWidth, 7u);
    EXPECT_EQ(info.dwBytesPerLine, 9u);
    EXPECT_EQ(info.dwPixelHeight, 300u);
}

// With infrared each pixel grows by 2 bytes. At 48 bits, 600 bytes are 100 pixels, giving 800; at
// 16 bits they are 300 pixels, giving 1200. The depths of 24, 8 and 1 bits return 0, which means
// refused and not an empty line.
TEST(ReadLine, InfraredWidensTheLineOrRefusesTheDepth)
{
    struct Case {
        DWORD bitsPerPixel;
        DWORD flags;
        DWORD expected;
    };
    const Case cases[] = {
        {48, 0, 600},           {48, kScanInfrared, 800}, {16, kScanInfrared, 1200},
        {24, kScanInfrared, 0}, {8, kScanInfrared, 0},    {1, kScanInfrared, 0},
        {24, 0, 600},
    };
    for (const Case& c : cases) {
        DeviceScanRequest r{};
        r.dwBitsPerPixel = c.bitsPerPixel;
        r.dwBytesPerLine = 600;
        r.dwFlags = c.flags;
        EXPECT_EQ(ReadLineBytes(r), c.expected) << c.bitsPerPixel << " bits, flags " << c.flags;
    }
    EXPECT_EQ(ReadLineBytes(DeviceScanRequest{}), 0u);  // no parameters yet
}

// A scan starts from one pass, and infrared and the second exposure each add one, so both together
// make three. The lamp flag adds none.
TEST(ReadLine, PassesCountInfraredAndTwoExposures)
{
    EXPECT_EQ(ScanPassCount(kScanLampA), 1u);
    EXPECT_EQ(ScanPassCount(kScanInfrared), 2u);
    EXPECT_EQ(ScanPassCount(kScanTwoExposure), 2u);
    EXPECT_EQ(ScanPassCount(kScanTwoExposure | kScanInfrared), 3u);
}

}  // namespace
