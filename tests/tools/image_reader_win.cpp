// Test readers on Windows: a PNG chunk reader over the simulator's inflate, and a baseline TIFF
// reader; neither shares code with the Windows Imaging Component that wrote the files.
#include "image_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/png.h"

namespace scantest {

namespace {

// Replaces *bytes with the whole file. An empty file still gives true, and the callers' checks for
// at least 8 bytes turn it away.
bool Load(const std::string& path, std::vector<uint8_t>* bytes)
{
    // Text mode on Windows would turn CR LF into LF and stop at 0x1A, and the PNG signature
    // contains both.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads four bytes, high byte first, without a range check: 00 00 01 2C gives 300. The cast keeps
// a first byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Picks whichever of left, above and above-left is nearest to a + b - c. For a = 10, b = 20, c =
// 12 the target is 18, the distances are 8, 2 and 6, and b wins.
int Paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    // Ties go to a, then b, then c, as the PNG format lays down; a = 12, b = 6, c = 10 gives
    // distances 4, 2, 2 and so b. Another order would decode different bytes.
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

bool ReadPng(const std::string& path, ReadImage* image, std::string* error)
{
    std::vector<uint8_t> file, idat, raw;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!Load(path, &file) || file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        *error = path + " is not a PNG file";
        return false;
    }
    int type = -1;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes are
    // the least that can follow.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = Be32(&file[at]);
        const uint8_t* chunk = &file[at + 4];
        const uint8_t* data = chunk + 4;
        // A chunk that claims more than the file holds ends the walk; the checks after the loop
        // judge what was gathered until then.
        if (at + 12 + length > file.size())
            break;
        if (std::memcmp(chunk, "IHDR", 4) == 0) {
            image->width = Be32(data);
            image->height = Be32(data + 4);
            image->bits = data[8];
            type = data[9];
        } else if (std::memcmp(chunk, "pHYs", 4) == 0 && data[8] == 1) {
            // Unit 1 means pixels per metre: 47244 * 0.0254 = 1199.9976 dpi.
            image->xdpi = Be32(data) * 0.0254;
            image->ydpi = Be32(data + 4) * 0.0254;
        } else if (std::memcmp(chunk, "IDAT", 4) == 0) {
            // The IDAT chunks together carry one zlib stream, which may be cut at any byte, so
            // they are joined before inflating.
            idat.insert(idat.end(), data, data + length);
        }
        at += 12 + length;
    }
    // Colour type 0 is grey and 2 is RGB. Without an IHDR chunk type is still -1, which is refused
    // too.
    image->samples = type == 0 ? 1 : type == 2 ? 3 : -1;
    if (image->samples < 0 || !sim::ZlibInflate(idat.data(), idat.size(), &raw)) {
        *error = path + ": not a grey or RGB PNG, or its data do not inflate";
        return false;
    }
    // Distance in bytes to the matching byte of the pixel on the left: 6 for 16-bit RGB. For 1-bit
    // pixels the division gives 0, and the filters then work on neighbouring bytes.
    const size_t bpp = std::max<size_t>(1, image->samples * image->bits / 8);
    // Rounded up to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2.
    const size_t rowBytes = (static_cast<size_t>(image->width) * image->samples * image->bits + 7) / 8;
    // Every line carries one filter byte in front, so 5 lines of 2 bytes inflate to 15. The exact
    // match also keeps the indexing below within raw.
    if (raw.size() != (rowBytes + 1) * image->height) {
        *error = path + ": image data of the wrong size";
        return false;
    }
    // The line above the first one counts as zeros.
    std::vector<uint8_t> previous(rowBytes, 0), row(rowBytes);
    for (uint32_t y = 0; y < image->height; ++y) {
        const uint8_t* in = &raw[y * (rowBytes + 1)];
        for (size_t i = 0; i < rowBytes; ++i) {
            // The neighbours are bytes already decoded, not filtered ones, which is why a line is
            // rebuilt from left to right.
            const int a = i >= bpp ? row[i - bpp] : 0, b = previous[i], c = i >= bpp ? previous[i - bpp] : 0;
            // The average is taken in int, so 200 and 100 give 150 with no wrap at 256.
            const int predictor = in[0] == 1 ? a : in[0] == 2 ? b : in[0] == 3 ? (a + b) / 2 : in[0] == 4 ? Paeth(a, b, c) : 0;
            // The sum is kept modulo 256: 250 + 10 becomes 4.
            row[i] = static_cast<uint8_t>(in[1 + i] + predictor);
        }
        UnpackSamples(row.data(), image->width * image->samples, image->bits, true, &image->values);
        previous = row;
    }
    return true;
}

// Baseline TIFF, uncompressed, chunky, either byte order: enough for what the writers produce.
bool ReadTiff(const std::string& path, ReadImage* image, std::string* error)
{
    std::vector<uint8_t> f;
    if (!Load(path, &f) || f.size() < 8 || !((f[0] == 'I' && f[1] == 'I') || (f[0] == 'M' && f[1] == 'M'))) {
        *error = path + " is not a TIFF file";
        return false;
    }
    const bool little = f[0] == 'I';
    // A read past the end gives 0 instead of leaving the buffer, and u32 does the same.
    auto u16 = [&](size_t at) { return at + 2 > f.size() ? 0u : little ? f[at] | f[at + 1] << 8u : f[at] << 8u | f[at + 1]; };
    auto u32 = [&](size_t at) {
        return at + 4 > f.size() ? 0u : little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const size_t ifd = u32(4);
    const uint32_t entries = u16(ifd);
    std::vector<uint32_t> offsets, counts;
    // For compression, unit and planar these are the TIFF defaults when a tag is absent:
    // uncompressed, inches, chunky.
    uint32_t compression = 1, photometric = 0, unit = 2, planar = 1;
    double xres = 0, yres = 0;
    image->bits = 1;
    image->samples = 1;
    for (uint32_t e = 0; e < entries; ++e) {
        // Entries of 12 bytes follow a 2-byte count. With the directory at 8, entry 2 starts at 8
        // + 2 + 24 = 34.
        const size_t at = ifd + 2 + 12 * e;
        const uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
        const size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 1;
        // Values of up to 4 bytes sit in the entry itself, longer ones at the offset stored there.
        // Two 16-bit depths fit; the three of an RGB image do not.
        const size_t data = count * size <= 4 ? at + 8 : u32(at + 8);
        auto value = [&](uint32_t i) { return type == 3 ? u16(data + 2 * i) : u32(data + 4 * i); };
        // A zero denominator gives 0 instead of a division by zero.
        auto rational = [&] { return u32(data + 4) ? static_cast<double>(u32(data)) / u32(data + 4) : 0.0; };
        switch (tag) {
        case 256: image->width = value(0); break;
        case 257: image->height = value(0); break;
        // The tag holds one depth per sample; the first is taken for all of them.
        case 258: image->bits = static_cast<int>(value(0)); break;
        case 259: compression = value(0); break;
        case 262: photometric = value(0); break;
        case 273: for (uint32_t i = 0; i < count; ++i) offsets.push_back(value(i)); break;
        case 277: image->samples = static_cast<int>(value(0)); break;
        case 279: for (uint32_t i = 0; i < count; ++i) counts.push_back(value(i)); break;
        case 282: xres = rational(); break;
        case 283: yres = rational(); break;
        case 284: planar = value(0); break;
        case 296: unit = value(0); break;
        default: break;
        }
    }
    if (compression != 1 || planar != 1 || offsets.size() != counts.size()) {
        *error = path + ": only uncompressed chunky TIFF is read here";
        return false;
    }
    const double toInch = unit == 3 ? 2.54 : 1.0;
    // Unit 1 gives only the ratio of the two axes, so the dpi fields stay 0.
    if (unit != 1) {
        image->xdpi = xres * toInch;
        image->ydpi = yres * toInch;
    }
    image->minIsWhite = photometric == 0;
    std::vector<uint8_t> strips;
    // Strips are joined in tag order, so a line's position follows from its number alone. One that
    // reaches past the file's end adds nothing to the total checked below.
    for (size_t i = 0; i < offsets.size(); ++i)
        if (offsets[i] + static_cast<size_t>(counts[i]) <= f.size())
            strips.insert(strips.end(), f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
    const size_t rowBytes = (static_cast<size_t>(image->width) * image->samples * image->bits + 7) / 8;
    if (strips.size() < rowBytes * image->height) {
        *error = path + ": image data missing";
        return false;
    }
    // In a TIFF the 16-bit samples follow the byte order named in the header.
    for (uint32_t y = 0; y < image->height; ++y)
        UnpackSamples(&strips[y * rowBytes], image->width * image->samples, image->bits, !little, &image->values);
    return true;
}

}  // namespace scantest
