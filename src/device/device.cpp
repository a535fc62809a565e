// CDevice: construction, session start and power-on, register services, memory records and session bits.
#include "device/device.h"

#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "daxel/driver.h"
#include "daxel/errors.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "hardware/wm8196.h"
#include "platform/clock.h"

namespace {

// Brings a scanner session up and down and turns device-level requests into register, memory-area
// and file operations. OpenDevice must come before LoadSettings, which links transport, controller
// and front end, and PowerOn then programs the chip from the parsed settings. Register edits start
// from the controller's cached values, so the cache has to be current before a single bit is
// changed. Failures come back as 0, and the start-up and pass-file methods also store an error
// code through Fail.
constexpr DWORD kLogDeviceError = kLogError | kLogGeneral;

// Registers a chip reset clears that the scanner must keep.
constexpr int kKeptAcrossReset[] = {0x03, 0x98, 0x99, 0x9A, 0x9B, 0xA6, 0xA7, 0xA8};
constexpr int kResetRegister = 0x0E;
constexpr DWORD kResetSettleMs = 100;
constexpr DWORD kReadyTimeoutMs = 6000;
constexpr int kClockRateMHz = 30;

// Area 1 holds two 32-bit offsets, area 2 the lamp flag in byte 0 and the lamp bits in byte 1,
// area 3 a 16-bit counter.
constexpr int kAreaReferenceOffsets = 1;
constexpr int kAreaLamp = 2;
constexpr int kAreaReferenceCounter = 3;

constexpr DWORD kCancelPollMs = 1000;
constexpr DWORD kCancelWaitMs = 10000;

// The trailing parentheses zero the elements. Exhausted memory gives a null pointer instead of an
// exception, so callers test the result.
template <typename T>
std::unique_ptr<T[]> Allocate(size_t count)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// Stores the low byte first whatever the host's byte order: -2 becomes FE FF FF FF. GetLong
// reverses it.
void PutLong(BYTE* bytes, LONG value)
{
    const DWORD v = static_cast<DWORD>(value);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<BYTE>(v >> (8 * i));
}

LONG GetLong(const BYTE* bytes)
{
    DWORD v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<DWORD>(bytes[i]) << (8 * i);
    return static_cast<LONG>(v);
}

}  // namespace

// A failed allocation leaves a null member rather than throwing; OpenDevice and LoadSettings
// report it later as DERR_OUT_OF_MEMORY.
CDevice::CDevice()
    : m_pUsb(new (std::nothrow) CUsb()),
      m_pAsic(new (std::nothrow) CGL122()),
      m_pAfe(new (std::nothrow) CWM8196()),
      m_pLog(new (std::nothrow) CLog()),
      m_pGamma(Allocate<WORD>(3 * kGammaEntries)),
      m_pSavedGamma(Allocate<WORD>(3 * kGammaEntries)),
      m_pImageRing(Allocate<BYTE>(kImageRingSize))
{
    // The size stays 0 when the ring could not be allocated, so a nonzero size implies a buffer.
    if (m_pImageRing != nullptr)
        m_dwImageRingSize = kImageRingSize;
    // Until the caller loads its own, every channel passes its input through.
    for (int channel = 0; channel < 3; ++channel)
        SetGammaTable(nullptr, channel, 16);
    if (m_pLog != nullptr)
        SetSettingLog([log = m_pLog.get()](DWORD level, const char* text) { log->WriteLine(level, text); });
}

CDevice::~CDevice()
{
    // Also deletes the pass file if one is still open.
    ClosePassFile();
    if (m_pEventSink != nullptr)
        m_pEventSink->Release();
    // The front end and the controller borrow what is released after them.
    m_pAfe.reset();
    m_pAsic.reset();
    m_pUsb.reset();
    // The callback installed by the constructor holds a raw pointer to the log, so it has to go
    // before the log does.
    SetSettingLog(nullptr);
    m_pLog.reset();
}

// Success paths here do not clear the code, so it describes a failure only right after a method
// has returned 0.
int CDevice::Fail(DWORD code)
{
    m_dwErrorCode = code;
    return 0;
}

