// The glass, the built-in chart and film frame, templates, and the rows the sensor sees.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace sim {

namespace {

// Scene lengths are in 1/4800 inch, so dpi / kInch is raster pixels per unit and kInch / dpi is
// units per raster pixel. At 300 dpi these are 0.0625 and 16.
constexpr double kInch = 4800.0;

// One line per patch: x0, x1 (inch), and R, G, B reflectance.
struct Patch {
    // x0 and x1 are in inches, unlike most lengths here, so both users of the table multiply them
    // by kInch.
    double x0, x1, r, g, b;
};
const Patch kColourPatches[] = {
    {1.0, 1.6, 0.80, 0.10, 0.10}, {1.6, 2.2, 0.10, 0.75, 0.10}, {2.2, 2.8, 0.10, 0.10, 0.70},
    {2.8, 3.4, 0.10, 0.70, 0.75}, {3.4, 4.0, 0.75, 0.10, 0.70}, {4.0, 4.6, 0.80, 0.78, 0.10},
};
constexpr double kWedgeTop = 1.0 * kInch, kWedgeBottom = 1.3 * kInch;
constexpr double kPatchTop = 2.0 * kInch, kPatchBottom = 2.3 * kInch;

// Fractional coverage of [a, b) over the pixel [p, p + 1) in raster units.
double Cover(double a, double b, double p)
{
    // The overlap of [a, b) with the pixel, clipped at zero when they do not meet. Cover(2.25, 5,
    // 2) is min(5, 3) - max(2.25, 2) = 0.75.
    return std::max(0.0, std::min(b, p + 1.0) - std::max(a, p));
}

// Blends a value into the rectangle (raster pixel units), with area coverage at its edges.
void FillRect(CSimImage* image, double x0, double y0, double x1, double y1, const double value[3])
{
    int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
    // The last column is inclusive. When x1 falls exactly on a pixel edge, that column has zero
    // coverage and is skipped in the loop. The clamps cut off whatever lies outside the raster.
    int ix1 = std::min(image->width - 1, static_cast<int>(std::floor(x1)));
    int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
    int iy1 = std::min(image->height - 1, static_cast<int>(std::floor(y1)));
    for (int y = iy0; y <= iy1; ++y) {
        double cy = Cover(y0, y1, y);
        for (int x = ix0; x <= ix1; ++x) {
            double c = cy * Cover(x0, x1, x);
            if (c <= 0)
                continue;
            for (int ch = 0; ch < image->channels; ++ch) {
                uint16_t& s = image->samples[(static_cast<size_t>(y) * image->width + x) * image->channels + ch];
                // The old sample keeps the uncovered share, so painting a partly covered pixel
                // twice changes it twice. Callers should split a shape into rectangles that do not
                // overlap.
                double v = s / 65535.0 * (1 - c) + value[ch % 3] * c;
                s = static_cast<uint16_t>(std::lround(v * 65535.0));
            }
        }
    }
}

void FillDisc(CSimImage* image, double cx, double cy, double radius, double value)
{
    // The extra pixel on each side makes up for the truncation in the casts, so no touched pixel
    // is missed. Pixels that turn out to lie outside are dropped by the sample count.
    int y0 = std::max(0, static_cast<int>(cy - radius - 1)), y1 = std::min(image->height - 1, static_cast<int>(cy + radius + 1));
    int x0 = std::max(0, static_cast<int>(cx - radius - 1)), x1 = std::min(image->width - 1, static_cast<int>(cx + radius + 1));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            // 4 x 4 supersampling of the pixel.
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    // Sample points sit at 1/8, 3/8, 5/8 and 7/8 of the pixel each way, measured
                    // from the disc's centre. Coverage therefore comes in sixteenths.
                    double dx = x + (sx + 0.5) / 4 - cx, dy = y + (sy + 0.5) / 4 - cy;
                    inside += dx * dx + dy * dy <= radius * radius;
                }
            if (!inside)
                continue;
            double c = inside / 16.0;
            for (int ch = 0; ch < image->channels; ++ch) {
                uint16_t& s = image->samples[(static_cast<size_t>(y) * image->width + x) * image->channels + ch];
                s = static_cast<uint16_t>(std::lround((s / 65535.0 * (1 - c) + value * c) * 65535.0));
            }
        }
}

