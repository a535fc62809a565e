// The simulated controller: registers, memory, parameter memory, front end, lamps and motors.
#include "hardware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "hardware/usb_backend.h"
#include "scan.h"

namespace sim {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Carriage positions run from 0 at the home sensor to this limit, in units of 1/4800 inch, so
// 60000 is 12.5 inches.
constexpr double kTravel = 60000.0;
constexpr double kLitDelay = 300000.0;
constexpr double kBusyAfterReset = 200000.0, kReadyAfterReset = 300000.0;

// Joins count consecutive registers into one number, lowest register first as the high byte:
// 0x3D..0x3F holding 01 02 03 give 0x010203. The index wraps after 0xFF, so the read stays inside
// the 256-byte register array.
uint32_t Be(const uint8_t* reg, int first, int count)
{
    uint32_t v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | reg[(first + i) & 0xFF];
    return v;
}

bool Bit(uint8_t value, int bit)
{
    return (value >> bit) & 1;
}

}  // namespace

CSimHardware::CSimHardware() = default;
CSimHardware::~CSimHardware() = default;

bool CSimHardware::Init(const SimOptions& options, std::string* reason)
{
    m_options = options;
    if (options.realClock) {
        m_clock = platform::RealClock();
    } else {
        m_virtual = std::make_unique<platform::CVirtualClock>(0);
        m_clock = m_virtual.get();
    }
    if (!m_scene.Init(options.scene, reason))
        return false;
    m_memory.assign(0x8000, 0);
    m_shading.assign(0x100000, 0);
    // Parameter memory starts as all ones, and stays so unless the file has exactly 128 bytes; a
    // missing file or one of another size is ignored without an error.
    std::memset(m_nvram, 0xFF, sizeof(m_nvram));
    if (!options.nvram.empty()) {
        std::ifstream file(options.nvram, std::ios::binary);
        if (file) {
            std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (bytes.size() == sizeof(m_nvram))
                std::memcpy(m_nvram, bytes.data(), sizeof(m_nvram));
        }
    }
    // Gaussian temporal noise, sigma 2.5 codes before the gain.
    m_noise.resize(4096);
    // The added 1 keeps the state nonzero for seed 0; an xorshift generator that starts at zero
    // would yield zero forever.
    uint64_t s = options.seed * 0x2545F4914F6CDD1Dull + 1;
    for (float& n : m_noise) {
        double sum = 0;
        // Twelve uniform values sum to a mean of 6 and a variance of 1, so subtracting 6 and
        // scaling by 2.5 gives a near-Gaussian with sigma 2.5 that cannot leave -15..15.
        for (int i = 0; i < 12; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // The shift keeps the top 53 bits and the factor is 2^-53, which gives a value in [0,
            // 1).
            sum += (s >> 11) * (1.0 / 9007199254740992.0);
        }
        n = static_cast<float>((sum - 6.0) * 2.5);
    }
    m_noiseState = s | 1;
    double now = Now();
    m_lampTime = now;
    m_resetAt = now;
    m_lastActivity = now;
    PowerUpRegisters();
    for (int c = 0; c < 3; ++c) {
        m_afe[0x20 + c] = 0x80;
        m_afe[0x28 + c] = 0;
    }
    return true;
}

double CSimHardware::Now()
{
    return static_cast<double>(m_clock->GetMicroseconds());
}

// Only a virtual clock is moved forward, rounded up so that even a fraction of a microsecond costs
// a whole one. On the real clock the time passes by itself and this just catches up.
void CSimHardware::Spend(double microseconds)
{
    if (m_virtual)
        m_virtual->Advance(static_cast<uint64_t>(std::ceil(microseconds)));
    CatchUp();
}

void CSimHardware::PowerUpRegisters()
{
    std::memset(m_reg, 0, sizeof(m_reg));
    // Outputs idle high: adapter sense selects off, adapter motor disabled.
    m_reg[0xA7] = 0x08;
    m_reg[0x6E] = 0x80;
    m_reg[0xA8] = 0x04;
}

void CSimHardware::ChipReset()
{
    // The carriages keep the place they have reached, but the motion, the scan run and the
    // announced reads are dropped. Table memory, shading memory, parameter memory and lamp warmth
    // survive the reset.
    double now = Now();
    SettleMotion(now);
    m_scan.reset();
    PowerUpRegisters();
    m_resetAt = now;
    m_imageExpected = 0;
    m_memRead.clear();
    // Must follow PowerUpRegisters: it is the cleared power bit in 0x03 that turns the lamps off
    // here.
    RefreshLampSwitches(now);
}

int CSimHardware::SystemClockMHz() const
{
    static const int clocks[8] = {24, 30, 40, 48, 60, 48, 48, 48};
    return clocks[(m_reg[0x0B] >> 5) & 7];
}

double CSimHardware::BulkRate() const
{
    return m_options.fullSpeed ? 1.0 : 35.0;
}

// ---- lamps ----

