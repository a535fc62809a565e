// Record dumps: headings, labels and value names of every interface record the driver logs.
#include "diagnostics/dumps.h"

#include <cstddef>
#include <cstring>
#include <ostream>

#include "diagnostics/log.h"

namespace {

// Turns scanner interface records into labelled text in the log, one entry per record. Each public
// Dump function passes its record, a heading and a lambda to WriteDump, which opens the entry,
// lets the lambda write the lines and commits the result. The lambdas build on small templates
// that print groups of fields shared by several records, and on constant tables that translate
// bits and codes into names. The output stream is the one thing the helpers share, so a helper
// that changes its number format has to restore it.
struct FlagText {
    DWORD bit;
    const char* text;
};

// One code and its name. Codes are compared for equality, unlike the bits of FlagText, so a
// combination of codes finds no entry.
struct ValueText {
    DWORD value;
    const char* text;
};

// Texts carry their own separators, so the order of entries is the order of output: 0x3 prints
// "COLOR | GREYSCALE ".
constexpr FlagText kModeFlags[] = {
    {0x1, "COLOR "}, {0x2, "| GREYSCALE "}, {0x4, "| BW"}, {0x8, "| COLOR_S3L"}, {0x10, "| COLOR_S3L_RAW"}};
// The capability records list QUALITY before PIXEL COORDINATES.
constexpr FlagText kOptionFlags[] = {
    {0x1, "PREVIEW "}, {0x4, "| QUALITY "}, {0x2, "| PIXEL COORDINATES"}, {0x8, "| BW_DITHER"}, {0x10, "| IR"}};
// Kept apart from kOptionFlags so that WriteOptions can add it for the scanner record alone.
constexpr FlagText kDewarpFlag[] = {{0x20, "| DEWARP"}};
constexpr FlagText kGreyFlags[] = {
    {0x2, "GREEN "}, {0x1, "| RED "}, {0x4, "| BLUE "}, {0x8, "| NTSC Grey "}, {0x10, "| Grey CCD "}};
// Separate from kOptionFlags because this list runs in bit order and words one entry differently:
// 0x7 prints "PREVIEW | Pixel Coordinates| QUALITY " here, but "PREVIEW | QUALITY | PIXEL
// COORDINATES" from the capability table.
constexpr FlagText kParameterOptions[] = {{0x1, "PREVIEW "},    {0x2, "| Pixel Coordinates"}, {0x4, "| QUALITY "},
                                          {0x8, "| BW_DITHER"}, {0x10, "| IR"},               {0x20, "| DEWARP"}};
constexpr FlagText kDriverEvents[] = {{0x2, "D_EVENT_PERCENT_COMPLETE"}, {0x4, " | D_EVENT_SCAN"},
                                      {0x8, " | D_EVENT_SCAN_S3L"},      {0x10, " | D_EVENT_SCAN_IR"},
                                      {0x20, " | D_EVENT_CALIBRATION"},  {0x40, " | D_EVENT_LAMP_WARMUP"}};

constexpr ValueText kPixelOrders[] = {{1, "RGB"},    {2, "BGR"},        {3, "RGBABC"},
                                      {4, "BGRABC"}, {5, "RGB_ZORLIN"}, {6, "BGR_ZORLIN"}};
// Same numbers as kModeFlags, but used for the one mode a scan is set to: 2 prints "GREYSCALE",
// while 3 matches nothing and comes out as "unknown type: 0x3".
constexpr ValueText kScanModes[] = {{1, "COLOR"}, {2, "GREYSCALE"}, {4, "BW"}, {8, "COLOR_S3L"}, {16, "COLOR_S3L_RAW"}};
constexpr ValueText kGreyChannels[] = {{1, "RED "}, {2, "GREEN"}, {4, "BLUE "}, {8, "NTSC "}, {16, "Grey CCD "}};
constexpr ValueText kScanMethods[] = {{0, "Flatbed"}, {1, "ADF"}, {2, "XPA Positive"}, {3, "XPA Negative"}};
// Same codes as kScanMethods; the trailing ">>" closes the "<<" that DumpResCcdCapabilities writes
// before the label.
constexpr ValueText kResCcdScanMethods[] = {
    {0, "Flatbed >>"}, {1, "ADF >>"}, {2, "XPA Positive >>"}, {3, "XPA Negative >>"}};
constexpr ValueText kTemplateTypes[] = {{0, "None (full bed TMA)"},
                                        {1, "TEMPLATE_MOUNTED (slide array)"},
                                        {2, "TEMPLATE_STRIP (negative strips)"},
                                        {3, "TEMPLATE_LARGE_FORMAT (large format slides/negatives)"},
                                        {4, "TEMPLATE_LID_MOUNTED (lid mounted slide array)"},
                                        {5, "TEMPLATE_LID_STRIP (lid mounted negative array)"}};
constexpr ValueText kMediaTypes[] = {{2, "Positive (slides)"}, {3, "Negatives"}};

// Prints the text of each set bit in table order. Bits without a table entry leave no trace in the
// output, and a value of zero prints nothing, so a new flag has to be added to its table to become
// visible.
template <size_t N>
void WriteFlags(std::ostream& out, DWORD value, const FlagText (&table)[N])
{
    for (const FlagText& flag : table)
        if (value & flag.bit)
            out << flag.text;
}

// Returns the name of the first entry with this code, or null when there is none. The names are
// string literals, so the pointer stays valid and must not be freed.
template <size_t N>
const char* FindValue(DWORD value, const ValueText (&table)[N])
{
    for (const ValueText& entry : table)
        if (entry.value == value)
            return entry.text;
    return nullptr;
}

// The named value, or `unknown` followed by the number (hexadecimal when asked).
template <size_t N>
void WriteValue(std::ostream& out, DWORD value, const ValueText (&table)[N], const char* unknown, bool hex)
{
    if (const char* text = FindValue(value, table)) {
        out << text;
        return;
    }
    out << unknown;
    // The stream keeps its number base between writes, so decimal is restored at once; otherwise
    // the later numbers of the entry would come out in hexadecimal. Scan mode 32 prints "unknown
    // type: 0x20", and the next line is decimal again.
    if (hex)
        out << std::hex << value << std::dec;
    else
        out << value;
}

// A character array that should end with a NUL; never read past the array.
template <typename Byte, size_t N>
void WriteText(std::ostream& out, const Byte (&text)[N])
{
    // The cast lets arrays of unsigned bytes be written as characters. An array without a NUL is
    // written at its full size of N.
    const char* chars = reinterpret_cast<const char*>(text);
    out.write(chars, static_cast<std::streamsize>(strnlen(chars, N)));
}

const char* Boolean(unsigned value)
{
    return value != 0 ? "TRUE" : "FALSE";
}

// The list ends at the first zero or at the end of the array, whichever comes first: {8, 12, 0}
// prints "8, 12, ". The cast is needed because a stream would print a byte as a character instead
// of a number.
template <typename Byte, size_t N>
void WriteBitDepths(std::ostream& out, const Byte (&depths)[N])
{
    for (size_t i = 0; i < N && depths[i] != 0; ++i)
        out << static_cast<unsigned>(depths[i]) << ", ";
}

// The common frame: one entry at the dump level, the heading, the record's lines, the NUL.
template <typename Record, typename Writer>
void WriteDump(CLog& log, const Record* record, DWORD categories, const char* heading, Writer writeLines)
{
    // A null record produces no entry at all, so the Dump functions pass their pointer on
    // unchecked and the lambdas can rely on a valid reference.
    if (record == nullptr)
        return;
    // The dump level is added here, so callers pass just their categories. A null result means
    // there is no entry to fill, and the record's lines are never formatted.
    CLogEntry* entry = log.OpenEntry(categories | kLogDump);
    if (entry == nullptr)
        return;
    *entry << heading << '\n';
    // Runs before the commit and within this call, so the lambda may read the caller's record
    // directly without a copy. An opened entry must reach CommitEntry, so a lambda should not gain
    // a way to leave early by throwing.
    writeLines(*entry, *record);
    *entry << std::ends;
    log.CommitEntry(entry, false);
}

// The record types are matched by field name alone: a record can use this helper, or the ones
// below, when it has the members they read.
template <typename Caps>
void WriteSizes(std::ostream& out, const Caps& caps)
{
    out << "Maximum Width = " << caps.dwMaximumWidth << '\n'
        << "Minimum Width = " << caps.dwMinimumWidth << '\n'
        << "Maximum Height = " << caps.dwMaximumHeight << '\n'
        << "Minimum Height = " << caps.dwMinimumHeight << '\n';
}

template <typename Caps>
void WriteResolutions(std::ostream& out, const Caps& caps)
{
    out << "OpticalResolution = " << caps.wOpticalResolution << '\n'
        << "Maximum X Resolution = " << caps.wMaximumXResolution << '\n'
        << "Maximum Y Resolution = " << caps.wMaximumYResolution << '\n'
        << "Minimum Resolution = " << caps.wMinimumResolution << '\n';
}

template <typename Caps>
void WriteGreyChannels(std::ostream& out, const Caps& caps)
{
    out << "Grey Channels Supported = ";
    WriteFlags(out, caps.wGreyChannelsSupported, kGreyFlags);
    out << '\n';
}

template <typename Caps>
void WriteOptions(std::ostream& out, const Caps& caps, bool dewarp)
{
    out << "Scan Options Supported = ";
    WriteFlags(out, caps.dwScanOptionsSupported, kOptionFlags);
    // Bit 0x20 is reported for the scanner record and passed over for the adapter and media
    // records: options 0x21 print "PREVIEW | DEWARP" with dewarp set and "PREVIEW " without it.
    if (dewarp)
        WriteFlags(out, caps.dwScanOptionsSupported, kDewarpFlag);
    out << '\n';
}

// The bit depth lists and the gamma lines shared by the scanner, adapter and media records.
template <typename Caps>
void WriteDepthsAndGamma(std::ostream& out, const Caps& caps)
{
    out << "Supported Color Bits per pixel = ";
    WriteBitDepths(out, caps.byColorBitsPerChannel);
    out << '\n' << "Supported Grey Bits per pixel = ";
    WriteBitDepths(out, caps.byGreyBitsPerChannel);
    out << '\n'
        << "Gamma Entries Per Channel = " << caps.dwGammaEntriesPerChannel << '\n'
        << "Gamma Maximum Entry Value = " << caps.dwGammaMaxEntryValue << '\n'
        << "Gamma Bytes Per Entry = " << caps.dwGammaBytesPerEntry << '\n';
}

template <typename Caps>
void WriteGreyCcdIfSupported(std::ostream& out, const Caps& caps)
{
    // The mask is the "Grey CCD" bit of kGreyFlags, so the line appears exactly when that channel
    // is listed. DumpMediaCapabilities prints the same field without this test.
    if (caps.wGreyChannelsSupported & 0x10)
        out << "Maximum optical Grey CCD resolution = " << caps.wMaxGreyCCDResolution << '\n';
}

}  // namespace

