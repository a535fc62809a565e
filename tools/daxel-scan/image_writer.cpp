// Line geometry shared by the PNG and TIFF writers of both platforms.
#include "image_writer.h"

namespace daxelscan {

uint32_t LineBytes(const ImageFormat& format)
{
    const uint64_t bits = static_cast<uint64_t>(format.width) * format.samples * format.bits;
    return static_cast<uint32_t>((bits + 7) / 8);
}

}  // namespace daxelscan
