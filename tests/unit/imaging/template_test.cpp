// The template decision: which bands are open in the tested lines, and only those lines count.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/template.h"

namespace {

// 30 lines of 3 bands of 10 pixels (pitch 32): the last `tested` lines carry the bands' levels,
// the lines above are bright everywhere (the film area above the code band).
std::vector<BYTE> Bands(BYTE left, BYTE middle, BYTE right, DWORD tested)
{
    std::vector<BYTE> image(32 * 30, 250);
    for (DWORD y = 30 - tested; y < 30; ++y)
        for (DWORD x = 0; x < 32; ++x)
            image[y * 32 + x] = x < 10 ? left : x < 20 ? middle : x < 30 ? right : 250;
    return image;
}

}  // namespace

TEST(ClassifyTemplate, BandsDecideTheType)
{
    const BYTE open = 120, closed = 5, edge = 20, above = 21;
    struct Case {
        BYTE l, m, r;
        int type;
    };
    const Case cases[] = {
        {open, open, open, kTemplateNone},       {open, closed, closed, kTemplateSlides},
        {open, closed, open, kTemplateSlides},   {open, open, closed, kTemplateSlides},
        {closed, open, closed, kTemplateStrip},  {closed, open, open, kTemplateStrip},
        {closed, closed, open, kTemplateLarge},  {closed, closed, closed, kTemplateUnusable},
        {edge, edge, edge, kTemplateUnusable},   // open means above the threshold
        {above, edge, edge, kTemplateSlides},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> image = Bands(c.l, c.m, c.r, 12);
        EXPECT_EQ(ClassifyTemplate(image.data(), 30, 32, 30, 12, 20), c.type)
            << int(c.l) << "," << int(c.m) << "," << int(c.r);
    }
}

TEST(ClassifyTemplate, OnlyTheTestedLinesAndTheThreeBandsCount)
{
    // Bright lines above the code band and bright padding beyond width / 3 x 3 change nothing.
    const std::vector<BYTE> dark = Bands(5, 5, 5, 12);
    EXPECT_EQ(ClassifyTemplate(dark.data(), 30, 32, 30, 12, 20), kTemplateUnusable);
    // One bright pixel in the last line of the middle band opens it.
    std::vector<BYTE> one = dark;
    one[29 * 32 + 15] = 200;
    EXPECT_EQ(ClassifyTemplate(one.data(), 30, 32, 30, 12, 20), kTemplateStrip);
    // Testing more lines than the image holds looks at all of them.
    EXPECT_EQ(ClassifyTemplate(dark.data(), 30, 32, 30, 100, 20), kTemplateNone);
}
