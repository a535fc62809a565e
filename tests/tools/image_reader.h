// Reading PNG and TIFF files back for the tests, with readers that share no code with the writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scantest {

struct ReadImage {
    uint32_t width = 0, height = 0;
    int samples = 0;        // per pixel
    int bits = 0;           // per sample
    double xdpi = 0, ydpi = 0;
    bool minIsWhite = false;
    std::vector<uint16_t> values;  // row-major, interleaved; 1-bit pixels as 0 or 1

    uint16_t At(uint32_t x, uint32_t y, int s) const { return values[(static_cast<size_t>(y) * width + x) * samples + s]; }
};

// Appends `count` samples of `bits` bits (1 bits most significant first; 16 bits big- or
// little-endian) from one row.
void UnpackSamples(const uint8_t* row, uint32_t count, int bits, bool bigEndian16, std::vector<uint16_t>* out);

// False with a reason when the file is not a readable image of its kind.
bool ReadPng(const std::string& path, ReadImage* image, std::string* error);
bool ReadTiff(const std::string& path, ReadImage* image, std::string* error);

}  // namespace scantest
