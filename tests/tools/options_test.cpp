// daxel-scan's command line, the scan record it builds and its gamma tables.
#include <gtest/gtest.h>

#include "gamma.h"
#include "options.h"
#include "scan.h"

using namespace daxelscan;

namespace {

// Cuts a line at spaces, with no quoting, so a test argument cannot contain a space. Runs of
// spaces give no empty arguments, and an empty line gives none at all.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> args;
    size_t start = 0;
    while (start < line.size()) {
        const size_t space = line.find(' ', start);
        // After the last word end is the line's length, and start = end + 1 then ends the loop.
        const size_t end = space == std::string::npos ? line.size() : space;
        if (end > start)
            args.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Lets a test state a command line as one string; the program name is not part of it.
bool Parse(const std::string& line, Options* options, std::string* error)
{
    return ParseOptions(Split(line), options, error);
}

}  // namespace

// An empty command line must be accepted as it stands, so these values also have to agree with
// each other: colour at 8 bits fits the PNG that scan.png names.
TEST(ScanOptions, DefaultsScanTheFlatbedInColourIntoScanPng)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse("", &o, &error)) << error;
    EXPECT_EQ(o.action, Action::Scan);
    EXPECT_EQ(o.device, "sim:flatbed");
    EXPECT_EQ(o.output, "scan.png");
    EXPECT_EQ(o.fileKind, FileKind::Png);
    EXPECT_EQ(o.mode, Mode::Color);
    EXPECT_EQ(o.depth, 8);
    EXPECT_EQ(o.xres, 300);
    EXPECT_EQ(o.yres, 300);
    EXPECT_FALSE(o.area.has_value());
}

// One Options object serves all the lines in turn. ParseOptions therefore has to start from the
// defaults each time: the --ir line names no mode, and the bw left by the line before it would be
// refused.
TEST(ScanOptions, AcceptedCommandLines)
{
    Options o;
    std::string error;
    // Every option takes its value as a separate argument here, and the upper-case extension must
    // still select TIFF.
    ASSERT_TRUE(Parse("--device sim:senior --source negative --mode gray --depth 16 --xres 1200 --yres 2400 "
                      "--channel ntsc --preview --template 2 --gamma 2.2 -q -o out.TIFF", &o, &error)) << error;
    EXPECT_EQ(o.device, "sim:senior");
    EXPECT_EQ(o.source, Source::Negative);
    EXPECT_EQ(o.mode, Mode::Gray);
    EXPECT_EQ(o.depth, 16);
    EXPECT_EQ(o.xres, 1200);
    EXPECT_EQ(o.yres, 2400);
    EXPECT_EQ(o.channel, Channel::Ntsc);
    EXPECT_TRUE(o.preview && o.quiet);
    EXPECT_EQ(o.templateNumber, 2);
    // gamma is dereferenced without a check of its own, relying on the accepted --gamma above.
    EXPECT_DOUBLE_EQ(*o.gamma, 2.2);
    EXPECT_EQ(o.fileKind, FileKind::Tiff);

    // The other spellings: --name=value, and a value attached to -o. --resolution sets both axes
    // at once.
    ASSERT_TRUE(Parse("--resolution=600 --mode=bw -oscan.tif --area=10,20,30.5,40", &o, &error)) << error;
    EXPECT_EQ(o.xres, 600);
    EXPECT_EQ(o.yres, 600);
    EXPECT_EQ(o.mode, Mode::Bw);
    EXPECT_EQ(o.output, "scan.tif");
    // Stops the test if no area was parsed, since the next line dereferences it.
    ASSERT_TRUE(o.area.has_value());
    EXPECT_DOUBLE_EQ(o.area->width, 30.5);

    ASSERT_TRUE(Parse("--source positive --ir -o film.tif", &o, &error)) << error;
    EXPECT_TRUE(o.ir);
    ASSERT_TRUE(Parse("--s3l --source negative", &o, &error)) << error;
    EXPECT_TRUE(o.s3l);
    ASSERT_TRUE(Parse("--list", &o, &error));
    EXPECT_EQ(o.action, Action::List);
    ASSERT_TRUE(Parse("--info --device sim:junior", &o, &error));
    EXPECT_EQ(o.action, Action::Info);
}

