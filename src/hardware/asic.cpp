// CAsic: register and memory operations turned into the controller's vendor requests.
#include "hardware/asic.h"

#include <algorithm>
#include <new>
#include <vector>

#include "hardware/usb.h"

namespace {

// Drives the controller over a CUsb transport. Register writes become (register, value) byte pairs
// that WritePairs cuts into requests, with the inherited cache holding the last known values.
// Memory and shading data travel as bulk blocks, each announced by an eight-byte header. An image
// read runs BeginImageRead, then StartImageRead and PollImageRead in turn, then EndImageRead, and
// these share the count of bytes still expected. Attach must have succeeded first, because a
// request without a transport fails.
constexpr DWORD kIndexBusStatus = 0x0B;
constexpr BYTE kBusStatusFullSpeed = 0x08;
constexpr DWORD kIndexBusMode = 0x0F;
constexpr DWORD kIndexClock = 0x10;
constexpr BYTE kBusModeHighSpeed = 0x11;
constexpr BYTE kBusModeFullSpeed = 0x14;
constexpr int kRegisterClock = 0x0B;
constexpr BYTE kDataRegisterMemory = 0x28;
constexpr BYTE kDataRegisterShading = 0x3C;

}  // namespace

CAsic::~CAsic()
{
    CAsic::Free();
}

void CAsic::Free()
{
    CByteReg::Free();
    m_pUsb = nullptr;
    m_dwImageExpected = 0;
    // Forgets the link speed, so a transport attached later is asked afresh.
    m_iHighSpeed = -1;
}

int CAsic::Attach(CUsb* usb, int registerCount)
{
    if (!usb || !Init(registerCount))
        return 0;
    // Set only after Init, which calls the virtual Free and so clears this pointer; the other
    // order would lose the transport.
    m_pUsb = usb;
    return 1;
}

int CAsic::Open(CUsb* usb)
{
    if (!Attach(usb, 256))
        return 0;
    IsHighSpeed();  // a failed query leaves the speed unknown; it is asked again on use
    return 1;
}

int CAsic::IsHighSpeed()
{
    if (m_iHighSpeed >= 0)
        return m_iHighSpeed;
    BYTE status = 0;
    if (!m_pUsb || !m_pUsb->ReadRegisters(kRequestRead, 1, &status, kIndexBusStatus))
        return 0;
    // Stored only after a successful read, so a failure does not fix a wrong speed for later
    // calls.
    m_iHighSpeed = (status & kBusStatusFullSpeed) ? 0 : 1;
    return m_iHighSpeed;
}

int CAsic::GetSystemClock() const
{
    static const int kClockMHz[] = {24, 30, 40, 48, 60};
    // A cached 0x60 gives code 3, hence 48 MHz; codes 5 to 7 have no table entry.
    int code = GetCached(kRegisterClock) >> 5;
    return code < 5 ? kClockMHz[code] : 0;
}

int CAsic::ReadRegs(BYTE* destination, int firstRegister, int count)
{
    if (!m_pUsb || !destination)
        return 0;
    int good = 1;
    // Held in a byte, so a read that runs past register 255 continues at register 0.
    BYTE start = static_cast<BYTE>(firstRegister);
    while (count > 0 && good) {
        // A read of 100 registers takes two requests, for 63 and 37; each asks for one byte more
        // to receive the marker.
        int chunk = std::min(count, kMaxReadRegisters);
        BYTE buffer[kMaxReadRegisters + 1] = {};
        buffer[chunk] = 0xAA;  // the chip overwrites it with the marker only when it answered fully
        // The start register is the high byte of the index: register 0x10 gives 0x1022.
        DWORD index = (static_cast<DWORD>(start) << 8) + 0x22;
        good = m_pUsb->ReadRegisters(kRequestRead, static_cast<DWORD>(chunk) + 1, buffer, index) &&
               buffer[chunk] == kReadMarker;
        // Copied before the loop tests the result, so the destination also changes for the chunk
        // that failed; later chunks are left untouched.
        std::copy(buffer, buffer + chunk, destination);
        start = static_cast<BYTE>(start + chunk);
        destination += chunk;
        count -= chunk;
    }
    return good;
}