platform::IClock* CDevice::GetClock() const
{
    return m_pUsb != nullptr ? m_pUsb->GetClock() : platform::RealClock();
}

HANDLE CDevice::GetDeviceHandle() const
{
    return m_pUsb != nullptr ? m_pUsb->GetDeviceHandle() : CUsb::InvalidHandle();
}

// ---- Session start

void CDevice::CloseDevice()
{
    if (m_pUsb != nullptr)
        m_pUsb->Close();
}

int CDevice::OpenDevice(const char* path)
{
    if (m_pUsb == nullptr)
        return Fail(DERR_OUT_OF_MEMORY);
    if (m_pUsb->Open(path) == 1)
        return 1;
    if (m_pLog != nullptr)
        m_pLog->WriteFormatted(kLogDeviceError, "OpenDevice: cannot open %s (%d)", path != nullptr ? path : "(null)",
                               m_pUsb->GetOpenResult());
    return Fail(DERR_SCANNER_COMMUNICATION_FAILED);
}

// Goes on after a parse failure, so the controller, front end and Init steps are still tried; the
// first failure does not hide the others. Null text skips parsing and is not an error.
int CDevice::LoadSettings(const char* text, DWORD length)
{
    if (m_pUsb == nullptr || m_pAsic == nullptr || m_pAfe == nullptr)
        return Fail(DERR_OUT_OF_MEMORY);
    int result = 1;
    if (text != nullptr && Load(text, length) == 0)
        result = 0;
    const int asic = m_pAsic->Open(m_pUsb.get());
    // The front end works through the controller, so it is opened only once the controller is.
    const int afe = asic != 0 ? m_pAfe->Open(m_pAsic.get()) : 0;
    const bool init = LoadInit();
    if (asic == 0 || afe == 0 || !init) {
        if (m_pLog != nullptr)
            m_pLog->WriteFormatted(kLogDeviceError, "LoadSettings: controller %d, front end %d, Init %d", asic, afe,
                                   init ? 1 : 0);
        result = 0;
    }
    // A failed open of either chip object outranks the rest and reports out of memory; a parse or
    // Init failure alone reports a communication failure.
    return result != 0 ? 1 : Fail(asic == 0 || afe == 0 ? DERR_OUT_OF_MEMORY : DERR_SCANNER_COMMUNICATION_FAILED);
}

// Frees in reverse order of opening, since the front end borrows the controller.
void CDevice::UnloadSettings()
{
    if (m_pAfe != nullptr)
        m_pAfe->Free();
    if (m_pAsic != nullptr)
        m_pAsic->Free();
    Unload();
}

int CDevice::ApplyRegisterSection(const char* name)
{
    // Clears entries left by an earlier section; otherwise they would be sent along with this one.
    ResetLists();
    if (!LoadSection(name)) {
        ResetLists();
        return 1;
    }
    int result = 1;
    for (DWORD i = 0; i < m_dwRegCount && result != 0; ++i) {
        const ParseKey* reg = m_Reg[i];
        // Register and mask lists pair up by index. A register list without a partner is sent with
        // a null mask and count 0.
        const ParseKey* mask = i < m_dwRegMaskCount ? m_RegMask[i] : nullptr;
        const int regCount = reg != nullptr && reg->IsList() ? static_cast<int>(reg->dwCount) : 0;
        const int maskCount = mask != nullptr && mask->IsList() ? static_cast<int>(mask->dwCount) : 0;
        result = m_pAsic->WriteLists(regCount != 0 ? reinterpret_cast<const int*>(reg->pdwValues) : nullptr, regCount,
                                     maskCount != 0 ? reinterpret_cast<const int*>(mask->pdwValues) : nullptr, maskCount);
    }
    // Front-end lists go out only after every register list succeeded, and the first failure ends
    // the sequence.
    for (DWORD i = 0; i < m_dwAfeCount && result != 0; ++i) {
        const ParseKey* afe = m_Afe[i];
        if (afe != nullptr && afe->IsList())
            result = m_pAfe->WriteList(reinterpret_cast<const int*>(afe->pdwValues), static_cast<int>(afe->dwCount));
    }
    ResetLists();
    return result;
}