double CSimHardware::Brightness(int lamp, double t) const
{
    const Lamp& l = m_lamps[lamp];
    if (!l.powered || m_options.faults.noLight)
        return 0.0;
    double tau = (m_reg[0x0A] & 0x10) ? 25e6 : 6e6;
    // Works out the warmth at t without storing it, so it can be asked for any time from
    // m_lampTime on. A lamp switched on cold reaches warmth 0.63 after one time constant, which is
    // a brightness of 0.35 + 0.65 * 0.63 = 0.76.
    double w = 1.0 - (1.0 - l.warmth) * std::exp(-std::max(0.0, t - m_lampTime) / tau);
    return 0.35 + 0.65 * w;
}

double CSimHardware::LampBrightness(int lamp)
{
    CatchUp();
    return Brightness(lamp, Now());
}

// Carries each lamp's warmth from m_lampTime to t. Exponential steps compose exactly, so the
// result does not depend on how often this is called, as long as the power state and the time
// constant hold between calls.
void CSimHardware::UpdateLamps(double t)
{
    if (t <= m_lampTime)
        return;
    double dt = t - m_lampTime;
    double tau = (m_reg[0x0A] & 0x10) ? 25e6 : 6e6;
    for (Lamp& l : m_lamps) {
        if (l.powered)
            l.warmth = 1.0 - (1.0 - l.warmth) * std::exp(-dt / tau);
        else
            l.warmth *= std::exp(-dt / 60e6);
    }
    // The time-out switches the lamp power off after idle minutes.
    if ((m_reg[0x03] & 0x80) && (m_reg[0x03] & 0x10)) {
        int count = m_reg[0x03] & 0x0F;
        int multiplier = (m_reg[0x05] >> 4) & 3;
        // The limit is count times a power of two, in minutes: a count of 5 with multiplier code 2
        // gives 5 * 4 = 20 minutes. A count of 0 never times out.
        double limit = count * (1 << multiplier) * 60e6;
        bool busy = m_motion.active || (m_scan && m_scan->ReadyLines(t) < m_scan->chipLines);
        if (busy)
            m_lastActivity = t;
        if (count > 0 && t - m_lastActivity > limit) {
            // The bit is cleared in the register itself, so the host can read back that the power
            // went off; every lamp switch depends on this bit.
            m_reg[0x03] &= ~0x10;
            m_lampTime = t;
            RefreshLampSwitches(t);
        }
    }
    m_lampTime = t;
}

void CSimHardware::RefreshLampSwitches(double t)
{
    bool power = (m_reg[0x03] & 0x10) != 0;
    const bool on[5] = {power && Bit(m_reg[0xA6], 6), power && Bit(m_reg[0xA6], 7), power && Bit(m_reg[0xA6], 5),
                        power && Bit(m_reg[0xA6], 4), power && Bit(m_reg[0xA8], 0)};
    for (int i = 0; i < 5; ++i) {
        Lamp& l = m_lamps[i];
        // Only the change from off to on sets the start time, so writing the same switches again
        // does not restart the lit delay of a burning lamp.
        if (on[i] && !l.powered) {
            l.poweredSince = t;
            if (m_instantWarmup)
                l.warmth = 1.0;
        }
        l.powered = on[i];
    }
}

bool CSimHardware::LampLit(double t) const
{
    if (m_options.faults.noLight)
        return false;
    bool adapterSide = (m_reg[0x03] & 0x20) != 0;
    // Bit 5 of 0x03 chooses which lamps count: 0 and 1 for the flatbed, 2 to 4 for the adapter.
    // One lamp that has been on for the full delay is enough.
    for (int i = adapterSide ? 2 : 0; i < (adapterSide ? 5 : 2); ++i)
        if (m_lamps[i].powered && t - m_lamps[i].poweredSince >= kLitDelay)
            return true;
    return false;
}

// ---- motion ----

double CSimHardware::StepTimeScale() const
{
    int pixelDivisorCode = (m_reg[0x06] >> 5) & 7;
    int pixelDivisor = pixelDivisorCode == 6 ? 18 : pixelDivisorCode == 7 ? 16 : 12;
    int field = (m_reg[0x09] >> 6) & 3;
    // A nonzero field overrides the pixel divisor with 2, 3 or 4. With all the registers used here
    // at zero the divisor is 12 and the clock 24 MHz, so one period count lasts 0.5 microseconds.
    int motorDivisor = field ? field + 1 : pixelDivisor;
    return motorDivisor * static_cast<double>(1 << (m_reg[0x1C] & 7)) / SystemClockMHz();
}

double CSimHardware::FastStepAdapter() const
{
    // The two bits form an exponent of 0 to 3, so a step moves the adapter by 2, 1, 0.5 or 0.25
    // units.
    int exponent = 2 * Bit(m_reg[0x6C], 7) + Bit(m_reg[0xA6], 3);
    return 2.0 / (1 << exponent);
}

