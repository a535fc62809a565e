// An uncompressed baseline TIFF writer for the pixel layouts the system's image encoder lacks.
#include <fstream>
#include <vector>

#include "image_writer.h"

namespace daxelscan {

namespace {

// Writes a TIFF by hand in the order header, pixel data, out-of-line values, directory. Open
// writes a header with a zero directory offset, WriteLines appends the driver's bytes unchanged,
// and Finish adds the rest and goes back to fill in the offset. All positions are computed from
// the format given to Open, not from the stream, so exactly format.height lines must be written
// before Finish.
class CBaselineTiffWriter : public CImageWriter {
public:
    bool Open(const std::string& path, const ImageFormat& format, std::string* error) override
    {
        m_format = format;
        m_dataBytes = static_cast<uint64_t>(LineBytes(format)) * format.height;
        // File offsets are 32-bit. Stopping 64 KiB short of the limit leaves room for the header,
        // the values and the directory behind the data.
        if (m_dataBytes > 0xFFFF0000u) {
            *error = "the image is too large for a TIFF file (4 GiB)";
            return false;
        }
        m_file.open(path, std::ios::binary | std::ios::trunc);
        if (!m_file) {
            *error = "cannot create " + path;
            return false;
        }
        // Header; the directory's offset is filled in once the data are written.
        const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
        m_file.write(reinterpret_cast<const char*>(header), sizeof header);
        return Check("cannot write " + path, error);
    }

    bool WriteLines(const uint8_t* lines, uint32_t count, std::string* error) override
    {
        // The count is widened before multiplying, so the byte total is not computed in 32 bits.
        m_file.write(reinterpret_cast<const char*>(lines), static_cast<std::streamsize>(count) * LineBytes(m_format));
        return Check("writing the TIFF file failed", error);
    }

    bool Finish(std::string* error) override
    {
        const uint32_t dataEnd = static_cast<uint32_t>(8 + m_dataBytes);
        const uint16_t samples = static_cast<uint16_t>(m_format.samples);
        std::vector<uint8_t> values;
        // Both helpers put the low byte first, matching the "II" mark in the header whatever the
        // host's byte order.
        auto put16 = [&](std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xFF); v.push_back((x >> 8) & 0xFF); };
        auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xFFFF); put16(v, x >> 16); };
        if (dataEnd & 1)
            values.push_back(0);  // values start on a word boundary
        // Offsets are the data end plus what values holds so far. With 5 data bytes and one
        // sample, dataEnd is 13, a pad byte gives bitsAt 14, xresAt is 16, yresAt 24 and ifdAt 32.
        const uint32_t bitsAt = dataEnd + static_cast<uint32_t>(values.size());
        for (int i = 0; i < samples; ++i)
            put16(values, m_format.bits);
        const uint32_t xresAt = dataEnd + static_cast<uint32_t>(values.size());
        // A resolution is a fraction of two 32-bit numbers, here dpi over 1, hence the 8 bytes
        // between xresAt and yresAt.
        put32(values, m_format.xdpi);
        put32(values, 1);
        const uint32_t yresAt = xresAt + 8;
        put32(values, m_format.ydpi);
        put32(values, 1);
        const uint32_t ifdAt = dataEnd + static_cast<uint32_t>(values.size());

        struct Entry {
            uint16_t tag, type;
            uint32_t count, value;
        };
        // TIFF wants the tags in ascending order. A value of up to 4 bytes sits in the entry
        // itself, a longer one is replaced by its offset: two 16-bit samples give 0x00100010 in
        // place, while three or four need bitsAt.
        std::vector<Entry> entries = {
            {256, 4, 1, m_format.width},
            {257, 4, 1, m_format.height},
            {258, 3, samples, samples <= 2 ? static_cast<uint32_t>(m_format.bits | (samples == 2 ? m_format.bits << 16 : 0)) : bitsAt},
            {259, 3, 1, 1},                             // no compression
            {262, 3, 1, samples >= 3 ? 2u : 1u},        // RGB, or grey with 0 black
            {273, 4, 1, 8},                             // one strip right after the header
            {277, 3, 1, samples},
            {278, 4, 1, m_format.height},
            {279, 4, 1, static_cast<uint32_t>(m_dataBytes)},
            {282, 5, 1, xresAt},
            {283, 5, 1, yresAt},
            {284, 3, 1, 1},                             // samples interleaved per pixel
            {296, 3, 1, 2},                             // inches
        };
        // 338 is above every tag in the list, so appending keeps the order.
        if (samples == 2 || samples == 4)
            entries.push_back({338, 3, 1, 0});          // the infrared sample: unspecified extra
        std::vector<uint8_t> ifd;
        put16(ifd, static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(ifd, e.tag);
            put16(ifd, e.type);
            put32(ifd, e.count);
            put32(ifd, e.value);
        }
        // A zero offset ends the chain: there is no second directory.
        put32(ifd, 0);
        m_file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size()));
        m_file.write(reinterpret_cast<const char*>(ifd.data()), static_cast<std::streamsize>(ifd.size()));
        std::vector<uint8_t> offset;
        put32(offset, ifdAt);
        // Bytes 4 to 7 of the header hold the directory offset that Open left at zero.
        m_file.seekp(4);
        m_file.write(reinterpret_cast<const char*>(offset.data()), 4);
        m_file.close();
        // A failed write leaves the stream's fail state set, and close adds its own failure, so
        // this one test covers all the steps above.
        return !m_file.fail() || (*error = "writing the TIFF file failed (disk full?)", false);
    }

private:
    bool Check(const std::string& what, std::string* error)
    {
        if (m_file)
            return true;
        *error = what;
        return false;
    }

    ImageFormat m_format;
    uint64_t m_dataBytes = 0;
    std::ofstream m_file;
};

}  // namespace

std::unique_ptr<CImageWriter> CreateBaselineTiffWriter()
{
    return std::make_unique<CBaselineTiffWriter>();
}

}  // namespace daxelscan
