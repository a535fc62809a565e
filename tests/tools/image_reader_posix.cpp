// Test readers on Linux: libpng and libtiff's own decoders.
#include "image_reader.h"

#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>

namespace scantest {

namespace {

// State of one libpng decode. ReadPng owns it and hands it to PngDecode by pointer, so a jump out
// of libpng's error handling leaves the handles and buffers where ReadPng can still release them.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    // One pointer per image line into data, the form png_read_image takes; they hold only while
    // data keeps its size.
    std::vector<png_bytep> rows;
    std::vector<uint8_t> data;
};

bool PngDecode(PngRead* r, ReadImage* image)
{
    // With no error callback set, libpng reports an error by jumping back here, where setjmp then
    // returns nonzero. It therefore stands before the first read.
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_init_io(r->png, r->file);
    png_read_info(r->png, r->info);
    image->width = png_get_image_width(r->png, r->info);
    image->height = png_get_image_height(r->png, r->info);
    image->bits = png_get_bit_depth(r->png, r->info);
    const int type = png_get_color_type(r->png, r->info);
    // Palette and alpha images get -1. They are still decoded, and ReadPng refuses them
    // afterwards.
    image->samples = type == PNG_COLOR_TYPE_RGB ? 3 : type == PNG_COLOR_TYPE_GRAY ? 1 : -1;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    // Without a resolution in metres the dpi fields stay 0. 600 dpi is stored as 23622 pixels per
    // metre and comes back as 23622 * 0.0254 = 599.9988.
    if (png_get_pHYs(r->png, r->info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        image->xdpi = xppm * 0.0254;
        image->ydpi = yppm * 0.0254;
    }
    const size_t rowBytes = png_get_rowbytes(r->png, r->info);
    // Sized before the row pointers are taken, since growing the vector later could move the
    // bytes.
    r->data.resize(rowBytes * image->height);
    for (uint32_t y = 0; y < image->height; ++y)
        r->rows.push_back(r->data.data() + y * rowBytes);
    png_read_image(r->png, r->rows.data());
    png_read_end(r->png, nullptr);
    return true;
}

}  // namespace

// Lines are appended to image->values, so the caller passes a fresh ReadImage.
bool ReadPng(const std::string& path, ReadImage* image, std::string* error)
{
    PngRead r;
    r.file = std::fopen(path.c_str(), "rb");
    if (r.file == nullptr) {
        *error = "cannot open " + path;
        return false;
    }
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    r.info = png_create_info_struct(r.png);
    const bool ok = PngDecode(&r, image);
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    std::fclose(r.file);
    if (!ok || image->samples < 0) {
        *error = "libpng cannot read " + path + " as grey or RGB";
        return false;
    }
    // libpng refuses a header with height 0, so a successful decode gives a nonzero divisor here.
    const size_t rowBytes = r.data.size() / image->height;
    for (uint32_t y = 0; y < image->height; ++y)
        UnpackSamples(r.data.data() + y * rowBytes, image->width * image->samples, image->bits, true, &image->values);
    return true;
}

bool ReadTiff(const std::string& path, ReadImage* image, std::string* error)
{
    // Applies to the whole process, not just this file; libtiff's error messages are unaffected.
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        *error = "libtiff cannot open " + path;
        return false;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, unit = RESUNIT_NONE, planar = PLANARCONFIG_CONTIG;
    float xres = 0, yres = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    // A resolution per centimetre becomes one per inch: 236.22 * 2.54 = 599.9988.
    const double toInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres) && unit != RESUNIT_NONE) {
        image->xdpi = xres * toInch;
        image->ydpi = yres * toInch;
    }
    image->width = width;
    image->height = height;
    image->bits = bits;
    image->samples = samples;
    image->minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    std::vector<uint8_t> row(TIFFScanlineSize(tiff));
    // With separate planes a scanline would hold one kind of sample instead of whole pixels, so
    // such files fail before any line is read.
    bool ok = planar == PLANARCONFIG_CONTIG;
    for (uint32_t y = 0; ok && y < height; ++y) {
        ok = TIFFReadScanline(tiff, row.data(), y, 0) == 1;
        // libtiff has already put 16-bit samples into the machine's byte order, so the file's own
        // order does not matter; low byte first fits a little-endian machine.
        UnpackSamples(row.data(), width * samples, bits, false, &image->values);
    }
    TIFFClose(tiff);
    if (!ok)
        *error = "libtiff cannot read the lines of " + path;
    return ok;
}

}  // namespace scantest
