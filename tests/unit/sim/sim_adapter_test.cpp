// The transparency adapters: detection lines, film and template marks through the adapter lamps, the infrared pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim/scene.h"
#include "sim_rig.h"

using simtest::CSimRig;
using simtest::FreshPath;
using simtest::ScanSetup;

namespace {

// Drives a sense select low, reads the sense input, drives it high again (as the detection does).
bool Sense(CSimRig& rig, int selectRegister, BYTE selectBit, int inputRegister, BYTE inputBit)
{
    BYTE select = 0, input = 0;
    rig.chip.ReadRegister(selectRegister, &select);
    rig.chip.WriteRegister(selectRegister, select & ~selectBit);
    rig.chip.ReadRegister(inputRegister, &input);
    rig.chip.WriteRegister(selectRegister, select | selectBit);
    return (input & inputBit) == 0;
}

uint32_t SeedOf(const std::string& path)
{
    return static_cast<uint32_t>(std::stoul(path.substr(path.find("seed=") + 5)));
}

// Centre (glass x) of the brightest run of a 600 dpi trad read starting at cell `start`.
double BrightCentre(const std::vector<uint8_t>& image, uint32_t pixels, uint32_t start, int channel)
{
    std::vector<double> v(pixels);
    for (uint32_t p = 0; p < pixels; ++p)
        v[p] = CSimRig::Sample(image, p * 3 + channel);
    double high = *std::max_element(v.begin(), v.end()), low = *std::min_element(v.begin(), v.end());
    double sum = 0, weight = 0;
    for (uint32_t p = 0; p < pixels; ++p) {
        double w = std::max(0.0, v[p] - (high + low) / 2);
        sum += w * p;
        weight += w;
    }
    double pixel = weight > 0 ? sum / weight : -1;
    return 352 + (start + pixel + 0.5 - 60) * 8;
}

// One line of `pixels` cells from cell `start` through the adapter lamp alone (lamps A and B off),
// with the flatbed carriage where it stands.
bool AdapterLampLine(CSimRig& rig, uint32_t start, uint32_t pixels, std::vector<uint8_t>* image)
{
    ScanSetup scan;
    scan.start = start;
    scan.pixels = pixels;
    scan.lines = 1;
    scan.lamps = false;
    return rig.chip.WriteRegister(0xA6, 0x20) && rig.chip.WriteRegister(0x03, 0x30) && rig.Start(scan) &&
           rig.Read(pixels * 6, image);
}

}  // namespace

TEST(SimAdapter, DetectionLinesAnswerOnlyWhileSensing)
{
    struct Case {
        const char* model;
        bool senior, junior;
    } cases[] = {{"flatbed", false, false}, {"senior", true, false}, {"junior", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        CSimRig rig;
        ASSERT_TRUE(rig.Open(FreshPath(c.model)));
        EXPECT_EQ(Sense(rig, 0xA7, 0x08, 0xA6, 0x08), c.senior);
        EXPECT_EQ(Sense(rig, 0x6E, 0x80, 0x6C, 0x80), c.junior);
        // Not sensing, the lines read back as the step latches the driver writes.
        BYTE v = 0;
        ASSERT_TRUE(rig.chip.WriteRegister(0x6C, 0x80));
        ASSERT_TRUE(rig.chip.ReadRegister(0x6C, &v));
        EXPECT_EQ(v & 0x80, 0x80);
    }
}

TEST(SimAdapter, TemplateMarkThroughTheAdapterLampAndMagnifiedInInfrared)
{
    // Mark (119, 293) of the slide template, in 1/100 inch from the adapter scan's window origin.
    const double markX = sim::kAdapterX + 119 * 48.0, markY = sim::kAdapterY + 293 * 48.0;
    std::string path = FreshPath("junior", "template=1");
    CSimRig rig;
    ASSERT_TRUE(rig.Open(path));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ASSERT_TRUE(rig.MoveBy(static_cast<uint32_t>(markY) & ~1u));
    double dx, dy, irDx, irDy;
    sim::SimGlassTolerance(SeedOf(path), &dx, &dy, &irDx, &irDy);
    ScanSetup scan;
    scan.start = 800;
    scan.pixels = 200;
    scan.lines = 1;
    scan.lamps = false;
    // Adapter side, adapter lamp A.
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x20));
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x30));
    std::vector<uint8_t> visible, infrared;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6, &visible));
    ASSERT_TRUE(rig.Stop());
    double seen = BrightCentre(visible, scan.pixels, scan.start, 0);
    EXPECT_NEAR(seen, markX + dx, 6.0);
    // Infrared lamp alone: the same mark at x' = C + (x - C) x 0.9936 + shift.
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x00));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA8, 0x05));
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6, &infrared));
    double ir = BrightCentre(infrared, scan.pixels, scan.start, 0);
    double expected = sim::kOpticalCentreX + (markX + dx - irDx - sim::kOpticalCentreX) / sim::kIrScale;
    EXPECT_NEAR(ir, expected, 6.0);
    EXPECT_LT(ir, seen - 60);  // left of the optical centre the infrared image is wider
}