void CSimHardware::AppendTable(int table, int first, int count, bool backwards, double scale,
                               std::vector<double>* ends, double* t) const
{
    // Each table takes 2048 words, and table 1 starts at word 8 * 2048 = 0x4000. Entries outside
    // the table are clamped to its first or last word, and a period of 0 counts as 65536.
    const uint16_t* periods = &m_memory[(table + 7) * 2048];
    for (int i = 0; i < count; ++i) {
        int entry = backwards ? first - i : first + i;
        entry = std::clamp(entry, 0, 2047);
        uint16_t p = periods[entry];
        *t += (p ? p : 65536) * scale;
        // The running time in *t carries over from one section to the next, so acceleration, feed
        // and deceleration form one rising list. PositionsAt searches that list by bisection and
        // needs it sorted.
        ends->push_back(*t);
    }
}

// Computes where both carriages are at t, without ending the motion. The outputs may be
// m_flatbedPos and m_adapterPos themselves, as in SettleMotion, because a moving carriage is
// worked out from the start positions held in the motion.
void CSimHardware::PositionsAt(double t, double* flatbed, double* adapter) const
{
    *flatbed = m_flatbedPos;
    *adapter = m_adapterPos;
    const CSimMotion& m = m_motion;
    if (!m.active || m.ends.empty())
        return;
    double rel = t - m.t0;
    // Counts the steps that have ended by rel, then adds the elapsed share of the current one.
    // With ends 10, 20, 30 and rel 15, one step is done and half of the next, so steps is 1.5.
    size_t done = std::upper_bound(m.ends.begin(), m.ends.end(), rel) - m.ends.begin();
    double steps = static_cast<double>(done);
    if (done < m.ends.size()) {
        double begin = done ? m.ends[done - 1] : 0.0;
        double length = m.ends[done] - begin;
        if (length > 0 && rel > begin)
            steps += (rel - begin) / length;
    }
    if (m.flatbed)
        *flatbed = std::clamp(m.startFlatbed + m.direction * steps * m.stepFlatbed, 0.0, kTravel);
    if (m.adapter)
        *adapter = std::clamp(m.startAdapter + m.direction * steps * m.stepAdapter, 0.0, kTravel);
}

bool CSimHardware::Moving(double t, bool adapter) const
{
    const CSimMotion& m = m_motion;
    if (!m.active || !(adapter ? m.adapter : m.flatbed))
        return false;
    // An active motion without any step ends is a stuck motor: it reports moving until another
    // motion or a reset replaces it.
    return m.ends.empty() || t - m.t0 < m.ends.back();
}

void CSimHardware::AdvanceMotion(double t)
{
    // One call may have to finish a scan's motion and also the automatic return that followed it,
    // if both ended before t. The guard bounds the loop.
    for (int guard = 0; guard < 4 && m_motion.active; ++guard) {
        if (m_motion.ends.empty())
            return;  // stuck
        double endTime = m_motion.t0 + m_motion.ends.back();
        if (t < endTime)
            return;
        double f, a;
        // The final position has to be stored before the motion is cleared below, since the step
        // list goes with it.
        PositionsAt(endTime, &f, &a);
        m_flatbedPos = f;
        m_adapterPos = a;
        // Backwards onto the home sensor: stopped there, counter zeroed.
        if (m_motion.flatbed && m_motion.direction < 0 && f <= 0.0)
            m_counterOrigin = 0.0;
        // The automatic return reads 0x02 bit 5 when the scan's motion ends: the driver clears
        // it to cancel the return of a scan stopped early.
        bool again = m_motion.returnAfter && (m_reg[0x02] & 0x20);
        m_motion = CSimMotion();
        if (again) {
            // The automatic return: reverse by the feed the registers hold now.
            uint8_t saved = m_reg[0x02];
            // BeginMotion takes the direction from bit 2 of 0x02, so the bit is set just for this
            // call and the host's value is put back afterwards.
            m_reg[0x02] |= 0x04;
            StartFastMove();
            m_reg[0x02] = saved;
            // BeginMotion stamped the current time. The return really began when the scan's motion
            // ended, so a late poll must not delay it.
            if (m_motion.active)
                m_motion.t0 = endTime;
        }
    }
}

namespace {

// Truncates a motion where a carriage reaches the home sensor or the end of travel.
void LimitTravel(CSimMotion* m, double travel)
{
    size_t limit = m->ends.size();
    auto bound = [&](bool moves, double start, double step) {
        if (!moves || step <= 0)
            return;
        double room = m->direction < 0 ? start : travel - start;
        // Rounds up, so a last partial step still reaches the limit and PositionsAt clamps it
        // there. The small subtraction keeps a quotient such as 5.0000000001 from turning into 6
        // steps.
        double steps = std::ceil(room / step - 1e-9);
        if (steps < 0)
            steps = 0;
        if (steps < static_cast<double>(limit))
            limit = static_cast<size_t>(steps);
    };
    bound(m->flatbed, m->startFlatbed, m->stepFlatbed);
    bound(m->adapter, m->startAdapter, m->stepAdapter);
    if (limit < m->ends.size()) {
        // Both carriages share one step list, so the first to reach its limit ends the motion for
        // both. A motion cut short this way gets no automatic return.
        m->ends.resize(limit);
        m->returnAfter = false;
    }
    // An empty list would read as a stuck motor and never finish, so one step of zero length
    // stands for a motion that is already over.
    if (m->ends.empty()) {
        m->ends.push_back(0.0);  // nothing to travel: done at once
    }
}

}  // namespace

