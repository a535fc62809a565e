// The reference-mark step and template detection through CDevice against the simulated scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "imaging/template.h"
#include "sim/scene.h"

using devtest::OpenSession;

namespace {

// The powered state is per path: a test that needs a cold scanner uses options of its own.
std::string SimPath(uint32_t seed, const std::string& model = "flatbed", const std::string& more = "")
{
    return "sim:" + model + "?seed=" + std::to_string(seed) + (more.empty() ? "" : "&" + more);
}

struct Stored {
    LONG x = 0, y = 0;
    WORD counter = 0;
};

Stored ReadStored(CDevice& device, int cached = 0)
{
    Stored s;
    EXPECT_EQ(device.GetReferenceOffsets(&s.x, &s.y, cached), 1);
    EXPECT_EQ(device.GetReferenceCounter(&s.counter), 1);
    return s;
}

}  // namespace

// The stored x names the start of the 600 dpi pixel whose centre is the mark (pixel k of the
// mark scan covers glass a0 + 8k .. a0 + 8k + 8); the scan window's pixel 0 starts there too.
constexpr double kHalfPixel600 = 4.0;

TEST(RefMarkDetect, StoresTheTrueMarkOverSeveralSeeds)
{
    std::vector<double> yMinusShift, yMinusShiftB;
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 17u, 40u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        double dx = 0, dy = 0, irx = 0, iry = 0;
        sim::SimGlassTolerance(seed, &dx, &dy, &irx, &iry);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, SimPath(seed)));
        ASSERT_EQ(device.HomeCarriages(), 1);
        ASSERT_EQ(device.RefMarkDetect(0, 0), 1);
        const Stored s = ReadStored(device);
        EXPECT_NEAR(s.x, sim::kMarkX + dx - kHalfPixel600, 4.0);
        EXPECT_EQ(s.counter, 1);
        yMinusShift.push_back(s.y - dy);
        // The lamp-B pass keeps the lamp-A x and stores only in the device.
        ASSERT_EQ(device.HomeCarriages(), 1);
        ASSERT_EQ(device.RefMarkDetect(1, 0), 1);
        const Stored b = ReadStored(device, 1);
        EXPECT_EQ(b.x, s.x);
        yMinusShiftB.push_back(b.y - dy);
        const Stored a = ReadStored(device);
        EXPECT_EQ(a.x, s.x);
        EXPECT_EQ(a.y, s.y);
        devtest::CloseSession(device);
    }
    // The y follows the glass as x does: one place across every seed, within half a pixel.
    // (Lamp B's mode moves differently; its own place, equally steady.)
    for (const std::vector<double>* ys : {&yMinusShift, &yMinusShiftB}) {
        const auto [lo, hi] = std::minmax_element(ys->begin(), ys->end());
        EXPECT_LE(*hi - *lo, 4.0);
    }
}

TEST(RefMarkDetect, DisabledAndFixedAreasScanNothing)
{
    struct Case {
        const char* area;
        uint32_t seed;
        LONG x, y;
    };
    const Case cases[] = {
        {"RefMarkArea=-1,0,1280,1080,16", 61, 0, 0},       // detection off: nothing stored
        {"RefMarkArea=-800,-1200,1280,1080,16", 62, 800, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        const std::string text = devtest::EditedSettings("RefMarkArea", c.area);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, "tap:" + SimPath(c.seed), &text));
        devtest::CSimTap::Clear();
        EXPECT_EQ(device.RefMarkDetect(0, 0), 0);
        for (const devtest::TapRecord& r : devtest::CSimTap::Records())
            EXPECT_NE(r.kind, devtest::TapRecord::BulkRead) << "an image was read";
        const Stored s = ReadStored(device);
        EXPECT_EQ(s.x, c.x);
        EXPECT_EQ(s.y, c.y);
        EXPECT_EQ(s.counter, 0);
        devtest::CloseSession(device);
    }
}

TEST(RefMarkDetect, QuickFormNeedsNoWarmUpAndClearsTheLampBits)
{
    double dx = 0, dy = 0, irx = 0, iry = 0;
    sim::SimGlassTolerance(63, &dx, &dy, &irx, &iry);
    CDevice device;
    ASSERT_TRUE(OpenSession(device, SimPath(63)));
    ASSERT_EQ(device.HomeCarriages(), 1);
    ASSERT_EQ(device.RefMarkDetect(0, 1), 1);
    const Stored s = ReadStored(device);
    // A cold lamp in overdrive still shows the mark.
    EXPECT_NEAR(s.x, sim::kMarkX + dx - kHalfPixel600, 4.0);
    EXPECT_EQ(s.counter, 1);
    BYTE bits = 0xFF;
    ASSERT_EQ(device.GetStoredLampBits(&bits), 1);
    EXPECT_EQ(bits, 0);
    devtest::CloseSession(device);
}

TEST(RefMarkDetect, ALampThatCannotWarmUpStoresNothing)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, SimPath(64, "flatbed", "fault=nolight")));
    ASSERT_EQ(device.HomeCarriages(), 1);
    EXPECT_EQ(device.RefMarkDetect(0, 0), 0);
    const Stored s = ReadStored(device);
    EXPECT_EQ(s.counter, 0);
    EXPECT_EQ(s.x, 0);
    devtest::CloseSession(device);
}

TEST(TemplateDetect, TheInsertedTemplateIsFound)
{
    struct Case {
        const char* model;
        const char* options;
        int type;
    };
    const Case cases[] = {
        {"senior", "template=0", kTemplateNone},   {"senior", "template=1", kTemplateSlides},
        {"senior", "template=2", kTemplateStrip},  {"senior", "template=3", kTemplateLarge},
        {"senior", "template=1&fault=nolight", kTemplateUnusable},  // the adapter stays dark
        {"junior", "template=2", kTemplateStrip},
    };
    uint32_t seed = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.options);
        CDevice device;
        ASSERT_TRUE(OpenSession(device, SimPath(++seed, c.model, c.options)));
        ASSERT_EQ(device.HomeCarriages(), 1);
        // The reference step of a scan comes first: the bands are found from the mark.
        device.RefMarkDetect(0, 1);
        ASSERT_EQ(device.HomeCarriages(), 1);
        int type = 99;
        EXPECT_EQ(device.TemplateDetect(&type), 1);
        EXPECT_EQ(type, c.type);
        devtest::CloseSession(device);
    }
}

TEST(TemplateDetect, NoWindowInTheSettingsIsRefused)
{
    const std::string text = devtest::EditedSettings("TemplateDetect");
    CDevice device;
    ASSERT_TRUE(OpenSession(device, SimPath(80, "senior"), &text));
    int type = 99;
    EXPECT_EQ(device.TemplateDetect(&type), 0);
    EXPECT_EQ(type, kTemplateNone);
    EXPECT_NE(device.GetErrorCode(), 0u);
    devtest::CloseSession(device);
}