void DumpScannerCapabilities(CLog& log, const SCANNER_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " <<< SCANNER CAPABILITIES >>> ", [](std::ostream& out, const SCANNER_CAPABILITIES& caps) {
        out << "ModelNumber = ";
        WriteText(out, caps.byModelNumber);
        out << '\n' << "Lamp Warmup Time = " << caps.wLampWarmupTime << '\n';
        WriteResolutions(out, caps);
        WriteSizes(out, caps);
        out << "Pixel Order = ";
        WriteValue(out, caps.wRawPixelOrder, kPixelOrders, "Unknown Type: ", false);
        // Value 1 alone counts as packed; any other number is shown as planar, with no fallback
        // for unknown codes.
        out << '\n' << "Pixel Packing = " << (caps.wPixelPacking == 1 ? "PACKED" : "PLANAR") << '\n';
        out << "Scan Modes Supported = ";
        WriteFlags(out, caps.dwScanModesSupported, kModeFlags);
        out << '\n';
        WriteOptions(out, caps, true);
        WriteGreyChannels(out, caps);
        out << "Scanner Paper Path = " << (caps.wPaperPath == 0 ? "Flatbed" : "Scroll") << '\n'
            << "Gamma Table Size (obsolete)= " << caps.wGammaTableSize << '\n';
        WriteDepthsAndGamma(out, caps);
        WriteGreyCcdIfSupported(out, caps);
    });
}

