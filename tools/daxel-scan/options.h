// The command line of daxel-scan: what to scan, from where, into which file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace daxelscan {

enum class Action { Scan, List, Info, Help };
enum class Source { Flatbed, Positive, Negative };
enum class Mode { Color, Gray, Bw };
enum class Channel { Red, Green, Blue, Ntsc };
enum class FileKind { Png, Tiff };

// A window on the glass or the adapter, in millimetres from the scan origin.
struct AreaMm {
    double left = 0, top = 0, width = 0, height = 0;
};

struct Options {
    Action action = Action::Scan;
    std::string device = "sim:flatbed";
    std::string driverPath;  // empty: next to the program, or DAXEL_DRIVER
    Source source = Source::Flatbed;
    Mode mode = Mode::Color;
    int depth = 8;
    int xres = 300;
    int yres = 300;
    std::optional<AreaMm> area;  // none: the whole glass or adapter area
    std::optional<Channel> channel;
    bool preview = false;
    std::optional<int> templateNumber;
    std::optional<double> gamma;
    bool ir = false;
    bool s3l = false;
    std::string output = "scan.png";
    FileKind fileKind = FileKind::Png;
    bool quiet = false;
};

// Parses the arguments after the program name. On failure returns false with a message that
// names the option and what was wrong with it.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The file kind of an output name by its extension (.png, .tif, .tiff; any case).
std::optional<FileKind> FileKindOf(const std::string& path);

// "L,T,W,H" in millimetres, or in inches with an "in" suffix ("mm" is accepted too).
bool ParseArea(const std::string& text, AreaMm* area, std::string* error);

std::string UsageText(const std::string& program);

}  // namespace daxelscan