void CSimHardware::SettleMotion(double t)
{
    // A new motion or a reset takes over from wherever the carriages are now.
    PositionsAt(t, &m_flatbedPos, &m_adapterPos);
    m_motion = CSimMotion();
}

// Ends the current motion and sets up a new one from the registers, leaving the step list for the
// caller to fill. Returns false if no carriage is driven, yet the earlier motion has ended by then
// all the same. Callers that return on motorStuck leave the list empty on purpose.
bool CSimHardware::BeginMotion(uint8_t stepRegister)
{
    double now = Now();
    SettleMotion(now);
    bool drive = (m_reg[0x6B] & 0x80) != 0;
    bool flatbed = drive && (m_reg[0x02] & 0x10);
    bool adapter = drive && (m_reg[0x6B] & 0x01) && !(m_reg[0xA8] & 0x04) && m_options.scene.adapter == 1;
    if (!flatbed && !adapter)
        return false;
    m_lastActivity = now;
    CSimMotion& m = m_motion;
    m.active = true;
    m.flatbed = flatbed;
    m.adapter = adapter;
    m.t0 = now;
    m.direction = (m_reg[0x02] & 0x04) ? -1.0 : 1.0;
    // The top two bits of the step register halve the step: codes 0 to 3 give 2, 1, 0.5 and 0.25
    // units.
    m.stepFlatbed = 2.0 / (1 << ((m_reg[stepRegister] >> 6) & 3));
    m.stepAdapter = FastStepAdapter();
    m.startFlatbed = m_flatbedPos;
    m.startAdapter = m_adapterPos;
    return true;
}

// Appends steps of constant speed, all at the period of one table entry, normally the last one the
// acceleration reached. Zero steps append nothing.
double CSimHardware::AppendFeed(int table, int entry, uint32_t steps, std::vector<double>* ends, double* t) const
{
    uint16_t top = m_memory[(table + 7) * 2048 + std::clamp(entry, 0, 2047)];
    double period = (top ? top : 65536) * StepTimeScale();
    for (uint32_t i = 0; i < steps; ++i) {
        *t += period;
        ends->push_back(*t);
    }
    return period;
}

void CSimHardware::StartMove()
{
    if (!BeginMotion(0x68) || m_options.faults.motorStuck)
        return;
    CSimMotion& m = m_motion;
    int s = 1 << ((m_reg[0x9D] >> 2) & 3);
    // The acceleration length in 0x6A is scaled by the code in 0x9D: 32 with code 1 makes 64
    // entries. With a feed of 1000 the whole move is 64 + 1000 + 64 = 1128 steps, before any cut
    // by LimitTravel.
    int entries = m_reg[0x6A] * s;
    double scale = StepTimeScale(), t = 0;
    AppendTable(4, 0, entries, false, scale, &m.ends, &t);
    AppendFeed(4, entries - 1, Be(m_reg, 0x3D, 3), &m.ends, &t);
    AppendTable(4, entries - 1, entries, true, scale, &m.ends, &t);
    LimitTravel(&m, kTravel);
}

void CSimHardware::StartFastMove()
{
    if (!BeginMotion(0x68) || m_options.faults.motorStuck)
        return;
    CSimMotion& m = m_motion;
    int s = 1 << ((m_reg[0x9D] >> 2) & 3);
    int accel = m_reg[0x6A] * s, decel = m_reg[0x5F] * s;
    double scale = StepTimeScale(), t = 0;
    AppendTable(4, 0, accel, false, scale, &m.ends, &t);
    AppendFeed(4, accel - 1, Be(m_reg, 0x3D, 3), &m.ends, &t);
    // Unlike StartMove, the slowdown has its own table and its own length from 0x5F, so it need
    // not mirror the acceleration.
    int table = (m_reg[0xAB] & 0x02) ? 2 : 5;
    AppendTable(table, decel - 1, decel, true, scale, &m.ends, &t);
    LimitTravel(&m, kTravel);
}

