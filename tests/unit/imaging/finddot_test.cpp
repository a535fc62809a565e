// FindDot and its smoothing: the kernel numbers, flat images at the edges, dot centres, refusals, plausibility.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/refmark.h"

namespace {

// These tests check the dot finder from the bottom up: the Gauss kernel's numbers, the smoothing
// built on it, FindDot's centre, and the plausibility check that accepts that centre or replaces
// it with defaults. Synthetic images with known centres show that the results are right. Plain
// rewrites of the sums show that the faster code gives the same values bit for bit, so their
// rounding, clamping and integer widths must stay as they are. The images come from Disc and
// Textured, and the generator's seed is fixed, so a failure repeats.
std::vector<BYTE> Disc(DWORD w, DWORD h, double cx, double cy, double radius, BYTE inside, BYTE outside)
{
    // Area coverage from a 4 x 4 supersample, so sub-pixel centres are honest.
    std::vector<BYTE> image(static_cast<size_t>(w) * h);
    for (DWORD y = 0; y < h; ++y)
        for (DWORD x = 0; x < w; ++x) {
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    // Pixel centres lie on whole coordinates, so the samples sit at -0.375,
                    // -0.125, 0.125 and 0.375 around x and y.
                    const double px = x + (sx + 0.5) / 4 - 0.5 - cx, py = y + (sy + 0.5) / 4 - 0.5 - cy;
                    hits += px * px + py * py <= radius * radius ? 1 : 0;
                }
            // Blends by covered samples: with inside 10, outside 235 and 8 of 16 hits, 235 - 112.5
            // = 122.5 is stored as 123.
            image[static_cast<size_t>(y) * w + x] =
                static_cast<BYTE>(std::lround(outside + (inside - outside) * hits / 16.0));
        }
    return image;
}

CAnalysisImage Smooth(const std::vector<BYTE>& pixels, DWORD w, DWORD h)
{
    CGaussKernel kernel;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(kernel.Build(2.0), 1);
    CAnalysisImage out;
    EXPECT_EQ(SmoothGauss(CAnalysisImage::Wrap(pixels.data(), 8, w, h), kernel, &out), 1);
    return out;
}

// The smoothing as its sums read, one pixel at a time: the row pass H, then the column pass in
// a 16-bit sum, each scaled back up by the edge weight of its distance from the edge.
std::vector<BYTE> SmoothStraight(const std::vector<BYTE>& in, DWORD w, DWORD h, const CGaussKernel& kernel)
{
    // Counts the centre and one side only: 8 taps for sigma 2 make a kernel 15 wide.
    const long n = static_cast<long>(kernel.Count());
    // The weight of the taps that fall inside the image. For sigma 2, the first pixel has d = 0
    // and weight 1556, and from d = 7 the full sum 2606 applies. Only the nearer edge is
    // considered, so the image must be at least 2n - 1 pixels long in each direction.
    const auto weight = [&](long i, long size) {
        const long d = std::min(i, size - 1 - i);
        return d < n - 1 ? kernel.edge[d] : kernel.sum;
    };
    std::vector<DWORD> rows(in.size());
    for (long y = 0; y < static_cast<long>(h); ++y)
        for (long x = 0; x < static_cast<long>(w); ++x) {
            DWORD sum = 0;
            for (long k = -(n - 1); k < n; ++k)
                if (x + k >= 0 && x + k < static_cast<long>(w))
                    sum += kernel.Product(in[y * w + x + k], static_cast<DWORD>(std::labs(k)));
            // Multiplied before dividing, so that integer division does not lose the ratio. The
            // clamp keeps the value within the 4096 entries per tap of the product table that the
            // column pass reads.
            rows[y * w + x] = std::min<DWORD>(sum * kernel.sum / weight(x, w), 4095);
        }
    std::vector<BYTE> out(in.size());
    for (long y = 0; y < static_cast<long>(h); ++y)
        for (long x = 0; x < static_cast<long>(w); ++x) {
            WORD sum = 0;
            for (long k = -(n - 1); k < n; ++k)
                if (y + k >= 0 && y + k < static_cast<long>(h))
                    sum = static_cast<WORD>(sum + kernel.Product(rows[(y + k) * w + x], static_cast<DWORD>(std::labs(k))));
            // The column sum is 256 times the pixel scale; adding 128 rounds to nearest. A sum of
            // 65280 gives 65408 >> 8 = 255, and the clamp catches edge pixels that scale up beyond
            // that.
            out[y * w + x] = static_cast<BYTE>(std::min<DWORD>((sum * kernel.sum / weight(y, h) + 128) >> 8, 255));
        }
    return out;
}