void DumpBufferInfo(CLog& log, const BUFFER_INFO* info, DWORD categories)
{
    WriteDump(log, info, categories, " << BUFFER_INFO >>> ", [](std::ostream& out, const BUFFER_INFO& info) {
        out << "Bytes Per Line = " << info.dwBytesPerLine << '\n'
               << "Pixel Width = " << info.dwPixelWidth << '\n'
               << "Pixel Height = " << info.dwPixelHeight << '\n';
    });
}

void DumpScannerParameters(CLog& log, const SCANNER_PARAMETERS* params, DWORD categories)
{
    WriteDump(log, params, categories, " << SCANNER PARAMETERS >>> ", [](std::ostream& out, const SCANNER_PARAMETERS& params) {
        out << "PixelLeft = " << params.dwLeft << '\n'
            << "PixelTop = " << params.dwTop << '\n'
            << "PixelWidth = " << params.dwWidth << '\n'
            << "PixelLength = " << params.dwLength << '\n'
            << "Scan Mode = ";
        // These fields hold one chosen value each and go through WriteValue, while the scan
        // options are a set of bits and go through WriteFlags.
        WriteValue(out, params.dwScanMode, kScanModes, "unknown type: 0x", true);
        out << '\n' << "Scan Options = ";
        WriteFlags(out, params.dwScanOptions, kParameterOptions);
        out << '\n'
            << "Bits Per Channel = " << static_cast<unsigned>(params.byBitsPerChannel) << '\n'
            << "X Resolution = " << params.wXResolution << '\n'
            << "Y Resolution = " << params.wYResolution << '\n'
            << "Grey Channel = ";
        WriteValue(out, params.wGreyChannel, kGreyChannels, "unknown type: 0x", true);
        out << '\n' << "Scan Method = ";
        WriteValue(out, params.wScanMethod, kScanMethods, "unknown type: 0x", true);
        out << '\n';
    });
}