// The integral of the hat max(0, 1 - |t|) from -infinity to x.
double HatIntegral(double x)
{
    // The result runs from 0 at -1 through 0.5 at 0 to 1 at 1. RasterRow subtracts two values to
    // get the weight of a row between two positions; for example, from -0.5 to 0.5 it is 0.875 -
    // 0.125 = 0.75.
    if (x <= -1)
        return 0;
    if (x <= 0)
        return 0.5 * (x + 1) * (x + 1);
    if (x < 1)
        return 1 - 0.5 * (1 - x) * (1 - x);
    return 1;
}

// The mean share of n pixels (centres xOf(i), width `pixel`) that a disc covers over the glass
// rows y0 .. y1: its chord on sub-rows half a unit apart. False when the rows miss the disc.
template <class XOf>
bool DiscCover(size_t n, double pixel, double cx, double cy, double radius, double y0, double y1, XOf xOf,
               std::vector<float>* cover)
{
    // This early return leaves *cover as it was, so a caller may read the coverage only after a
    // true result.
    if (y1 <= cy - radius || y0 >= cy + radius)
        return false;
    // A travel of 4 units gives 8 sub-rows. A travel of no length still gives one, which then lies
    // exactly at y0.
    const int rows = std::max(1, static_cast<int>(std::ceil((y1 - y0) / 0.5)));
    cover->assign(n, 0.0f);
    bool any = false;
    for (int k = 0; k < rows; ++k) {
        const double dy = y0 + (k + 0.5) * (y1 - y0) / rows - cy;
        if (std::fabs(dy) >= radius)
            continue;
        const double half = std::sqrt(radius * radius - dy * dy);
        for (size_t i = 0; i < n; ++i) {
            // The signed distance from the pixel centre to the end of the chord, in pixels, plus
            // one half. A pixel whose centre is on the chord's end gets 0.5, one half a pixel
            // further in gets 1, and one half a pixel further out gets 0.
            const double c = std::clamp((half - std::fabs(xOf(i) - cx)) / pixel + 0.5, 0.0, 1.0);
            if (c > 0) {
                (*cover)[i] += static_cast<float>(c / rows);
                any = true;
            }
        }
    }
    // Still false when no pixel is covered, for instance when the disc lies to one side of the
    // columns; the coverage is then all zeros.
    return any;
}

// The share of the travel y0 .. y1 (in raster rows) that lies on a raster of `height` rows, and
// that part in *from .. *to; a travel of no length lies wholly on it or off it.
double RasterShare(double y0, double y1, int height, double* from, double* to)
{
    *from = std::max(y0, 0.0);
    *to = std::min(y1, static_cast<double>(height));
    // With height 100, a travel from -1 to 3 gives *from 0, *to 3 and a share of 3 / 4 = 0.75.
    // When the travel misses the raster, *from can exceed *to, so callers test the share before
    // using them. The threshold also avoids dividing by a zero length.
    if (y1 - y0 >= 1e-9)
        return std::max(0.0, *to - *from) / (y1 - y0);
    *to = *from;
    return y0 >= 0 && y0 < height ? 1.0 : 0.0;
}

