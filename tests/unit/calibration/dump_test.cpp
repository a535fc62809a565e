// WriteToBMP: file names and sequence numbers, raw dumps, bottom-up bitmaps and the rectangles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imaging/dump.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

std::vector<BYTE> ReadFile(const std::string& path)
{
    std::string text;
    if (!platform::ReadWholeFile(path, &text))
        return {};
    return std::vector<BYTE>(text.begin(), text.end());
}

DWORD Le(const std::vector<BYTE>& b, size_t at, int bytes)
{
    DWORD v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | b[at + i];
    return v;
}

DeviceScanRequest Record(DWORD bits, DWORD width, DWORD lines, DWORD xres)
{
    DeviceScanRequest r = {};
    r.dwBitsPerPixel = bits;
    r.dwWidth = width;
    r.dwLines = lines;
    r.dwXResolution = r.dwYResolution = xres;
    r.dwBytesPerLine = width * bits / 8;
    return r;
}

// Removes the files a test made from the shared temporary folder.
class DumpTest : public ::testing::Test {
protected:
    std::string Keep(const std::string& path)
    {
        if (!path.empty())
            m_files.push_back(path);
        return path;
    }
    void TearDown() override
    {
        for (const std::string& f : m_files)
            platform::RemoveFile(f);
    }
    std::vector<std::string> m_files;
};

}  // namespace

TEST_F(DumpTest, Colour48BitBitmapHoldsHighBytesBottomUp)
{
    const DeviceScanRequest r = Record(48, 100, 10, 600);
    std::vector<BYTE> image(r.dwBytesPerLine * r.dwLines);
    for (DWORD y = 0; y < 10; ++y)
        for (DWORD x = 0; x < 100; ++x)
            for (DWORD c = 0; c < 3; ++c) {
                BYTE* s = &image[y * r.dwBytesPerLine + 6 * x + 2 * c];
                s[0] = 0xEE;  // low byte: must not show
                s[1] = static_cast<BYTE>(y * 20 + c);
            }
    const std::string path = Keep(WriteToBMP(nullptr, image.data(), false, r, "X", nullptr, nullptr, false));
    EXPECT_EQ(path, platform::TempDirectory() + "X_100x10_600ppi_1.bmp");
    const std::vector<BYTE> bmp = ReadFile(path);
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    const DWORD rowBytes = 300;  // 100 x 3, already a multiple of 4
    EXPECT_EQ(Le(bmp, 2, 4), 54 + rowBytes * 10);
    EXPECT_EQ(bmp.size(), 54 + rowBytes * 10);
    EXPECT_EQ(Le(bmp, 10, 4), 54u);
    EXPECT_EQ(Le(bmp, 18, 4), 100u);
    EXPECT_EQ(Le(bmp, 22, 4), 10u);  // positive height: bottom-up
    EXPECT_EQ(Le(bmp, 28, 2), 24u);
    // The file's first row is image line 9; pixels are stored blue, green, red.
    EXPECT_EQ(bmp[54 + 0], 9 * 20 + 2);
    EXPECT_EQ(bmp[54 + 1], 9 * 20 + 1);
    EXPECT_EQ(bmp[54 + 2], 9 * 20 + 0);
    EXPECT_EQ(bmp[54 + 9 * rowBytes + 2], 0);  // last row: image line 0, red
}

TEST_F(DumpTest, SameNameGetsTheNextNumber)
{
    const DeviceScanRequest r = Record(8, 6, 2, 300);
    std::vector<BYTE> image(12, 0x40);
    const std::string first = Keep(WriteToBMP(nullptr, image.data(), false, r, "Twice", nullptr, nullptr, false));
    const std::string second = Keep(WriteToBMP(nullptr, image.data(), false, r, "Twice", nullptr, nullptr, false));
    const std::string dir = platform::TempDirectory();
    EXPECT_EQ(first, dir + "Twice_6x2_300ppi_1.bmp");
    EXPECT_EQ(second, dir + "Twice_6x2_300ppi_2.bmp");
    // Grey: 8-bit pixels after a 256-entry grey palette, rows padded to 4 bytes.
    const std::vector<BYTE> bmp = ReadFile(first);
    ASSERT_EQ(bmp.size(), 54u + 1024 + 8 * 2);
    EXPECT_EQ(Le(bmp, 28, 2), 8u);
    EXPECT_EQ(Le(bmp, 10, 4), 54u + 1024);
    EXPECT_EQ(bmp[54 + 4 * 0x80], 0x80);
    EXPECT_EQ(bmp[54 + 4 * 0x80 + 2], 0x80);
    EXPECT_EQ(bmp[54 + 1024], 0x40);
}