int CDevice::PowerOn()
{
    if (m_pAsic == nullptr || m_pAsic->GetUsb() == nullptr)
        return Fail(DERR_SCANNER_COMMUNICATION_FAILED);
    CGL122& chip = *m_pAsic;
    BYTE status[2] = {};
    if (chip.ReadRegisterBlock(0x40, 2, status) == 0) {
        if (m_pLog != nullptr)
            m_pLog->WriteLine(kLogDeviceError, "PowerOn: no answer from the controller");
        return Fail(DERR_SCANNER_COMMUNICATION_FAILED);
    }

    int result = 1;
    // Resets only when both bits are clear: 0x40 reading 0x02, for example, skips the reset
    // whatever 0x41 holds.
    if ((status[0] & 0x02) == 0 && (status[1] & 0x08) == 0) {
        BYTE kept[std::size(kKeptAcrossReset)] = {};
        // If saving any register fails, the reset is not sent, because its old value could not be
        // put back.
        for (size_t i = 0; i < std::size(kKeptAcrossReset) && result != 0; ++i)
            result = chip.ReadRegister(kKeptAcrossReset[i], &kept[i]);
        result = result != 0 && chip.WriteRegister(kResetRegister, 0xFF);
        GetClock()->Sleep(kResetSettleMs);
        for (size_t i = 0; i < std::size(kKeptAcrossReset) && result != 0; ++i)
            result = chip.WriteRegister(kKeptAcrossReset[i], kept[i]);
    }

    chip.WaitReady(0, kReadyTimeoutMs);  // a slow chip still gets its registers programmed

    // Blank memory areas select the cold start, which programs everything; otherwise the chip
    // keeps its registers.
    if (result != 0 && chip.IsAreaBlank() != 0) {
        const DWORD clock = m_SystemClock != nullptr ? m_SystemClock->Value(0) : 0;
        // Each step runs only if the one before succeeded. The full register read precedes the
        // last two writes because they build on cached values: 0x86 in register 0x03 becomes 0x80,
        // then 0x89.
        result = ApplyRegisterSection("PowerOn") != 0 && chip.SetClock(static_cast<int>(clock), kClockRateMHz) != 0 &&
                 chip.InitAreas() != 0 && chip.ReadRegisterBlock(0, CGL122::kRegisterCount, nullptr) != 0 &&
                 chip.WriteRegister(0x03, static_cast<BYTE>((chip.GetCached(0x03) & 0xF9) | 0x09)) != 0 &&
                 chip.WriteRegister(0x05, static_cast<BYTE>(chip.GetCached(0x05) & 0xCF)) != 0;
        if (result == 0 && m_pLog != nullptr)
            m_pLog->WriteFormatted(kLogDeviceError, "PowerOn: cold start failed (SystemClock %u)", clock);
    } else if (result != 0) {
        // Warm start: registers are read, not rewritten.
        result = chip.ReadRegisterBlock(0, CGL122::kRegisterCount, nullptr);
    }
    return result != 0 ? 1 : Fail(DERR_SCANNER_COMMUNICATION_FAILED);
}

// ---- Registers

BYTE CDevice::GetRegister(int reg, int fromDevice)
{
    BYTE value = m_pAsic->GetCached(reg);
    // A failed read may have disturbed value, so the cached byte is fetched again.
    if (fromDevice == 1 && m_pAsic->ReadRegister(reg, &value) == 0)
        value = m_pAsic->GetCached(reg);
    return value;
}

// Value is not masked, so callers must keep it within mask. With 0x12 cached, mask 0x80 and value
// 0x80 give 0x92.
int CDevice::ModifyRegister(int reg, BYTE mask, BYTE value, int writeNow)
{
    const BYTE updated = static_cast<BYTE>((m_pAsic->GetCached(reg) & ~mask) | value);
    if (writeNow == 1)
        return m_pAsic->WriteRegister(reg, updated);
    m_pAsic->SetCached(reg, updated);
    return 1;
}

