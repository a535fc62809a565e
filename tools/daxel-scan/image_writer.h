// Image files written line by line: PNG and TIFF, with the scan's physical resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "options.h"

namespace daxelscan {

struct ImageFormat {
    uint32_t width = 0;      // pixels
    uint32_t height = 0;     // lines
    int samples = 1;         // per pixel: 1 grey, 2 grey + infrared, 3 RGB, 4 RGB + infrared
    int bits = 8;            // per sample: 1 (black and white, 1 = white), 8 or 16
    uint32_t xdpi = 300;
    uint32_t ydpi = 300;
};

// Bytes of one line in the driver's layout: samples interleaved per pixel, 16-bit samples
// little-endian, 1-bit pixels packed most significant bit first.
uint32_t LineBytes(const ImageFormat& format);

// One output file. Lines come in the driver's layout, top to bottom. Each writer writes into
// the path it was opened with; daxel-scan opens it on a temporary name and renames at the end.
class CImageWriter {
public:
    virtual ~CImageWriter() = default;
    // False with *error set when the file cannot be created or the format not stored.
    virtual bool Open(const std::string& path, const ImageFormat& format, std::string* error) = 0;
    virtual bool WriteLines(const uint8_t* lines, uint32_t count, std::string* error) = 0;
    // Completes the file after the last line; the writer closes it in any case.
    virtual bool Finish(std::string* error) = 0;
};

// The writer for a file kind: libpng and libtiff on Linux, the Windows Imaging Component on Windows.
std::unique_ptr<CImageWriter> CreateImageWriter(FileKind kind);

// Uncompressed baseline TIFF in the driver's layout, for what the system's encoder cannot store.
std::unique_ptr<CImageWriter> CreateBaselineTiffWriter();

}  // namespace daxelscan