// Renders the chart at the given pitch, or returns the one already made for exactly this dpi. The
// image is shared by everyone who asks for that pitch and stays in the cache until the process
// ends.
std::shared_ptr<const CSimImage> RenderChart(double dpi)
{
    static std::mutex lock;
    static std::map<double, std::shared_ptr<const CSimImage>> cache;
    // Held through the rendering as well as the lookup, so a second thread asking for the same
    // pitch waits and then finds the finished image.
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find(dpi);
    if (found != cache.end())
        return found->second;
    auto image = std::make_shared<CSimImage>();
    double k = dpi / kInch;  // raster pixels per unit
    // At 300 dpi the letter page becomes 2550 x 3300 pixels.
    image->width = static_cast<int>(std::lround(kChartWidth * k));
    image->height = static_cast<int>(std::lround(kChartHeight * k));
    image->channels = 3;
    image->samples.assign(static_cast<size_t>(image->width) * image->height * 3,
                          static_cast<uint16_t>(std::lround(kChartPaper * 65535)));
    const double ink[3] = {kChartInk, kChartInk, kChartInk};
    // Each cross is three rectangles: the full horizontal bar, then the vertical arm above it and
    // the one below it. The centre is thus inked by one rectangle only, which matters because
    // FillRect blends.
    for (const SimCross& c : SimChartCrosses()) {
        FillRect(image.get(), (c.x - kCrossArm) * k, (c.y - kCrossBar / 2) * k, (c.x + kCrossArm) * k, (c.y + kCrossBar / 2) * k, ink);
        FillRect(image.get(), (c.x - kCrossBar / 2) * k, (c.y - kCrossArm) * k, (c.x + kCrossBar / 2) * k, (c.y - kCrossBar / 2) * k, ink);
        FillRect(image.get(), (c.x - kCrossBar / 2) * k, (c.y + kCrossBar / 2) * k, (c.x + kCrossBar / 2) * k, (c.y + kCrossArm) * k, ink);
    }
    for (int step = 0; step < 10; ++step) {
        double g = SimChartGrey(step);
        const double v[3] = {g, g, g};
        // Ten steps of 0.6 inch fill the wedge from 1.0 to 7.0 inch. Wedge and patches occupy the
        // first 0.3 inch of their inch rows while cross arms span 0.4 to 0.6, so the drawing order
        // does not affect the result.
        double x0 = (1.0 + 0.6 * step) * kInch;
        FillRect(image.get(), x0 * k, kWedgeTop * k, (x0 + 0.6 * kInch) * k, kWedgeBottom * k, v);
    }
    for (const Patch& p : kColourPatches) {
        const double v[3] = {p.r, p.g, p.b};
        FillRect(image.get(), p.x0 * kInch * k, kPatchTop * k, p.x1 * kInch * k, kPatchBottom * k, v);
    }
    cache[dpi] = image;
    return image;
}

// Dust: opaque in infrared, at seeded places inside the film (k raster pixels per unit).
void AddDust(CSimImage* image, double k, uint32_t seed)
{
    // The unsigned arithmetic wraps by design. The sequence depends on the seed alone, so a seed
    // gives the same spots each time.
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The low 24 bits divided by 2^24 give a number from 0 up to but not including 1.
        return (state & 0xFFFFFF) / double(0x1000000);
    };
    for (int i = 0; i < 12; ++i) {
        // Centres are fractions of the image size, between 10 % and 90 % of it, and the radius is
        // 10 to 40 units scaled by k. Spots thus keep their place and size on the film at any
        // pitch; at 1200 dpi the radius is 2.5 to 10 pixels. The order of the draws decides which
        // number goes where.
        double cx = (0.1 + 0.8 * next()) * image->width, cy = (0.1 + 0.8 * next()) * image->height;
        FillDisc(image, cx, cy, (10 + 30 * next()) * k, 0.02);
    }
}

std::shared_ptr<const CSimImage> RenderFrame(double dpi, bool infrared, uint32_t seed)
{
    // Rendered once per pitch (and seed, for the dust of the infrared image) in a process.
    static std::mutex lock;
    static std::map<std::tuple<double, bool, uint32_t>, std::shared_ptr<const CSimImage>> cache;
    std::lock_guard<std::mutex> guard(lock);
    // The visible image does not depend on the seed, so its key uses 0 and runs with different
    // seeds share one frame.
    auto key = std::make_tuple(dpi, infrared, infrared ? seed : 0u);
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    auto image = std::make_shared<CSimImage>();
    double k = dpi / kInch;
    image->width = static_cast<int>(std::lround(kFrameWidth * k));
    image->height = static_cast<int>(std::lround(kFrameHeight * k));
    // The infrared image has one channel, which RasterRow reads for whatever channel is asked.
    image->channels = infrared ? 1 : 3;
    image->samples.resize(static_cast<size_t>(image->width) * image->height * image->channels);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            for (int ch = 0; ch < image->channels; ++ch)
                image->samples[(static_cast<size_t>(y) * image->width + x) * image->channels + ch] =
                    static_cast<uint16_t>(std::lround(
                        (infrared ? 0.9 : SimFilmTransmission((x + 0.5) / k, (y + 0.5) / k, ch)) * 65535));
    // Dust goes on after the even 0.9 background has been written, since FillDisc blends with the
    // samples already there.
    if (infrared)
        AddDust(image.get(), k, seed);
    cache[key] = image;
    return image;
}

}  // namespace

