// CAsic: the controller chip's register file, vendor requests, bulk transfers and image reads.
#pragma once

#include "hardware/bytereg.h"
#include "platform/types.h"

class CUsb;

// Every operation returns 1 or 0, stops at the first failed request and keeps the partial
// effects (registers already sent, cache values already changed). Nothing is logged.
class CAsic : public CByteReg {
public:
    // Vendor request codes (the value word).
    static constexpr DWORD kRequestRead = 0x8E;
    static constexpr DWORD kRequestBulkHeader = 0x82;
    static constexpr DWORD kRequestWriteStream = 0x83;
    static constexpr DWORD kRequestControl = 0x8C;
    static constexpr DWORD kRequestEndImage = 0x8D;
    // Register reads answer the registers then this byte.
    static constexpr BYTE kReadMarker = 0x55;
    static constexpr int kMaxReadRegisters = 63;
    static constexpr DWORD kMaxWriteStream = 64;
    static constexpr DWORD kMaxBulkBlock = 65472;
    // Header byte 3 of a memory read and of an image read.
    static constexpr BYTE kHeaderMemoryRead = 0x4E;
    static constexpr BYTE kHeaderImageRead = 0x45;

    CAsic() = default;
    ~CAsic() override;

    void Free() override;
    // 256 registers, the transport attached (not owned), the bus speed queried.
    virtual int Open(CUsb* usb);
    virtual int ReadRegs(BYTE* destination, int firstRegister, int count);
    // The 8-byte header: byte0, byte1, byte2, byte3, then the length little-endian.
    virtual int SendBulkHeader(DWORD length, BYTE byte0, BYTE byte1, BYTE byte3, BYTE byte2);
    virtual int WriteShadingData(const BYTE* data, DWORD length);

    CUsb* GetUsb() const { return m_pUsb; }
    // The cached link speed; asks the chip (0x8E / 0x0B, bit 3 set = full speed) when unknown.
    // A failed request answers 0 and leaves it unknown.
    int IsHighSpeed();
    // MHz from register 0x0B bits 5-7 of the cache; 0 for an unknown code.
    int GetSystemClock() const;

    // A register write stream in requests of at most 64 bytes; a length below 1 sends nothing.
    int WritePairs(const BYTE* buffer, int length);
    // Reading a register replaces its cached value and drops its pending write.
    int ReadRegister(int reg, BYTE* value);
    int WriteCachedRegister(int reg);
    int WriteRegister(int reg, BYTE value);
    // Register numbers wrap at 256; registers outside the file are read but not cached.
    int ReadRegisterBlock(int firstRegister, int count, BYTE* bytes);
    int ReadRegisterValue(int firstRegister, int byteCount, DWORD* value);
    int WriteRegisterBlock(int firstRegister, int count, const BYTE* source);
    int WriteRegisterValue(int firstRegister, int byteCount, DWORD value);
    // Sends every dirty register once, in order of first change. Nothing dirty: no request.
    int Flush();
    int WriteLists(const int* registerList, int registerCount, const int* maskList, int maskCount);

    // 0x8C / 0x0F; 0 picks 0x11 on a high-speed link and 0x14 on a full-speed one.
    int SetBusMode(BYTE value);
    // Clock command (0x8C / 0x10), then register 0x0B bits 5-7. Clocks other than 12, 24, 30,
    // 40, 48 and 60 MHz are refused without a request.
    int SetClock(int systemClockMHz, int rateMHz);

    int WriteMemoryData(const BYTE* data, DWORD length);
    // One bulk read of exactly `length` bytes after a memory-read header.
    int ReadMemoryData(BYTE* buffer, DWORD length);

    // The image read: the header, then blocks through the asynchronous read, each completed
    // block reducing the bytes still expected. EndImageRead stops the chip only when bytes
    // were still expected.
    int BeginImageRead(DWORD length, BYTE byte3);
    int StartImageRead(BYTE* buffer, DWORD length);
    int PollImageRead(DWORD* received, DWORD timeoutMs);
    int EndImageRead();
    DWORD GetImageBytesExpected() const { return m_dwImageExpected; }

protected:
    int Attach(CUsb* usb, int registerCount);
    // The one-byte 0x83 request naming the data register, then headed blocks of 65472 bytes.
    int BulkWriteThrough(BYTE dataRegister, const BYTE* data, DWORD length);

private:
    int SendControl(DWORD index, BYTE value);

    CUsb* m_pUsb = nullptr;
    DWORD m_dwImageExpected = 0;
    int m_iHighSpeed = -1;  // -1 unknown, 0 full speed, 1 high speed
};