int CAsic::WritePairs(const BYTE* buffer, int length)
{
    for (int offset = 0; offset < length;) {
        if (!m_pUsb)
            return 0;
        // 130 bytes go out as 64, 64 and 2. The limit is even, so a (register, value) pair is
        // never split between requests.
        DWORD chunk = std::min(static_cast<DWORD>(length - offset), kMaxWriteStream);
        if (!m_pUsb->WriteRegisters(kRequestWriteStream, chunk, buffer + offset, 0))
            return 0;
        offset += static_cast<int>(chunk);
    }
    return 1;
}

int CAsic::ReadRegister(int reg, BYTE* value)
{
    BYTE read = 0;
    int result = ReadRegs(&read, reg, 1);
    if (IsRegister(reg))
        Values()[reg] = read;
    ClearDirty(reg);
    if (value)
        *value = IsRegister(reg) ? GetCached(reg) : read;
    return result;
}

int CAsic::WriteCachedRegister(int reg)
{
    const BYTE pair[2] = {static_cast<BYTE>(reg), GetCached(reg)};
    if (!WritePairs(pair, 2))
        return 0;
    // Cleared only after the send, so a register that was already dirty stays pending for Flush
    // when the request fails.
    ClearDirty(reg);
    return 1;
}

int CAsic::WriteRegister(int reg, BYTE value)
{
    // Written straight into the values, not through SetCached, because the register is sent at
    // once and need not join the dirty list.
    if (IsRegister(reg))
        Values()[reg] = value;
    return WriteCachedRegister(reg);
}

int CAsic::ReadRegisterBlock(int firstRegister, int count, BYTE* bytes)
{
    if (count < 1)
        return 1;
    std::vector<BYTE> read(static_cast<size_t>(count));
    int result = ReadRegs(read.data(), firstRegister, count);
    for (int i = 0; i < count; ++i) {
        // Ten registers from 250 are 250 to 255, then 0 to 3.
        int reg = (firstRegister + i) & 0xFF;
        if (IsRegister(reg))
            Values()[reg] = read[i];
        ClearDirty(reg);
    }
    if (bytes)
        std::copy(read.begin(), read.end(), bytes);
    return result;
}

int CAsic::ReadRegisterValue(int firstRegister, int byteCount, DWORD* value)
{
    // A count below 1 gives an empty buffer; the block read then succeeds without a request and
    // the value is 0.
    std::vector<BYTE> bytes(static_cast<size_t>(std::max(byteCount, 0)));
    int result = ReadRegisterBlock(firstRegister, byteCount, bytes.data());
    if (value)
        *value = GetValue(bytes.data(), byteCount);
    return result;
}

int CAsic::WriteRegisterBlock(int firstRegister, int count, const BYTE* source)
{
    if (count < 1)
        return 1;
    std::vector<BYTE> pairs;
    pairs.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        int reg = (firstRegister + i) & 0xFF;
        // A null source means "send what the cache holds"; otherwise the cache takes the new bytes
        // before anything is sent.
        if (source && IsRegister(reg))
            Values()[reg] = source[i];
        pairs.push_back(static_cast<BYTE>(reg));
        pairs.push_back(source ? source[i] : GetCached(reg));
    }
    if (!WritePairs(pairs.data(), static_cast<int>(pairs.size())))
        return 0;
    // Reached only when the whole stream was sent. After a failure, registers that were dirty
    // before stay dirty, including those an earlier request already carried.
    for (int i = 0; i < count; ++i)
        ClearDirty((firstRegister + i) & 0xFF);
    return 1;
}