void DumpXpaCapabilities(CLog& log, const XPA_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " << XPA CAPABILITIES >>> ", [](std::ostream& out, const XPA_CAPABILITIES& caps) {
        out << "Has XPA = " << Boolean(caps.byHasXPA) << '\n' << "Model Number = ";
        WriteText(out, caps.byModelNumber);
        out << '\n' << "Lamp Warmup Time = " << caps.wLampWarmupTime << '\n';
        WriteResolutions(out, caps);
        WriteSizes(out, caps);
        out << "Rotation = " << caps.wRotation << '\n' << "Scan Modes Supported = ";
        WriteFlags(out, caps.dwScanModesSupported, kModeFlags);
        out << '\n';
        // Without the dewarp bit, unlike the scanner record.
        WriteOptions(out, caps, false);
        WriteGreyChannels(out, caps);
        out << "Gamma Table Size (obsolete) = " << caps.wGammaTableSize << '\n';
        WriteDepthsAndGamma(out, caps);
        WriteGreyCcdIfSupported(out, caps);
    });
}

void DumpXpa3Capabilities(CLog& log, const XPA3_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " << XPA3_CAPABILITIES >>> ", [](std::ostream& out, const XPA3_CAPABILITIES& caps) {
        out << "Has XPA = " << Boolean(caps.byHasXPA) << '\n' << "Model Number = ";
        WriteText(out, caps.byModelNumber);
        out << '\n'
            << "Lamp Warmup Time = " << caps.wLampWarmupTime << '\n'
            << "Hardware Template Detect = " << Boolean(caps.byCanDetectTemplate) << '\n'
            << "Number of supported templates = " << caps.wNumTemplates << '\n';
    });
}

void DumpTemplateCapabilities(CLog& log, const TEMPLATE_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " << TEMPLATE CAPABILITIES >>> ", [](std::ostream& out, const TEMPLATE_CAPABILITIES& caps) {
        out << "Template Type = ";
        WriteValue(out, caps.wTemplateType, kTemplateTypes, "Unknown value ", false);
        out << '\n' << "byDefaultMediaType = ";
        // Uses FindValue directly because the fallback text here stands alone, without the number
        // that WriteValue would append: 2 prints "Positive (slides)", 1 prints "unknown (not
        // specified)".
        const char* media = FindValue(caps.byDefaultMediaType, kMediaTypes);
        out << (media != nullptr ? media : "unknown (not specified)") << '\n';
        WriteSizes(out, caps);
        out << "Rotation = " << caps.wRotation << '\n' << "Mirror = " << Boolean(caps.byMirror) << '\n';
    });
}