std::vector<SimCross> SimChartCrosses()
{
    // 8 columns by 11 rows make 88 crosses, listed row by row. The last half inch of the 8.5 inch
    // page has none, and SimChartReflectance must keep to the same limit.
    std::vector<SimCross> crosses;
    for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 8; ++i)
            crosses.push_back({(i + 0.5) * kInch, (j + 0.5) * kInch});
    return crosses;
}

double SimChartGrey(int step)
{
    // Step 0 gives 0.03, step 3 gives 0.32 and step 9 gives 0.90. The step is not clamped, so
    // callers keep it within 0 to 9.
    return 0.03 + step * (0.90 - 0.03) / 9.0;
}

// Computes from the geometry what RenderChart paints, with hard edges in place of area coverage.
// The two must be changed together, or the ground truth no longer matches the raster.
double SimChartReflectance(double x, double y, int channel)
{
    if (x < 0 || y < 0 || x >= kChartWidth || y >= kChartHeight)
        return kLidReflectance;
    // The only cross that can reach a point is the one at the centre of its square inch. For x =
    // 5000 the cell is 1, so cx = 1.5 * 4800 = 7200.
    double cx = (std::floor(x / kInch) + 0.5) * kInch, cy = (std::floor(y / kInch) + 0.5) * kInch;
    double dx = std::fabs(x - cx), dy = std::fabs(y - cy);
    // Cells starting at 8 inch have their centre at 8.5 inch, on the page's edge, where no cross
    // is drawn.
    if (cx < 8 * kInch && ((dx <= kCrossArm && dy < kCrossBar / 2) || (dy <= kCrossArm && dx < kCrossBar / 2)))
        return kChartInk;
    // The bounds on x keep the step within 0 to 9. At x = 10000 it is (10000 - 4800) / 2880 = 1.8,
    // so step 1.
    if (y >= kWedgeTop && y < kWedgeBottom && x >= kInch && x < 7.0 * kInch)
        return SimChartGrey(static_cast<int>((x - kInch) / (0.6 * kInch)));
    if (y >= kPatchTop && y < kPatchBottom)
        for (const Patch& p : kColourPatches)
            if (x >= p.x0 * kInch && x < p.x1 * kInch)
                return channel == 0 ? p.r : channel == 1 ? p.g : p.b;
    return kChartPaper;
}

double SimFilmTransmission(double x, double y, int channel)
{
    // Beyond the frame there is no film to absorb light, so everything passes.
    if (x < 0 || y < 0 || x >= kFrameWidth || y >= kFrameHeight)
        return 1.0;
    double q = 1200.0;  // crosses every 0.25 in
    double cx = (std::floor(x / q) + 0.5) * q, cy = (std::floor(y / q) + 0.5) * q;
    double dx = std::fabs(x - cx), dy = std::fabs(y - cy);
    // Arms reach 240 units from the centre and bars are 48 units wide, on a grid of 1200 units.
    if ((dx <= 240 && dy < 24) || (dy <= 240 && dx < 24))
        return 0.01;
    // Rises from 0.05 at the left edge to 0.90 at the right. Halfway across, the green channel
    // gives (0.05 + 0.425) * 0.8 = 0.38.
    double wedge = 0.05 + 0.85 * x / kFrameWidth;
    static const double tint[3] = {1.0, 0.8, 0.6};  // the orange-brown of the film base
    return wedge * tint[channel % 3];
}