int CAsic::WriteRegisterValue(int firstRegister, int byteCount, DWORD value)
{
    // This marks the registers dirty and WriteRegisterBlock clears them after a good send, so a
    // failed write remains pending for the next Flush.
    SetCachedValue(firstRegister, byteCount, value);
    // Through a buffer: registers outside the cache still carry their byte of the value.
    std::vector<BYTE> bytes(static_cast<size_t>(std::max(byteCount, 0)));
    // Fills from the last byte backwards, most significant byte first: 0x1234 in two bytes becomes
    // 12 34.
    for (int i = byteCount - 1; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<BYTE>(value);
    return WriteRegisterBlock(firstRegister, byteCount, bytes.data());
}

int CAsic::Flush()
{
    int count = GetDirtyCount();
    std::vector<BYTE> pairs;
    pairs.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        // Taking a register removes it from the dirty list before the send, so after a failure a
        // later Flush does not repeat it.
        int reg = TakeOldestDirty();
        if (reg < 0)
            break;
        pairs.push_back(static_cast<BYTE>(reg));
        pairs.push_back(GetCached(reg));
    }
    return WritePairs(pairs.data(), static_cast<int>(pairs.size()));
}

int CAsic::WriteLists(const int* registerList, int registerCount, const int* maskList, int maskCount)
{
    registerCount = registerList ? std::max(registerCount, 0) : 0;
    maskCount = maskList ? std::max(maskCount, 0) : 0;
    if (registerCount == 0 && maskCount == 0)
        return 1;
    // Large enough for any list: a pair of integers yields two bytes, and a triple yields at most
    // two.
    std::vector<BYTE> buffer(static_cast<size_t>(registerCount) + static_cast<size_t>(maskCount));
    int length = BuildWriteList(registerList, registerCount, maskList, maskCount, buffer.data());
    return WritePairs(buffer.data(), length);
}

int CAsic::SendControl(DWORD index, BYTE value)
{
    return m_pUsb && m_pUsb->WriteRegisters(kRequestControl, 1, &value, index);
}

int CAsic::SetBusMode(BYTE value)
{
    // A failed speed query also answers 0, so an unknown link gets the full-speed value.
    if (value == 0)
        value = IsHighSpeed() ? kBusModeHighSpeed : kBusModeFullSpeed;
    return SendControl(kIndexBusMode, value);
}

int CAsic::SetClock(int systemClockMHz, int rateMHz)
{
    struct Clock {
        int mhz;
        BYTE command;
        BYTE code;
    };
    // The command goes to the chip and the code into register 0x0B. 12 and 24 MHz share code 0,
    // which GetSystemClock reads back as 24.
    static const Clock kClocks[] = {
        {12, 0x80, 0}, {24, 0x90, 0}, {30, 0xA0, 1}, {40, 0xD0, 2}, {48, 0xB0, 3}, {60, 0xC0, 4},
    };
    struct Rate {
        int mhz;
        BYTE bits;
    };
    static const Rate kRates[] = {{12, 0x00}, {24, 0x02}, {30, 0x04}, {48, 0x06}, {60, 0x08}};

    const Clock* clock = std::find_if(std::begin(kClocks), std::end(kClocks),
                                      [&](const Clock& c) { return c.mhz == systemClockMHz; });
    const Rate* rate =
        std::find_if(std::begin(kRates), std::end(kRates), [&](const Rate& r) { return r.mhz == rateMHz; });
    // Both lookups are checked before the first request, so an unlisted rate is refused like an
    // unlisted clock, with nothing changed.
    if (clock == std::end(kClocks) || rate == std::end(kRates))
        return 0;
    if (!SendControl(kIndexClock, static_cast<BYTE>(clock->command | rate->bits)))
        return 0;
    // Keeps the low five bits: a cached 0x25 set to 48 MHz becomes 0x05 + 3 * 32 = 0x65.
    return WriteRegister(kRegisterClock, static_cast<BYTE>((GetCached(kRegisterClock) & 0x1F) + clock->code * 32));
}

