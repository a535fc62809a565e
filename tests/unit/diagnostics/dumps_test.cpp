// Record dumps through the real log file: the exact text for the capability values the driver reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "daxel/driver.h"
#include "diagnostics/dumps.h"
#include "diagnostics/log.h"
#include "log_test_support.h"

namespace {

// Compares the text that the dump functions write to the log with the exact text expected for
// given records. Small builders start from a zeroed record and fill in the values of one scanner
// or adapter setup, and a table pairs each dump call with its text. One parameterized test
// configures logging, runs the call, closes the log and reads the file back. A second one uses
// levels at which dumps are off and expects no file at all. The zeroing matters: fields that a
// builder leaves alone must print as 0, FALSE or the name for zero.
template <typename Record>
Record Cleared()
{
    Record record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// Copies the text with its terminator and leaves the rest of the field as it was. The length is
// not checked here, so the caller must pass text that fits, terminator included.
template <typename Bytes>
void SetText(Bytes& field, const char* text)
{
    std::memcpy(field, text, std::strlen(text) + 1);
}

// The scanner's answer: R7731 without the large adapter.
SCANNER_CAPABILITIES ScannerCaps()
{
    auto c = Cleared<SCANNER_CAPABILITIES>();
    SetText(c.byModelNumber, "R7731");
    c.wOpticalResolution = 9600;
    c.wMaximumXResolution = 4800;
    c.wMaximumYResolution = 9600;
    c.wMinimumResolution = 200;
    c.dwMaximumWidth = 2574;
    c.dwMinimumWidth = 10;
    c.dwMaximumHeight = 3696;
    c.dwMinimumHeight = 10;
    // 1 prints as RGB; the edge case below uses 0 and gets the unknown type text.
    c.wRawPixelOrder = 1;
    c.wPixelPacking = 1;
    // Four mode bits: 0x01 COLOR, 0x02 GREYSCALE, 0x04 BW and 0x08 COLOR_S3L. All four are set, so
    // all four names are expected.
    c.dwScanModesSupported = 0x0F;
    // 0x01 is PREVIEW and 0x02 is PIXEL COORDINATES.
    c.dwScanOptionsSupported = 0x03;
    c.wGreyChannelsSupported = 0x0F;
    // The depth lists are read from index 0 up to the first zero entry, so 8 and 16 print as "8,
    // 16, ". Filling index 1 while index 0 is zero would print nothing.
    c.byColorBitsPerChannel[0] = c.byGreyBitsPerChannel[0] = 8;
    c.byColorBitsPerChannel[1] = c.byGreyBitsPerChannel[1] = 16;
    // One entry for each 16-bit value: 65536 entries, a highest value of 65535 and two bytes per
    // entry.
    c.dwGammaEntriesPerChannel = 65536;
    c.dwGammaMaxEntryValue = 0xFFFF;
    c.dwGammaBytesPerEntry = 2;
    // Set although the plain scanner dump does not print it: that line appears only when the grey
    // channel mask also has 0x10.
    c.wMaxGreyCCDResolution = 600;
    return c;
}

enum class Adapter { None, Small, Large };

// Fills the fields common to the three adapter states first, then what differs. With None, the
// maximum width, maximum height and rotation stay 0 while the minimums stay 30, and the test
// without an adapter expects exactly that.
XPA_CAPABILITIES XpaCaps(Adapter adapter)
{
    auto c = Cleared<XPA_CAPABILITIES>();
    SetText(c.byModelNumber, adapter == Adapter::Large ? "35" : adapter == Adapter::Small ? "31" : "");
    // The comparison gives 1 or 0, which the dump prints as TRUE or FALSE.
    c.byHasXPA = adapter != Adapter::None;
    c.wOpticalResolution = 9600;
    c.wMaximumXResolution = 4800;
    c.wMaximumYResolution = 9600;
    c.wMinimumResolution = 200;
    c.dwMinimumWidth = 30;
    c.dwMinimumHeight = 30;
    c.wGreyChannelsSupported = 0x0F;
    c.byColorBitsPerChannel[0] = c.byGreyBitsPerChannel[0] = 16;
    c.dwGammaEntriesPerChannel = 65536;
    c.dwGammaMaxEntryValue = 0xFFFF;
    c.dwGammaBytesPerEntry = 2;
    c.wMaxGreyCCDResolution = 600;
    c.dwScanModesSupported = 0x07;
    c.dwScanOptionsSupported = 0x02;
    if (adapter == Adapter::Small) {
        c.dwMaximumWidth = 500;
        c.dwMaximumHeight = 2950;
        c.wRotation = 180;
    } else if (adapter == Adapter::Large) {
        c.dwMaximumWidth = 2500;
        c.dwMaximumHeight = 3000;
        // Replaces the common masks set above: 0x0F adds COLOR_S3L to 0x07, and 0x12 adds IR
        // (0x10) to PIXEL COORDINATES (0x02).
        c.dwScanModesSupported = 0x0F;
        c.dwScanOptionsSupported = 0x12;
    }
    return c;
}

// The media record for the large or the small adapter. Only the scan mode and option masks depend
// on the flag, and they match those that XpaCaps gives for the same adapter.
MEDIA_CAPABILITIES MediaCaps(bool large)
{
    auto c = Cleared<MEDIA_CAPABILITIES>();
    c.wOpticalResolution = 9600;
    c.wMaximumXResolution = 4800;
    c.wMaximumYResolution = 9600;
    c.wMinimumResolution = 200;
    // Unlike the scanner and adapter dumps, the media dump prints this value even though the grey
    // channel mask lacks 0x10.
    c.wMaxGreyCCDResolution = 600;
    c.dwScanModesSupported = large ? 0x0F : 0x07;
    c.dwScanOptionsSupported = large ? 0x12 : 0x02;
    c.wGreyChannelsSupported = 0x0F;
    c.byColorBitsPerChannel[0] = c.byGreyBitsPerChannel[0] = 16;
    c.dwGammaEntriesPerChannel = 65536;
    c.dwGammaMaxEntryValue = 0xFFFF;
    c.dwGammaBytesPerEntry = 2;
    return c;
}

// Builds the resolution list from a local table of x, y and CCD number. The last two rows share x
// = 4800 and differ only in y, so a dump that mixed up the two axes would show.
RESCCD_CAPABILITIES ResCcdCaps()
{
    auto c = Cleared<RESCCD_CAPABILITIES>();
    const struct {
        USHORT x, y;
        BYTE ccd;
    } table[] = {{200, 200, 1}, {300, 300, 1}, {600, 600, 1}, {1200, 1200, 1},
                 {2400, 2400, 2}, {4800, 4800, 4}, {4800, 9600, 4}};
    for (const auto& row : table) {
        // The count doubles as the append position: it starts at 0 from the clearing, each row is
        // stored at the old count, and it ends at 7, the number the dump prints.
        auto& entry = c.wDiscreteRes[c.wDiscreteResCount++];
        entry.wXRes = row.x;
        entry.wYRes = row.y;
        entry.byNumCCD = row.ccd;
    }
    return c;
}

// The expected text is compared byte for byte, so the uneven spacing around the bars, the trailing
// comma and space after the depths, and the space before some line ends are part of it.
const char* const kScannerCapsText =
    " <<< SCANNER CAPABILITIES >>> \n"
    "ModelNumber = R7731\n"
    "Lamp Warmup Time = 0\n"
    "OpticalResolution = 9600\n"
    "Maximum X Resolution = 4800\n"
    "Maximum Y Resolution = 9600\n"
    "Minimum Resolution = 200\n"
    "Maximum Width = 2574\n"
    "Minimum Width = 10\n"
    "Maximum Height = 3696\n"
    "Minimum Height = 10\n"
    "Pixel Order = RGB\n"
    "Pixel Packing = PACKED\n"
    "Scan Modes Supported = COLOR | GREYSCALE | BW| COLOR_S3L\n"
    "Scan Options Supported = PREVIEW | PIXEL COORDINATES\n"
    "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey \n"
    "Scanner Paper Path = Flatbed\n"
    "Gamma Table Size (obsolete)= 0\n"
    "Supported Color Bits per pixel = 8, 16, \n"
    "Supported Grey Bits per pixel = 8, 16, \n"
    "Gamma Entries Per Channel = 65536\n"
    "Gamma Maximum Entry Value = 65535\n"
    "Gamma Bytes Per Entry = 2\n";

// One row of the table: a call that fills a record and dumps it, and the text the log must then
// hold. A call may dump more than once, and the texts then follow each other in the expected
// string.
struct DumpCase {
    // Becomes the last part of the test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::function<void(CLog&)> dump;
    // Null means there is no full text to compare, and the test checks parts of the output
    // instead.
    const char* expected;
};

const DumpCase kDumpCases[] = {
    {"ScannerCapabilities", [](CLog& log) { auto c = ScannerCaps(); DumpScannerCapabilities(log, &c, 0); },
     kScannerCapsText},
    {"ScannerCapabilitiesEdges",
     [](CLog& log) {
         // Starts from the ordinary scanner record, so the lines that differ from the first case
         // come from the overrides below.
         auto c = ScannerCaps();
         SetText(c.byModelNumber, "R7735");
         c.wRawPixelOrder = 0;
         c.wPixelPacking = 2;
         // COLOR is left out. The bar belongs to the names after it, so the list starts with "|
         // GREYSCALE".
         c.dwScanModesSupported = 0x06;
         c.dwScanOptionsSupported = 0x3F;
         // 0x1F adds 0x10 to the usual mask, which brings both the Grey CCD name and the extra
         // resolution line at the end.
         c.wGreyChannelsSupported = 0x1F;
         c.wPaperPath = 1;
         // A zero in the first slot ends the colour list at once, so the 16 still stored in the
         // second slot is not printed.
         c.byColorBitsPerChannel[0] = 0;
         // The third slot follows 8 and 16, so the list keeps array order and is not sorted: "8,
         // 16, 1, ".
         c.byGreyBitsPerChannel[2] = 1;
         DumpScannerCapabilities(log, &c, 0);
     },
     " <<< SCANNER CAPABILITIES >>> \n"
     "ModelNumber = R7735\n"
     "Lamp Warmup Time = 0\n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum Width = 2574\n"
     "Minimum Width = 10\n"
     "Maximum Height = 3696\n"
     "Minimum Height = 10\n"
     "Pixel Order = Unknown Type: 0\n"
     "Pixel Packing = PLANAR\n"
     "Scan Modes Supported = | GREYSCALE | BW\n"
     "Scan Options Supported = PREVIEW | QUALITY | PIXEL COORDINATES| BW_DITHER| IR| DEWARP\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey | Grey CCD \n"
     "Scanner Paper Path = Scroll\n"
     "Gamma Table Size (obsolete)= 0\n"
     "Supported Color Bits per pixel = \n"
     "Supported Grey Bits per pixel = 8, 16, 1, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"
     "Maximum optical Grey CCD resolution = 600\n"},
    {"ModelWithoutTerminator",
     [](CLog& log) {
         auto c = Cleared<XPA3_CAPABILITIES>();
         // Fills the whole field and leaves no terminator, so the dump has to stop at the end of
         // the field and not run on into the next one.
         std::memset(c.byModelNumber, 'M', sizeof c.byModelNumber);
         DumpXpa3Capabilities(log, &c, 0);
     },
     " << XPA3_CAPABILITIES >>> \n"
     "Has XPA = FALSE\n"
     "Model Number = MMMMMMMMMMMMMMMM\n"
     "Lamp Warmup Time = 0\n"
     "Hardware Template Detect = FALSE\n"
     "Number of supported templates = 0\n"},
    {"BufferInfo",
     [](CLog& log) {
         auto b = Cleared<BUFFER_INFO>();
         b.dwPixelWidth = 2550;
         b.dwPixelHeight = 3300;
         // 2550 pixels at three bytes each. The dump prints this line before the width and the
         // height.
         b.dwBytesPerLine = 7650;
         DumpBufferInfo(log, &b, 0);
     },
     " << BUFFER_INFO >>> \nBytes Per Line = 7650\nPixel Width = 2550\nPixel Height = 3300\n"},
    {"ScannerParameters",
     [](CLog& log) {
         auto p = Cleared<SCANNER_PARAMETERS>();
         p.dwWidth = 2550;
         p.dwLength = 3300;
         // Left and top differ, so swapping the two in the output would fail the test.
         p.dwLeft = 12;
         p.dwTop = 34;
         p.dwScanMode = 1;
         p.dwScanOptions = 0x3;
         p.byBitsPerChannel = 8;
         p.wXResolution = p.wYResolution = 300;
         // The grey channel is one value here, not a mask as in the capabilities: 2 is GREEN,
         // while 3 in the next case is unknown.
         p.wGreyChannel = 2;
         p.wScanMethod = 0;
         DumpScannerParameters(log, &p, 0);
     },
     " << SCANNER PARAMETERS >>> \n"
     "PixelLeft = 12\n"
     "PixelTop = 34\n"
     "PixelWidth = 2550\n"
     "PixelLength = 3300\n"
     "Scan Mode = COLOR\n"
     "Scan Options = PREVIEW | Pixel Coordinates\n"
     "Bits Per Channel = 8\n"
     "X Resolution = 300\n"
     "Y Resolution = 300\n"
     "Grey Channel = GREEN\n"
     "Scan Method = Flatbed\n"},
    {"ScannerParametersUnknownValues",
     [](CLog& log) {
         auto p = Cleared<SCANNER_PARAMETERS>();
         // Not one of the mode values, so the dump gives the number in hexadecimal.
         p.dwScanMode = 0x20;
         p.dwScanOptions = 0x3F;
         p.byBitsPerChannel = 16;
         p.wXResolution = 4800;
         p.wYResolution = 9600;
         p.wGreyChannel = 3;
         // 10 prints as 0xa, which fixes lower case hexadecimal digits.
         p.wScanMethod = 10;
         DumpScannerParameters(log, &p, 0);
     },
     " << SCANNER PARAMETERS >>> \n"
     "PixelLeft = 0\n"
     "PixelTop = 0\n"
     "PixelWidth = 0\n"
     "PixelLength = 0\n"
     "Scan Mode = unknown type: 0x20\n"
     "Scan Options = PREVIEW | Pixel Coordinates| QUALITY | BW_DITHER| IR| DEWARP\n"
     "Bits Per Channel = 16\n"
     "X Resolution = 4800\n"
     "Y Resolution = 9600\n"
     "Grey Channel = unknown type: 0x3\n"
     "Scan Method = unknown type: 0xa\n"},
    {"XpaCapabilitiesSmallAdapter", [](CLog& log) { auto c = XpaCaps(Adapter::Small); DumpXpaCapabilities(log, &c, 0); },
     " << XPA CAPABILITIES >>> \n"
     "Has XPA = TRUE\n"
     "Model Number = 31\n"
     "Lamp Warmup Time = 0\n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum Width = 500\n"
     "Minimum Width = 30\n"
     "Maximum Height = 2950\n"
     "Minimum Height = 30\n"
     "Rotation = 180\n"
     "Scan Modes Supported = COLOR | GREYSCALE | BW\n"
     "Scan Options Supported = | PIXEL COORDINATES\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey \n"
     "Gamma Table Size (obsolete) = 0\n"
     "Supported Color Bits per pixel = 16, \n"
     "Supported Grey Bits per pixel = 16, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"},
    {"XpaCapabilitiesLargeAdapter",
     [](CLog& log) {
         auto c = XpaCaps(Adapter::Large);
         c.dwScanOptionsSupported |= 0x20;  // no DEWARP text in the adapter's options
         // 0x0F becomes 0x1F, so the Grey CCD name and the closing resolution line appear, as in
         // the scanner dump.
         c.wGreyChannelsSupported |= 0x10;
         DumpXpaCapabilities(log, &c, 0);
     },
     " << XPA CAPABILITIES >>> \n"
     "Has XPA = TRUE\n"
     "Model Number = 35\n"
     "Lamp Warmup Time = 0\n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum Width = 2500\n"
     "Minimum Width = 30\n"
     "Maximum Height = 3000\n"
     "Minimum Height = 30\n"
     "Rotation = 0\n"
     "Scan Modes Supported = COLOR | GREYSCALE | BW| COLOR_S3L\n"
     "Scan Options Supported = | PIXEL COORDINATES| IR\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey | Grey CCD \n"
     "Gamma Table Size (obsolete) = 0\n"
     "Supported Color Bits per pixel = 16, \n"
     "Supported Grey Bits per pixel = 16, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"
     "Maximum optical Grey CCD resolution = 600\n"},
    {"XpaCapabilitiesNoAdapter", [](CLog& log) { auto c = XpaCaps(Adapter::None); DumpXpaCapabilities(log, &c, 0); },
     " << XPA CAPABILITIES >>> \n"
     "Has XPA = FALSE\n"
     "Model Number = \n"
     "Lamp Warmup Time = 0\n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum Width = 0\n"
     "Minimum Width = 30\n"
     "Maximum Height = 0\n"
     "Minimum Height = 30\n"
     "Rotation = 0\n"
     "Scan Modes Supported = COLOR | GREYSCALE | BW\n"
     "Scan Options Supported = | PIXEL COORDINATES\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey \n"
     "Gamma Table Size (obsolete) = 0\n"
     "Supported Color Bits per pixel = 16, \n"
     "Supported Grey Bits per pixel = 16, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"},
    {"Xpa3CapabilitiesSmallAdapter",
     [](CLog& log) {
         auto c = Cleared<XPA3_CAPABILITIES>();
         c.byHasXPA = 1;
         SetText(c.byModelNumber, "31");
         // Only the number of templates is printed here; the templates themselves have their own
         // record and dump.
         c.wNumTemplates = 2;
         DumpXpa3Capabilities(log, &c, 0);
     },
     " << XPA3_CAPABILITIES >>> \n"
     "Has XPA = TRUE\n"
     "Model Number = 31\n"
     "Lamp Warmup Time = 0\n"
     "Hardware Template Detect = FALSE\n"
     "Number of supported templates = 2\n"},
    {"TemplateLargeAdapterMounted",
     [](CLog& log) {
         auto c = Cleared<TEMPLATE_CAPABILITIES>();
         c.dwMaximumWidth = 2362;
         c.dwMinimumWidth = 30;
         c.dwMaximumHeight = 3070;
         c.dwMinimumHeight = 30;
         c.byMirror = 1;
         // Type 1 is the mounted slide array and media type 2 is positive film; the strip case
         // below uses 5 and 3.
         c.wTemplateType = 1;
         c.byDefaultMediaType = 2;
         DumpTemplateCapabilities(log, &c, 0);
     },
     " << TEMPLATE CAPABILITIES >>> \n"
     "Template Type = TEMPLATE_MOUNTED (slide array)\n"
     "byDefaultMediaType = Positive (slides)\n"
     "Maximum Width = 2362\n"
     "Minimum Width = 30\n"
     "Maximum Height = 3070\n"
     "Minimum Height = 30\n"
     "Rotation = 0\n"
     "Mirror = TRUE\n"},
    {"TemplateSmallAdapterStrip",
     [](CLog& log) {
         auto c = Cleared<TEMPLATE_CAPABILITIES>();
         c.dwMaximumWidth = 500;
         c.dwMinimumWidth = 30;
         c.dwMaximumHeight = 2950;
         c.dwMinimumHeight = 30;
         // The rotation is printed as stored, while the mirror byte, left at 0 here, becomes
         // FALSE.
         c.wRotation = 180;
         c.wTemplateType = 5;
         c.byDefaultMediaType = 3;
         DumpTemplateCapabilities(log, &c, 0);
     },
     " << TEMPLATE CAPABILITIES >>> \n"
     "Template Type = TEMPLATE_LID_STRIP (lid mounted negative array)\n"
     "byDefaultMediaType = Negatives\n"
     "Maximum Width = 500\n"
     "Minimum Width = 30\n"
     "Maximum Height = 2950\n"
     "Minimum Height = 30\n"
     "Rotation = 180\n"
     "Mirror = FALSE\n"},
    {"TemplateClearedAndUnknown",
     [](CLog& log) {
         // All zero is a valid record: template type 0 has a name of its own, and media type 0
         // reads as not specified.
         auto c = Cleared<TEMPLATE_CAPABILITIES>();
         DumpTemplateCapabilities(log, &c, 0);
         // The same record is dumped again with two values out of range. The template type shows
         // its number, 9, but media type 7 gets the same text as 0.
         c.wTemplateType = 9;
         c.byDefaultMediaType = 7;
         DumpTemplateCapabilities(log, &c, 0);
     },
     " << TEMPLATE CAPABILITIES >>> \n"
     "Template Type = None (full bed TMA)\n"
     "byDefaultMediaType = unknown (not specified)\n"
     "Maximum Width = 0\nMinimum Width = 0\nMaximum Height = 0\nMinimum Height = 0\n"
     "Rotation = 0\nMirror = FALSE\n"
     " << TEMPLATE CAPABILITIES >>> \n"
     "Template Type = Unknown value 9\n"
     "byDefaultMediaType = unknown (not specified)\n"
     "Maximum Width = 0\nMinimum Width = 0\nMaximum Height = 0\nMinimum Height = 0\n"
     "Rotation = 0\nMirror = FALSE\n"},
    {"MediaLargeAdapter", [](CLog& log) { auto c = MediaCaps(true); DumpMediaCapabilities(log, &c, 0); },
     " << MEDIA CAPABILITIES >>> \n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum optical Grey CCD resolution = 600\n"
     "COLOR | GREYSCALE | BW| COLOR_S3L\n"
     "Scan Options Supported = | PIXEL COORDINATES| IR\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey \n"
     "Supported Color Bits per pixel = 16, \n"
     "Supported Grey Bits per pixel = 16, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"},
    {"MediaSmallAdapter", [](CLog& log) { auto c = MediaCaps(false); DumpMediaCapabilities(log, &c, 0); },
     " << MEDIA CAPABILITIES >>> \n"
     "OpticalResolution = 9600\n"
     "Maximum X Resolution = 4800\n"
     "Maximum Y Resolution = 9600\n"
     "Minimum Resolution = 200\n"
     "Maximum optical Grey CCD resolution = 600\n"
     "COLOR | GREYSCALE | BW\n"
     "Scan Options Supported = | PIXEL COORDINATES\n"
     "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey \n"
     "Supported Color Bits per pixel = 16, \n"
     "Supported Grey Bits per pixel = 16, \n"
     "Gamma Entries Per Channel = 65536\n"
     "Gamma Maximum Entry Value = 65535\n"
     "Gamma Bytes Per Entry = 2\n"},
    {"ResCcdFlatbed", [](CLog& log) { auto c = ResCcdCaps(); DumpResCcdCapabilities(log, &c, 0, 0); },
     " << RESCCD_CAPABILITIES >>> \n"
     "<< Scan Method = Flatbed >>\n"
     "wDiscreteResCount = 7\n"
     "wContinuousResCount = 0\n"
     "X Magnification % = none\n"
     "Discrete resolutions [x,y,CCD] = [200,200,1], [300,300,1], [600,600,1], [1200,1200,1], [2400,2400,2], "
     "[4800,4800,4], [4800,9600,4], \n"},
    {"ResCcdOtherMethodsAndRanges",
     [](CLog& log) {
         // Both counts are zero, so neither resolution list is printed, not even its heading.
         auto c = Cleared<RESCCD_CAPABILITIES>();
         DumpResCcdCapabilities(log, &c, 3, 0);
         c.wContinuousResCount = 1;
         // The order is lowest and highest x, lowest and highest y, CCD number, then a flag for
         // equal x and y, as the expected text 50 - 100, 60 - 120, 2, TRUE shows.
         c.wContinuousRes[0] = {50, 100, 60, 120, 2, 1};
         // Stored in hundredths of a percent, so 12345 prints as 123.45; 0 prints as none.
         c.dwXMagCorrectDiscrete = 12345;
         DumpResCcdCapabilities(log, &c, 0x1b, 0);
     },
     " << RESCCD_CAPABILITIES >>> \n"
     "<< Scan Method = XPA Negative >>\n"
     "wDiscreteResCount = 0\n"
     "wContinuousResCount = 0\n"
     "X Magnification % = none\n"
     " << RESCCD_CAPABILITIES >>> \n"
     "<< Scan Method = unknown type: 0x >>1b\n"
     "wDiscreteResCount = 0\n"
     "wContinuousResCount = 1\n"
     "X Magnification % = 123.45\n"
     "Continuous resolutions [minX - maxY, minY - maxY, CCD, XY Same] = [50 - 100, 60 - 120, 2, TRUE], \n"},
    {"ResCcdCountBeyondTheArray",
     [](CLog& log) {
         auto c = ResCcdCaps();
         // The seven entries filled by the builder are still expected at the front of the list.
         c.wDiscreteResCount = 0xFFFF;  // never read past the 30 entries
         DumpResCcdCapabilities(log, &c, 2, 0);
     },
     nullptr},
    {"EventCapabilities",
     [](CLog& log) {
         auto c = Cleared<EVENT_CAPABILITIES>();
         c.dwAppEventsSupported = 0x01;
         // 0x7E has the six bits from 0x02 to 0x40 set, one for each driver event name.
         c.dwDriverEventsSupported = 0x7E;
         DumpEventCapabilities(log, &c, 0);
         // With no application event, neither a name nor a line end follows the heading, so the
         // driver heading continues on the same line.
         c.dwAppEventsSupported = 0;
         // 0x14 is 0x04 plus 0x10, SCAN and SCAN_IR. The first driver name is absent, so the list
         // opens with a bar.
         c.dwDriverEventsSupported = 0x14;
         DumpEventCapabilities(log, &c, 0);
     },
     " << EVENT_CAPABILITIES >>> \n"
     "Application Events supported = D_EVENT_SW_CANCEL\n"
     "Driver Events Supported = D_EVENT_PERCENT_COMPLETE | D_EVENT_SCAN | D_EVENT_SCAN_S3L | D_EVENT_SCAN_IR | "
     "D_EVENT_CALIBRATION | D_EVENT_LAMP_WARMUP\n"
     " << EVENT_CAPABILITIES >>> \n"
     "Application Events supported = Driver Events Supported =  | D_EVENT_SCAN | D_EVENT_SCAN_IR\n"},
};

class DumpTest : public logtest::LogFileTest, public ::testing::WithParamInterface<DumpCase> {};

// Runs one table row with dumps switched on and compares the log. The order matters: configure
// first, dump inside the block, and read the file only after the CLog object is gone.
TEST_P(DumpTest, ExactText)
{
    const DumpCase& c = GetParam();
    // The level includes 0x10, the bit that the second switched-off case below lacks.
    Configure({1, 0x90000010, 1, std::nullopt});
    // The depth is shared by all CLog objects, so the raise must be paired with LowerDepth or
    // later tests would start one level deeper.
    CLog::RaiseDepth();  // dumps are not indented
    {
        CLog log;
        c.dump(log);
    }
    CLog::LowerDepth();
    const std::string text = LogWithoutBanners();
    if (c.expected != nullptr) {
        EXPECT_EQ(text, c.expected);
    } else {
        // The last "Discrete" in the text must be the start of the list heading. If the heading
        // were missing, find would return npos while rfind would still stop at the
        // wDiscreteResCount line, and the two would differ.
        EXPECT_EQ(text.find("Discrete resolutions [x,y,CCD] = [200,200,1], "), text.rfind("Discrete"));
        // The seventh and last real entry must still be there, so limiting the count must not cut
        // the list short.
        EXPECT_NE(text.find("[4800,9600,4], "), std::string::npos);
    }
}

// The name function turns a row into a test such as Records/DumpTest.ExactText/BufferInfo, so a
// failure names its record.
INSTANTIATE_TEST_SUITE_P(Records, DumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OffCase {
    const char* name;
    logtest::Values values;
};

class DumpOffTest : public logtest::LogFileTest, public ::testing::WithParamInterface<OffCase> {};

// With dumps off, neither creating a CLog nor dumping may touch the disk. The check is that the
// file is absent, which is stricter than finding it empty.
TEST_P(DumpOffTest, NothingWritten)
{
    Configure(GetParam().values);
    {
        CLog log;
        auto caps = ScannerCaps();
        DumpScannerCapabilities(log, &caps, 0);
        // A null record must be accepted as well while dumps are off, without a crash and without
        // output.
        DumpScannerCapabilities(log, nullptr, 0);
    }
    EXPECT_FALSE(platform::FileExists(m_path));
}

// Three ways to have dumps off. The first leaves the level unset. 0x9000000F keeps the high bits
// of the working level 0x90000010 but lacks 0x10, and 0x200000FF has 0x10 but not those high bits,
// so both parts are needed for a dump to be written.
const OffCase kOffCases[] = {
    {"DefaultErrorOnlyLevel", {1, std::nullopt, 1, std::nullopt}},
    {"LevelWithoutDumpCategory", {1, 0x9000000F, 1, std::nullopt}},
    {"LevelWithoutInformation", {1, 0x200000FF, 1, std::nullopt}},
};

INSTANTIATE_TEST_SUITE_P(Levels, DumpOffTest, ::testing::ValuesIn(kOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
