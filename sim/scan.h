// CSimScanRun: one run of the scan engine, from the registers at its start to the lines it delivers.
#pragma once

#include <cstdint>
#include <vector>

#include "scene.h"

namespace sim {

class CSimHardware;

// The CCD readout modes selected by register 0xAA bits 0-2 (sim/README.md).
struct SimReadoutMode {
    int dpi;            // D, cells per inch
    int cells;          // cells of a full readout
    int blackStart;     // optical black cells [blackStart, firstActive)
    int firstActive;
    double x0;          // glass x of the first active cell's left edge
    int subColumns;     // g
    bool mono;
    int staggered[12];  // lines at D: R group, G group, B group (g values each)
    double eref;        // exposure in pixel clocks that gives the nominal level
};
const SimReadoutMode& SimMode(int code);

class CSimScanRun {
public:
    // Takes every setting of the run from the registers as they stand.
    void Setup(CSimHardware& hw, double t0);

    // Device time when chip line j is ready; lines exposed by time t.
    double ReadyTime(uint32_t chipLine) const;
    uint32_t ReadyLines(double t) const;
    // Whether every line of the run (or of a stopped run) is ready, whether they are also all
    // taken, and when the last line becomes ready.
    bool AllReady(double t) const { return ReadyLines(t) >= RunLines(); }
    bool Complete(double t) const { return AllReady(t) && m_bytesTaken >= static_cast<uint64_t>(RunLines()) * bytesPerLine; }
    uint32_t RunLines() const { return m_stopTime >= 0 ? ReadyLines(m_stopTime) : chipLines; }
    double CompleteTime() const { return chipLines ? ReadyTime(chipLines - 1) : firstLineStart; }
    // Bytes waiting (ready, not taken) at time t.
    uint64_t Waiting(double t) const;
    // Makes the lines ready by t (bounded by the buffer) and hands out bytes.
    void Produce(CSimHardware& hw, double t);
    size_t Take(uint8_t* out, size_t n);
    size_t Buffered() const { return m_fifo.size() - m_head; }
    void Stop(double t);

    uint32_t bytesPerLine = 0;   // of one chip line
    uint32_t chipLines = 0;
    double lineTime = 0;         // microseconds of one device line
    double firstLineStart = 0;   // device time when device line 0 begins
    double exposure = 0;         // microseconds, the longest channel exposure
    bool feeding(double t) const { return t < firstLineStart && chipLines > 0; }

private:
    struct Half {
        CSimColumns columns;             // on the glass
        CSimColumns filmColumns;         // on the adapter's film plane
        std::vector<uint8_t> kind;       // 0 electrical black, 1 optical black, 2 active, 3 not read
        std::vector<uint8_t> subColumn;
        std::vector<float> dark;
        std::vector<float> mult[3];
        uint32_t shadingBase = 0;        // words
    };
    void GenerateDeviceLine(CSimHardware& hw, uint32_t line);
    // One chip line of the rows the cells pass between glass y0 and y1 during the exposure.
    void EmitHalf(CSimHardware& hw, const Half& half, double y0, double y1, double light, bool transmissive, bool ir);

    const SimReadoutMode* m_mode = nullptr;
    bool m_half = false;
    int m_channels = 3;
    int m_filter = 0;
    bool m_sixteen = false;
    bool m_shading = false;
    uint32_t m_unity = 0x2000;
    bool m_gamma = false;
    std::vector<uint8_t> m_lut[3];
    float m_gain[3] = {1, 1, 1};
    float m_offset[3] = {0, 0, 0};
    double m_rowOffset[2][3][4] = {};  // glass, film plane
    Half m_halves[2];
    uint32_t m_deviceLines = 0;
    uint32_t m_generated = 0;    // chip lines produced
    uint32_t m_taken = 0;        // chip lines handed out whole (bytes tracked below)
    uint64_t m_bytesTaken = 0;
    double m_stopTime = -1;
    std::vector<uint8_t> m_fifo;
    size_t m_head = 0;
    std::vector<float> m_rows[3][4];
    std::vector<uint16_t> m_line;
};

}  // namespace sim