std::vector<SimCross> SimTemplateMarks(int templateType)
{
    static const double one[][2] = {{119, 293}, {329, 293}, {538, 293}, {749, 293},
                                    {119, 810}, {329, 810}, {538, 810}, {749, 810}};
    static const double two[][2] = {{187, 204}, {187, 321}, {187, 496}, {187, 607}, {187, 782}, {187, 899},
                                    {509, 204}, {509, 321}, {509, 496}, {509, 607}, {509, 782}, {509, 899},
                                    {687, 204}, {687, 321}, {687, 496}, {687, 607}, {687, 782}, {687, 899}};
    static const double three[][2] = {{125, 212}, {750, 30}, {167, 755}, {380, 755}, {703, 755}};
    std::vector<SimCross> marks;
    auto add = [&marks](const double (*table)[2], size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Table entries are in 1/100 inch, and 4800 / 100 = 48 units each.
            const SimCross m{table[i][0] * 48.0, table[i][1] * 48.0};
            const double x = kAdapterX + m.x, y = kAdapterY + m.y, r = kMarkDiameter / 2;
            // A bounding-box test of the mark against the three bands of the strip. Entry (750,
            // 30) lies at glass x 37416, y 9782, within 37284 to 41124 and 7662 to 11662, so type
            // 3 yields four marks instead of five.
            if (x + r > kCodeX && x - r < kCodeX + 3 * kCodeBand && y + r > kCodeTop && y - r < kCodeBottom)
                continue;  // (750, 30) of the large-format template: the code strip is solid there
            marks.push_back(m);
        }
    };
    // A type outside 1 to 3 yields an empty list.
    if (templateType == 1)
        add(one, 8);
    else if (templateType == 2)
        add(two, 18);
    else if (templateType == 3)
        add(three, 5);
    return marks;
}

// Adapters other than 2, including 0 for none, get the senior origin, so Init can call this
// without checking for an adapter.
void SimFilmOrigin(int adapter, double* x, double* y)
{
    *x = adapter == 2 ? kJuniorFilmX : kSeniorFilmX;
    *y = adapter == 2 ? kJuniorFilmY : kSeniorFilmY;
}

void SimGlassTolerance(uint32_t seed, double* dx, double* dy, double* irDx, double* irDy)
{
    // A fixed integer recurrence, so a seed gives the same tolerance on any platform. The four
    // outputs take successive draws; reordering them would change the glass position for every
    // seed.
    uint32_t s = seed * 747796405u + 2891336453u;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        // Takes bits 8 to 23 of the state, giving a value from 0 up to but not including 1. The
        // glass offsets are then rounded to whole units, while the infrared shifts keep their
        // fraction within 3.5 units.
        return ((s >> 8) & 0xFFFF) / 65536.0;
    };
    *dx = std::round((next() * 2 - 1) * 24.0);
    *dy = std::round((next() * 2 - 1) * 24.0);
    *irDx = (next() * 2 - 1) * 3.5;
    *irDy = (next() * 2 - 1) * 3.5;
}

// Must succeed before PrepareColumns or either of the row methods is called, since they read the
// rasters, pitches and offsets set here. After a false result the scene may be only partly filled.
bool CSimScene::Init(const SceneOptions& options, std::string* error)
{
    m_options = options;
    SimGlassTolerance(options.seed, &m_dx, &m_dy, &m_irDx, &m_irDy);
    if (!options.target.empty()) {
        auto image = std::make_shared<CSimImage>();
        if (!LoadPng(options.target, image.get(), error))
            return false;
        m_document = image;
    } else {
        m_document = RenderChart(options.targetDpi);
    }
    // The pitch comes from the options even for a loaded PNG, so targetDpi and filmDpi have to
    // state the resolution of the files given. Both must be above zero.
    m_docPitch = kInch / options.targetDpi;
    m_filmPitch = kInch / options.filmDpi;
    if (!options.film.empty()) {
        auto image = std::make_shared<CSimImage>();
        if (!LoadPng(options.film, image.get(), error))
            return false;
        m_film = image;
    } else if (options.adapter == 0) {
        // No adapter, no film: a clear placeholder keeps the lookups uniform.
        auto clear = std::make_shared<CSimImage>();
        clear->width = clear->height = clear->channels = 1;
        clear->samples.assign(1, 65535);
        m_film = clear;
    } else {
        m_film = RenderFrame(options.filmDpi, false, options.seed);
    }
    if (!options.ir.empty()) {
        auto image = std::make_shared<CSimImage>();
        if (!LoadPng(options.ir, image.get(), error))
            return false;
        m_ir = image;
    } else {
        // The film raster must already be chosen here, because the infrared image either reuses
        // the placeholder or copies the film's size.
        if (options.film.empty()) {
            m_ir = options.adapter ? RenderFrame(options.filmDpi, true, options.seed) : m_film;
        } else {
            // The dyes of a film are clear in infrared: only its dust shows.
            auto clear = std::make_shared<CSimImage>();
            clear->width = m_film->width;
            clear->height = m_film->height;
            clear->channels = 1;
            clear->samples.assign(static_cast<size_t>(clear->width) * clear->height, static_cast<uint16_t>(0.9 * 65535));
            AddDust(clear.get(), options.filmDpi / kInch, options.seed);
            m_ir = clear;
        }
    }
    SimFilmOrigin(options.adapter, &m_filmX, &m_filmY);
    for (SimCross m : SimTemplateMarks(options.templateType))
        m_templateMarks.push_back({m.x + kAdapterX + m_dx, m.y + kAdapterY + m_dy});
    return true;
}