// Each line must be refused with a text that names the option or value at fault. Several lines
// hold options that are valid alone and clash only together, so they test the checks made across
// options: --channel red fails because the default mode is colour, and --ir --source positive
// because the default file is a PNG.
TEST(ScanOptions, RefusedCommandLinesSayWhatIsWrong)
{
    // Only a fragment of the message is compared, so the wording around it can change without
    // touching this table. A line that breaks several rules would depend on the order of the
    // checks.
    const struct {
        const char* line;
        const char* message;  // a part of the error text
    } cases[] = {
        {"--colour", "unknown option: --colour"},
        {"--mode", "--mode needs a value"},
        {"--mode sepia", "--mode must be color|gray|bw"},
        {"--source adf", "--source must be flatbed|positive|negative"},
        {"--depth 12", "--depth must be 8 or 16"},
        {"--resolution 0", "--resolution needs a resolution"},
        {"--resolution 300dpi", "--resolution needs a resolution"},
        {"--xres 70000", "--xres needs a resolution"},
        {"--resolution 300 --xres 600", "either --resolution or --xres"},
        {"--channel purple --mode gray", "--channel must be"},
        {"--channel red", "--channel applies to --mode gray and bw"},
        {"--mode bw --depth 16", "--depth does not apply to --mode bw"},
        {"--gamma 0", "--gamma needs a number from 0.1 to 10"},
        {"--gamma x", "--gamma needs a number"},
        {"--template -1 --source positive", "--template needs a template number"},
        {"--template 1", "--template applies to --source positive and negative"},
        {"--ir -o x.tif", "--ir needs --source positive or negative"},
        {"--ir --source positive", "PNG cannot hold"},
        {"--ir --mode bw --source positive -o x.tif", "--ir needs --mode color or gray"},
        {"--s3l --mode gray", "--s3l (two exposures) needs --mode color"},
        {"-o scan.jpg", "cannot tell the file type of \"scan.jpg\""},
        {"-o scan", "cannot tell the file type"},
        {"-o dir.png/scan", "cannot tell the file type"},
        {"--preview=yes", "--preview takes no value"},
        {"--device", "--device needs a value"},
        {"--area 1,2,3", "--area needs four values"},
        {"--area 1,2,3,4,5", "--area needs four values"},
        {"--area 1,2,0,4", "width and height must be above 0"},
        {"--area -1,2,3,4", "is not a number of 0 or more"},
        {"--area 1,,3,4", "is not a number of 0 or more"},
        {"--area 1,2,3,4cm", "is not a number of 0 or more"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so nothing an earlier line set can cause or hide an error.
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(c.line, &o, &error)) << c.line;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.line << " gave: " << error;
    }
}

// Follows an area from its text to millimetres and on to the 1/300 inch units of the scan window.
TEST(ScanOptions, AreaUnits)
{
    AreaMm a;
    std::string error;
    ASSERT_TRUE(ParseArea("0,0,8.5,11in", &a, &error)) << error;
    // Inches are converted while parsing, so AreaMm holds millimetres whichever suffix was used:
    // 8.5 in is 215.9 mm.
    EXPECT_DOUBLE_EQ(a.width, 8.5 * 25.4);
    EXPECT_DOUBLE_EQ(a.height, 11 * 25.4);
    ASSERT_TRUE(ParseArea("1.5,2,25.4,50.8mm", &a, &error)) << error;
    EXPECT_DOUBLE_EQ(a.left, 1.5);
    // 25.4 mm is one inch: 300 units; 1.5 mm rounds to 18 (17.7).
    const Window300 w = WindowFromArea(a);
    EXPECT_EQ(w.left, 18u);
    // 2 mm is 2 / 25.4 * 300 = 23.6 units, rounded to the nearest and not cut to 23.
    EXPECT_EQ(w.top, 24u);
    EXPECT_EQ(w.width, 300u);
    EXPECT_EQ(w.length, 600u);
}

