// A small PNG decoder: zlib inflate (stored, fixed and dynamic Huffman blocks) and the five filters.
#include "png.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// Turns PNG bytes into 16-bit grey or RGB samples. DecodePng walks the chunks, checks their CRCs
// and gathers header, palette and compressed data; it then inflates that data in one go and undoes
// the row filters before widening the samples. ZlibInflate drives the decompression: a single bit
// reader is passed from block to block, so its position is the state shared by the Huffman
// decoder, the table reader and the block loop. Failure travels up as false, and DecodePng turns
// it into a short reason.
class CBitReader {
public:
    CBitReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // Takes bits from the low end of a byte first: from 0xB4, asking for 3 bits gives 4 and asking
    // for 5 more gives 22. At the end of the data it returns false and leaves *value untouched. A
    // count of 0 yields 0 without reading, which InflateBlock relies on for symbols with no extra
    // bits.
    bool Bits(int count, uint32_t* value)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (m_pos >= m_size * 8)
                return false;
            v |= static_cast<uint32_t>((m_data[m_pos >> 3] >> (m_pos & 7)) & 1) << i;
            ++m_pos;
        }
        *value = v;
        return true;
    }
    // Rounds up to the next byte boundary, so position 11 becomes 16, while 16 stays where it is.
    void AlignToByte() { m_pos = (m_pos + 7) & ~static_cast<size_t>(7); }
    size_t BytePos() const { return m_pos >> 3; }
    void SkipBytes(size_t n) { m_pos += n * 8; }
    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Canonical Huffman code decoded bit by bit (counts per length, symbols in code order).
struct CHuffman {
    std::array<uint16_t, 16> counts{};
    std::vector<uint16_t> symbols;

    // Lengths must lie in 0..15, and 0 marks a symbol that has no code. Symbols end up sorted by
    // code length and then by value, the order in which canonical codes are handed out.
    bool Build(const uint8_t* lengths, int n)
    {
        counts.fill(0);
        for (int i = 0; i < n; ++i)
            ++counts[lengths[i]];
        counts[0] = 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            // left counts the codes still free at this length; it doubles with each added bit.
            // Three codes of length 1 give 2 - 3 = -1 and are refused, whereas an incomplete set
            // passes.
            left = left * 2 - counts[len];
            if (left < 0)
                return false;  // over-subscribed
        }
        std::array<uint16_t, 16> offsets{};
        for (int len = 1; len < 15; ++len)
            offsets[len + 1] = offsets[len] + counts[len];
        symbols.assign(n, 0);
        for (int i = 0; i < n; ++i)
            if (lengths[i])
                symbols[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
        return true;
    }