// Turns the glass x of each output pixel into a raster column and fraction for document, film and
// infrared, so the row methods need no divisions per pixel. The caller fills c->x first, and the
// lookups hold only for this scene's rasters and offsets.
void CSimScene::PrepareColumns(CSimColumns* c) const
{
    size_t n = c->x.size();
    auto map = [n](const std::vector<double>& xs, double origin, double pitch, int width, double scale,
                   std::vector<int32_t>* index, std::vector<float>* frac, int32_t* span) {
        index->assign(n, -1);
        frac->assign(n, 0.0f);
        // An empty span, first = width and last = -1, which stays so when no pixel meets the
        // raster; RasterRow then reads no columns.
        span[0] = width;
        span[1] = -1;
        for (size_t i = 0; i < n; ++i) {
            double x = kOpticalCentreX + (xs[i] - kOpticalCentreX) * scale;
            // Whole values of p are pixel centres. With pitch 16 and origin 1556, x = 1580 gives
            // 24 / 16 - 0.5 = 1.0, exactly the centre of column 1.
            double p = (x - origin) / pitch - 0.5;
            if (p < -0.5 || p >= width - 0.5)
                continue;
            // Within half a pixel of the left edge the floor is -1; index 0 with fraction 0 then
            // holds the first column's value. At the right edge the index can be width - 1, whose
            // neighbour is the extra entry RasterRow adds.
            double f = std::floor(p);
            (*index)[i] = static_cast<int32_t>(std::max(0.0, f));
            (*frac)[i] = f < 0 ? 0.0f : static_cast<float>(p - f);
            span[0] = std::min(span[0], (*index)[i]);
            span[1] = std::max(span[1], (*index)[i] + 1);
        }
    };
    map(c->x, kDocumentX + m_dx, m_docPitch, m_document->width, 1.0, &c->docIndex, &c->docFrac, c->docSpan);
    map(c->x, m_filmX + m_dx, m_filmPitch, m_film->width, 1.0, &c->filmIndex, &c->filmFrac, c->filmSpan);
    std::vector<double> shifted(c->x);
    // Dividing by the scale cancels the multiplication inside map, so the infrared shift ends up
    // as exactly m_irDx units on the film.
    for (double& x : shifted)
        x += m_irDx / kIrScale;
    map(shifted, m_filmX + m_dx, m_filmPitch, m_ir->width, kIrScale, &c->irIndex, &c->irFrac, c->irSpan);
}