void CSimHardware::StartScan()
{
    double now = Now();
    m_lastActivity = now;
    m_scan = std::make_unique<CSimScanRun>();
    // The run is set up before the motion because the step timing below takes lineTime and
    // chipLines from it.
    m_scan->Setup(*this, now);
    if (!BeginMotion(0x67) || m_options.faults.motorStuck) {
        m_scan->firstLineStart = now;  // stationary: lines from the start
        return;
    }
    CSimMotion& m = m_motion;
    m.returnAfter = true;
    int s = 1 << ((m_reg[0x9D] >> 2) & 3);
    // At least one entry is used, so the feed always has a last acceleration period to take its
    // speed from.
    int accel = std::max(1, m_reg[0x21] * s);
    uint32_t feed = Be(m_reg, 0x3D, 3);
    double scale = StepTimeScale(), t = 0;
    AppendTable(1, 0, accel, false, scale, &m.ends, &t);
    // After the acceleration the chip locks the motor to the line period: each line time holds
    // the whole number of steps nearest to what the table's last period gives. So a wrong table
    // speed still shows as a stretched image, while the rounding of LPERIOD against the step
    // ratio does not. The phase remainders tell the chip where in the line period the
    // acceleration ends; it starts the first line where the feed ends, with no wait for a line
    // boundary, and every later boundary falls on the step grid.
    uint16_t top = m_memory[(1 + 7) * 2048 + std::clamp(accel - 1, 0, 2047)];
    double period = (top ? top : 65536) * scale;
    double lineTime = m_scan->lineTime;
    // For a line time of 1000 and a table period of 300, the ratio 3.33 rounds to 3 steps, each
    // 333.3 long. The lower bound of 1 prevents a division by zero when the period is more than
    // twice the line time.
    double locked = lineTime / std::max(1.0, std::round(lineTime / period));
    auto step = [&] {
        t += locked;
        m.ends.push_back(t);
    };
    for (uint32_t i = 0; i < feed; ++i)
        step();
    // firstLineStart is device time, while t and linesEnd count from the start of the motion.
    m_scan->firstLineStart = now + t;
    // With bit 4 of 0x01 set, two chip lines share one line time, so 5 lines take 3 line times.
    double linesEnd = t + std::ceil(m_scan->chipLines / ((m_reg[0x01] & 0x10) ? 2.0 : 1.0)) * lineTime;
    // The tolerance absorbs the rounding summed up over many steps, which could otherwise add one
    // step too many.
    while (t < linesEnd - locked * 1e-6)
        step();
    int decel = m_reg[0x69] * s;
    AppendTable(3, decel - 1, decel, true, scale, &m.ends, &t);
    LimitTravel(&m, kTravel);
}

void CSimHardware::StopScan()
{
    double now = Now();
    // Without a run the scan counts as complete, so clearing the scan bit during a plain move
    // leaves the carriage moving.
    bool complete = !m_scan || m_scan->ReadyLines(now) >= m_scan->chipLines;
    if (m_scan)
        m_scan->Stop(now);
    // Stopped early, the engine stops the carriage where it stands; after its last line the
    // deceleration and the automatic return go on.
    if (!complete && m_motion.active && !m_motion.ends.empty() && m_motion.t0 + m_motion.ends.back() > now) {
        double f, a;
        PositionsAt(now, &f, &a);
        m_flatbedPos = f;
        m_adapterPos = a;
        m_motion = CSimMotion();
    }
}

void CSimHardware::CatchUp()
{
    double now = Now();
    // The lamps go first: their idle time-out looks at m_motion.active, which AdvanceMotion clears
    // once a motion is over.
    UpdateLamps(now);
    AdvanceMotion(now);
    if (m_scan)
        m_scan->Produce(*this, now);
}

// ---- parameter memory ----

void CSimHardware::NvramCommand(uint8_t command)
{
    double now = Now();
    // Commands are ignored unless bit 3 of 0x0A is set and request 0x15 has opened the frame.
    if (!(m_reg[0x0A] & 0x08) || !m_nvFrame)
        return;
    int word = command & 0x3F;
    // The low six bits address one of 64 words, stored high byte first: command 0x85 reads word 5,
    // bytes 10 and 11, into 0x8F and 0x8E.
    if ((command & 0xC0) == 0x80) {
        m_reg[0x8F] = m_nvram[2 * word];
        m_reg[0x8E] = m_nvram[2 * word + 1];
        m_nvBusyUntil = now + 2000;
    } else if (command == 0x30) {
        m_nvWriteEnable = true;
        m_nvBusyUntil = now + 2000;
    } else if ((command & 0xC0) == 0x40) {
        // A write without a preceding enable changes nothing and reports no error, but it still
        // shows the full busy time.
        if (m_nvWriteEnable) {
            m_nvram[2 * word] = m_reg[0x8D];
            m_nvram[2 * word + 1] = m_reg[0x8C];
            SaveNvram();
        }
        m_nvBusyUntil = now + 8000;
    } else if (command == 0x00) {
        m_nvWriteEnable = false;
        m_nvBusyUntil = now + 2000;
    }
}

void CSimHardware::SaveNvram()
{
    if (m_options.nvram.empty())
        return;
    std::ofstream file(m_options.nvram, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(m_nvram), sizeof(m_nvram));
}

// ---- registers ----

