// Sample unpacking shared by the test readers of both platforms.
#include "image_reader.h"

namespace scantest {

void UnpackSamples(const uint8_t* row, uint32_t count, int bits, bool bigEndian16, std::vector<uint16_t>* out)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (bits == 1)
            out->push_back((row[i / 8] >> (7 - i % 8)) & 1);
        else if (bits == 8)
            out->push_back(row[i]);
        else if (bigEndian16)
            out->push_back(static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]));
        else
            out->push_back(static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8));
    }
}

}  // namespace scantest
