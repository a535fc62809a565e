// CAfe: the analog front end, written as controller register writes that the chip forwards to it.
#pragma once

#include "hardware/wordreg.h"
#include "platform/types.h"

class CAsic;

class CAfe : public CWordReg {
public:
    // One front-end write: (0x51, register), (0x3A, high byte), (0x3B, low byte).
    static constexpr int kEncodedBytes = 6;

    CAfe() = default;
    ~CAfe() override;

    void Free() override;
    // 48 registers and the controller (not owned) through which they are written.
    virtual int Open(CAsic* asic);

    static void EncodeWrite(int reg, WORD value, BYTE out[kEncodedBytes]);
    // Sends every dirty register once, in order of first change. They leave the dirty list
    // before sending, so a failed send is not repeated by a later Flush.
    int Flush();
    // Sends a settings list at once in list order and loads it into the cache (not dirty).
    int WriteList(const int* list, int count);

    CAsic* GetAsic() const { return m_pAsic; }

protected:
    int Attach(CAsic* asic, int registerCount);

private:
    CAsic* m_pAsic = nullptr;
};
