// The simulator's PNG decoder against files written with zlib, and a PNG target on the glass.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "sim/png.h"
#include "sim/scene.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FreshPath;

namespace {

// The sample formulas of data/make_png.py.
int Expected(int x, int y, int c, int depth)
{
    // Both branches give 16-bit samples, the scale the decoded image is compared on. An 8-bit
    // value is multiplied by 257, which repeats its byte: x = 1, y = 1, c = 0 gives 37 + 91 = 128,
    // or 0x80, and becomes 0x8080.
    return depth == 16 ? (x * 4099 + y * 257 + c * 11111) & 0xFFFF : ((x * 37 + y * 91 + c * 53) & 0xFF) * 257;
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check the
// size before indexing.
std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SimPng, DecodesEveryColourTypeDepthFilterAndBlockKind)
{
    struct Case {
        const char* file;
        int width, height, channels, depth;
        // Alpha is not counted in channels: rgba8 expects 3 and greyalpha16 expects 1. The palette
        // flag picks the colour formula in the pixel loop, where depth then plays no part.
        bool palette;
    } cases[] = {
        {"grey8.png", 37, 23, 1, 8, false},   {"grey16.png", 29, 17, 1, 16, false},
        {"rgb8.png", 41, 19, 3, 8, false},    {"rgb16.png", 33, 21, 3, 16, false},
        {"rgba8.png", 27, 15, 3, 8, false},   {"greyalpha16.png", 13, 11, 1, 16, false},
        {"palette4.png", 31, 9, 3, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        sim::CSimImage image;
        std::string error;
        ASSERT_TRUE(sim::LoadPng(std::string("data/") + c.file, &image, &error)) << error;
        // The size checks are fatal because the loop below asks for samples by the expected
        // dimensions, which a smaller image would not hold.
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_EQ(image.channels, c.channels);
        // Mismatches are counted so that a bad file gives one failure, not up to 851 of them for
        // the 37 x 23 grey image.
        int wrong = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int ch = 0; ch < c.channels; ++ch) {
                    // Palette index of the pixel, a diagonal pattern through the 16 entries of a
                    // 4-bit image. At x = 3, y = 1 it is 5, so the colour is 80, 175, 35 before
                    // widening by 257.
                    int i = (x + 2 * y) % 16;
                    int expected = c.palette ? (ch == 0 ? i * 16 : ch == 1 ? 255 - i * 16 : i * 7) * 257 : Expected(x, y, ch, c.depth);
                    wrong += image.At(x, y, ch) != expected;
                }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(SimPng, RefusesDamagedFiles)
{
    std::vector<uint8_t> good = Bytes("data/rgb16.png");
    ASSERT_GT(good.size(), 100u);
    sim::CSimImage image;
    std::string error;
    // The intact file has to decode first; otherwise the refusals below could have a cause other
    // than the damage.
    ASSERT_TRUE(sim::DecodePng(good, &image, &error));
    std::vector<uint8_t> signature = good, truncated(good.begin(), good.begin() + good.size() / 2), data = good;
    signature[1] = 'Q';
    // XOR with a nonzero value is sure to change the byte, while the file keeps its length and its
    // signature.
    data[good.size() / 2] ^= 0x5A;  // inside the image data
    for (const auto& damaged : {signature, truncated, data}) {
        // Cleared on each pass, so a message left by the previous case cannot satisfy the check
        // that this one reports an error.
        error.clear();
        EXPECT_FALSE(sim::DecodePng(damaged, &image, &error));
        EXPECT_FALSE(error.empty());
    }
}

namespace {

// A minimal PNG writer (stored deflate blocks) for an 8-bit grey target.
std::vector<uint8_t> GreyPng(int width, int height, const std::vector<uint8_t>& pixels)
{
    auto be = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(static_cast<uint8_t>(x >> s));
    };
    // CRC-32 bit by bit in reflected form. The term 0u - (c & 1) is all ones when the low bit is
    // set and zero otherwise, so the polynomial is applied without a branch.
    auto crc = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFF;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    // Appends length, type, body and CRC. The length counts the body alone, but the CRC covers
    // type and body, which is why the two are first joined in typed.
    auto chunk = [&](std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
        be(out, static_cast<uint32_t>(body.size()));
        std::vector<uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        out.insert(out.end(), typed.begin(), typed.end());
        be(out, crc(typed.data(), typed.size()));
    };
    std::vector<uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        // Each row starts with filter type 0 (none), so a row takes width + 1 bytes: a 600 x 600
        // image gives 360600 raw bytes.
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    // A stored block has a 16-bit length, hence the limit of 65535. The 360600 bytes of a 600 x
    // 600 image become five full blocks and a last one of 32925, and just that last one carries
    // the final flag.
    for (size_t at = 0; at < raw.size(); at += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length is followed by its one's complement, low byte first. For 32925 (0x809D) the
        // four bytes are 9D 80 62 7F.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    }
    // Adler-32 runs over the uncompressed bytes, filter bytes included, and closes the zlib stream
    // in big-endian order, unlike the little-endian block lengths.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    be(z, (b << 16) | a);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header;
    be(header, width);
    be(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace

TEST(SimTarget, PngTargetLiesAtTheDocumentOriginAtItsPitch)
{
    // 300 dpi target: white with a black square at pixels 200-259 (x), 300-359 (y).
    const int w = 600, h = 600;
    std::vector<uint8_t> pixels(w * h, 230);
    for (int y = 300; y < 360; ++y)
        for (int x = 200; x < 260; ++x)
            pixels[y * w + x] = 5;
    std::string file = "sim_target_square.png";
    {
        // The inner scope closes the stream, so the whole file is written out before the rig opens
        // a path that names it.
        std::vector<uint8_t> png = GreyPng(w, h, pixels);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    CSimRig rig;
    std::string path = FreshPath("flatbed", "target=" + file);
    ASSERT_TRUE(rig.Open(path));
    // Warm has to precede Start, which switches the lamps on: only lamps lit after this request
    // are warm at once.
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ASSERT_TRUE(rig.MoveBy(8000));  // rows at 7904-8000: inside the square's lines 7520-8480
    simtest::ScanSetup scan;           // 600 dpi trad: glass x = 352 + (cell - 60 + 0.5) x 8
    scan.start = 200;
    scan.pixels = 1300;
    scan.lines = 2;
    std::vector<uint8_t> image;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6 * scan.lines, &image));
    // The seed of the path decides the glass tolerance.
    uint32_t seed = static_cast<uint32_t>(std::stoul(path.substr(path.find("seed=") + 5)));
    double dx, dy, irx, iry;
    sim::SimGlassTolerance(seed, &dx, &dy, &irx, &iry);
    // Green of the two scanned lines is added per column; the offset of scan.pixels selects the
    // same column one line further on.
    std::vector<double> green(scan.pixels);
    for (uint32_t p = 0; p < scan.pixels; ++p)
        green[p] = CSimRig::Sample(image, p * 3 + 1) + CSimRig::Sample(image, (scan.pixels + p) * 3 + 1);
    double high = *std::max_element(green.begin() + 100, green.end());
    double low = *std::min_element(green.begin() + 100, green.end());
    // -1 stands for an edge not found yet. The rise is looked for only after the fall, so the pair
    // encloses the dark square and not some earlier bright step.
    double fall = -1, rise = -1;
    for (uint32_t p = 101; p < scan.pixels; ++p) {
        // The crossing of the half level is interpolated between two pixels. With mid 60, a drop
        // from 100 at pixel 499 to 20 at pixel 500 gives 499 + 40 / 80 = 499.5.
        double mid = (high + low) / 2;
        if (fall < 0 && green[p - 1] >= mid && green[p] < mid)
            fall = p - 1 + (green[p - 1] - mid) / (green[p - 1] - green[p]);
        if (fall >= 0 && rise < 0 && green[p - 1] < mid && green[p] >= mid)
            rise = p - 1 + (mid - green[p - 1]) / (green[p] - green[p - 1]);
    }
    ASSERT_GT(fall, 0);
    ASSERT_GT(rise, fall);
    auto glassX = [&](double pixel) { return 352 + (scan.start + pixel + 0.5 - 60) * 8; };
    // A 300 dpi pixel spans 16 units of 1/4800 inch, so the left edge lies 3200 units from the
    // document origin, moved by the seed's dx. The tolerance of 8 units is one pixel of this scan.
    EXPECT_NEAR(glassX(fall), sim::kDocumentX + dx + 200 * 16, 8.0);
    // The width does not depend on dx, so this checks the target's pitch apart from its position.
    EXPECT_NEAR(glassX(rise) - glassX(fall), 60 * 16, 8.0);
    std::remove(file.c_str());
}

// Two paths with different seeds are measured and each seed's own shift is taken off again, so
// both results have to land on the same nominal x.
TEST(SimTarget, ReferenceMarkSitsAtItsSeededPlace)
{
    // A 600 dpi row through the mark: the dip lies at the mark's x plus the seed's tolerance.
    double found[2];
    for (int i = 0; i < 2; ++i) {
        std::string path = FreshPath();
        CSimRig rig;
        ASSERT_TRUE(rig.Open(path));
        ASSERT_TRUE(rig.Warm());
        ASSERT_TRUE(rig.AfeNeutral());
        double dx, dy, irx, iry;
        sim::SimGlassTolerance(static_cast<uint32_t>(std::stoul(path.substr(path.find("seed=") + 5))), &dx, &dy, &irx, &iry);
        // The low bit is cleared because MoveBy halves the units into whole steps and so expects
        // an even number.
        ASSERT_TRUE(rig.MoveBy(static_cast<uint32_t>(sim::kMarkY + dy) & ~1u));
        simtest::ScanSetup scan;
        scan.start = 86;  // RefMarkArea's left, 70 pixels, plus the dummy pixels
        scan.pixels = 160;
        scan.lines = 1;
        std::vector<uint8_t> image;
        ASSERT_TRUE(rig.Start(scan));
        ASSERT_TRUE(rig.Read(scan.pixels * 6, &image));
        double sum = 0, weight = 0;
        for (uint32_t p = 0; p < scan.pixels; ++p) {
            double v = CSimRig::Sample(image, p * 3);
            // Each pixel weighs as much as it falls below 20000: a sample of 12000 counts 8000,
            // one of 25000 nothing. The weighted mean gives the dip's centre to a fraction of a
            // pixel.
            double w = std::max(0.0, 20000.0 - v);
            sum += w * p;
            weight += w;
        }
        // With no sample below the threshold the weight is zero and the division that follows
        // would have no meaning.
        ASSERT_GT(weight, 0);
        found[i] = 352 + (scan.start + sum / weight + 0.5 - 60) * 8 - dx;
        EXPECT_NEAR(found[i], sim::kMarkX, 4.0);
    }
}

TEST(SimTarget, FilmAndInfraredPngsLieAtTheFilmOrigin)
{
    // 1200 dpi film: a bright square at pixels 100-139 (x), 100-139 (y); the infrared image
    // has a dark spot instead. Without a template the adapter is clear around the film.
    const int w = 400, h = 300;
    std::vector<uint8_t> film(w * h, 40), ir(w * h, 230);
    for (int y = 100; y < 140; ++y)
        for (int x = 100; x < 140; ++x) {
            film[y * w + x] = 220;
            ir[y * w + x] = 10;
        }
    const std::string filmFile = "sim_film.png", irFile = "sim_ir.png";
    for (auto [name, pixels] : {std::make_pair(filmFile, film), std::make_pair(irFile, ir)}) {
        std::vector<uint8_t> png = GreyPng(w, h, pixels);
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::string path = FreshPath("junior", "template=0&film=" + filmFile + "&ir=" + irFile);
    CSimRig rig;
    ASSERT_TRUE(rig.Open(path));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    double dx, dy, irx, iry;
    sim::SimGlassTolerance(static_cast<uint32_t>(std::stoul(path.substr(path.find("seed=") + 5))), &dx, &dy, &irx, &iry);
    double filmX, filmY;
    sim::SimFilmOrigin(2, &filmX, &filmY);
    // Square rows at film y 400-560 units: carriage at the middle (rows 0, -48, -96).
    ASSERT_TRUE(rig.MoveBy(static_cast<uint32_t>(filmY + dy + 560) & ~1u));
    simtest::ScanSetup scan;
    // Adding this start cancels the 60 clocks that glassX subtracts, so pixel 60 falls on the
    // film's left edge to within about a pixel.
    scan.start = static_cast<uint32_t>((filmX - 352) / 8);  // pixel 60 near the film's left edge
    scan.pixels = 300;
    scan.lines = 1;
    // Keeps Start from writing registers 0xA6, 0x0A and 0x03, so the light chosen by hand before
    // each read stays in force.
    scan.lamps = false;
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x20));
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x30));
    std::vector<uint8_t> visible, infrared;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6, &visible));
    // The carriage is not driven between the two reads, so the infrared image shows the same row
    // as the visible one.
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x00));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA8, 0x05));
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6, &infrared));
    auto glassX = [&](double pixel) { return 352 + (scan.start + pixel + 0.5 - 60) * 8; };
    // Only the pixels inside the film (1600 units from its left edge): the clear adapter around it is brighter.
    auto centre = [&](const std::vector<uint8_t>& image, bool bright) {
        std::vector<double> v;
        for (uint32_t p = 60; p < 230; ++p)
            v.push_back(CSimRig::Sample(image, p * 3 + 1));
        double hi = *std::max_element(v.begin(), v.end()), lo = *std::min_element(v.begin(), v.end());
        double sum = 0, weight = 0;
        for (uint32_t p = 0; p < v.size(); ++p) {
            // Only the part of a sample beyond the middle of the range counts, above it for a
            // bright spot and below it for a dark one, which keeps the even background out of the
            // mean.
            double wgt = bright ? std::max(0.0, v[p] - (hi + lo) / 2) : std::max(0.0, (hi + lo) / 2 - v[p]);
            sum += wgt * (p + 60);
            weight += wgt;
        }
        return glassX(sum / weight);
    };
    // Pixels 100-139 cover the span from 100 to 140, whose middle is 120, or 480 units from the
    // film's edge.
    double square = filmX + dx + 120 * 4.0;  // centre of pixels 100-139 at 4 units
    EXPECT_NEAR(centre(visible, true), square, 6.0);
    // The infrared image is shifted and scaled about the optical centre. The shift is taken off
    // first and the remaining distance from the centre is divided by the scale; iry has no part,
    // as only x is compared.
    double irSquare = sim::kOpticalCentreX + (square - irx - sim::kOpticalCentreX) / sim::kIrScale;
    EXPECT_NEAR(centre(infrared, false), irSquare, 6.0);
    std::remove(filmFile.c_str());
    std::remove(irFile.c_str());
}
