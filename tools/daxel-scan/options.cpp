// Parsing and checking the command line of daxel-scan.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "exit_codes.h"

namespace daxelscan {

namespace {

// std::tolower() is undefined for negative values other than EOF, and char may be signed, hence
// the cast to unsigned char.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Accepts a whole decimal number from low to high, both included, and leaves *value alone
// otherwise. The first character is checked because strtol() would skip leading spaces and accept
// a plus sign.
bool ParseInt(const std::string& text, long low, long high, long* value)
{
    if (text.empty() || (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-'))
        return false;
    char* end = nullptr;
    // strtol() reports overflow only through errno and never clears it, so an old value would make
    // a good number fail.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // *end catches trailing text, as in "300dpi", and also a lone "-", where strtol() converts
    // nothing and leaves end at the start.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// Like ParseInt(), but without a range, which is left to the callers. strtod() also understands
// "inf" and "nan"; isfinite() turns these away, so later comparisons with limits can be relied on.
bool ParseNumber(const std::string& text, double* value)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

// The text is lowered before the lookup, so "Gray" finds "gray"; the keys in choices must
// therefore be written in lower case.
template <class T>
bool ParseChoice(const std::string& text, const std::map<std::string, T>& choices, T* value)
{
    const auto found = choices.find(Lower(text));
    if (found == choices.end())
        return false;
    *value = found->second;
    return true;
}

// Walks to the null pointer that must end the array. The modes give "color|gray|bw" for the error
// messages.
std::string Names(const char* const* names)
{
    std::string text;
    for (; *names != nullptr; ++names)
        text += (text.empty() ? "" : "|") + std::string(*names);
    return text;
}

}  // namespace

// Goes by the extension alone, in upper or lower case, and does not touch the file.
std::optional<FileKind> FileKindOf(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    // A dot before the last slash belongs to a directory: "scans.v2/page" has no extension. Both
    // kinds of slash count on every platform.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    const std::string extension = Lower(path.substr(dot + 1));
    if (extension == "png")
        return FileKind::Png;
    if (extension == "tif" || extension == "tiff")
        return FileKind::Tiff;
    return std::nullopt;
}

// One suffix applies to all four values, and the result is always in millimetres: "1,1,8.5,11in"
// becomes 25.4, 25.4, 215.9, 279.4. *area is written only when everything is valid.
bool ParseArea(const std::string& text, AreaMm* area, std::string* error)
{
    std::string values = Lower(text);
    double unit = 1.0;
    // The suffix is cut off before the split, as ParseNumber() would reject it as trailing text in
    // the last value.
    if (values.size() > 2 && values.compare(values.size() - 2, 2, "in") == 0) {
        unit = 25.4;
        values.resize(values.size() - 2);
    } else if (values.size() > 2 && values.compare(values.size() - 2, 2, "mm") == 0) {
        values.resize(values.size() - 2);
    }
    double numbers[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = values.find(',', start);
        // The first three values must be followed by a comma and the fourth must not, so both
        // "1,2,3" and "1,2,3,4,5" end here.
        if ((i < 3) != (comma != std::string::npos)) {
            *error = "--area needs four values L,T,W,H (millimetres, or inches with an \"in\" suffix): " + text;
            return false;
        }
        const std::string field = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!ParseNumber(field, &numbers[i]) || numbers[i] < 0) {
            *error = "--area: \"" + field + "\" is not a number of 0 or more: " + text;
            return false;
        }
        // After the fourth value comma is npos and this wraps to 0, which does no harm because the
        // loop is over.
        start = comma + 1;
    }
    // The position may be 0, the edge of the bed, but a window without width or height contains
    // nothing to scan.
    if (numbers[2] <= 0 || numbers[3] <= 0) {
        *error = "--area: width and height must be above 0: " + text;
        return false;
    }
    *area = {numbers[0] * unit, numbers[1] * unit, numbers[2] * unit, numbers[3] * unit};
    return true;
}

// Works in three steps: tables that map each option to its action, a loop that feeds the arguments
// to them, and checks of the combination. Everything is collected in o and copied to *options only
// at the end, so a failed parse leaves the caller's options as they were.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error)
{
    // The handlers below hold references to this and the other locals, which is fine because the
    // tables do not outlive the call.
    Options o;
    bool depthGiven = false, resolutionGiven = false, xyGiven = false, outputGiven = false;
    // These lists are only for the error messages and end in a null pointer for Names(). What is
    // accepted stands in the ParseChoice() maps, so a new choice goes in both; "grey" is accepted
    // without being listed.
    static const char* const kSources[] = {"flatbed", "positive", "negative", nullptr};
    static const char* const kModes[] = {"color", "gray", "bw", nullptr};
    static const char* const kChannels[] = {"red", "green", "blue", "ntsc", nullptr};

    // Options that take a value; each returns false with *error set for a bad value.
    using Handler = std::function<bool(const std::string&)>;
    // Makes a handler for one resolution field, shared by three options. The inner lambda copies
    // name and target because these parameters are gone once the outer one has returned; error
    // belongs to ParseOptions() and can be held by reference.
    auto resolution = [&](const char* name, int* target) {
        return [=, &error](const std::string& value) {
            long n = 0;
            if (!ParseInt(value, 1, 65535, &n)) {
                *error = std::string(name) + " needs a resolution in dots per inch, e.g. 300: " + value;
                return false;
            }
            *target = static_cast<int>(n);
            return true;
        };
    };
    const std::map<std::string, Handler> valued = {
        {"--device", [&](const std::string& v) {
             if (v.empty()) {
                 *error = "--device needs a device path, e.g. sim:flatbed";
                 return false;
             }
             o.device = v;
             return true;
         }},
        {"--driver", [&](const std::string& v) { o.driverPath = v; return !v.empty() || (*error = "--driver needs the path of the driver module", false); }},
        {"--source", [&](const std::string& v) {
             // If nothing matches, the right-hand side sets the message and the comma operator
             // then yields false, which becomes the result of the handler.
             return ParseChoice<Source>(v, {{"flatbed", Source::Flatbed}, {"positive", Source::Positive}, {"negative", Source::Negative}}, &o.source) ||
                    (*error = "--source must be " + Names(kSources) + ": " + v, false);
         }},
        {"--mode", [&](const std::string& v) {
             return ParseChoice<Mode>(v, {{"color", Mode::Color}, {"gray", Mode::Gray}, {"grey", Mode::Gray}, {"bw", Mode::Bw}}, &o.mode) ||
                    (*error = "--mode must be " + Names(kModes) + ": " + v, false);
         }},
        {"--channel", [&](const std::string& v) {
             // Parsed into a local first: o.channel is optional and stays empty unless the option
             // is given, which the check against --mode color depends on.
             Channel c{};
             if (!ParseChoice<Channel>(v, {{"red", Channel::Red}, {"green", Channel::Green}, {"blue", Channel::Blue}, {"ntsc", Channel::Ntsc}}, &c)) {
                 *error = "--channel must be " + Names(kChannels) + ": " + v;
                 return false;
             }
             o.channel = c;
             return true;
         }},
        {"--depth", [&](const std::string& v) {
             long n = 0;
             // The range only has to let the number through; the test after it picks the two
             // depths, so 12 parses but is still refused.
             if (!ParseInt(v, 0, 64, &n) || (n != 8 && n != 16)) {
                 *error = "--depth must be 8 or 16: " + v;
                 return false;
             }
             o.depth = static_cast<int>(n);
             depthGiven = true;
             return true;
         }},
        {"--resolution", [&](const std::string& v) {
             resolutionGiven = true;
             // Sets both directions from the same text. A value that fails stops at the first
             // call, so its message is written once.
             return resolution("--resolution", &o.xres)(v) && resolution("--resolution", &o.yres)(v);
         }},
        {"--xres", [&](const std::string& v) { xyGiven = true; return resolution("--xres", &o.xres)(v); }},
        {"--yres", [&](const std::string& v) { xyGiven = true; return resolution("--yres", &o.yres)(v); }},
        {"--area", [&](const std::string& v) {
             AreaMm a;
             // ParseArea() words its own errors, so nothing is added here.
             if (!ParseArea(v, &a, error))
                 return false;
             o.area = a;
             return true;
         }},
        {"--template", [&](const std::string& v) {
             long n = 0;
             if (!ParseInt(v, 0, 65535, &n)) {
                 *error = "--template needs a template number of 0 or more: " + v;
                 return false;
             }
             // Whether the adapter has a template with this number is not known here; only the
             // range is checked.
             o.templateNumber = static_cast<int>(n);
             return true;
         }},
        {"--gamma", [&](const std::string& v) {
             double g = 0;
             // ParseNumber() has already excluded "nan", which would pass both comparisons.
             if (!ParseNumber(v, &g) || g < 0.1 || g > 10.0) {
                 *error = "--gamma needs a number from 0.1 to 10, e.g. 2.2: " + v;
                 return false;
             }
             o.gamma = g;
             return true;
         }},
        {"-o", [&](const std::string& v) {
             o.output = v;
             outputGiven = true;
             return !v.empty() || (*error = "-o needs a file name", false);
         }},
    };
    // Options without a value. The actions share one field, so the last one wins: "--list --info"
    // shows the information.
    const std::map<std::string, std::function<void()>> flags = {
        {"--list", [&] { o.action = Action::List; }},
        {"--info", [&] { o.action = Action::Info; }},
        {"--help", [&] { o.action = Action::Help; }},
        {"-h", [&] { o.action = Action::Help; }},
        {"--preview", [&] { o.preview = true; }},
        {"--ir", [&] { o.ir = true; }},
        {"--s3l", [&] { o.s3l = true; }},
        {"-q", [&] { o.quiet = true; }},
        {"--quiet", [&] { o.quiet = true; }},
    };

    // Understands "--depth 16", "--depth=16", "-o scan.tif" and "-oscan.tif". The first part of
    // the loop turns these forms into a name and perhaps a value; the rest looks the name up.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign, so a value may itself contain others. Only names with
        // two dashes are split this way.
        const size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (name.rfind("-o", 0) == 0 && name.size() > 2) {
            value = name.substr(2);
            name = "-o";
        }
        if (const auto flag = flags.find(name); flag != flags.end()) {
            // Without this, "--quiet=no" would switch quiet on.
            if (value) {
                *error = name + " takes no value";
                return false;
            }
            flag->second();
            continue;
        }
        const auto handler = valued.find(name);
        if (handler == valued.end()) {
            *error = "unknown option: " + args[i] + " (see --help)";
            return false;
        }
        // The next argument is taken as it stands, even if it begins with a dash. An empty value
        // after an equals sign counts as given, so the handler decides about it.
        if (!value) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            // Advancing i here keeps the loop from reading the value as an option of its own.
            value = args[++i];
        }
        if (!handler->second(*value))
            return false;
    }