// The templates' calibration window is clear across the bed; the large adapter's lamp lights it
// only while the flatbed carriage stands within reach of the lamp carriage (here at its home).
TEST(SimAdapter, CalibrationWindowAndTheLampCarriage)
{
    struct Case {
        const char* model;
        double y;  // flatbed carriage, glass frame
        bool bright;
    } cases[] = {{"senior", sim::kAdapterLampHome + 0.5 * sim::kAdapterLampReach, true},
                 {"senior", sim::kAdapterLampHome + 1.5 * sim::kAdapterLampReach, false},  // the lamp stayed home
                 {"junior", sim::kAdapterLampHome + 1.5 * sim::kAdapterLampReach, true},
                 {"junior", sim::kCalibrationWindowBottom + 200, false},  // template body
                 {"junior", sim::kCalibrationWindowTop - 200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " at " << c.y);
        std::string path = FreshPath(c.model, "template=1");
        CSimRig rig;
        ASSERT_TRUE(rig.Open(path));
        ASSERT_TRUE(rig.Warm());
        ASSERT_TRUE(rig.AfeNeutral());
        double dx, dy, irDx, irDy;
        sim::SimGlassTolerance(SeedOf(path), &dx, &dy, &irDx, &irDy);
        ASSERT_TRUE(rig.MoveBy(static_cast<uint32_t>(c.y + dy) & ~1u));
        std::vector<uint8_t> image;
        ASSERT_TRUE(AdapterLampLine(rig, 100, 5000, &image));
        for (uint32_t p = 100; p < 5000; p += 1200) {
            const int v = CSimRig::Sample(image, p * 3 + 1);
            EXPECT_EQ(v > 10000, c.bright) << "pixel " << p << " level " << v;
        }
    }
}

TEST(SimAdapter, AdapterLampsOnAFlatbedGiveNoLight)
{
    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("flatbed")));
    ASSERT_TRUE(rig.Warm());
    ASSERT_TRUE(rig.AfeNeutral());
    ScanSetup scan;
    scan.lines = 1;
    scan.lamps = false;
    ASSERT_TRUE(rig.chip.WriteRegister(0xA6, 0x30));
    ASSERT_TRUE(rig.chip.WriteRegister(0x03, 0x30));
    std::vector<uint8_t> image;
    ASSERT_TRUE(rig.Start(scan));
    ASSERT_TRUE(rig.Read(scan.pixels * 6, &image));
    for (uint32_t p = 100; p < scan.pixels; p += 50)
        EXPECT_LT(CSimRig::Sample(image, p * 3 + 1), 2000) << p;  // dark level only
}