// Checks each field of the driver's record against a literal number, so a change to a constant
// shared by the program and the test would still show.
TEST(ScanParameters, OptionsBecomeTheInterfaceRecord)
{
    // The rows pin the codes: modes 1 colour, 2 grey, 4 black and white, 8 two exposures; option
    // bits 0x01 preview and 0x10 infrared; methods 0 flatbed, 2 positive, 3 negative. Colour rows
    // expect channel 0, and black and white rows expect 8 bits per channel.
    const struct {
        const char* line;
        DWORD mode, options;
        BYTE bits;
        WORD channel, method;
    } cases[] = {
        {"", 0x01, 0x00, 8, 0, 0},
        {"--depth 16 --preview", 0x01, 0x01, 16, 0, 0},
        {"--mode gray", 0x02, 0x00, 8, 0x02, 0},  // green when no channel is named
        {"--mode gray --channel red --depth 16", 0x02, 0x00, 16, 0x01, 0},
        {"--mode bw --channel blue", 0x04, 0x00, 8, 0x04, 0},
        {"--mode bw --channel ntsc", 0x04, 0x00, 8, 0x08, 0},
        {"--source positive", 0x01, 0x00, 8, 0, 2},
        {"--source negative --s3l", 0x08, 0x00, 8, 0, 3},
        {"--source positive --ir --depth 16 -o a.tif", 0x01, 0x10, 16, 0, 2},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        // Unequal resolutions are added to every line to catch swapped axes. For the empty first
        // line the leading space is dropped by Split.
        ASSERT_TRUE(Parse(std::string(c.line) + " --xres 600 --yres 1200", &o, &error)) << c.line << ": " << error;
        // The window is given directly and its four values all differ, so a mixed-up field fails,
        // and the record must carry them unchanged.
        const SCANNER_PARAMETERS p = BuildScanParameters(o, Window300{10, 20, 300, 400});
        EXPECT_EQ(p.dwScanMode, c.mode) << c.line;
        EXPECT_EQ(p.dwScanOptions, c.options) << c.line;
        EXPECT_EQ(p.byBitsPerChannel, c.bits) << c.line;
        EXPECT_EQ(p.wGreyChannel, c.channel) << c.line;
        EXPECT_EQ(p.wScanMethod, c.method) << c.line;
        EXPECT_EQ(p.wXResolution, 600) << c.line;
        EXPECT_EQ(p.wYResolution, 1200) << c.line;
        EXPECT_EQ(p.dwLeft, 10u);
        EXPECT_EQ(p.dwTop, 20u);
        EXPECT_EQ(p.dwWidth, 300u);
        EXPECT_EQ(p.dwLength, 400u);
    }
}

TEST(GammaTable, PowerLawInSixteenBitLittleEndianEntries)
{
    // Entry i takes bytes 2i and 2i + 1, low byte first, so the last of the 65536 entries ends at
    // byte 131071.
    auto entry = [](const std::vector<uint8_t>& t, uint32_t i) { return t[2 * i] | t[2 * i + 1] << 8; };
    const std::vector<uint8_t> identity = BuildGammaTable(1.0);
    // An assertion, because entry indexes the table without a range check.
    ASSERT_EQ(identity.size(), kGammaTableBytes);
    // Both ends, the step from 255 to 256 where the high byte starts to count, and the middle.
    for (uint32_t i : {0u, 1u, 255u, 256u, 32768u, 65534u, 65535u})
        EXPECT_EQ(entry(identity, i), static_cast<int>(i));

    const std::vector<uint8_t> g22 = BuildGammaTable(2.2);
    // 0 and 1 raised to any positive power stay as they are, so the ends must not move.
    EXPECT_EQ(entry(g22, 0), 0);
    EXPECT_EQ(entry(g22, 65535), 65535);
    // Mid-grey brightens: 0.5^(1/2.2) = 0.72974, 47823.5 of 65535.
    EXPECT_NEAR(entry(g22, 32768), 47823.5, 1);
    // A brighter input must never give a darker output. ASSERT stops at the first bad entry
    // instead of reporting thousands.
    for (uint32_t i = 1; i < 65536; ++i)
        ASSERT_GE(entry(g22, i), entry(g22, i - 1)) << i;
}