uint8_t CSimHardware::ReadLiveRegister(uint8_t reg)
{
    double now = Now();
    // Status bits are worked out for the moment of the read, and registers without a case return
    // what was last stored.
    switch (reg) {
    case 0x40:
        return static_cast<uint8_t>((m_reg[0x40] & ~0x02) | (m_clockRunning ? 0x02 : 0));
    case 0x41: {
        // Bit 3 of 0xA9 selects whose home sensor bit 3 of this register reports; the adapter's
        // reads as not home when adapter 1 is absent.
        bool adapterHome = (m_reg[0xA9] & 0x08) != 0;
        double f, a;
        PositionsAt(now, &f, &a);
        bool home = adapterHome ? (m_options.scene.adapter == 1 && a <= 0.5) : f <= 0.5;
        bool moving = Moving(now, false) || Moving(now, true);
        bool ready = m_scan && m_scan->Waiting(now) > 0;
        bool feeding = m_scan && m_scan->feeding(now) && !(m_scan->ReadyLines(now));
        return static_cast<uint8_t>((moving ? 0x01 : 0) | (LampLit(now) ? 0x04 : 0) | (home ? 0x08 : 0) |
                                    (ready ? 0x10 : 0) | (feeding ? 0x40 : 0));
    }
    case 0x42:
    case 0x43:
    case 0x44: {
        // The count is capped at 24 bits instead of wrapping. 0x012345 waiting bytes read as 01,
        // 23 and 45 from 0x42, 0x43 and 0x44.
        uint64_t waiting = m_scan ? std::min<uint64_t>(m_scan->Waiting(now), 0xFFFFFF) : 0;
        return static_cast<uint8_t>(waiting >> (8 * (0x44 - reg)));
    }
    case 0x48:
    case 0x49:
    case 0x4A: {
        double f, a;
        PositionsAt(now, &f, &a);
        // The counter runs at two counts per position unit, or 9600 per inch, from the last
        // zeroing. A position behind the origin wraps in 21 bits, so -1 reads as 0x1FFFFF.
        int64_t counts = static_cast<int64_t>(std::floor((f - m_counterOrigin) * 2.0 + 1e-6));
        uint32_t v = static_cast<uint32_t>(counts) & 0x1FFFFF;
        return static_cast<uint8_t>(v >> (8 * (0x4A - reg)));
    }
    case 0x4F:
        return static_cast<uint8_t>((m_reg[0x4F] & ~0x10) | (now < m_nvBusyUntil ? 0x10 : 0));
    case 0x6C:
        // The sense line shows only while its select, bit 7 of 0x6E, is low; adapter 2 then pulls
        // the bit to 0. Case 0xA6 does the same for adapter 1 with bit 3 of 0xA7.
        if (!(m_reg[0x6E] & 0x80))
            return static_cast<uint8_t>((m_reg[0x6C] & 0x7F) | (m_options.scene.adapter == 2 ? 0 : 0x80));
        return m_reg[0x6C];
    case 0xA6:
        if (!(m_reg[0xA7] & 0x08))
            return static_cast<uint8_t>((m_reg[0xA6] & ~0x08) | (m_options.scene.adapter == 1 ? 0 : 0x08));
        return m_reg[0xA6];
    default:
        return m_reg[reg];
    }
}

void CSimHardware::ApplyRegister(uint8_t reg, uint8_t value)
{
    double now = Now();
    uint8_t old = m_reg[reg];
    switch (reg) {
    case 0x0E:
        if (value == 0xFF)
            ChipReset();
        return;
    case 0x0F:
        // The value picks the action: 1 starts a plain move, while 0xFF starts a fast move if bit
        // 3 of 0x02 is set and otherwise a scan if bit 0 of 0x01 is set. The registers that
        // describe the motion must therefore be written first.
        m_reg[reg] = value;
        if (value == 1)
            StartMove();
        else if (value == 0xFF && (m_reg[0x02] & 0x08))
            StartFastMove();
        else if (value == 0xFF && (m_reg[0x01] & 0x01))
            StartScan();
        return;
    case 0x0D:
        m_reg[reg] = value;
        // Both bits act only when they go from 0 to 1. Dropping the run here does not stop the
        // carriage.
        if ((value & 0x01) && !(old & 0x01) && m_scan)
            m_scan.reset();  // image buffer cleared
        if ((value & 0x04) && !(old & 0x04)) {
            double f, a;
            PositionsAt(now, &f, &a);
            m_counterOrigin = f;
        }
        return;
    case 0x01:
        m_reg[reg] = value;
        if ((old & 0x01) && !(value & 0x01))
            StopScan();
        return;
    case 0x3B:
        m_reg[reg] = value;
        // The low byte in 0x3B completes the front-end write, so the address in 0x51 and the high
        // byte in 0x3A have to be there already. Addresses from 44 up are ignored.
        if (m_reg[0x51] < 44)
            m_afe[m_reg[0x51]] = static_cast<uint16_t>((m_reg[0x3A] << 8) | value);
        return;
    case 0x8B:
        m_reg[reg] = value;
        NvramCommand(value);
        return;
    default:
        m_reg[reg] = value;
        break;
    }
    if (reg == 0x03 || reg == 0xA6 || reg == 0xA8 || reg == 0x0A)
        RefreshLampSwitches(now);
}

// ---- requests ----