    // At each length, first is the lowest code and index the place of its symbol. With lengths {2,
    // 1, 3, 3} the symbols are stored as 1, 0, 2, 3. Bits 1, 1, 0 fail at lengths 1 and 2, reach
    // code = 6, first = 6, index = 2, and give symbol 2. Bits that match no code within 15 steps
    // return false.
    bool Decode(CBitReader& in, int* symbol) const
    {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            uint32_t bit;
            if (!in.Bits(1, &bit))
                return false;
            code |= static_cast<int>(bit);
            int count = counts[len];
            if (code - count < first) {
                *symbol = symbols[index + (code - first)];
                return true;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return false;
    }
};

const uint16_t kLengthBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097,
                                6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Symbols below 256 are literal bytes, 256 ends the block, and higher ones start a copy from
// earlier output. Symbol 266 becomes index 9: base 13 plus one extra bit, so a length of 13 or 14.
bool InflateBlock(CBitReader& in, const CHuffman& lit, const CHuffman& dist, std::vector<uint8_t>* out)
{
    for (;;) {
        int sym;
        if (!lit.Decode(in, &sym))
            return false;
        if (sym < 256) {
            out->push_back(static_cast<uint8_t>(sym));
        } else if (sym == 256) {
            return true;
        } else {
            sym -= 257;
            // The fixed table also has codes for symbols 286 and 287, which would index past the
            // 29 length entries.
            if (sym >= 29)
                return false;
            uint32_t extra;
            if (!in.Bits(kLengthExtra[sym], &extra))
                return false;
            size_t length = kLengthBase[sym] + extra;
            int dsym;
            if (!dist.Decode(in, &dsym) || dsym >= 30)
                return false;
            if (!in.Bits(kDistExtra[dsym], &extra))
                return false;
            size_t distance = kDistBase[dsym] + extra;
            // A copy may reach back no further than the first byte of out; without this test the
            // subtraction below would wrap.
            if (distance > out->size())
                return false;
            size_t from = out->size() - distance;
            // The copy goes byte by byte because source and destination may overlap: distance 1
            // with length 5 repeats the last byte five times. It works by index, since push_back
            // may move the buffer.
            for (size_t i = 0; i < length; ++i)
                out->push_back((*out)[from + i]);
        }
    }
}

bool DynamicTables(CBitReader& in, CHuffman* lit, CHuffman* dist)
{
    uint32_t hlit, hdist, hclen;
    if (!in.Bits(5, &hlit) || !in.Bits(5, &hdist) || !in.Bits(4, &hclen))
        return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    // The code lengths arrive in this order, so a stream can leave off the tail; entries not sent
    // stay 0, meaning unused.
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t codeLengths[19] = {};
    for (uint32_t i = 0; i < hclen; ++i) {
        uint32_t v;
        if (!in.Bits(3, &v))
            return false;
        codeLengths[order[i]] = static_cast<uint8_t>(v);
    }
    CHuffman lengthCode;
    if (!lengthCode.Build(codeLengths, 19))
        return false;
    // Room for the largest case: hlit reaches 31 + 257 = 288 and hdist 31 + 1 = 32.
    uint8_t lengths[320] = {};
    uint32_t n = 0;
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them. They are split only when both tables are built.
    while (n < hlit + hdist) {
        int sym;
        if (!lengthCode.Decode(in, &sym))
            return false;
        if (sym < 16) {
            lengths[n++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        if (sym == 16) {
            // Symbol 16 repeats the previous length, so it cannot come first.
            if (n == 0 || !in.Bits(2, &repeat))
                return false;
            value = lengths[n - 1];
            repeat += 3;
        } else if (sym == 17) {
            if (!in.Bits(3, &repeat))
                return false;
            repeat += 3;
        } else {
            if (!in.Bits(7, &repeat))
                return false;
            repeat += 11;
        }
        // Keeps a run inside the announced total, and thereby inside the array: at n = 250 of 258,
        // a run of 10 is refused.
        if (n + repeat > hlit + hdist)
            return false;
        while (repeat--)
            lengths[n++] = value;
    }
    return lit->Build(lengths, static_cast<int>(hlit)) && dist->Build(lengths + hlit, static_cast<int>(hdist));
}

uint32_t BigEndian32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Crc32(const uint8_t* data, size_t size)
{
    // The table is built on the first call and reused afterwards. It holds the bit-reflected form
    // of the CRC, which is why the shifts go right and the low byte picks the entry.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 15 the estimate is 15, so c wins.
int Paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

}  // namespace

// Appends to out without clearing it, and copies can reach whatever it already holds, so callers
// should pass an empty vector. On failure the bytes decoded so far remain in it.
bool ZlibInflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out)
{
    // The low nibble 8 means deflate, and the two header bytes read as one number must divide by
    // 31: 0x789C is 30876 = 31 * 996. Bit 0x20 asks for a preset dictionary, which is refused.
    if (size < 2 || (data[0] & 0x0F) != 8 || ((data[0] << 8) | data[1]) % 31 != 0 || (data[1] & 0x20))
        return false;
    CBitReader in(data + 2, size - 2);
    CHuffman fixedLit, fixedDist;
    {
        uint8_t lengths[288];
        for (int i = 0; i < 288; ++i)
            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        fixedLit.Build(lengths, 288);
        uint8_t dl[30];
        std::memset(dl, 5, sizeof(dl));
        fixedDist.Build(dl, 30);
    }
    uint32_t last = 0;
    while (!last) {
        uint32_t type;
        if (!in.Bits(1, &last) || !in.Bits(2, &type))
            return false;
        if (type == 0) {
            in.AlignToByte();
            size_t p = in.BytePos();
            if (p + 4 > in.Size())
                return false;
            const uint8_t* d = in.Data() + p;
            uint32_t len = d[0] | (d[1] << 8), nlen = d[2] | (d[3] << 8);
            // The length is followed by its complement, so 5 is stored as 05 00 FA FF.
            if ((len ^ 0xFFFF) != nlen || p + 4 + len > in.Size())
                return false;
            out->insert(out->end(), d + 4, d + 4 + len);
            in.SkipBytes(4 + len);
        } else if (type == 1) {
            if (!InflateBlock(in, fixedLit, fixedDist, out))
                return false;
        } else if (type == 2) {
            CHuffman lit, dist;
            if (!DynamicTables(in, &lit, &dist) || !InflateBlock(in, lit, dist, out))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool DecodePng(const std::vector<uint8_t>& file, CSimImage* image, std::string* error)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The error pointer may be null; the result is then just false.
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0)
        return fail("not a PNG file");
    uint32_t width = 0, height = 0;
    int depth = 0, colour = -1;
    std::vector<uint8_t> idat, palette;
    size_t pos = 8;
    bool ended = false;
    while (pos + 12 <= file.size() && !ended) {
        uint32_t length = BigEndian32(&file[pos]);
        // The loop condition guarantees 12 bytes for length, type and CRC, so the subtraction
        // cannot wrap.
        if (length > file.size() - pos - 12)
            return fail("truncated chunk");
        const uint8_t* type = &file[pos + 4];
        const uint8_t* body = &file[pos + 8];
        if (Crc32(type, length + 4) != BigEndian32(body + length))
            return fail("damaged chunk (CRC)");
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13)
                return fail("bad header");
            width = BigEndian32(body);
            height = BigEndian32(body + 4);
            depth = body[8];
            colour = body[9];
            if (body[10] != 0 || body[11] != 0)
                return fail("unknown compression or filter method");
            if (body[12] != 0)
                return fail("interlaced images are not supported");
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            palette.assign(body, body + length);
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The compressed stream may be cut anywhere between chunks, so the pieces are joined
            // before inflating.
            idat.insert(idat.end(), body, body + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        }
        pos += 12 + length;
    }
    // Also catches a file without a header chunk, as both sizes are then still 0.
    if (width == 0 || height == 0 || width > 100000 || height > 100000)
        return fail("bad image size");
    int samplesPerPixel;
    switch (colour) {
    case 0: samplesPerPixel = 1; break;
    case 2: samplesPerPixel = 3; break;
    case 3: samplesPerPixel = 1; break;
    case 4: samplesPerPixel = 2; break;
    case 6: samplesPerPixel = 4; break;
    default: return fail("unknown colour type");
    }
    bool depthOk = colour == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                               : (depth == 8 || depth == 16);
    if (!depthOk)
        return fail("unsupported bit depth");
    if (colour == 3 && (palette.empty() || palette.size() % 3 != 0))
        return fail("missing palette");
    std::vector<uint8_t> raw;
    if (!ZlibInflate(idat.data(), idat.size(), &raw))
        return fail("corrupt image data");
    size_t bitsPerPixel = static_cast<size_t>(samplesPerPixel) * depth;
    // Rows are padded to whole bytes: 5 pixels of 2 bits take 10 bits, so 2 bytes. The filter step
    // bpp is at least 1 byte, even for pixels smaller than that.
    size_t stride = (width * bitsPerPixel + 7) / 8;
    size_t bpp = (bitsPerPixel + 7) / 8;
    if (raw.size() < (stride + 1) * height)
        return fail("truncated image data");
    std::vector<uint8_t> prior(stride, 0), line(stride);
    int channels = (colour == 2 || colour == 3 || colour == 6) ? 3 : 1;
    image->width = static_cast<int>(width);
    image->height = static_cast<int>(height);
    image->channels = channels;
    image->samples.assign(static_cast<size_t>(width) * height * channels, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = &raw[y * (stride + 1)];
        int filter = src[0];
        ++src;
        // Filters work on bytes, not samples. line[i - bpp] is already restored, prior is the
        // restored row above (zeros for the first), and sums wrap at 8 bits: 200 + 100 is stored
        // as 44.
        for (size_t i = 0; i < stride; ++i) {
            int a = i >= bpp ? line[i - bpp] : 0;
            int b = prior[i];
            int c = i >= bpp ? prior[i - bpp] : 0;
            int v = src[i];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += Paeth(a, b, c); break;
            default: return fail("unknown row filter");
            }
            line[i] = static_cast<uint8_t>(v);
        }
        uint16_t* out = &image->samples[static_cast<size_t>(y) * width * channels];
        for (uint32_t x = 0; x < width; ++x) {
            if (colour == 3) {
                size_t bit = x * depth;
                // The leftmost pixel sits in the high bits: at depth 2, pixel 1 starts at bit 2
                // and is shifted down by 4.
                int index = (line[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
                if (static_cast<size_t>(index) * 3 + 2 >= palette.size())
                    return fail("palette index out of range");
                for (int ch = 0; ch < 3; ++ch)
                    out[x * 3 + ch] = static_cast<uint16_t>(palette[index * 3 + ch] * 257);
                continue;
            }
            for (int ch = 0; ch < channels; ++ch) {
                // Stepping by samplesPerPixel but copying just channels samples drops alpha.
                // Multiplying by 257 maps 255 to 65535 exactly.
                size_t s = x * samplesPerPixel + ch;
                out[x * channels + ch] = depth == 16 ? static_cast<uint16_t>((line[2 * s] << 8) | line[2 * s + 1])
                                                     : static_cast<uint16_t>(line[s] * 257);
            }
        }
        prior.swap(line);
    }
    return true;
}

bool LoadPng(const std::string& path, CSimImage* image, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return DecodePng(bytes, image, error);
}

}  // namespace sim