// A seeded image: noise over a dark disc on a light ground, so that every stage has work.
std::vector<BYTE> Textured(DWORD w, DWORD h, uint32_t seed)
{
    std::vector<BYTE> image = Disc(w, h, w * 0.4, h * 0.6, std::min(w, h) / 5.0, 20, 220);
    for (BYTE& v : image) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // platform. Only the top four bits are used, since the low bits of such a generator repeat
        // quickly; they give noise from -8 to 7.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<BYTE>(std::clamp<int>(v + static_cast<int>(seed >> 28) - 8, 0, 255));
    }
    return image;
}

}  // namespace

TEST(GaussKernel, SigmaTwoTapsSumAndEdgeWeights)
{
    CGaussKernel kernel;
    ASSERT_EQ(kernel.Build(2.0), 1);
    EXPECT_EQ(kernel.taps, (std::vector<DWORD>{506, 454, 318, 175, 72, 24, 6, 1}));
    // The centre once and the other taps twice: 506 + 2 x 1050.
    EXPECT_EQ(kernel.sum, 2606u);
    // Running sums of the half kernel: 1556 is the centre plus one whole side, 1556 + 454 = 2010
    // admits the next tap, and so on. The last, 2605, lacks a single outer tap of 1.
    EXPECT_EQ(kernel.edge, (std::vector<DWORD>{1556, 2010, 2328, 2503, 2575, 2599, 2605}));
    // Products on the 12-bit scale: a full kernel of 255 sums to about 16 x 255.
    DWORD full = kernel.Product(255, 0);
    // Taps 1 to 7 lie on both sides of the centre and count twice. The tolerance below leaves
    // about one unit of rounding for each of the 15 products.
    for (DWORD k = 1; k < 8; ++k)
        full += 2 * kernel.Product(255, k);
    EXPECT_NEAR(full, 16.0 * 255, 16.0);
    EXPECT_EQ(kernel.product.size(), 4096u * 8);
}

TEST(GaussKernel, SmallAndBadSigmas)
{
    CGaussKernel kernel;
    ASSERT_EQ(kernel.Build(0.1), 1);  // t[1] rounds to 0: the kernel is one tap
    EXPECT_EQ(kernel.Count(), 1u);
    // A single tap does not reach past an edge, so there are no edge weights to keep.
    EXPECT_TRUE(kernel.edge.empty());
    // NaN compares false with everything, so a test for sigma <= 0 alone would let it through.
    for (double sigma : {0.0, -1.0, std::nan(""), 1e6})
        EXPECT_EQ(kernel.Build(sigma), 0) << sigma;
}

TEST(SmoothGauss, UniformImagesComeOutUnchangedToTheirEdges)
{
    // 15 is the smallest size the 15-tap kernel fits, where only the middle column sees all of it.
    // The height differs from the width so that swapped dimensions would show.
    for (DWORD size : {15u, 40u}) {
        for (int v = 0; v <= 255; ++v) {
            const std::vector<BYTE> flat(static_cast<size_t>(size) * (size + 3), static_cast<BYTE>(v));
            const CAnalysisImage out = Smooth(flat, size, size + 3);
            // Counted per image, so that a fault gives one message and not one for each pixel.
            int wrong = 0;
            for (DWORD y = 0; y < size + 3; ++y)
                for (DWORD x = 0; x < size; ++x)
                    wrong += out.Row8(y)[x] != v ? 1 : 0;
            EXPECT_EQ(wrong, 0) << "value " << v << " size " << size;
        }
    }
}