int CSimHardware::ControlRead(DWORD value, DWORD index, BYTE* data, DWORD length, bool wrongMarker)
{
    if (value != 0x8E || !data)
        return USB_ERROR_IO;
    double now = Now();
    // The high byte of the index is the first register and the last byte returned is the marker:
    // index 0x4122 with length 4 returns 0x41, 0x42 and 0x43, then 0x55.
    if ((index & 0xFF) == 0x22) {
        DWORD first = index >> 8;
        if (length < 2 || length > 64 || first > 0xFF)
            return USB_ERROR_IO;
        for (DWORD i = 0; i + 1 < length; ++i)
            data[i] = ReadLiveRegister(static_cast<uint8_t>(first + i));
        data[length - 1] = wrongMarker ? 0x5A : 0x55;
        return USB_OK;
    }
    if (length != 1)
        return USB_ERROR_IO;
    switch (index) {
    case 0x0B:
        data[0] = m_options.fullSpeed ? 0x08 : 0x00;
        return USB_OK;
    case 0x1C: {
        data[0] = static_cast<BYTE>((Moving(now, false) ? 1 : 0) | (Moving(now, true) ? 2 : 0));
        return USB_OK;
    }
    case 0x1D:
        // Busy ends 0.2 s after a reset but ready comes only at 0.3 s, so in between the device
        // reports neither.
        data[0] = now - m_resetAt < kBusyAfterReset ? 1 : 0;
        return USB_OK;
    case 0x21:
        data[0] = m_options.buttons;
        return USB_OK;
    case 0x23:
        data[0] = now - m_resetAt >= kReadyAfterReset ? 1 : 0;
        return USB_OK;
    default:
        return USB_ERROR_IO;
    }
}

int CSimHardware::ControlWrite(DWORD value, DWORD index, const BYTE* data, DWORD length)
{
    if (!data && length)
        return USB_ERROR_IO;
    switch (value) {
    case 0x83:
        if (index != 0 || length < 1 || length > 64)
            return USB_ERROR_IO;
        if (length == 1) {
            if (data[0] != 0x28 && data[0] != 0x3C)
                return USB_ERROR_IO;
            // A single byte selects the memory for the next bulk writes and latches the start
            // addresses, so later changes to the address registers have no effect until it is sent
            // again. The shading address counts in blocks of 16 words.
            m_bulkTarget = data[0];
            m_memAddress = Be(m_reg, 0x5B, 2);
            m_shadingAddress = Be(m_reg, 0x29, 3) * 16u;
            m_writeHalf = false;
            return USB_OK;
        }
        if (length % 2)
            return USB_ERROR_IO;
        for (DWORD i = 0; i < length; i += 2) {
            // Each pair takes full effect before the next one, so one request can set up a motion
            // and start it with its last pair.
            ApplyRegister(data[i], data[i + 1]);
            CatchUp();
        }
        return USB_OK;
    case 0x82: {
        if (index != 0 || length != 8 || data[1] != 0 || data[2] != 0x82)
            return USB_ERROR_IO;
        // The announced length is little-endian, unlike the multi-byte values in the registers.
        DWORD n = data[4] | (data[5] << 8) | (data[6] << 16) | (static_cast<DWORD>(data[7]) << 24);
        if (data[0] == 1 && data[3] == 0x00) {
            if (!m_bulkTarget)
                return USB_ERROR_IO;
            m_writeExpected = n;
            return USB_OK;
        }
        if (data[0] == 0 && data[3] == 0x4E) {
            // One stale word precedes the memory contents.
            uint32_t address = Be(m_reg, 0x5B, 2);
            // The contents are copied when the read is announced, so later memory writes do not
            // change them. For n = 6 at address 100 the host gets the stale word, then words 100
            // and 101, low byte first.
            m_memRead.assign(n, 0);
            for (DWORD i = 0; i < n; ++i) {
                uint16_t word = i < 2 ? m_lastWord : m_memory[(address + (i - 2) / 2) & 0x7FFF];
                m_memRead[i] = static_cast<uint8_t>(((i & 1) ? word >> 8 : word) & 0xFF);
            }
            // Remembers the stale word for the next read: word 101 in the case of n = 6 at address
            // 100. For n = 2 it is the word at the address itself, although only the old stale
            // word was sent.
            if (n >= 2)
                m_lastWord = m_memory[(address + (n - 2) / 2 - (n > 2 ? 1 : 0)) & 0x7FFF];
            m_memReadPos = 0;
            return USB_OK;
        }
        if (data[0] == 0 && data[3] == 0x45) {
            m_imageExpected = n;
            // Pending memory bytes are served before image data, so leftovers must go or they
            // would be mixed into the image.
            m_memRead.clear();
            return USB_OK;
        }
        return USB_ERROR_IO;
    }
    case 0x8D:
        if (length != 1)
            return USB_ERROR_IO;
        m_imageExpected = 0;
        return USB_OK;
    case 0x8C:
        switch (index) {
        case 0x0F:
            if (length != 1)
                return USB_ERROR_IO;
            m_busMode = data[0];
            return USB_OK;
        case 0x10:
            if (length != 1)
                return USB_ERROR_IO;
            m_clockRunning = true;
            return USB_OK;
        case 0x15:
            if (length != 1)
                return USB_ERROR_IO;
            m_nvFrame = data[0] != 0;
            return USB_OK;
        case 0x1A:
            if (length != 4 || data[0] != 0xE8 || data[1] != 0x03 || data[2] != 0x00 || data[3] != 0x01)
                return USB_ERROR_IO;
            // Starts the same fast move as register 0x0F does, but without looking at bit 3 of
            // 0x02.
            StartFastMove();
            return USB_OK;
        case 0x1F:
            if (length != 1)
                return USB_ERROR_IO;
            // Takes effect when a lamp next goes from off to on; lamps already burning keep their
            // warmth.
            m_instantWarmup = data[0] != 0;
            return USB_OK;
        case 0x24:
            if (length != 1)
                return USB_ERROR_IO;
            m_scanIndicator = data[0];
            return USB_OK;
        default:
            return USB_ERROR_IO;
        }
    default:
        return USB_ERROR_IO;
    }
}

