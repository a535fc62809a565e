// What the sensor looks at: the glass with strip, mark and document, and the adapters' film and templates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "png.h"

namespace sim {

// Glass frame in 1/4800 inch before the seeded tolerance offset (sim/README.md).
constexpr double kMarkX = 1096.0;
constexpr double kMarkY = 560.0;
constexpr double kMarkDiameter = 48.0;
constexpr double kStripStart = -600.0;
constexpr double kStripEnd = 2200.0;
constexpr double kDocumentX = kMarkX + 460.0;
constexpr double kDocumentY = 2716.0;
// Adapter scans: window position (0, 0) before the interface's adapter offsets, where the
// driver's chain puts it (traced through film scans, sim/README.md): x by the difference of
// RefPosOffset_X_600 and RefPosOffset_TMA_X_600 left of the document; y after the warm-up move
// of WarmupArea y (4100), with RefPosOffset_TMA_Y_600 (2486) in place of RefPosOffset_Y_600 (960).
constexpr double kAdapterX = kDocumentX - (464.0 - 324.0);
constexpr double kAdapterY = kDocumentY + 4100.0 + 2486.0 - 960.0;
// The film's top-left corner lies where a scan with the caller's left 0 and top 0 begins: the
// adapter's offsets (120/300, 40/300 inch large; 1046/300, 48/300 inch small) further on.
constexpr double kSeniorFilmX = kAdapterX + 1920.0, kSeniorFilmY = kAdapterY + 640.0;
constexpr double kJuniorFilmX = kAdapterX + 16736.0, kJuniorFilmY = kAdapterY + 768.0;
// The clear calibration window of the templates, full width, under the warm-up and the white
// shading of every film scan.
constexpr double kCalibrationWindowTop = 5600.0, kCalibrationWindowBottom = 6900.0;
// The code strip read by the template detection: three bands of 1280 units from its left, each
// with a slot (kCodeSlot from the band's left) where the code opens it. The slots lie inside the
// detection's bands whether it works from the measured mark or, before any reference step, from
// the stored position 0 (1096 units left, 560 up).
constexpr double kCodeX = kMarkX + 188.0 + 36000.0;
constexpr double kCodeBand = 1280.0;
constexpr double kCodeSlot = 32.0, kCodeSlotWidth = 96.0;
constexpr double kCodeTop = kMarkY + 7102.0, kCodeBottom = kMarkY + 11102.0;
// The large adapter's lamp carriage: its home lies this far down the bed from the flatbed's; the
// lamp lights the film within its reach of the flatbed carriage: from the warm-up of every film
// scan and the template detection with or without a measured mark.
constexpr double kAdapterLampHome = 5500.0;
constexpr double kAdapterLampReach = 480.0;
constexpr double kOpticalCentreX = 21000.0;
constexpr double kIrScale = 0.9936;
constexpr double kStripReflectance = 0.92;
constexpr double kLidReflectance = 0.85;
constexpr double kMarkReflectance = 0.04;
constexpr double kTemplateBody = 0.002;

// The built-in test chart: letter paper (8.5 x 11 in) with exact features, in 1/4800 inch from
// the document's top-left corner.
constexpr double kChartWidth = 8.5 * 4800.0;
constexpr double kChartHeight = 11.0 * 4800.0;
constexpr double kChartPaper = 0.88;
constexpr double kChartInk = 0.03;
struct SimCross {
    double x, y;  // centre
};
// Crosses at (i + 0.5, j + 0.5) inch, arms 0.1 in, bars 0.02 in wide.
std::vector<SimCross> SimChartCrosses();
constexpr double kCrossArm = 480.0;
constexpr double kCrossBar = 96.0;
// Grey wedge: 10 steps of 0.6 in from x 1.0 in, y 1.0-1.3 in; step k reflects SimChartGrey(k).
double SimChartGrey(int step);
// The chart's reflectance (0..1) at a point, channel 0 R, 1 G, 2 B: the ground truth.
double SimChartReflectance(double x, double y, int channel);

// The built-in film frame (36 x 24 mm at the film origin): transmission rising left to right
// with opaque crosses every 0.25 in; its infrared image is clear with opaque dust spots.
constexpr double kFrameWidth = 36.0 / 25.4 * 4800.0;
constexpr double kFrameHeight = 24.0 / 25.4 * 4800.0;
double SimFilmTransmission(double x, double y, int channel);

// Template reference marks of template type 1-3 in 1/4800 inch from (kAdapterX, kAdapterY), the
// alignment tables' 1/100-inch positions. A mark on the code strip is not cut.
std::vector<SimCross> SimTemplateMarks(int templateType);
// The film origin (top-left) in the glass frame for adapter 1 (senior) or 2 (junior).
void SimFilmOrigin(int adapter, double* x, double* y);

// The seeded tolerance of the glass against the sensor (1/4800 inch, at most 24 each way) and the
// sub-pixel shift of the infrared image; the same numbers CSimScene uses for that seed.
void SimGlassTolerance(uint32_t seed, double* dx, double* dy, double* irDx, double* irDy);

// Per-pixel column lookups of one scan, made once by PrepareColumns.
struct CSimColumns {
    std::vector<double> x;        // glass x of each output pixel (centre)
    double pixelWidth = 1.0;      // in 1/4800 inch
    std::vector<int32_t> docIndex;  // raster column (or -1 outside) and fraction
    std::vector<float> docFrac;
    std::vector<int32_t> filmIndex;
    std::vector<float> filmFrac;
    std::vector<int32_t> irIndex;
    std::vector<float> irFrac;
    // The raster columns each lookup reads (k and k + 1), first and last; none when last < first.
    int32_t docSpan[2] = {0, -1}, filmSpan[2] = {0, -1}, irSpan[2] = {0, -1};
};

struct SceneOptions {
    std::string target, film, ir;
    double targetDpi = 300.0;
    double filmDpi = 1200.0;
    int templateType = 1;
    int adapter = 0;  // 0 none, 1 senior, 2 junior
    uint32_t seed = 1;
};

class CSimScene {
public:
    // Loads the PNGs (or renders the built-in chart and frame); false with a reason.
    bool Init(const SceneOptions& options, std::string* error);