TEST(SimAdapter, TemplateCodeBandsTellTheTemplate)
{
    struct Case {
        int templateType;
        bool open[3];
    } cases[] = {{0, {true, true, true}}, {1, {true, false, false}}, {2, {false, true, false}}, {3, {false, false, true}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateType);
        std::string path = FreshPath("junior", "template=" + std::to_string(c.templateType));
        CSimRig rig;
        ASSERT_TRUE(rig.Open(path));
        ASSERT_TRUE(rig.Warm());
        ASSERT_TRUE(rig.AfeNeutral());
        ASSERT_TRUE(rig.MoveBy(9000));
        double dx, dy, irDx, irDy;
        sim::SimGlassTolerance(SeedOf(path), &dx, &dy, &irDx, &irDy);
        // Bands of 1280 units (160 pixels) from mark x + 188 + 36000, open in their slots only.
        double left = sim::kCodeX + dx;
        std::vector<uint8_t> image;
        ASSERT_TRUE(AdapterLampLine(rig, static_cast<uint32_t>((left - 352) / 8 + 60 - 0.5) + 1, 478, &image));
        for (int band = 0; band < 3; ++band) {
            int slot = static_cast<int>((sim::kCodeSlot + sim::kCodeSlotWidth / 2) / 8) + 160 * band;
            int v = CSimRig::Sample(image, slot * 3 + 1);
            EXPECT_EQ(v > 10000, c.open[band]) << "band " << band << " level " << v;
            int beside = 100 + 160 * band;  // a template's strip around the slot is closed
            EXPECT_EQ(CSimRig::Sample(image, beside * 3 + 1) > 10000, c.templateType == 0) << "band " << band;
        }
    }
}

TEST(SimAdapter, AdapterMoveCommandStartsTheFastMove)
{
    // Other bytes than E8 03 00 01 are not a command the chip knows.
    const UsbBackend* sim = SimBackend();
    UsbBackendDevice* raw = nullptr;
    UsbDeviceDescriptor descriptor{};
    ASSERT_EQ(sim->open(FreshPath("senior").c_str(), &raw, &descriptor), USB_OK);
    const BYTE wrong[4] = {0xE8, 0x03, 0x00, 0x02}, right[4] = {0xE8, 0x03, 0x00, 0x01};
    EXPECT_EQ(sim->control_write(raw, 0x8C, 0x1A, wrong, 4), USB_ERROR_IO);
    sim->close(raw);

    CSimRig rig;
    ASSERT_TRUE(rig.Open(FreshPath("senior")));
    ASSERT_TRUE(rig.WriteTable(4, std::vector<uint16_t>(255, 500)));
    ASSERT_TRUE(rig.WriteTable(5, std::vector<uint16_t>(255, 500)));
    ASSERT_TRUE(rig.chip.WriteRegister(0x6A, 2));
    ASSERT_TRUE(rig.chip.WriteRegister(0x5F, 2));
    ASSERT_TRUE(rig.chip.WriteRegisterValue(0x3D, 3, 300));
    ASSERT_TRUE(rig.chip.WriteRegister(0xA8, 0x00));  // adapter motor enabled
    ASSERT_TRUE(rig.chip.WriteRegister(0x6B, 0x81));
    ASSERT_TRUE(rig.chip.WriteRegister(0x02, 0x08));
    ASSERT_TRUE(rig.usb.WriteRegisters(0x8C, 4, right, 0x1A));
    BYTE busy = 0;
    ASSERT_TRUE(rig.usb.ReadRegisters(0x8E, 1, &busy, 0x1C));
    EXPECT_EQ(busy & 3, 2);
    rig.Clock()->Sleep(1000);
    ASSERT_TRUE(rig.usb.ReadRegisters(0x8E, 1, &busy, 0x1C));
    EXPECT_EQ(busy & 3, 0);
    BYTE status = 0;
    ASSERT_TRUE(rig.chip.WriteRegister(0xA9, 0x08));
    ASSERT_TRUE(rig.chip.ReadRegister(0x41, &status));
    EXPECT_EQ(status & 0x08, 0);  // the adapter carriage left home
}