int CSimHardware::BulkWrite(const BYTE* data, DWORD length)
{
    // The transfer must match the announced length exactly, and each announcement is good for one
    // transfer only.
    if (!m_bulkTarget || m_writeExpected == 0 || length != m_writeExpected)
        return USB_ERROR_IO;
    m_writeExpected = 0;
    for (DWORD i = 0; i < length; ++i) {
        // The half-word state outlives the call, so after an odd length the next transfer supplies
        // the missing high byte. Selecting a target discards it.
        if (!m_writeHalf) {
            m_writeLow = data[i];
            m_writeHalf = true;
            continue;
        }
        uint16_t word = static_cast<uint16_t>(m_writeLow | (data[i] << 8));
        m_writeHalf = false;
        if (m_bulkTarget == 0x28) {
            // Table memory wraps after 0x8000 words, whereas shading words past the end are
            // dropped while their address goes on counting.
            m_memory[m_memAddress & 0x7FFF] = word;
            m_lastWord = word;
            ++m_memAddress;
        } else {
            if (m_shadingAddress < m_shading.size())
                m_shading[m_shadingAddress] = word;
            ++m_shadingAddress;
        }
    }
    return USB_OK;
}

bool CSimHardware::BulkInOpen() const
{
    return m_memReadPos < m_memRead.size() || m_imageExpected > 0;
}

DWORD CSimHardware::BulkWanted(DWORD length) const
{
    if (m_memReadPos < m_memRead.size())
        return static_cast<DWORD>(std::min<size_t>(length, m_memRead.size() - m_memReadPos));
    return std::min(length, m_imageExpected);
}

DWORD CSimHardware::BulkReady()
{
    if (m_memReadPos < m_memRead.size())
        return static_cast<DWORD>(m_memRead.size() - m_memReadPos);
    if (!m_scan || !m_imageExpected)
        return 0;
    double now = Now();
    // Once the run's last line is ready, the chip pads the announced read after it.
    if (m_scan->AllReady(now))
        return m_imageExpected;
    return static_cast<DWORD>(std::min<uint64_t>(m_scan->Waiting(now), m_imageExpected));
}

double CSimHardware::BulkReadyTime(DWORD bytes)
{
    double now = Now();
    if (m_memReadPos < m_memRead.size())
        return now;
    // Without a run or an announced image no data can become ready, so the caller is told never.
    if (!m_scan || !m_imageExpected)
        return kInfinity;
    if (m_scan->AllReady(now) || m_scan->Waiting(now) >= bytes)
        return now;
    // Lines without bytes would make the divisions below divide by zero; the read can then only be
    // filled by the padding at the end of the run.
    if (m_scan->bytesPerLine == 0)
        return m_scan->CompleteTime();
    // Works out how many lines must be ready in all. With 1000 bytes per line, 5 lines ready and
    // 2000 bytes waiting, 3000 were taken; 2500 more need 5500 bytes, so 6 lines, and the time is
    // that of line index 5.
    uint64_t taken = static_cast<uint64_t>(m_scan->ReadyLines(now)) * m_scan->bytesPerLine - m_scan->Waiting(now);
    uint64_t lines = (taken + bytes + m_scan->bytesPerLine - 1) / m_scan->bytesPerLine;
    if (lines > m_scan->chipLines)
        return m_scan->CompleteTime();
    return m_scan->ReadyTime(static_cast<uint32_t>(lines - 1));
}

DWORD CSimHardware::BulkTake(BYTE* data, DWORD length)
{
    if (m_memReadPos < m_memRead.size()) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(length, m_memRead.size() - m_memReadPos));
        std::memcpy(data, m_memRead.data() + m_memReadPos, n);
        m_memReadPos += n;
        return n;
    }
    if (!m_scan || !m_imageExpected)
        return 0;
    length = std::min(length, m_imageExpected);
    DWORD done = 0;
    while (done < length) {
        // Lines due by now are produced before each take. When nothing is left the loop ends and
        // the caller gets a short count, unless the run is complete.
        m_scan->Produce(*this, Now());
        size_t n = m_scan->Take(data + done, length - done);
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
    }
    if (done < length && m_scan->Complete(Now())) {
        std::memset(data + done, 0, length - done);  // padding past the run's lines
        done = length;
    }
    // Only the bytes handed over are deducted, padding included, so the rest of the announced read
    // stays open for the next transfer.
    m_imageExpected -= done;
    return done;
}

}  // namespace sim
