// The PNG and TIFF writers, read back by independent decoders: size, depth, samples, resolution, pixels.
#include <gtest/gtest.h>

#include "image_reader.h"
#include "image_writer.h"
#include "platform/system.h"

using namespace daxelscan;

namespace {

// A small image in the driver's layout whose every sample differs from its neighbours, with
// 16-bit values that use both bytes (a swapped byte order shows at once).
std::vector<uint8_t> Pattern(const ImageFormat& f, std::vector<uint16_t>* expected)
{
    // Lines are placed by LineBytes, the same stride the test uses to find its second chunk. The
    // buffer starts as zeros because the 1-bit case only ORs bits in.
    const uint32_t lineBytes = LineBytes(f);
    std::vector<uint8_t> data(static_cast<size_t>(lineBytes) * f.height, 0);
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
            for (int s = 0; s < f.samples; ++s) {
                // Index of the sample within its line: pixel 2, sample 1 of an RGB image is 2 * 3
                // + 1 = 7.
                const uint32_t i = x * f.samples + s;
                uint8_t* line = data.data() + static_cast<size_t>(y) * lineBytes;
                uint16_t v;
                if (f.bits == 1) {
                    v = ((x * 7 + y * 3) % 5) < 2;
                    line[i / 8] = static_cast<uint8_t>(line[i / 8] | v << (7 - i % 8));
                } else if (f.bits == 8) {
                    // Wraps at 256: x = 12, y = 4, s = 2 makes 648, stored as 136.
                    v = static_cast<uint8_t>(x * 37 + y * 11 + s * 80);
                    line[i] = static_cast<uint8_t>(v);
                } else {
                    // Wraps at 65536: x = 12, y = 4, s = 3 makes 80238, stored as 14702.
                    v = static_cast<uint16_t>(x * 4099 + y * 257 + s * 10007 + 1);
                    // Low byte first. PNG stores the high byte first, so the PNG writer has to
                    // swap what it gets here.
                    line[2 * i] = static_cast<uint8_t>(v & 0xFF);
                    line[2 * i + 1] = static_cast<uint8_t>(v >> 8);
                }
                // Pushed by line, pixel and sample, the order of ReadImage::values, so the two
                // vectors can be compared directly.
                expected->push_back(v);
            }
    return data;
}

// The process id keeps test programs that run at the same time off each other's files.
std::string TestPath(const std::string& name)
{
    return platform::TempDirectory() + "daxel_scan_writer_" + std::to_string(platform::CurrentProcessId()) + "_" + name;
}

// One round trip. The name becomes both the file name and the GoogleTest name, so it must be
// unique and made of letters, digits and underscores. kind matters for the baseline writer too, as
// it selects the reader.
struct Case {
    const char* name;
    FileKind kind;
    int samples, bits;
    bool baseline = false;  // the fallback TIFF writer instead of the platform's
};

class ImageWriterRoundTrip : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ImageWriterRoundTrip, ReadsBackExactly)
{
    const Case& c = GetParam();
    ImageFormat f;
    f.width = 13;  // odd widths leave a partial byte in 1-bit lines
    f.height = 5;
    f.samples = c.samples;
    f.bits = c.bits;
    // The two resolutions differ so that exchanged axes are noticed.
    f.xdpi = 600;
    f.ydpi = 1200;
    std::vector<uint16_t> expected;
    const std::vector<uint8_t> data = Pattern(f, &expected);
    const std::string path = TestPath(c.name);

    std::unique_ptr<CImageWriter> writer = c.baseline ? CreateBaselineTiffWriter() : CreateImageWriter(c.kind);
    std::string error;
    ASSERT_TRUE(writer->Open(path, f, &error)) << error;
    // Two calls, as the scan loop writes chunks of lines.
    ASSERT_TRUE(writer->WriteLines(data.data(), 2, &error)) << error;
    ASSERT_TRUE(writer->WriteLines(data.data() + 2 * LineBytes(f), 3, &error)) << error;
    // The file is read back only after Finish has succeeded.
    ASSERT_TRUE(writer->Finish(&error)) << error;

    scantest::ReadImage image;
    const bool read = c.kind == FileKind::Png ? scantest::ReadPng(path, &image, &error) : scantest::ReadTiff(path, &image, &error);
    // Removed before the result is asserted, so a failed read leaves no file behind.
    platform::RemoveFile(path);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(image.width, 13u);
    EXPECT_EQ(image.height, 5u);
    EXPECT_EQ(image.samples, c.samples);
    EXPECT_EQ(image.bits, c.bits);
    // The tolerance is for PNG, which stores whole pixels per metre: 600 dpi comes back as
    // 599.9988.
    EXPECT_NEAR(image.xdpi, 600, 0.05);
    EXPECT_NEAR(image.ydpi, 1200, 0.05);
    EXPECT_FALSE(image.minIsWhite);  // a 1 bit is a bright pixel
    // Compares the count as well as the values: 13 * 5 * 4 = 260 samples for RGB with infrared.
    EXPECT_EQ(image.values, expected);
}

// The 2- and 4-sample cases are TIFF only, because the PNG writer refuses them, as the next test
// checks.
INSTANTIATE_TEST_SUITE_P(Kinds, ImageWriterRoundTrip,
                         ::testing::Values(Case{"png_grey8", FileKind::Png, 1, 8}, Case{"png_grey16", FileKind::Png, 1, 16},
                                           Case{"png_rgb8", FileKind::Png, 3, 8}, Case{"png_rgb16", FileKind::Png, 3, 16},
                                           Case{"png_bw", FileKind::Png, 1, 1}, Case{"tif_bw", FileKind::Tiff, 1, 1},
                                           Case{"tif_grey16", FileKind::Tiff, 1, 16}, Case{"tif_rgb8", FileKind::Tiff, 3, 8},
                                           Case{"tif_rgb16", FileKind::Tiff, 3, 16},
                                           Case{"tif_grey_ir16", FileKind::Tiff, 2, 16},
                                           Case{"tif_rgb_ir16", FileKind::Tiff, 4, 16},
                                           Case{"baseline_bw", FileKind::Tiff, 1, 1, true},
                                           Case{"baseline_grey8", FileKind::Tiff, 1, 8, true},
                                           Case{"baseline_grey16", FileKind::Tiff, 1, 16, true},
                                           Case{"baseline_grey_ir16", FileKind::Tiff, 2, 16, true},
                                           Case{"baseline_rgb8", FileKind::Tiff, 3, 8, true},
                                           Case{"baseline_rgb_ir16", FileKind::Tiff, 4, 16, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Both refusals have to come from Open, before any line is written, and with a reason in the error
// text.
TEST(ImageWriter, RefusesWhatTheFileCannotHold)
{
    ImageFormat f;
    f.width = 4;
    f.height = 1;
    f.samples = 4;
    f.bits = 16;
    std::string error;
    // The writer is a temporary destroyed at the end of this statement, so the file check below
    // sees what remains after its destructor has run.
    EXPECT_FALSE(CreateImageWriter(FileKind::Png)->Open(TestPath("ir.png"), f, &error));
    EXPECT_NE(error.find("PNG holds grey or RGB images only"), std::string::npos) << error;
    EXPECT_FALSE(platform::FileExists(TestPath("ir.png")));

    // Three samples are a layout the writers accept, which leaves the missing folder as the only
    // reason to fail.
    f.samples = 3;
    const std::string missing = platform::TempDirectory() + "daxel_no_such_folder/x/scan.tif";
    EXPECT_FALSE(CreateImageWriter(FileKind::Tiff)->Open(missing, f, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}
