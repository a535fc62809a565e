// Diagnostic image dumps: raw files and bottom-up Windows bitmaps of calibration lines and passes.
#include "imaging/dump.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "diagnostics/log.h"
#include "diagnostics/log_settings.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

// Dump numbers tried before giving up; far more than a session ever makes.
constexpr int kMaxSequence = 100000;

// Lets each early return in WriteToBMP close its files.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Appends the low `bytes` bytes, least significant first, whatever the host's byte order: 11811
// (0x2E23) in 4 bytes becomes 23 2E 00 00.
void PutLe(std::vector<BYTE>* out, DWORD value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<BYTE>((value >> (8 * i)) & 0xFF));
}

// BITMAPFILEHEADER, BITMAPINFOHEADER (positive height: bottom-up rows) and, for 8 bits, the
// grey palette.
std::vector<BYTE> BitmapHeader(DWORD width, DWORD lines, bool colour, DWORD rowBytes)
{
    const DWORD palette = colour ? 0 : 256 * 4;
    // Pixel data starts at byte 54 for colour and at 1078 for grey, whose palette adds 256 entries
    // of 4 bytes.
    const DWORD offset = 14 + 40 + palette;
    std::vector<BYTE> h;
    h.push_back('B');
    h.push_back('M');
    PutLe(&h, offset + rowBytes * lines, 4);
    PutLe(&h, 0, 4);
    PutLe(&h, offset, 4);
    PutLe(&h, 40, 4);
    PutLe(&h, width, 4);
    PutLe(&h, lines, 4);
    PutLe(&h, 1, 2);
    PutLe(&h, colour ? 24 : 8, 2);
    PutLe(&h, 0, 4);  // BI_RGB
    PutLe(&h, rowBytes * lines, 4);
    PutLe(&h, 11811, 4);  // 300 dpi in pixels per metre; informational only
    PutLe(&h, 11811, 4);
    PutLe(&h, colour ? 0 : 256, 4);
    PutLe(&h, 0, 4);
    for (DWORD i = 0; i < palette / 4; ++i) {
        const BYTE v = static_cast<BYTE>(i);
        // Entry i is the grey level i in blue, green, red, reserved order, so 8-bit samples can be
        // stored unchanged as palette indexes.
        h.insert(h.end(), {v, v, v, 0});
    }
    return h;
}

// All four edges are inclusive and may lie outside the image; DrawOnLine clips them.
struct Rect {
    LONG left, top, right, bottom;
    BYTE colour[3];  // R, G, B
};

// The parts of the outline of `r` that fall on line y of an 8-bit-per-sample line.
void DrawOnLine(BYTE* line, DWORD width, DWORD channels, LONG y, const Rect& r)
{
    if (y < r.top || y > r.bottom)
        return;
    // Points outside the line are dropped, not moved to the border, so a box reaching past the
    // image shows no false edge. Grey lines have no colour to use and get white.
    auto put = [&](LONG x) {
        if (x < 0 || x >= static_cast<LONG>(width))
            return;
        for (DWORD c = 0; c < channels; ++c)
            line[static_cast<size_t>(x) * channels + c] = channels == 3 ? r.colour[c] : 255;
    };
    if (y == r.top || y == r.bottom) {
        for (LONG x = std::max<LONG>(r.left, 0); x <= r.right && x < static_cast<LONG>(width); ++x)
            put(x);
    } else {
        put(r.left);
        put(r.right);
    }
}

}  // namespace

