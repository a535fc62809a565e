// CGL122: this scanner's controller, its readiness wait and its internal memory areas.
#pragma once

#include "hardware/asic.h"

class CGL122 : public CAsic {
public:
    static constexpr int kRegisterCount = 176;  // 0x00-0xAF

    CGL122() = default;
    ~CGL122() override;

    // 176 registers and the transport; the bus speed is asked on first use.
    int Open(CUsb* usb) override;

    // Power-on and homing wait on the transport's clock: both readiness flags, then register
    // 0x41 (mode 1: bit 3 set and bit 0 clear; otherwise bit 0 clear).
    int WaitReady(int mode, DWORD timeoutMs);

    // Areas 1 to 5 of the internal memory. ReadArea fills `bytes` even when a step failed.
    int ReadArea(int area, DWORD length, BYTE* bytes);
    int WriteArea(int area, DWORD length, const BYTE* data);
    // 1 unless area 5 holds the signature 0x55, 0xAA.
    int IsAreaBlank();
    // Bus mode, then the signature and the zeroed areas 4, 3, 2 and 1.
    int InitAreas();

    // The memory address of an area; 0 for an area outside 1-5.
    static DWORD AreaAddress(int area);
};