void CSimScene::RasterRow(const CSimImage& image, double row0, double row1, int channel, const int32_t span[2],
                          std::vector<float>* out) const
{
    // The bilinear interpolant between row centres (held at the end rows beyond them) integrated
    // over the rows passed: a weight per raster row, a few rows summed in each pass over the row.
    // Channel 3 averages an RGB raster.
    constexpr int kBatch = 4;
    const int ch = image.channels;
    const double last = image.height - 1.0;
    const double p0 = row0 - 0.5, p1 = row1 - 0.5;
    // One entry more than the raster is wide, for the k + 1 of the last column. Columns outside
    // the span are not written and may hold values of an earlier call, so callers read through the
    // index of the same span.
    out->resize(image.width + 1);
    float* o = out->data();
    // The columns read; the one past the raster's end repeats its last.
    const int from = std::max(span[0], 0), to = std::min(span[1], image.width - 1);
    int rows[kBatch];
    float weights[kBatch];
    int n = 0;
    bool first = true;
    auto pass = [&]() {
        const uint16_t* a[kBatch];
        for (int k = 0; k < n; ++k)
            a[k] = &image.samples[static_cast<size_t>(rows[k]) * image.width * ch];
        for (int x = from; x <= to; ++x) {
            // The first pass overwrites the row and later ones add to it, which avoids clearing
            // the buffer beforehand.
            float v = first ? 0.0f : o[x];
            for (int k = 0; k < n; ++k) {
                const uint16_t* s = a[k] + static_cast<size_t>(x) * ch;
                // A raster of one channel ignores the channel number; otherwise three samples per
                // pixel are expected.
                v += weights[k] * (ch == 1 ? s[0] : channel >= 3 ? (s[0] + s[1] + s[2]) / 3.0f : s[channel]);
            }
            o[x] = v;
        }
        first = false;
        n = 0;
    };
    auto add = [&](int row, double weight) {
        if (weight <= 0)
            return;
        // Merges weights for a row still waiting in the batch. A row that was already summed in an
        // earlier pass is simply added again, with the same total.
        for (int k = 0; k < n; ++k)
            if (rows[k] == row) {
                weights[k] += static_cast<float>(weight / 65535.0);
                return;
            }
        if (n == kBatch)
            pass();
        rows[n] = row;
        // Dividing by 65535 here scales the samples to 0..1 as part of the weighting.
        weights[n++] = static_cast<float>(weight / 65535.0);
    };
    // Without travel there is nothing to integrate, and dividing by the length would fail, so the
    // two neighbouring rows are interpolated directly.
    if (p1 - p0 < 1e-9) {
        const double p = std::clamp(p0, 0.0, last);
        const int r = static_cast<int>(p);
        add(r, 1.0 - (p - r));
        add(std::min(r + 1, image.height - 1), p - r);
    } else {
        // The part of the travel before the first row centre counts wholly for row 0, and the next
        // line does the same for the last row. For rows 0 to 1, p runs from -0.5 to 0.5: row 0
        // gets 0.5 here and 0.375 from the loop, row 1 gets 0.125, in total 1.
        add(0, std::max(0.0, std::min(p1, 0.0) - p0) / (p1 - p0));
        add(image.height - 1, std::max(0.0, p1 - std::max(p0, last)) / (p1 - p0));
        const double q0 = std::clamp(p0, 0.0, last), q1 = std::clamp(p1, 0.0, last);
        // Visits each row whose hat reaches the clamped travel. For rows 10 to 12, p runs from 9.5
        // to 11.5 and rows 9 to 12 weigh 0.0625, 0.4375, 0.4375 and 0.0625.
        for (int r = static_cast<int>(q0); r <= std::min(static_cast<int>(std::ceil(q1)), image.height - 1); ++r)
            add(r, (HatIntegral(q1 - r) - HatIntegral(q0 - r)) / (p1 - p0));
    }
    // Sums what is left in the batch. If no pass has run yet, it runs even without weights, so the
    // output does not keep old values.
    if (n > 0 || first)
        pass();
    if (span[1] >= image.width)
        o[image.width] = o[image.width - 1];
}

void CSimScene::Reflective(const CSimColumns& c, double y0, double y1, int channel, float* out) const
{
    const size_t n = c.x.size();
    // Takes the tolerance out of y here, whereas in x it is added to the origins, because the
    // column positions in c.x stay uncorrected.
    const double g0 = y0 - m_dy, g1 = y1 - m_dy;  // glass frame
    const double gy = 0.5 * (g0 + g1);
    // Strip or lid is decided by the middle of the travel, so a line changes from one to the other
    // as a whole.
    float base = static_cast<float>(gy >= kStripStart && gy < kStripEnd ? kStripReflectance : kLidReflectance);
    std::fill(out, out + n, base);
    double from = 0, to = 0;
    const float share = static_cast<float>(RasterShare((g0 - kDocumentY) / m_docPitch, (g1 - kDocumentY) / m_docPitch,
                                                       m_document->height, &from, &to));
    if (share > 0) {
        // m_rowA and m_cover are scratch buffers shared by the const row methods, so calls on one
        // scene must not run at the same time.
        RasterRow(*m_document, from, to, channel, c.docSpan, &m_rowA);
        for (size_t i = 0; i < n; ++i) {
            int32_t k = c.docIndex[i];
            // Mixes the document in by the share of the travel that lies on it. With paper 0.88,
            // lid 0.85 and a share of 0.75, the result is 0.85 + 0.03 * 0.75 = 0.8725. Pixels
            // beside the document keep the base value.
            if (k >= 0)
                out[i] += (m_rowA[k] + (m_rowA[k + 1] - m_rowA[k]) * c.docFrac[i] - out[i]) * share;
        }
    }
    const double mx = kMarkX + m_dx;
    // The mark is blended last, over the strip it lies on.
    if (DiscCover(n, c.pixelWidth, mx, kMarkY, kMarkDiameter / 2, g0, g1, [&c](size_t i) { return c.x[i]; }, &m_cover))
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(out[i] * (1 - m_cover[i]) + kMarkReflectance * m_cover[i]);
}