TEST(SmoothGauss, ColumnsThatDoNotChangeKeepTheRowResultInEveryRow)
{
    // A vertical step: the column pass sees flat columns, so every row (the edge rows too, held
    // in the ring first and last) must equal every other.
    const DWORD w = 32, h = 20;
    std::vector<BYTE> step(w * h);
    for (DWORD y = 0; y < h; ++y)
        for (DWORD x = 0; x < w; ++x)
            step[y * w + x] = x < 13 ? 30 : 220;
    const CAnalysisImage out = Smooth(step, w, h);
    for (DWORD y = 1; y < h; ++y)
        for (DWORD x = 0; x < w; ++x)
            ASSERT_EQ(out.Row8(y)[x], out.Row8(0)[x]) << x << "," << y;
    // The kernel reaches 7 columns, so columns 0 and 31 are too far from the step at 13 to mix the
    // two levels.
    EXPECT_EQ(out.Row8(0)[0], 30);
    EXPECT_EQ(out.Row8(0)[w - 1], 220);
    EXPECT_GT(out.Row8(0)[13], out.Row8(0)[12]);
}

TEST(SmoothGauss, AnImpulseSpreadsSymmetrically)
{
    const DWORD size = 31;
    std::vector<BYTE> impulse(size * size, 0);
    // The exact middle of a 31 x 31 image, which the symmetry checks depend on.
    impulse[15 * size + 15] = 255;
    const CAnalysisImage out = Smooth(impulse, size, size);
    EXPECT_GT(out.Row8(15)[15], 0);
    for (DWORD y = 0; y < size; ++y)
        for (DWORD x = 0; x < size; ++x) {
            // Swapping x and y compares the row pass with the column pass, although the two round
            // on different scales; the next check turns the image by half a turn.
            ASSERT_EQ(out.Row8(y)[x], out.Row8(x)[y]) << x << "," << y;
            ASSERT_EQ(out.Row8(y)[x], out.Row8(size - 1 - y)[size - 1 - x]) << x << "," << y;
        }
    EXPECT_EQ(out.Row8(0)[15], 0);  // beyond the 15-tap kernel
}

// The pipelined smoothing and the whole chain against their sums written out plainly, at sizes
// whose rows end inside and outside a vector and with kernels of one, eight and more taps.
TEST(SmoothGauss, MatchesTheSumsWrittenOutAtEverySize)
{
    struct Case {
        DWORD w, h;
        double sigma;
    };
    const Case cases[] = {{160, 135, 2.0}, {15, 15, 2.0}, {23, 40, 2.0}, {41, 17, 1.3}, {60, 50, 3.7}, {9, 9, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma);
        CGaussKernel kernel;
        ASSERT_EQ(kernel.Build(c.sigma), 1);
        const std::vector<BYTE> image = Textured(c.w, c.h, c.w * 131 + c.h);
        CAnalysisImage out;
        ASSERT_EQ(SmoothGauss(CAnalysisImage::Wrap(image.data(), 8, c.w, c.h), kernel, &out), 1);
        const std::vector<BYTE> expected = SmoothStraight(image, c.w, c.h, kernel);
        // Whole rows are compared, without anything past the width, and the message names the row.
        for (DWORD y = 0; y < c.h; ++y)
            ASSERT_EQ(std::vector<BYTE>(out.Row8(y), out.Row8(y) + c.w),
                      std::vector<BYTE>(expected.begin() + y * c.w, expected.begin() + (y + 1) * c.w))
                << "row " << y;
    }
}

