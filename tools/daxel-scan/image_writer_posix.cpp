// PNG and TIFF files through libpng and libtiff (Linux).
#include "image_writer.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace daxelscan {

namespace {

// libpng reports errors by longjmp; these helpers keep only plain data in the frames it jumps over.
struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    // Filled by PngError and read by Fail; it stays empty when the failure did not come from
    // libpng, such as a failed fclose.
    char message[256] = "";
};

// libpng requires that an error handler does not return, so this saves the text and jumps to the
// setjmp of whichever helper is running.
void PngError(png_structp png, png_const_charp text)
{
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Each helper calls setjmp itself because a jump target is valid only while the function that set
// it is still active. A libpng error in the body comes back here as a nonzero setjmp and turns
// into false.
bool PngStart(PngState* s, const ImageFormat* f)
{
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    png_init_io(s->png, s->file);
    // Open has already refused anything but 1 or 3 samples, so grey is the only other case.
    const int colour = f->samples == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(s->png, s->info, f->width, f->height, f->bits, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // pHYs holds pixels per metre.
    png_set_pHYs(s->png, s->info, static_cast<png_uint_32>(f->xdpi / 0.0254 + 0.5),
                 static_cast<png_uint_32>(f->ydpi / 0.0254 + 0.5), PNG_RESOLUTION_METER);
    // The header chunks must be in the file before the first row. For 300 dpi the resolution
    // written is 300 / 0.0254 + 0.5, cut to 11811 pixels per metre.
    png_write_info(s->png, s->info);
    if (f->bits == 16)
        png_set_swap(s->png);  // the driver's samples are little-endian, PNG's big-endian
    return true;
}

bool PngRows(PngState* s, const uint8_t* lines, uint32_t count, uint32_t lineBytes)
{
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    // The cast makes the offset a size_t product, so a large block does not wrap at 32 bits where
    // size_t is wider.
    for (uint32_t i = 0; i < count; ++i)
        png_write_row(s->png, lines + static_cast<size_t>(i) * lineBytes);
    return true;
}

bool PngEnd(PngState* s)
{
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    png_write_end(s->png, nullptr);
    return true;
}

// Call Open, then WriteLines until all rows are in, then Finish. Once a call has returned false
// through Fail, the libpng structures are gone and the writer may only be destroyed.
class CPngWriter : public CImageWriter {
public:
    ~CPngWriter() override { Close(); }

    bool Open(const std::string& path, const ImageFormat& format, std::string* error) override
    {
        if (format.samples != 1 && format.samples != 3) {
            *error = "PNG holds grey or RGB images only: write an infrared scan to a .tif file";
            return false;
        }
        m_format = format;
        m_state.file = std::fopen(path.c_str(), "wb");
        if (m_state.file == nullptr) {
            *error = "cannot create " + path;
            return false;
        }
        // libpng keeps the address of m_state for PngError, so the state must stay in place as
        // long as the structure lives.
        m_state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &m_state, PngError, PngWarning);
        if (m_state.png != nullptr)
            m_state.info = png_create_info_struct(m_state.png);
        // A failed png_create_write_struct also ends up here, since info is then still null.
        if (m_state.info == nullptr || !PngStart(&m_state, &m_format))
            return Fail("cannot start the PNG file " + path, error);
        return true;
    }

    bool WriteLines(const uint8_t* lines, uint32_t count, std::string* error) override
    {
        return PngRows(&m_state, lines, count, LineBytes(m_format)) || Fail("writing the PNG file failed", error);
    }

    bool Finish(std::string* error) override
    {
        if (!PngEnd(&m_state))
            return Fail("completing the PNG file failed", error);
        // fclose writes out what stdio still buffers, so a full disk may show up only here. If it
        // does, Fail calls Close again, which finds null pointers and does nothing.
        const bool closed = Close();
        return closed || Fail("writing the PNG file failed (disk full?)", error);
    }

private:
    bool Fail(const std::string& what, std::string* error)
    {
        *error = what + (m_state.message[0] ? std::string(": ") + m_state.message : std::string());
        Close();
        return false;
    }

    // Can be called repeatedly, since each handle is cleared once it is given up. The result is
    // false only when fclose fails, and true when no file was open.
    bool Close()
    {
        if (m_state.png != nullptr)
            png_destroy_write_struct(&m_state.png, m_state.info ? &m_state.info : nullptr);
        m_state.png = nullptr;
        m_state.info = nullptr;
        bool ok = true;
        if (m_state.file != nullptr)
            ok = std::fclose(m_state.file) == 0;
        m_state.file = nullptr;
        return ok;
    }

    ImageFormat m_format;
    PngState m_state;
};

// libtiff's messages go to the writer that is running (one scan at a time per process).
thread_local std::string t_tiffMessage;

// Runs inside the failing libtiff call, on the same thread, so the thread-local text is there when
// Fail reads it. Text beyond 255 characters is cut.
void TiffError(const char* module, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiffMessage = std::string(module ? module : "libtiff") + ": " + text;
}

class CTiffWriter : public CImageWriter {
public:
    // Closes a file that was abandoned before Finish; the partial file stays on disk.
    ~CTiffWriter() override
    {
        if (m_tiff != nullptr)
            TIFFClose(m_tiff);
    }

    bool Open(const std::string& path, const ImageFormat& format, std::string* error) override
    {
        // These handlers are global to libtiff, not tied to this file; a null warning handler
        // silences warnings.
        TIFFSetErrorHandler(TiffError);
        TIFFSetWarningHandler(nullptr);
        t_tiffMessage.clear();
        m_format = format;
        // Little-endian file: the driver's 16-bit samples are stored as they come.
        m_tiff = TIFFOpen(path.c_str(), "wl");
        if (m_tiff == nullptr)
            return Fail("cannot create " + path, error);
        // Two samples are grey plus infrared, so colour starts at three.
        const bool colour = format.samples >= 3;
        // The chain stops at the first tag that is refused. The strip size comes late because
        // libtiff derives it from the line size, which needs width, bits and samples to be set.
        bool ok = TIFFSetField(m_tiff, TIFFTAG_IMAGEWIDTH, format.width) &&
                  TIFFSetField(m_tiff, TIFFTAG_IMAGELENGTH, format.height) &&
                  TIFFSetField(m_tiff, TIFFTAG_BITSPERSAMPLE, format.bits) &&
                  TIFFSetField(m_tiff, TIFFTAG_SAMPLESPERPIXEL, format.samples) &&
                  TIFFSetField(m_tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(m_tiff, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(m_tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
                  TIFFSetField(m_tiff, TIFFTAG_XRESOLUTION, static_cast<float>(format.xdpi)) &&
                  TIFFSetField(m_tiff, TIFFTAG_YRESOLUTION, static_cast<float>(format.ydpi)) &&
                  TIFFSetField(m_tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
                  TIFFSetField(m_tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(m_tiff, 0)) &&
                  TIFFSetField(m_tiff, TIFFTAG_SOFTWARE, "daxel-scan");
        // The photometric tag accounts for only one or three samples, so the remaining one has to
        // be declared as extra.
        if (ok && (format.samples == 2 || format.samples == 4)) {
            // The infrared channel follows the colour (or grey) samples of each pixel.
            const uint16_t extra[1] = {EXTRASAMPLE_UNSPECIFIED};
            ok = TIFFSetField(m_tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        return ok || Fail("cannot describe the image in " + path, error);
    }

    bool WriteLines(const uint8_t* lines, uint32_t count, std::string* error) override
    {
        const uint32_t lineBytes = LineBytes(m_format);
        m_line.resize(lineBytes);
        // m_row carries on across calls: after a first block of 16 lines, the next block starts at
        // row 16.
        for (uint32_t i = 0; i < count; ++i, ++m_row) {
            // TIFFWriteScanline may encode in place: hand it a copy.
            std::copy(lines + static_cast<size_t>(i) * lineBytes, lines + static_cast<size_t>(i + 1) * lineBytes,
                      m_line.begin());
            if (TIFFWriteScanline(m_tiff, m_line.data(), m_row, 0) != 1)
                return Fail("writing the TIFF file failed", error);
        }
        return true;
    }

    bool Finish(std::string* error) override
    {
        // TIFFClose returns no result, so the pending data and directory are flushed first to
        // learn whether they could be written.
        const bool flushed = TIFFFlush(m_tiff) == 1;
        TIFFClose(m_tiff);
        m_tiff = nullptr;
        return flushed || Fail("writing the TIFF file failed (disk full?)", error);
    }

private:
    bool Fail(const std::string& what, std::string* error)
    {
        *error = what + (t_tiffMessage.empty() ? std::string() : ": " + t_tiffMessage);
        // Closing here also keeps the destructor from closing the same handle twice. After Finish
        // the handle is already null and only the message is set.
        if (m_tiff != nullptr)
            TIFFClose(m_tiff);
        m_tiff = nullptr;
        return false;
    }

    ImageFormat m_format;
    TIFF* m_tiff = nullptr;
    // Next row to write; Open does not reset it, so a writer serves one file.
    uint32_t m_row = 0;
    std::vector<uint8_t> m_line;
};

}  // namespace

std::unique_ptr<CImageWriter> CreateImageWriter(FileKind kind)
{
    // Any kind other than Png gets the TIFF writer.
    if (kind == FileKind::Png)
        return std::make_unique<CPngWriter>();
    return std::make_unique<CTiffWriter>();
}

}  // namespace daxelscan