void DumpMediaCapabilities(CLog& log, const MEDIA_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " << MEDIA CAPABILITIES >>> ", [](std::ostream& out, const MEDIA_CAPABILITIES& caps) {
        WriteResolutions(out, caps);
        out << "Maximum optical Grey CCD resolution = " << caps.wMaxGreyCCDResolution << '\n';
        WriteFlags(out, caps.dwScanModesSupported, kModeFlags);
        out << '\n';
        WriteOptions(out, caps, false);
        WriteGreyChannels(out, caps);
        WriteDepthsAndGamma(out, caps);
    });
}

void DumpResCcdCapabilities(CLog& log, const RESCCD_CAPABILITIES* caps, DWORD scanMethod, DWORD categories)
{
    // The scan method is not read from the record, so it arrives as an argument and is captured by
    // value for the lambda.
    WriteDump(log, caps, categories, " << RESCCD_CAPABILITIES >>> ", [scanMethod](std::ostream& out, const RESCCD_CAPABILITIES& caps) {
        out << "<< Scan Method = ";
        WriteValue(out, scanMethod, kResCcdScanMethods, "unknown type: 0x >>", true);
        out << '\n'
            << "wDiscreteResCount = " << caps.wDiscreteResCount << '\n'
            << "wContinuousResCount = " << caps.wContinuousResCount << '\n'
            << "X Magnification % = ";
        if (caps.dwXMagCorrectDiscrete == 0)
            out << "none";
        else
            out << static_cast<double>(caps.dwXMagCorrectDiscrete) / 100.0;
        out << '\n';
        // The counts come from the record; the arrays hold no more than their size.
        constexpr size_t kDiscrete = sizeof caps.wDiscreteRes / sizeof caps.wDiscreteRes[0];
        constexpr size_t kContinuous = sizeof caps.wContinuousRes / sizeof caps.wContinuousRes[0];
        // A count of zero leaves out the whole line, label included.
        if (caps.wDiscreteResCount != 0) {
            out << "Discrete resolutions [x,y,CCD] = ";
            // Both limits are needed: the count marks how many entries are filled, and kDiscrete
            // stops the loop when the count is larger than the array. The continuous list below
            // works the same way.
            for (size_t i = 0; i < caps.wDiscreteResCount && i < kDiscrete; ++i) {
                const auto& res = caps.wDiscreteRes[i];
                out << "[" << res.wXRes << "," << res.wYRes << "," << static_cast<unsigned>(res.byNumCCD) << "], ";
            }
            out << '\n';
        }
        if (caps.wContinuousResCount != 0) {
            out << "Continuous resolutions [minX - maxY, minY - maxY, CCD, XY Same] = ";
            for (size_t i = 0; i < caps.wContinuousResCount && i < kContinuous; ++i) {
                const auto& res = caps.wContinuousRes[i];
                out << "[" << res.wMinXRes << " - " << res.wMaxXRes << ", " << res.wMinYRes << " - " << res.wMaxYRes
                    << ", " << static_cast<unsigned>(res.byNumCCD) << ", " << Boolean(res.bXYSame != 0)
                    << "], ";
            }
            out << '\n';
        }
    });
}

void DumpEventCapabilities(CLog& log, const EVENT_CAPABILITIES* caps, DWORD categories)
{
    WriteDump(log, caps, categories, " << EVENT_CAPABILITIES >>> ", [](std::ostream& out, const EVENT_CAPABILITIES& caps) {
        out << "Application Events supported = ";
        if (caps.dwAppEventsSupported & 0x1)
            out << "D_EVENT_SW_CANCEL" << '\n';
        out << "Driver Events Supported = ";
        // Bits missing from the table, such as 0x1, are not shown; 0x6 prints
        // "D_EVENT_PERCENT_COMPLETE | D_EVENT_SCAN".
        WriteFlags(out, caps.dwDriverEventsSupported, kDriverEvents);
        out << '\n';
    });
}