    // The combinations are checked after the loop because options may come in any order. These
    // checks do not look at the action, so they hold for --help and --list too.
    if (resolutionGiven && xyGiven) {
        *error = "give either --resolution or --xres and --yres, not both";
        return false;
    }
    // Needs depthGiven, as o.depth alone does not show whether the user asked for a depth.
    if (o.mode == Mode::Bw && depthGiven) {
        *error = "--depth does not apply to --mode bw (black and white is 1 bit per pixel)";
        return false;
    }
    // Also catches --channel without any --mode, since color is the default.
    if (o.mode == Mode::Color && o.channel) {
        *error = "--channel applies to --mode gray and bw only";
        return false;
    }
    if (o.s3l && o.mode != Mode::Color) {
        *error = "--s3l (two exposures) needs --mode color";
        return false;
    }
    if (o.ir && o.mode == Mode::Bw) {
        *error = "--ir needs --mode color or gray";
        return false;
    }
    if (o.ir && o.source == Source::Flatbed) {
        *error = "--ir needs --source positive or negative (the infrared lamp is in the adapter)";
        return false;
    }
    if (o.templateNumber && o.source == Source::Flatbed) {
        *error = "--template applies to --source positive and negative only";
        return false;
    }
    // Runs on the default name too if -o is not given, so that name must keep an extension
    // FileKindOf() knows.
    const auto kind = FileKindOf(o.output);
    if (!kind) {
        *error = "cannot tell the file type of \"" + o.output + "\": use a .png, .tif or .tiff name";
        return false;
    }
    o.fileKind = *kind;
    // As the default output is a .png file, --ir always needs an -o with a TIFF name.
    if (o.ir && o.fileKind == FileKind::Png) {
        *error = "--ir adds an infrared channel, which PNG cannot hold: use a .tif name";
        return false;
    }
    (void)outputGiven;
    *options = o;
    return true;
}

// The program name goes only into the first line. The defaults, choices and exit codes are plain
// text here and are not taken from the code, so a change to the option tables, the defaults or the
// codes has to be repeated by hand.
std::string UsageText(const std::string& program)
{
    // The literals that follow are joined into one by the compiler, so a new line of help needs
    // only its own quoted text with a line break at the end, and no plus sign.
    return "Usage: " + program + " [options]\n"
        "Scans an image through the daxel scanner driver and writes it as PNG or TIFF.\n"
        "\n"
        "  --device PATH        the scanner (default sim:flatbed; sim:senior and sim:junior have\n"
        "                       the large and the small transparency adapter; usb:BUS:ADDR)\n"
        "  --list               list the USB scanners found and the simulated models\n"
        "  --info               show the device's capabilities\n"
        "  --source S           flatbed, positive or negative (default flatbed)\n"
        "  --mode M             color, gray or bw (default color)\n"
        "  --depth 8|16         bits per channel for color and gray (default 8)\n"
        "  --resolution N       dots per inch, both directions (default 300)\n"
        "  --xres N --yres N    dots per inch across and along the bed\n"
        "  --area L,T,W,H       window in millimetres, or inches with an \"in\" suffix\n"
        "                       (default the whole glass or adapter area)\n"
        "  --channel C          red, green, blue or ntsc: the colour a gray or bw scan uses\n"
        "  --preview            quick preview scan\n"
        "  --template N         the adapter's film template\n"
        "  --gamma VALUE        gamma correction, e.g. 2.2 (default none)\n"
        "  --ir                 add an infrared channel (adapter scans; needs a .tif output)\n"
        "  --s3l                two-exposure colour scan of film\n"
        "  -o FILE              output file, .png or .tif/.tiff (default scan.png)\n"
        "  -q, --quiet          no progress output\n"
        "  --driver PATH        the driver module to load (default: next to this program,\n"
        "                       or the environment variable DAXEL_DRIVER)\n"
        "  -h, --help           this text\n"
        "\n"
        "Ctrl-C cancels a running scan; the partial file is removed.\n"
        "\n"
        "Exit codes:\n"
        "  0    the scan (or --list, --info) succeeded\n"
        "  1    an unexpected failure\n"
        "  2    bad command line\n"
        "  3    the driver module could not be loaded, or its scanner object not created\n"
        "  4    the device could not be opened or locked (e.g. a wrong --device path)\n"
        "  5    the driver refused or failed a step of the scan (the message names the\n"
        "       step and the driver error, DERR_...)\n"
        "  6    the output file could not be written\n"
        "  130  cancelled with Ctrl-C; no output file is left\n";
}

}  // namespace daxelscan
