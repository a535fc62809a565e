// CStagImg: the line ring that brings the staggered sensor rows and colour line offsets back into line.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "device/scan_request.h"
#include "platform/types.h"

// Every sample of the device stream belongs to a column class (pixel x mod sub-columns,
// channel); each class is written into the ring a fixed number of lines ahead, so that a line
// read from the ring holds samples that saw the same place on the glass.
class CStagImg {
public:
    static constexpr DWORD kMaxOffsets = 12;

    // The request's line count sizes the ring; its offsets are in lines, already relative.
    explicit CStagImg(const DeviceScanRequest& request);
    virtual ~CStagImg();
    CStagImg(const CStagImg&) = delete;
    CStagImg& operator=(const CStagImg&) = delete;

    // False when the ring could not be allocated.
    bool IsValid() const { return m_pBuffer != nullptr; }
    // Spreads the samples over their classes; returns the number of complete phase cycles.
    DWORD Push(const BYTE* data, DWORD bytes);
    // Pushes one half-line device line (even pixels, then odd pixels) as Push would push the
    // merged line, straight from the halves. False, with nothing pushed, where the line's
    // shape or the ring's state needs the merged line: the caller then merges and pushes it.
    bool PushHalfLine(const BYTE* line, DWORD lineBytes, DWORD bitsPerPixel);
    // Copies copyBytes of finished lines to `out`, then passes over skipBytes.
    void Pop(BYTE* out, DWORD copyBytes, DWORD skipBytes);

    DWORD GetPhaseCount() const { return m_dwPhaseCount; }
    DWORD GetRingBytes() const { return m_dwRingBytes; }
    LONG GetAvailable() const { return m_lAvailable.load(); }
    DWORD GetDelay(DWORD phase) const { return phase < m_Phases.size() ? m_Phases[phase].dwDelay : 0; }

private:
    struct Phase {
        DWORD dwDelay = 0;
        BYTE* pPlane = nullptr;  // the class's samples, line after line
        DWORD dwWrite = 0;       // next sample of the plane to write
    };
    // Hands `samples` samples to their classes from the phase cursor on, and moves the cursor.
    void Scatter(const BYTE* data, DWORD samples);
    // Bytes of the interleaved line ring from `offset`, gathered from the planes.
    void ReadBytes(BYTE* out, DWORD offset, DWORD bytes) const;

    std::unique_ptr<BYTE[]> m_pBuffer;
    DWORD m_dwBytesPerSample = 1;
    DWORD m_dwLineBytes = 0;
    DWORD m_dwLines = 0;
    DWORD m_dwRingBytes = 0;
    DWORD m_dwPhaseCount = 1;
    DWORD m_dwCursor = 0;
    DWORD m_dwPerLine = 0;  // samples of one class in a line
    DWORD m_dwSamplesPerPhase = 0;
    bool m_bWholeCycles = false;
    bool m_bHalfDirect = false;  // half-lines can be spread without merging (PushHalfLine)
    DWORD m_dwBitsPerPixel = 0;
    std::atomic<LONG> m_lAvailable{0};
    DWORD m_dwRead = 0;  // offset of the next byte to read in the interleaved ring
    std::vector<Phase> m_Phases;
};