TEST(FindDot, MatchesTheChainWrittenOutPlainly)
{
    for (DWORD w : {160u, 37u}) {
        const DWORD h = 135;
        const std::vector<BYTE> image = Textured(w, h, w);
        CGaussKernel kernel;
        ASSERT_EQ(kernel.Build(2.0), 1);
        const BYTE largest = *std::max_element(image.begin(), image.end());
        std::vector<BYTE> normal(image.size());
        // Stretches the largest value to 255, rounding half up: with a largest value of 227, 20
        // becomes 22.47 and is stored as 22. The factor is formed before the multiplication;
        // another order could round differently and break the exact comparison.
        for (size_t i = 0; i < image.size(); ++i)
            normal[i] = static_cast<BYTE>(std::min(std::trunc(image[i] * (255.0 / largest) + 0.5), 255.0));
        const std::vector<BYTE> smooth = SmoothStraight(normal, w, h, kernel);
        std::vector<double> gradient(image.size(), 0.0);
        // The central differences need a neighbour on each side, so the outermost pixels keep
        // gradient 0.
        for (DWORD y = 1; y + 1 < h; ++y)
            for (DWORD x = 1; x + 1 < w; ++x) {
                const double gx = smooth[y * w + x + 1] - smooth[y * w + x - 1];
                const double gy = smooth[(y + 1) * w + x] - smooth[(y - 1) * w + x];
                gradient[y * w + x] = std::trunc(std::sqrt(gx * gx + gy * gy) + 0.5);
            }
        // A quarter of the strongest gradient, rounded: a maximum of 41 gives 10. Gradients equal
        // to the cut still count.
        const double cut = std::trunc(*std::max_element(gradient.begin(), gradient.end()) * 0.25 + 0.5);
        double total = 0, sx = 0, sy = 0;
        for (DWORD y = 0; y < h; ++y)
            for (DWORD x = 0; x < w; ++x) {
                const double g = gradient[y * w + x] < cut ? 0 : gradient[y * w + x];
                total += g;
                sx += x * g;
                sy += y * g;
            }
        double x = 0, y = 0;
        ASSERT_EQ(FindDot(image.data(), 8, static_cast<int>(w), static_cast<int>(h), 2.0, 0.25, &x, &y), 1);
        // Exact equality works for these doubles because the gradients and coordinates are whole
        // numbers, so the sums carry no rounding error and only the final division rounds.
        EXPECT_EQ(x, sx / total) << w;
        EXPECT_EQ(y, sy / total) << w;
    }
}

TEST(FindDot, FindsTheCentreOfADot)
{
    struct Case {
        double cx, cy, radius;
        BYTE inside, outside;
    };
    const Case cases[] = {
        {80.0, 60.0, 0.4, 250, 10},    // a single bright pixel
        {80.5, 60.5, 1.0, 250, 10},    // a 2 x 2 bright block
        {67.3, 56.6, 3.0, 10, 235},    // the mark: a dark disc on the white strip
        {40.8, 90.2, 3.0, 10, 235},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "," << c.cy);
        const std::vector<BYTE> image = Disc(160, 135, c.cx, c.cy, c.radius, c.inside, c.outside);
        double x = 0, y = 0;
        ASSERT_EQ(FindDot(image.data(), 8, 160, 135, 2.0, 0.25, &x, &y), 1);
        // The two small dots are symmetric about their centres, so only floating-point error
        // remains. The discs lie off the sample grid, and their coverage is known only in
        // sixteenths.
        const double tolerance = c.radius < 2 ? 1e-9 : 0.05;
        EXPECT_NEAR(x, c.cx, tolerance);
        EXPECT_NEAR(y, c.cy, tolerance);
    }
}

TEST(FindDot, SixteenBitSamplesAreNormalisedFirst)
{
    const std::vector<BYTE> image8 = Disc(160, 135, 70.4, 50.7, 3.0, 10, 235);
    std::vector<BYTE> image16(image8.size() * 2);
    for (size_t i = 0; i < image8.size(); ++i) {
        // The factor keeps the ratio of dark to bright, so after normalisation the result should
        // agree with the 8-bit image.
        const DWORD v = image8[i] * 100u;  // 23500 at most: the normalisation brings it to 255
        // Samples are stored low byte first.
        image16[2 * i] = static_cast<BYTE>(v & 0xFF);
        image16[2 * i + 1] = static_cast<BYTE>(v >> 8);
    }
    double x8 = 0, y8 = 0, x16 = 0, y16 = 0;
    ASSERT_EQ(FindDot(image8.data(), 8, 160, 135, 2.0, 0.25, &x8, &y8), 1);
    ASSERT_EQ(FindDot(image16.data(), 16, 160, 135, 2.0, 0.25, &x16, &y16), 1);
    EXPECT_NEAR(x16, 70.4, 0.05);
    EXPECT_NEAR(y16, 50.7, 0.05);
    EXPECT_NEAR(x16, x8, 0.05);
}

