// daxel-scan run as a user runs it: exit codes, messages, --list and --info, real scans of the
// simulator into each kind of file, progress output, and Ctrl-C in the middle of a scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_reader.h"
#include "platform/system.h"

namespace {

// What one run left behind. The -1 stands until a run has finished and matches none of the exit
// codes expected in these tests.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// On Windows the program is looked for beside the test executable; elsewhere the build supplies
// its path as a macro.
std::string Program()
{
#ifdef _WIN32
    return platform::DirectoryOf(platform::ProcessExecutablePath()) + "daxel-scan.exe";
#else
    return DAXEL_SCAN_PROGRAM;
#endif
}

// Each run gets files of its own, in the test's folder.
std::string Scratch(const std::string& name)
{
    // A bare name, so the file lands in the working directory. It has no spaces or quotes, which
    // lets the redirections below use it unquoted as long as the name passed in has none.
    return "scan_test_" + std::to_string(platform::CurrentProcessId()) + "_" + name;
}

// Makes one shell word of an argument. In POSIX quoting nothing inside single quotes is special,
// so a single quote has to close the string, appear escaped and open it again: it's becomes
// 'it'\''s'. The Windows form only wraps the text, so arguments there must not contain double
// quotes.
std::string Quote(const std::string& arg)
{
#ifdef _WIN32
    return "\"" + arg + "\"";
#else
    std::string quoted = "'";
    for (char c : arg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// text check.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Windows' text-mode output ends lines with CR LF; the checks compare LF lines.
std::string TextLines(std::string text)
{
    // Removes only the CR of each pair and searches again from the start until no pair is left. A
    // CR without an LF after it stays.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// The shell's status as the program's exit code (POSIX system() gives a wait status).
int ExitCodeOf(int status)
{
#ifdef _WIN32
    return status;
#else
    // The low 7 bits of a wait status hold the signal that ended the process, and the next byte
    // holds the exit code. Status 0x0500 gives 5; death by signal 2 gives 128 + 2 = 130, the
    // shell's own convention.
    return (status & 0x7F) == 0 ? (status >> 8) & 0xFF : 128 + (status & 0x7F);
#endif
}

// Runs the program through the shell with both output streams sent to files, then reads and
// deletes them. It returns only when the program has ended, so it cannot be used to interrupt a
// scan.
Result RunProgram(const std::vector<std::string>& args)
{
    // Numbers the runs so that each has its own pair of files. The first name advances the counter
    // and the second uses the same number.
    static int serial = 0;
    const std::string out = Scratch("out" + std::to_string(++serial)), err = Scratch("err" + std::to_string(serial));
    std::string command = Quote(Program());
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    // Added after the arguments and left unquoted, so that the shell reads them as redirections.
    command += " >" + out + " 2>" + err;
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd /c strips one pair of outer quotes
#endif
    Result r;
    r.exitCode = ExitCodeOf(std::system(command.c_str()));
    r.out = TextLines(ReadText(out));
    r.err = TextLines(ReadText(err));
    platform::RemoveFile(out);
    platform::RemoveFile(err);
    return r;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}


}  // namespace

// Looks for whole table rows including the spaces between columns, so a change to the help text's
// layout fails here as well.
TEST(ScanProgram, HelpListsTheExitCodes)
{
    const Result r = RunProgram({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* line : {"Exit codes:", "  2    bad command line", "  4    the device could not be opened",
                             "  5    the driver refused or failed", "  130  cancelled with Ctrl-C"})
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
}

// The same kinds of error as in the parser's tests, seen from outside: exit code 2 and the
// program's name in front of the reason on standard error.
TEST(ScanProgram, BadOptionsExitTwoWithTheReasonAndWriteNothing)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--mode", "sepia"}, "--mode must be color|gray|bw"},
        {{"--depth", "12"}, "--depth must be 8 or 16"},
        {{"--area", "1,2,3"}, "--area needs four values"},
        {{"-o", "scan.jpg"}, "cannot tell the file type"},
        {{"--ir", "--source", "positive"}, "--ir adds an infrared channel, which PNG cannot hold"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        const Result r = RunProgram(args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(Has(r.err, std::string("daxel-scan: ") + c.message)) << c.message << " not in: " << r.err;
    }
    // Most of these runs name no output file, so a scan that went ahead anyway would have left the
    // default scan.png here.
    EXPECT_FALSE(platform::FileExists("scan.png"));
}

// Opening the device must fail with exit code 4 before any output file exists, under its final
// name or with .part added.
TEST(ScanProgram, BadDevicePathNamesThePathAndTheDriverError)
{
    for (const char* path : {"sim:nothing", "sim:flatbed?colour=red", "usb:999:999", "nonsense"}) {
        const std::string file = Scratch("bad_device.png");
        const Result r = RunProgram({"--device", path, "-o", file});
        EXPECT_EQ(r.exitCode, 4) << path << ": " << r.err;
        EXPECT_TRUE(Has(r.err, std::string("cannot open the device \"") + path + "\"")) << r.err;
        // Only the DERR_ prefix is compared, since the four paths need not fail with the same
        // driver error.
        EXPECT_TRUE(Has(r.err, "OpenScannerSession failed with DERR_")) << r.err;
        EXPECT_FALSE(platform::FileExists(file));
        EXPECT_FALSE(platform::FileExists(file + ".part"));
    }
}

TEST(ScanProgram, MissingDriverModuleExitsThree)
{
#ifdef _WIN32
    const std::string missing = "C:\\daxel-no-such-folder\\qxscandrv.dll";
#else
    const std::string missing = "/daxel-no-such-folder/libqxscandrv.so";
#endif
    // A full path into a folder that does not exist. --info needs the driver but writes no file,
    // so there is nothing to clean up.
    const Result r = RunProgram({"--driver", missing, "--info"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(Has(r.err, "cannot load the driver module " + missing)) << r.err;
}

TEST(ScanProgram, ListNamesTheSimulatedModels)
{
    const Result r = RunProgram({"--list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "USB scanners:")) << r.out;
    // The space after each name makes sure the name ends there and is not the start of a longer
    // one.
    for (const char* model : {"sim:flatbed ", "sim:senior ", "sim:junior "})
        EXPECT_TRUE(Has(r.out, model)) << r.out;
}

TEST(ScanProgram, InfoDescribesEachSimulatedModel)
{
    // Fragments that must appear in each report. The one with a line break also checks that "none
    // attached" comes directly under the adapter's heading.
    const struct {
        const char* device;
        std::vector<const char*> lines;
    } cases[] = {
        {"sim:flatbed", {"Scanner: model R7731, flatbed", "area: 217.9 x 312.9 mm", "Transparency adapter:\n  none attached"}},
        {"sim:senior", {"Scanner: model R7735", "  model 35, image rotated by 0 degrees", "  templates: 4"}},
        {"sim:junior", {"Scanner: model R7731", "  model 31, image rotated by 180 degrees", "  templates: 2"}},
    };
    for (const auto& c : cases) {
        const Result r = RunProgram({"--info", "--device", c.device});
        EXPECT_EQ(r.exitCode, 0) << c.device << ": " << r.err;
        for (const char* line : c.lines)
            EXPECT_TRUE(Has(r.out, line)) << c.device << " lacks \"" << line << "\" in\n" << r.out;
    }
}

namespace {

// One scan and what its file must contain. tiff selects both the extension and the reader. dpi has
// to agree with the arguments, and is 300 where they give no --resolution.
struct OutputKind {
    const char* name;
    std::vector<std::string> args;
    bool tiff;
    int samples, bits;
    int dpi;
};

class ScanInto : public ::testing::TestWithParam<OutputKind> {};

}  // namespace

// Each kind of output from a real scan of the built-in chart, checked by an independent reader.
TEST_P(ScanInto, FileOfTheRightKind)
{
    const OutputKind& k = GetParam();
    const std::string file = Scratch(std::string(k.name) + (k.tiff ? ".tif" : ".png"));
    std::vector<std::string> args = k.args;
    // 40 x 30 mm from the chart's corner.
    for (const char* a : {"--area", "0,0,40,30", "-o"})
        args.push_back(a);
    args.push_back(file);
    const Result r = RunProgram(args);
    // Without a successful run there is no file to read, so the test stops here and shows the
    // program's messages.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(platform::FileExists(file + ".part"));

    scantest::ReadImage image;
    std::string error;
    ASSERT_TRUE(k.tiff ? scantest::ReadTiff(file, &image, &error) : scantest::ReadPng(file, &image, &error)) << error;
    // The pixels are in memory by now, so the file can go before the checks that might fail.
    platform::RemoveFile(file);
    EXPECT_EQ(image.samples, k.samples);
    EXPECT_EQ(image.bits, k.bits);
    EXPECT_NEAR(image.xdpi, k.dpi, 0.05);
    EXPECT_NEAR(image.ydpi, k.dpi, 0.05);
    // 40 x 30 mm; the driver may pad the width by a few pixels.
    EXPECT_NEAR(image.width, 40 / 25.4 * k.dpi, 8);
    // At 300 dpi, 30 mm is 354.3 lines; one line of tolerance covers the rounding.
    EXPECT_NEAR(image.height, 30 / 25.4 * k.dpi, 1);
    // The built-in chart's first cross is centred 0.5 in from the corner (black, bars 0.02 in) on
    // white paper: dark near there, bright at 0.25 in, in every kind of scan.
    const double full = k.bits == 1 ? 1.0 : (1u << k.bits) - 1.0;
    // Finds the darkest or brightest first sample in a square around a point given in inches, as a
    // fraction of full scale. At does not check its range, so the square must lie inside the
    // image: at 300 dpi the rightmost one reaches column 450 + 12 = 462 of about 472.
    auto extreme = [&](double cxInch, double cyInch, bool darkest) {
        // The square reaches 1/25 in each way, 12 pixels at 300 dpi. That is wider than a bar of
        // 0.02 in, or 6 pixels, so it finds both bar and paper even if the image is a few pixels
        // off.
        const int r = std::max(1, k.dpi / 25), cx = static_cast<int>(cxInch * k.dpi), cy = static_cast<int>(cyInch * k.dpi);
        // Starts at the end opposite to the one sought, so that the first pixel can already
        // replace it.
        double best = darkest ? full : 0;
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x) {
                const double v = image.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0);
                best = darkest ? std::min(best, v) : std::max(best, v);
            }
        return best / full;
    };
    // For 1-bit scans the fraction is 0 or 1, so this limit asks for a black pixel and the ones of
    // 0.6 for a white one.
    EXPECT_LT(extreme(0.5, 0.5, true), 0.35) << "no cross where the chart has one";
    // Takes the darkest pixel, so a single dark spot in the square is enough to fail.
    EXPECT_GT(extreme(0.25, 0.25, true), 0.6) << "not all white paper where the chart has only paper";
    // Together with the first check this shows narrow bars on paper; a solid dark patch would pass
    // that one and fail here.
    EXPECT_GT(extreme(0.5, 0.5, false), 0.6) << "no paper beside the cross's bars";
    EXPECT_LT(extreme(1.5, 0.5, true), 0.35) << "no second cross 1 in to the right";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScanInto,
    ::testing::Values(OutputKind{"png_rgb8", {"--resolution", "300"}, false, 3, 8, 300},
                      OutputKind{"png_rgb16", {"--depth", "16", "--resolution", "200"}, false, 3, 16, 200},
                      OutputKind{"png_grey8", {"--mode", "gray", "--resolution", "600"}, false, 1, 8, 600},
                      OutputKind{"png_grey16", {"--mode", "gray", "--depth", "16", "--channel", "ntsc"}, false, 1, 16, 300},
                      OutputKind{"tif_bw", {"--mode", "bw", "--resolution", "600"}, true, 1, 1, 600},
                      OutputKind{"tif_rgb16", {"--depth", "16", "--gamma", "2.2"}, true, 3, 16, 300},
                      OutputKind{"tif_grey8", {"--mode", "gray", "--channel", "red"}, true, 1, 8, 300}),
    [](const ::testing::TestParamInfo<OutputKind>& info) { return std::string(info.param.name); });

// The phase names must come in order on standard error, then the full progress bar, then the line
// naming the file.
TEST(ScanProgram, ProgressShowsThePhasesAndReachesHundred)
{
    const std::string file = Scratch("progress.png");
    const Result r = RunProgram({"--area", "0,0,20,20", "-o", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // find gives the first match, so each position is where that text first appears.
    const size_t warm = r.err.find("warming up the lamp\n"), cal = r.err.find("calibrating\n"),
                 scan = r.err.find("scanning\n"), done = r.err.find("] 100% scanning");
    // Each text must be present before positions are compared: npos is the largest size_t, so a
    // missing last text would otherwise pass the order check.
    ASSERT_NE(warm, std::string::npos) << r.err;
    ASSERT_NE(cal, std::string::npos) << r.err;
    ASSERT_NE(scan, std::string::npos) << r.err;
    ASSERT_NE(done, std::string::npos) << r.err;
    EXPECT_TRUE(warm < cal && cal < scan && scan < done) << r.err;
    EXPECT_TRUE(Has(r.err, "wrote " + file)) << r.err;

    // Scans again to the same name, which must be allowed to replace the first file. With -q
    // standard error must be completely empty.
    const Result quiet = RunProgram({"-q", "--area", "0,0,20,20", "-o", file});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    platform::RemoveFile(file);
}

// These lines parse correctly and can be refused only once the device's abilities are known.
// Requests it cannot meet exit with 2, as bad options do, while the missing adapter exits with 5.
// In the area 200,0,20,100 each number fits alone, but 200 + 20 = 220 mm passes the 217.9 mm edge.
TEST(ScanProgram, RequestsTheDeviceCannotScanAreRefusedBeforeScanning)
{
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"--resolution", "400"}, 2, "the device does not scan at 400x400 dpi; it scans at 200, 300, 600, 1200, 2400, 4800, 4800x9600 dpi"},
        {{"--resolution", "100"}, 2, "resolution 100x100 dpi is outside what the device scans"},
        {{"--area", "0,0,220,100"}, 2, "--area reaches outside the scan area of 217.9 mm x 312.9 mm"},
        {{"--area", "200,0,20,100"}, 2, "--area reaches outside the scan area"},
        {{"--area", "0,0,0.5,10"}, 2, "--area is smaller than the smallest scan"},
        {{"--source", "positive"}, 5, "no transparency adapter is attached to \"sim:flatbed\""},
        {{"--device", "sim:junior", "--source", "negative", "--template", "2"}, 2, "--template 2: the adapter has templates 0 to 1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // One name for all cases, with the check inside the loop, so a file left by a refused run
        // is reported for the case that wrote it.
        const std::string file = Scratch("refused.png");
        args.push_back("-o");
        args.push_back(file);
        const Result r = RunProgram(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message;
        EXPECT_TRUE(Has(r.err, c.message)) << c.message << " not in: " << r.err;
        EXPECT_FALSE(platform::FileExists(file));
    }
}

// Accepts two outcomes: a driver refusal with exit code 5, a clear message and no file, or a
// finished scan with infrared as the fourth sample. Another exit code fails.
TEST(ScanProgram, InfraredNeedsTiffAndIsPassedToTheDriver)
{
    const std::string file = Scratch("ir.tif");
    const Result r = RunProgram({"--device", "sim:senior", "--source", "positive", "--ir", "--depth", "16", "--area", "0,0,20,20",
                          "--resolution", "300", "-o", file});
    if (r.exitCode == 5) {
        // Until multi-pass scans exist the driver refuses them; the program says so plainly.
        EXPECT_TRUE(Has(r.err, "the driver refused the infrared scan (--ir)")) << r.err;
        EXPECT_FALSE(platform::FileExists(file));
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    scantest::ReadImage image;
    std::string error;
    ASSERT_TRUE(scantest::ReadTiff(file, &image, &error)) << error;
    platform::RemoveFile(file);
    EXPECT_EQ(image.samples, 4);
    EXPECT_EQ(image.bits, 16);
}

#ifdef _WIN32
TEST(ScanProgram, InterruptCancelsRemovesThePartialFileAndTheNextScanWorks)
{
    GTEST_SKIP() << "a console Ctrl-C cannot be sent to a program under Wine from here; the Linux build runs this test";
}
#else
// Ctrl-C while lines are being read: the documented code, no file, and the next run scans.
TEST(ScanProgram, InterruptCancelsRemovesThePartialFileAndTheNextScanWorks)
{
    // The scan is started by a shell script and not by RunProgram, because it has to be
    // interrupted while it runs. Its exit code therefore comes back through a file of its own.
    const std::string file = Scratch("cancel.png"), err = Scratch("cancel.err"), rc = Scratch("cancel.rc");
    // A large scan, interrupted once the first lines have been read.
    const std::string script = Quote(Program()) + " --resolution 1200 -o " + file + " 2>" + err + " & pid=$!; " +
                               "i=0; while ! grep -q '%' " + err + " 2>/dev/null && kill -0 $pid 2>/dev/null && [ $i -lt 6000 ]; " +
                               "do sleep 0.01; i=$((i+1)); done; kill -INT $pid; wait $pid; echo $? >" + rc;
    // The program's path is already quoted inside the script. Quote escapes those inner quotes, so
    // the whole script reaches the second shell as one word.
    std::system(("sh -c " + Quote(script)).c_str());
    const std::string errText = TextLines(ReadText(err));
    // A missing or empty file becomes 0, which fails the comparison with 130.
    const int code = std::atoi(ReadText(rc).c_str());
    platform::RemoveFile(err);
    platform::RemoveFile(rc);
    const Result probe{code, "", errText};
    EXPECT_EQ(code, 130) << errText;
    // The message shows that the program handled the signal itself, because being killed by SIGINT
    // would give 130 from wait as well.
    EXPECT_TRUE(Has(errText, "cancelled; no file written")) << errText;
    EXPECT_FALSE(platform::FileExists(file));
    EXPECT_FALSE(platform::FileExists(file + ".part"));
    platform::RemoveFile(file);  // a scan that ignored the cancel leaves a large file
    platform::RemoveFile(file + ".part");

    // A small scan to the same name must succeed, so the cancelled run may leave nothing behind
    // that blocks the device or the file.
    const Result again = RunProgram({"-q", "--area", "0,0,10,10", "-o", file});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(platform::FileExists(file));
    platform::RemoveFile(file);
}
#endif