std::string WriteToBMP(CLog* log, const void* source, bool fromFile, const DeviceScanRequest& record, const char* name,
                       const LONG* markBox, const LONG* selection, bool raw)
{
    const DWORD bits = record.dwBitsPerPixel;
    const DWORD width = record.dwWidth;
    const DWORD lines = record.dwLines;
    const DWORD lineBytes = record.dwBytesPerLine;
    if (!source || !name || lineBytes == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 48))
        return {};
    // 48 bits means three channels of two bytes, 16 bits one channel of two bytes, and 24 and 8
    // bits the same with one byte each.
    const DWORD channels = bits >= 24 ? 3 : 1;
    const DWORD sampleBytes = bits == 16 || bits == 48 ? 2 : 1;
    // A line may be longer than its pixels but not shorter: 100 pixels at 48 bits need 600 bytes.
    // Raw dumps copy whole lines without looking at pixels, so they skip the test. The 64-bit
    // product cannot wrap.
    if (!raw && static_cast<uint64_t>(width) * channels * sampleBytes > lineBytes)
        return {};

    File input;
    // The source is opened before a dump file is created, so an unreadable source leaves no empty
    // dump behind.
    if (fromFile) {
        input.reset(std::fopen(static_cast<const char*>(source), "rb"));
        if (!input)
            return {};
    }

    // The first free sequence number; the exclusive creation settles races with other dumps.
    std::string path;
    const std::string folder = platform::TempDirectory();
    for (int n = 1; n <= kMaxSequence; ++n) {
        char file[512];
        std::snprintf(file, sizeof file, "%s_%ux%u_%uppi_%d.%s", name, static_cast<unsigned>(width),
                      static_cast<unsigned>(lines), static_cast<unsigned>(record.dwXResolution), n,
                      raw ? "raw" : "bmp");
        const std::string candidate = folder + file;
        if (platform::CreateFileExclusive(candidate)) {
            path = candidate;
            break;
        }
        // A failed creation means "try the next number" only if the file exists. Otherwise each
        // further number would fail the same way.
        if (!platform::FileExists(candidate))
            return {};  // the folder refuses new files
    }
    if (path.empty())
        return {};
    if (log)
        log->WriteFormatted(kLogInfo | kLogImageDump, "WriteToBMP: Log file %s created", path.c_str());
    File output(std::fopen(path.c_str(), "wb"));
    if (!output)
        return {};

    // Bitmap rows are padded to a multiple of 4 bytes: 10 colour pixels take 30 bytes and occupy
    // 32.
    const DWORD rowBytes = (width * channels + 3) / 4 * 4;
    if (!raw) {
        const std::vector<BYTE> header = BitmapHeader(width, lines, channels == 3, rowBytes);
        if (std::fwrite(header.data(), 1, header.size(), output.get()) != header.size())
            return {};
    }
    const long dataOffset = raw ? 0 : std::ftell(output.get());

    std::vector<Rect> rects;
    if (!raw && sampleBytes == 2) {
        if (markBox)
            rects.push_back({markBox[0], markBox[1], markBox[2], markBox[3], {0, 255, 255}});
        if (selection) {
            // Moves the selection from scan coordinates to image pixels: a left edge of 500 in a
            // scan starting at 400 is drawn at 100.
            const LONG dx = static_cast<LONG>(record.dwLeft), dy = static_cast<LONG>(record.dwTop);
            rects.push_back({selection[0] - dx, selection[1] - dy, selection[2] - dx, selection[3] - dy, {255, 255, 0}});
        }
    }

    std::vector<BYTE> line(lineBytes);
    // Starts zeroed and only the pixel bytes are rewritten, so the padding stays zero on each row.
    std::vector<BYTE> row(rowBytes, 0);
    const BYTE* memory = static_cast<const BYTE*>(source);
    for (DWORD y = 0; y < lines; ++y) {
        const BYTE* in = nullptr;
        if (input) {
            // A source file that ends early stops the dump here, but the path is still returned
            // for the partial file.
            if (std::fread(line.data(), 1, lineBytes, input.get()) != lineBytes)
                break;
            in = line.data();
        } else {
            in = memory + static_cast<size_t>(y) * lineBytes;
        }
        if (raw) {
            if (std::fwrite(in, 1, lineBytes, output.get()) != lineBytes)
                break;
            continue;
        }
        // Two-byte samples are little-endian, so the byte at 2 * i + 1 is the high one: 0xABCD
        // becomes 0xAB. The low byte is lost in the bitmap.
        const DWORD samples = width * channels;
        for (DWORD i = 0; i < samples; ++i)
            row[i] = sampleBytes == 2 ? in[2 * i + 1] : in[i];
        // Outlines go in before the channel swap because their colours are given as R, G, B. The
        // selection comes after the mark box and covers it where they cross.
        for (const Rect& r : rects)
            DrawOnLine(row.data(), width, channels, static_cast<LONG>(y), r);
        if (channels == 3)
            for (DWORD x = 0; x < width; ++x)
                std::swap(row[3 * x], row[3 * x + 2]);  // bitmaps store blue first
        const long at = dataOffset + static_cast<long>(lines - 1 - y) * static_cast<long>(rowBytes);
        if (std::fseek(output.get(), at, SEEK_SET) != 0 || std::fwrite(row.data(), 1, rowBytes, output.get()) != rowBytes)
            break;
    }
    return path;
}

// On Windows this does more than read: each call that finds the switch set deletes the log, so
// calling it again after logging has begun would discard what was written.
DWORD ReadAnalysisLogSwitch()
{
    DWORD value = 0;
    if (!platform::RegistryReadDword(platform::Hive::LocalMachine, "Software\\Norvale\\Pictora\\AnalysisLog\\",
                                     "ImageAlignLog", &value))
        return 0;
#ifdef _WIN32
    if (value != 0)
        platform::RemoveFile("C:\\ImageAlignLog.txt");
#endif
    return value;
}