int CDevice::ApplySettingList(const char* section, const char* key, int invert)
{
    SettingRef ref = nullptr;
    if (!GetKey(section, key, &ref) || ref == nullptr || !ref->IsList())
        return 0;
    // Works on a copy so that inversion leaves the stored settings intact. An incomplete last
    // triple is dropped: 8 values give 6.
    std::vector<int> triples(ref->pdwValues, ref->pdwValues + ref->dwCount / 3 * 3);
    // For a value within its mask, the subtraction flips exactly the masked bits: mask 0x30 and
    // value 0x10 give 0x20.
    if (invert == 1)
        for (size_t i = 0; i + 2 < triples.size(); i += 3)
            triples[i + 2] = triples[i + 1] - triples[i + 2];
    m_pAsic->ApplyLists(nullptr, 0, triples.data(), static_cast<int>(triples.size()));
    return 1;
}

// ---- Controller memory records

int CDevice::ReadArea8(int area, BYTE bytes[8])
{
    // Zeroed first, because the getters pass the bytes on even when the read fails.
    std::memset(bytes, 0, 8);
    return m_pAsic->ReadArea(area, 8, bytes);
}

// Reading from the controller does not refresh the device's own copy. The outputs are filled on
// failure too, so check the result before using them.
int CDevice::GetReferenceOffsets(LONG* x, LONG* y, int cached)
{
    LONG ox = m_lReferenceOffsetX, oy = m_lReferenceOffsetY;
    int result = 1;
    if (cached != 1) {
        BYTE bytes[8];
        result = ReadArea8(kAreaReferenceOffsets, bytes);
        ox = GetLong(bytes);
        oy = GetLong(bytes + 4);
    }
    if (x != nullptr)
        *x = ox;
    if (y != nullptr)
        *y = oy;
    return result;
}

// Updates one place only, either the members or the controller's area; a caller that needs both to
// agree calls it twice.
int CDevice::SetReferenceOffsets(LONG x, LONG y, int cached)
{
    if (cached == 1) {
        m_lReferenceOffsetX = x;
        m_lReferenceOffsetY = y;
        return 1;
    }
    BYTE bytes[8];
    PutLong(bytes, x);
    PutLong(bytes + 4, y);
    return m_pAsic->WriteArea(kAreaReferenceOffsets, 8, bytes);
}

int CDevice::GetLampFlag(BYTE* flag)
{
    BYTE bytes[8];
    const int result = ReadArea8(kAreaLamp, bytes);
    if (flag != nullptr)
        *flag = bytes[0];
    return result;
}

int CDevice::GetStoredLampBits(BYTE* bits)
{
    BYTE bytes[8];
    const int result = ReadArea8(kAreaLamp, bytes);
    if (bits != nullptr)
        *bits = bytes[1];
    return result;
}

// The area is written whole: a failed read must not write its guess of the other byte back.
int CDevice::SetLampFlag(int on)
{
    BYTE bytes[8];
    if (ReadArea8(kAreaLamp, bytes) == 0)
        return 0;
    // Only exactly 1 switches the flag on; 2 would store 0.
    bytes[0] = on == 1 ? 1 : 0;
    return m_pAsic->WriteArea(kAreaLamp, 8, bytes);
}

int CDevice::SetStoredLampBits(BYTE bits)
{
    // Reads the area first so that the lamp flag in byte 0 survives the write.
    BYTE bytes[8];
    if (ReadArea8(kAreaLamp, bytes) == 0)
        return 0;
    bytes[1] = bits;
    return m_pAsic->WriteArea(kAreaLamp, 8, bytes);
}

int CDevice::GetReferenceCounter(WORD* value)
{
    BYTE bytes[2] = {};
    const int result = m_pAsic->ReadArea(kAreaReferenceCounter, 2, bytes);
    // Low byte first: 0x34, 0x12 gives 0x1234.
    if (value != nullptr)
        *value = static_cast<WORD>(bytes[0] | (bytes[1] << 8));
    return result;
}

int CDevice::SetReferenceCounter(WORD value)
{
    const BYTE bytes[2] = {static_cast<BYTE>(value & 0xFF), static_cast<BYTE>(value >> 8)};
    return m_pAsic->WriteArea(kAreaReferenceCounter, 2, bytes);
}

// ---- Session bits

