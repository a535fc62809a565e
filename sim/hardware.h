// CSimHardware: the powered state of one simulated scanner and its answers to the vendor requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/types.h"
#include "scene.h"

namespace sim {

struct SimFaults {
    uint64_t disconnectAt = 0;  // request N and all later fail (1-based; 0 none)
    uint64_t stallAt = 0;       // bulk read N never completes
    uint64_t markerAt = 0;      // register read N answers a wrong marker
    bool noLight = false;
    bool motorStuck = false;
};

struct SimOptions {
    std::string model;  // flatbed, senior, junior
    SceneOptions scene;
    bool realClock = false;
    bool fullSpeed = false;
    uint32_t seed = 1;
    std::string nvram;
    uint8_t buttons = 0;
    SimFaults faults;
};

// Parses "sim:<model>[?key=value&...]"; on failure returns USB_ERROR_NOT_FOUND (model) or
// USB_ERROR_INVALID_PARAM (option) with a reason.
int ParseSimPath(const char* path, SimOptions* options, std::string* reason);

// One carriage motion: step k ends at t0 + ends[k] (microseconds of device time).
struct CSimMotion {
    bool active = false;
    bool flatbed = false;
    bool adapter = false;
    bool returnAfter = false;  // a scan's motion: the automatic return may follow (0x02 bit 5)
    double t0 = 0;
    double direction = 1;      // +1 forward, -1 back
    double stepFlatbed = 0;    // 1/4800 inch per step
    double stepAdapter = 0;
    double startFlatbed = 0, startAdapter = 0;
    std::vector<double> ends;
};

class CSimScanRun;

class CSimHardware {
public:
    CSimHardware();
    ~CSimHardware();
    CSimHardware(const CSimHardware&) = delete;
    CSimHardware& operator=(const CSimHardware&) = delete;

    // Cold power-up with the options of the first open; false with a reason.
    bool Init(const SimOptions& options, std::string* reason);
    const SimOptions& Options() const { return m_options; }
    platform::IClock* Clock() { return m_clock; }

    // The device's cost of a request; advances virtual time, then catches up.
    void Spend(double microseconds);
    void CatchUp();
    double Now();  // microseconds of device time

    // Requests; each returns a UsbResult.
    int ControlRead(DWORD value, DWORD index, BYTE* data, DWORD length, bool wrongMarker);
    int ControlWrite(DWORD value, DWORD index, const BYTE* data, DWORD length);
    int BulkWrite(const BYTE* data, DWORD length);
    // Bulk-in: whether an announced read is in progress, bytes wanted now, and taking them.
    bool BulkInOpen() const;
    DWORD BulkWanted(DWORD length) const;   // bytes a transfer of `length` waits for
    DWORD BulkReady();                      // bytes that can be taken now
    double BulkReadyTime(DWORD bytes);      // device time when `bytes` are ready (infinity: never)
    DWORD BulkTake(BYTE* data, DWORD length);
    double BulkRate() const;                // bytes per microsecond

    // State for tests of the model (read-only views).
    double FlatbedPosition() const { return m_flatbedPos; }
    double LampBrightness(int lamp);  // 0 A, 1 B, 2 TA A, 3 TA B, 4 IR

private:
    friend class CSimScanRun;
    struct Lamp {
        bool powered = false;
        double warmth = 0;
        double poweredSince = 0;
    };

    void PowerUpRegisters();
    void ApplyRegister(uint8_t reg, uint8_t value);
    uint8_t ReadLiveRegister(uint8_t reg);
    void ChipReset();
    void UpdateLamps(double t);
    void RefreshLampSwitches(double t);
    double Brightness(int lamp, double t) const;
    bool LampLit(double t) const;
    void NvramCommand(uint8_t command);
    void SaveNvram();
    void SettleMotion(double t);
    bool BeginMotion(uint8_t stepRegister);
    double AppendFeed(int table, int entry, uint32_t steps, std::vector<double>* ends, double* t) const;
    void StartMove();
    void StartFastMove();
    void StartScan();
    void StopScan();
    void AdvanceMotion(double t);
    void PositionsAt(double t, double* flatbed, double* adapter) const;
    void AppendTable(int table, int first, int count, bool backwards, double clockScale, std::vector<double>* ends,
                     double* t) const;
    double StepTimeScale() const;  // microseconds per period count
    bool Moving(double t, bool adapter) const;
    int SystemClockMHz() const;
    double FastStepAdapter() const;

    SimOptions m_options;
    std::unique_ptr<platform::CVirtualClock> m_virtual;
    platform::IClock* m_clock = nullptr;
    CSimScene m_scene;

    uint8_t m_reg[256] = {};
    std::vector<uint16_t> m_memory;   // 0x8000 words
    std::vector<uint16_t> m_shading;  // shading memory, words
    uint16_t m_afe[48] = {};
    uint8_t m_nvram[128] = {};
    double m_resetAt = 0;
    bool m_clockRunning = false;
    uint8_t m_bulkTarget = 0;
    uint32_t m_memAddress = 0;       // words, auto-increment of the current transfer
    uint32_t m_shadingAddress = 0;
    DWORD m_writeExpected = 0;
    bool m_writeHalf = false;
    uint8_t m_writeLow = 0;
    uint16_t m_lastWord = 0;
    std::vector<uint8_t> m_memRead;
    size_t m_memReadPos = 0;
    DWORD m_imageExpected = 0;
    bool m_nvFrame = false, m_nvWriteEnable = false;
    double m_nvBusyUntil = 0;
    bool m_instantWarmup = false;
    uint8_t m_scanIndicator = 0, m_busMode = 0;

    Lamp m_lamps[5];
    double m_lampTime = 0;
    double m_lastActivity = 0;

    double m_flatbedPos = 0, m_adapterPos = 0, m_counterOrigin = 0;
    CSimMotion m_motion;
    std::unique_ptr<CSimScanRun> m_scan;
    uint64_t m_noiseState = 1;
    std::vector<float> m_noise;
};

}  // namespace sim
