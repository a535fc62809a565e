// A small PNG decoder (own inflate) for the simulator's targets; libpng is not there for mingw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A decoded image: samples widened to 16 bits (8-bit samples × 257), 1 (grey) or 3 (RGB)
// channels; palettes expand to RGB, alpha is dropped.
struct CSimImage {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint16_t> samples;  // row-major, channel-interleaved

    uint16_t At(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Raw DEFLATE stream inside a zlib wrapper; false on a corrupt or truncated stream.
bool ZlibInflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// Decodes 8/16-bit grey, grey+alpha, RGB, RGBA and 1/2/4/8-bit palette images (no interlace).
// Returns false with a short reason in *error.
bool DecodePng(const std::vector<uint8_t>& file, CSimImage* image, std::string* error);
bool LoadPng(const std::string& path, CSimImage* image, std::string* error);

}  // namespace sim