    // The seeded tolerance of the glass against the sensor, in 1/4800 inch.
    double OffsetX() const { return m_dx; }
    double OffsetY() const { return m_dy; }
    double IrShiftX() const { return m_irDx; }
    double IrShiftY() const { return m_irDy; }

    void PrepareColumns(CSimColumns* columns) const;
    // Reflectance (0..1) for channel 0-2 (3: the mean of the three) averaged over the glass rows
    // y0 .. y1 that pass the cells during one exposure (y0 = y1: that row alone).
    void Reflective(const CSimColumns& columns, double y0, double y1, int channel, float* out) const;
    // Transmission through the adapter over the same travel: film and template; infrared when ir.
    void Transmissive(const CSimColumns& columns, double y0, double y1, int channel, bool ir, float* out) const;

private:
    // The raster's rows row0 .. row1 (raster pixels) averaged, bilinear between row centres, in
    // the columns span[0] .. span[1].
    void RasterRow(const CSimImage& image, double row0, double row1, int channel, const int32_t span[2],
                   std::vector<float>* out) const;

    SceneOptions m_options;
    std::shared_ptr<const CSimImage> m_document;
    std::shared_ptr<const CSimImage> m_film;
    std::shared_ptr<const CSimImage> m_ir;
    double m_docPitch = 16.0;   // 1/4800 inch per raster pixel
    double m_filmPitch = 4.0;
    double m_dx = 0, m_dy = 0, m_irDx = 0, m_irDy = 0;
    std::vector<SimCross> m_templateMarks;  // glass frame
    double m_filmX = kSeniorFilmX, m_filmY = kSeniorFilmY;  // glass frame
    mutable std::vector<float> m_rowA, m_rowB, m_cover;
};

}  // namespace sim