void CSimScene::Transmissive(const CSimColumns& c, double y0, double y1, int channel, bool ir, float* out) const
{
    const size_t n = c.x.size();
    const double g0 = y0 - m_dy, g1 = y1 - m_dy;
    const double gy = 0.5 * (g0 + g1);
    // The calibration window is open in every template.
    const bool window = gy >= kCalibrationWindowTop && gy < kCalibrationWindowBottom;
    // Without a template the light passes unhindered, so the starting value is 1.
    float body = static_cast<float>(m_options.templateType && !window ? kTemplateBody : 1.0);
    std::fill(out, out + n, body);
    // Template code: the open slots of the three bands of the code strip.
    const double codeX = kCodeX + m_dx;
    if (m_options.templateType && gy >= kCodeTop && gy < kCodeBottom) {
        static const int open[4][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        int t = std::clamp(m_options.templateType, 0, 3);
        for (size_t i = 0; i < n; ++i) {
            const double u = c.x[i] - codeX;
            // floor, unlike a cast, gives -1 just left of the strip, so those pixels fail the band
            // test. At u = 1350 the band is 1 and inSlot is 1350 - 1280 - 32 = 38, inside the
            // slot, which is clear only for type 2.
            const int band = static_cast<int>(std::floor(u / kCodeBand));
            const double inSlot = u - band * kCodeBand - kCodeSlot;
            if (band >= 0 && band < 3 && open[t][band] && inSlot >= 0 && inSlot < kCodeSlotWidth)
                out[i] = 1.0f;
        }
    }
    // The infrared raster can differ in size from the film's, so height, span, index and fraction
    // must all come from the same one of the two.
    const CSimImage& film = ir ? *m_ir : *m_film;
    const double shift = (ir ? m_irDy : 0.0) + m_filmY;
    double from = 0, to = 0;
    const float share = static_cast<float>(
        RasterShare((g0 - shift) / m_filmPitch, (g1 - shift) / m_filmPitch, film.height, &from, &to));
    if (share > 0) {
        RasterRow(film, from, to, ir ? 0 : channel, ir ? c.irSpan : c.filmSpan, &m_rowA);
        const std::vector<int32_t>& index = ir ? c.irIndex : c.filmIndex;
        const std::vector<float>& frac = ir ? c.irFrac : c.filmFrac;
        for (size_t i = 0; i < n; ++i) {
            int32_t k = index[i];
            // The film value replaces the template body in proportion to the share and is not
            // multiplied by it, so the film area acts as an opening in the template.
            if (k >= 0)
                out[i] += (m_rowA[k] + (m_rowA[k + 1] - m_rowA[k]) * frac[i] - out[i]) * share;
        }
    }
    // The same scaling about the optical centre and the same shift that PrepareColumns gives the
    // infrared lookups. At x = 31000 it yields 21000 + 10000 * 0.9936 = 30936, plus m_irDx.
    const auto xOf = [&c, ir, this](size_t i) {
        return ir ? kOpticalCentreX + (c.x[i] - kOpticalCentreX) * kIrScale + m_irDx : c.x[i];
    };
    for (const SimCross& m : m_templateMarks)
        if (DiscCover(n, c.pixelWidth, m.x, m.y, kMarkDiameter / 2, g0, g1, xOf, &m_cover))
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(out[i] * (1 - m_cover[i]) + m_cover[i]);
}

}  // namespace sim