int CDevice::SetScanIndicator(BYTE on)
{
    // Goes straight to the transport, bypassing the controller's register cache, and sends the
    // byte as given.
    return m_pUsb->WriteRegisters(CAsic::kRequestControl, 1, &on, 0x24);
}

int CDevice::SetInstantWarmup(BYTE on)
{
    return m_pUsb->WriteRegisters(CAsic::kRequestControl, 1, &on, 0x1F);
}

int CDevice::SetMotorDriveEnable(int on)
{
    // The other seven bits are sent from the cache, so a stale cached 0x6B would overwrite them.
    return ModifyRegister(0x6B, 0x80, on != 0 ? 0x80 : 0x00, 1);
}

int CDevice::SetLampTimeoutEnable(int on)
{
    return ModifyRegister(0x03, 0x80, on != 0 ? 0x80 : 0x00, 1);
}

int CDevice::SetScanActiveBit(int on)
{
    return ModifyRegister(0x01, 0x40, on != 0 ? 0x40 : 0x00, 1);
}

int CDevice::SetCancel(int on)
{
    if (on == 0) {
        // Withdraws the cancel only; m_bStopRequested keeps its value.
        m_bCancel = 0;
        return 1;
    }
    platform::IClock* clock = GetClock();
    const DWORD start = clock->GetTickCount();
    // The unsigned difference survives a tick wrap: from 0xFFFFFF00 to 0x100 is 512 ms. When the
    // limit passes, the cancel goes ahead anyway.
    while (m_bPrefillBusy.load() != 0 && clock->GetTickCount() - start < kCancelWaitMs)
        clock->Sleep(kCancelPollMs);
    // Set before m_bCancel, so a thread that sees the cancel also sees the stop request.
    m_bStopRequested = 1;
    m_bCancel = 1;
    return 1;
}

// ---- Buttons

int CDevice::ReadButtons(BYTE* state)
{
    BYTE status = 0;
    if (m_pUsb->ReadRegisters(CAsic::kRequestRead, 1, &status, 0x21) == 0)
        status = 0;
    if (state != nullptr)
        *state = status;
    // The count does not depend on the status request. An empty list falls back to the default
    // before its first value is touched.
    return m_ButtonCount != nullptr && m_ButtonCount->IsList() && m_ButtonCount->dwCount > 0
               ? static_cast<int>(m_ButtonCount->Value(0))
               : static_cast<int>(kDefaultButtonCount);
}

// ---- Pass file

int CDevice::OpenPassFile()
{
    // Closes directly instead of through ClosePassFile, which would delete the file about to be
    // reopened.
    if (m_pPassFile != nullptr) {
        std::fclose(m_pPassFile);
        m_pPassFile = nullptr;
    }
    if (m_strPassFileName.empty())
        return Fail(DERR_INVALID_PARAMETER);
    m_pPassFile = std::fopen(m_strPassFileName.c_str(), "rb");
    if (m_pPassFile == nullptr) {
        if (m_pLog != nullptr)
            m_pLog->WriteFormatted(kLogDeviceError, "OpenPassFile: cannot open %s", m_strPassFileName.c_str());
        return Fail(DERR_SCANNER_COMMUNICATION_FAILED);
    }
    return 1;
}

int CDevice::ReadPassFile(BYTE* buffer, DWORD bytes)
{
    // A null buffer is accepted only for a zero-byte read, which succeeds.
    if (m_pPassFile == nullptr || (buffer == nullptr && bytes != 0))
        return Fail(DERR_INVALID_PARAMETER);
    // A short file must not hand the caller the buffer's old bytes as image lines.
    if (std::fread(buffer, 1, bytes, m_pPassFile) != bytes)
        return Fail(DERR_SCANNER_END_OF_PAGE);
    return 1;
}

// Deletes only while a file is open, so a repeated call does nothing. The file is closed before
// removal because some platforms refuse to delete an open one. The name must not change between
// opening and closing, or another file would be removed.
int CDevice::ClosePassFile()
{
    if (m_pPassFile != nullptr) {
        std::fclose(m_pPassFile);
        m_pPassFile = nullptr;
        std::remove(m_strPassFileName.c_str());
    }
    return 1;
}