int CAsic::SendBulkHeader(DWORD length, BYTE byte0, BYTE byte1, BYTE byte3, BYTE byte2)
{
    // The parameters name byte 3 before byte 2, but the header holds them in numeric order: the
    // arguments 1, 0, 0x00, 0x82 are sent as 01 00 82 00.
    const BYTE header[8] = {
        byte0,
        byte1,
        byte2,
        byte3,
        static_cast<BYTE>(length),
        static_cast<BYTE>(length >> 8),
        static_cast<BYTE>(length >> 16),
        static_cast<BYTE>(length >> 24),
    };
    return m_pUsb && m_pUsb->WriteRegisters(kRequestBulkHeader, sizeof header, header, 0);
}

int CAsic::BulkWriteThrough(BYTE dataRegister, const BYTE* data, DWORD length)
{
    if (!m_pUsb || !m_pUsb->WriteRegisters(kRequestWriteStream, 1, &dataRegister, 0))
        return 0;
    for (DWORD offset = 0; offset < length;) {
        // 100000 bytes go as blocks of 65472 and 34528, each with its own header; the data
        // register is named just once, before the loop.
        DWORD block = std::min(length - offset, kMaxBulkBlock);
        if (!SendBulkHeader(block, 1, 0, 0x00, 0x82))
            return 0;
        DWORD written = block;
        // A short write would leave the chip waiting for the rest of its block.
        if (!m_pUsb->BulkWrite(data + offset, &written) || written != block)
            return 0;
        offset += block;
    }
    return 1;
}

int CAsic::WriteShadingData(const BYTE* data, DWORD length)
{
    return BulkWriteThrough(kDataRegisterShading, data, length);
}

int CAsic::WriteMemoryData(const BYTE* data, DWORD length)
{
    return BulkWriteThrough(kDataRegisterMemory, data, length);
}

int CAsic::ReadMemoryData(BYTE* buffer, DWORD length)
{
    if (!SendBulkHeader(length, 0, 0, kHeaderMemoryRead, 0x82))
        return 0;
    DWORD received = length;
    // The transport needs no null check here, since SendBulkHeader succeeds only with one
    // attached. A short read counts as failure.
    return m_pUsb->BulkRead(buffer, &received) && received == length;
}

int CAsic::BeginImageRead(DWORD length, BYTE byte3)
{
    // Set before the header is sent, so EndImageRead still sends its stop request when the header
    // failed.
    m_dwImageExpected = length;
    return SendBulkHeader(length, 0, 0, byte3, 0x82);
}

int CAsic::StartImageRead(BYTE* buffer, DWORD length)
{
    // A read of nothing would only time out and close the device.
    DWORD wanted = std::min(length, m_dwImageExpected);
    if (!m_pUsb || wanted == 0)
        return 0;
    // The expected count is not lowered here but in PollImageRead, once the block has arrived.
    return m_pUsb->StartAsyncRead(buffer, wanted);
}

int CAsic::PollImageRead(DWORD* received, DWORD timeoutMs)
{
    DWORD bytes = 0;
    if (!m_pUsb || !m_pUsb->PollAsyncRead(&bytes, timeoutMs))
        return 0;
    // The subtraction is capped at what is left, as the unsigned count would otherwise wrap: 600
    // bytes received with 512 expected leaves 0.
    m_dwImageExpected -= std::min(bytes, m_dwImageExpected);
    if (received)
        *received = bytes;
    return 1;
}

int CAsic::EndImageRead()
{
    if (m_dwImageExpected == 0)
        return 1;
    const BYTE stop = 0;
    // Cleared before the request, so a second call sends nothing even if this one fails.
    m_dwImageExpected = 0;
    return m_pUsb && m_pUsb->WriteRegisters(kRequestEndImage, 1, &stop, 0);
}