TEST(FindDot, RefusesWhatItCannotAnalyse)
{
    // Two bytes per pixel; 24-bit samples would need three, so that depth has to be refused before
    // the pixels are read.
    const std::vector<BYTE> image(40 * 40 * 2, 100);
    double x = 1, y = 1;
    EXPECT_EQ(FindDot(image.data(), 12, 40, 40, 2.0, 0.25, &x, &y), 0);
    EXPECT_EQ(FindDot(image.data(), 24, 40, 40, 2.0, 0.25, &x, &y), 0);
    EXPECT_EQ(FindDot(image.data(), 8, 14, 40, 2.0, 0.25, &x, &y), 0);  // narrower than 15 taps
    EXPECT_EQ(FindDot(image.data(), 8, 40, 14, 2.0, 0.25, &x, &y), 0);
    EXPECT_EQ(FindDot(image.data(), 8, 40, 40, 0.0, 0.25, &x, &y), 0);
    // A refused call leaves the caller's x as it was.
    EXPECT_EQ(x, 1);
    // The smallest accepted size. Being uniform does not make an image a refusal.
    EXPECT_EQ(FindDot(image.data(), 8, 15, 15, 2.0, 0.25, &x, &y), 1);
}

TEST(FindDot, BlankAreasGiveNoCentreAndTheDefaultPosition)
{
    // Without gradients the weighted mean is 0 / 0, which gives NaN although the call succeeds.
    // The value 0 also leaves no largest value to normalise by.
    for (int v : {0, 128, 255}) {
        const std::vector<BYTE> blank(160 * 135, static_cast<BYTE>(v));
        double x = 0, y = 0;
        ASSERT_EQ(FindDot(blank.data(), 8, 160, 135, 2.0, 0.25, &x, &y), 1);
        EXPECT_TRUE(std::isnan(x) && std::isnan(y)) << v;
        // NaN has to fail the plausibility check. The default y is 54, and the offset of 2 makes
        // it 56; x gets no offset.
        const RefMarkDot dot = CheckRefMarkDot(blank.data(), 160, 135, x, y, 2);
        EXPECT_FALSE(dot.found);
        EXPECT_EQ(dot.dotX, 67.0);
        EXPECT_EQ(dot.dotY, 56.0);
    }
}

TEST(RefMarkPlausibility, DefaultsReplaceWhatFails)
{
    std::vector<BYTE> white(160 * 135, 230);
    std::vector<BYTE> stripe = white;  // column 80 dark from the top to row 30
    for (DWORD y = 0; y < 30; ++y)
        stripe[y * 160 + 80] = 20;
    struct Case {
        const std::vector<BYTE>* image;
        double x, y;
        bool found;
        double outX, outY;
    };
    // A coordinate out of range is replaced alone and the other one is kept: (20, 50) gives 67 and
    // 50 + 2. The ranges apply to rounded values, so 33.6 passes as 34 while 33.4 fails as 33.
    // When the column above the dot is too dark, y takes the default and x stays.
    const Case cases[] = {
        {&white, 80.2, 50.4, true, 80.2, 52.4},   // plausible: the acceleration offset is added
        {&white, 20.0, 50.0, false, 67.0, 52.0},  // x outside 34..129
        {&white, 80.0, 100.0, false, 80.0, 56.0}, // y outside 34..98
        {&white, 33.4, 98.4, false, 67.0, 100.4}, // 33 is out, 98 is in
        {&white, 129.4, 33.6, true, 129.4, 35.6},
        {&stripe, 80.0, 50.0, false, 80.0, 56.0}, // 30 of the 50 rows above are dark
        {&stripe, 80.0, 70.0, true, 80.0, 72.0},  // 30 of 70: under half
        {&stripe, 81.0, 50.0, true, 81.0, 52.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        const RefMarkDot dot = CheckRefMarkDot(c.image->data(), 160, 135, c.x, c.y, 2);
        EXPECT_EQ(dot.found, c.found);
        EXPECT_DOUBLE_EQ(dot.dotX, c.outX);
        EXPECT_DOUBLE_EQ(dot.dotY, c.outY);
    }
}