TEST_F(DumpTest, RawDumpOfAFileKeepsItsLines)
{
    const DeviceScanRequest r = Record(24, 5, 4, 1200);
    std::vector<BYTE> lines(r.dwBytesPerLine * 4);
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i] = static_cast<BYTE>(i * 7);
    const std::string pass = Keep(platform::TempDirectory() + "pass_for_dump.raw");
    std::FILE* f = std::fopen(pass.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
    const std::string path = Keep(WriteToBMP(nullptr, pass.c_str(), true, r, "Normal", nullptr, nullptr, true));
    EXPECT_EQ(path, platform::TempDirectory() + "Normal_5x4_1200ppi_1.raw");
    EXPECT_EQ(ReadFile(path), lines);

    // A missing source file makes no dump.
    EXPECT_EQ(WriteToBMP(nullptr, "/nonexistent/pass.raw", true, r, "Missing", nullptr, nullptr, true), "");
    EXPECT_FALSE(platform::FileExists(platform::TempDirectory() + "Missing_5x4_1200ppi_1.raw"));
}

TEST_F(DumpTest, RectanglesOnlyOnSixteenBitImages)
{
    const LONG box[4] = {1, 1, 4, 3};
    const LONG selection[4] = {12, 21, 13, 22};  // scan coordinates: the record starts at (10, 20)
    // 16-bit grey 6 x 5, all 0x1000: outline of the box and of the selection at 255.
    DeviceScanRequest r = Record(16, 6, 5, 300);
    r.dwLeft = 10;
    r.dwTop = 20;
    std::vector<BYTE> image(r.dwBytesPerLine * 5, 0x10);
    const std::string path = Keep(WriteToBMP(nullptr, image.data(), false, r, "Boxes", box, selection, false));
    const std::vector<BYTE> bmp = ReadFile(path);
    ASSERT_EQ(bmp.size(), 54u + 1024 + 8 * 5);
    auto pixel = [&](int x, int y) { return bmp[54 + 1024 + (4 - y) * 8 + x]; };
    const char* expected[5] = {"......",  // y 0
                               ".####.",  // y 1: top edge of the box; selection top-left at (2, 1)
                               ".####.",  // y 2: box sides, selection bottom edge (2..3)
                               ".####.",  // y 3: bottom edge of the box
                               "......"};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(pixel(x, y), expected[y][x] == '#' ? 255 : 0x10) << x << "," << y;

    // The same rectangles on an 8-bit image are not drawn.
    DeviceScanRequest r8 = Record(8, 6, 5, 300);
    std::vector<BYTE> image8(r8.dwBytesPerLine * 5, 0x10);
    const std::vector<BYTE> plain = ReadFile(Keep(WriteToBMP(nullptr, image8.data(), false, r8, "Boxes8", box, selection, false)));
    ASSERT_EQ(plain.size(), 54u + 1024 + 8 * 5);
    for (size_t i = 54 + 1024; i < plain.size(); i += 8)
        for (size_t x = 0; x < 6; ++x)
            EXPECT_EQ(plain[i + x], 0x10);
}

TEST_F(DumpTest, ColourRectanglesUseTheirColours)
{
    const LONG box[4] = {0, 0, 1, 1};
    const DeviceScanRequest r = Record(48, 4, 3, 300);
    std::vector<BYTE> image(r.dwBytesPerLine * 3, 0);
    const std::string path = Keep(WriteToBMP(nullptr, image.data(), false, r, "Cyan", box, nullptr, false));
    const std::vector<BYTE> bmp = ReadFile(path);
    ASSERT_EQ(bmp.size(), 54u + 12 * 3);
    const BYTE* top = &bmp[54 + 2 * 12];  // image line 0 is the last row
    EXPECT_EQ(top[0], 255);  // blue
    EXPECT_EQ(top[1], 255);  // green
    EXPECT_EQ(top[2], 0);    // red
    EXPECT_EQ(top[6 + 1], 0);  // pixel 2 is outside the box
}

// The analysis-log switch: 0 while the value is missing, else the value.
TEST(AnalysisLogSwitch, ReadsTheRegistryValue)
{
    const std::string key = "Software\\Norvale\\Pictora\\AnalysisLog\\";
    ASSERT_TRUE(platform::RegistryDeleteTree(platform::Hive::LocalMachine, key));
    EXPECT_EQ(ReadAnalysisLogSwitch(), 0u);
    ASSERT_TRUE(platform::RegistryWriteDword(platform::Hive::LocalMachine, key, "ImageAlignLog", 3));
    EXPECT_EQ(ReadAnalysisLogSwitch(), 3u);
    ASSERT_TRUE(platform::RegistryDeleteTree(platform::Hive::LocalMachine, key));
}
