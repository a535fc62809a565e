// PNG and TIFF files through the Windows Imaging Component (Windows; also under Wine).
#include "image_writer.h"

#include <wincodec.h>

#include <vector>

#include "platform/system.h"

namespace daxelscan {

namespace {

// Local copies, so no import library has to carry these GUIDs.
constexpr GUID kFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
// CreateEncoder() takes these two to choose the container: Open() passes the PNG one for
// FileKind::Png and the TIFF one for the other kind.
constexpr GUID kContainerPng = {0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
constexpr GUID kContainerTiff = {0x163bcc30, 0xe2e9, 0x4f0b, {0x96, 0x1d, 0xa3, 0xe9, 0xfd, 0xb7, 0x88, 0xa3}};
// The WIC pixel formats used here share all but the last byte of their GUID, so that byte is the
// only argument. Being constexpr, the results are constants of the program and need no set-up at
// run time.
constexpr GUID PixelFormat(BYTE last)
{
    return {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last}};
}
constexpr GUID kBlackWhite = PixelFormat(0x05), kGray8 = PixelFormat(0x08), kGray16 = PixelFormat(0x0b),
               kBgr24 = PixelFormat(0x0c), kRgb48 = PixelFormat(0x15), kRgba64 = PixelFormat(0x16);

// Takes the pointer by reference so that it can null it. A second call on the same pointer then
// does nothing, which lets clean-up code release everything without tracking how far set-up got.
template <class T>
void ReleaseRef(T*& p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

std::string Hex(HRESULT hr)
{
    // Ten characters and the terminator fit with room to spare: E_FAIL prints as 0x80004005. The
    // cast makes the signed HRESULT match the unsigned %lX.
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Whether the PNG encoder stores 16-bit samples as it gets them instead of converting WIC's
// little-endian samples to PNG's big-endian order (Wine 8 does). Its own decoder, which converts
// correctly, tells: a round trip through memory that swaps the bytes means the encoder did not.
bool PngEncoderKeepsByteOrder(IWICImagingFactory* factory)
{
    IStream* memory = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* decoded = nullptr;
    // As a little-endian 16-bit sample this is 0x0201. A converting encoder stores 02 01 and the
    // decoder gives back 01 02; one that copies stores 01 02, which the decoder reads as
    // big-endian and returns as 02 01.
    BYTE sample[2] = {0x01, 0x02};
    BYTE back[2] = {0, 0};
    WICPixelFormatGUID format = kGray16;
    // The chain stops at the first failure, so pointers not reached stay null for the releases
    // below. SetPixelFormat() may replace the format with another that the encoder prefers, hence
    // the comparison: the test means nothing unless the sample really went in as 16-bit grey.
    bool ok = SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &memory)) &&
              SUCCEEDED(factory->CreateEncoder(kContainerPng, nullptr, &encoder)) &&
              SUCCEEDED(encoder->Initialize(memory, WICBitmapEncoderNoCache)) &&
              SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
              SUCCEEDED(frame->SetSize(1, 1)) && SUCCEEDED(frame->SetPixelFormat(&format)) &&
              IsEqualGUID(format, kGray16) && SUCCEEDED(frame->WritePixels(1, 2, 2, sample)) &&
              SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
    if (ok) {
        // Encoding leaves the stream position behind the data; the decoder has to start at the
        // beginning.
        LARGE_INTEGER start{};
        ok = SUCCEEDED(memory->Seek(start, STREAM_SEEK_SET, nullptr)) &&
             SUCCEEDED(factory->CreateDecoderFromStream(memory, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
             SUCCEEDED(decoder->GetFrame(0, &decoded)) && SUCCEEDED(decoded->CopyPixels(nullptr, 2, 2, back));
    }
    ReleaseRef(decoded);
    ReleaseRef(decoder);
    ReleaseRef(frame);
    ReleaseRef(encoder);
    ReleaseRef(memory);
    // A step that failed counts as "converts correctly", so the caller then leaves the samples as
    // they are.
    return ok && back[0] == 0x02 && back[1] == 0x01;
}

// Calls come in the order Open(), WriteLines() as often as needed, Finish(). Either WIC does the
// work through the COM pointers or, once m_fallback is set, each call goes on to the baseline TIFF
// writer. Dropping the object before a successful Finish() removes the file that WIC had begun.
class CWicWriter : public CImageWriter {
public:
    explicit CWicWriter(FileKind kind) : m_kind(kind) {}
    ~CWicWriter() override { Close(); }

    bool Open(const std::string& path, const ImageFormat& format, std::string* error) override
    {
        m_format = format;
        // The scan thread is already in the free-threaded apartment; elsewhere (tests) join it here.
        m_com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        GUID pixel;
        // Decided before any WIC object exists. m_created stays empty on this path, so Close()
        // never deletes the fallback's file; it only leaves the COM apartment.
        if (m_kind == FileKind::Tiff && !WicStoresTiff(format)) {
            m_fallback = CreateBaselineTiffWriter();
            return m_fallback->Open(path, format, error);
        }
        // No HRESULT belongs to this refusal, so it does not go through Fail(). Nothing has been
        // created yet, and the destructor undoes the CoInitializeEx().
        if (!PixelFormatFor(format, &pixel)) {
            *error = m_kind == FileKind::Png ? "PNG holds grey or RGB images only: write an infrared scan to a .tif file"
                                             : "this TIFF writer cannot store " + std::to_string(format.samples) +
                                                   " samples of " + std::to_string(format.bits) + " bits per pixel";
            return false;
        }
        HRESULT hr = CoCreateInstance(kFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_factory));
        if (FAILED(hr))
            return Fail("the Windows Imaging Component is not available", hr, error);
        const std::basic_string<WCHAR> wide = platform::AnsiToWide(path.c_str());
        if (FAILED(hr = m_factory->CreateStream(&m_stream)) ||
            FAILED(hr = m_stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE)))
            return Fail("cannot create " + path, hr, error);
        // Set only after the stream has the file. If it could not be opened, Close() must not
        // delete whatever already stands at that path; from here on, a failure removes it.
        m_created = path;
        // The encoder hands out this bag with the new frame. It must be filled before
        // m_frame->Initialize(), which reads the settings from it, and is released right after
        // that call.
        IPropertyBag2* options = nullptr;
        if (FAILED(hr = m_factory->CreateEncoder(m_kind == FileKind::Png ? kContainerPng : kContainerTiff, nullptr, &m_encoder)) ||
            FAILED(hr = m_encoder->Initialize(m_stream, WICBitmapEncoderNoCache)) ||
            FAILED(hr = m_encoder->CreateNewFrame(&m_frame, &options)))
            return Fail("cannot start the image file " + path, hr, error);
        if (m_kind == FileKind::Tiff && options != nullptr) {
            // Uncompressed strips: every TIFF reader takes them.
            PROPBAG2 name{};
            name.pstrName = const_cast<LPOLESTR>(L"TiffCompressionMethod");
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_UI1;
            value.bVal = WICTiffCompressionNone;
            // The result is not checked: if the encoder refuses the property, the image is still
            // written with the encoder's own choice of compression.
            options->Write(1, &name, &value);
        }
        hr = m_frame->Initialize(options);
        ReleaseRef(options);
        // SetPixelFormat() reads and writes its argument, so the wanted format is kept in pixel
        // and compared afterwards. A silent substitute would make WriteLines() hand over bytes in
        // the wrong layout.
        WICPixelFormatGUID chosen = pixel;
        if (SUCCEEDED(hr))
            hr = m_frame->SetSize(format.width, format.height);
        if (SUCCEEDED(hr))
            hr = m_frame->SetResolution(format.xdpi, format.ydpi);
        if (SUCCEEDED(hr))
            hr = m_frame->SetPixelFormat(&chosen);
        if (FAILED(hr))
            return Fail("cannot describe the image in " + path, hr, error);
        if (!IsEqualGUID(chosen, pixel))
            return Fail("the image encoder cannot store this pixel format", E_FAIL, error);
        // Worked out once per process, by the first Open() that gets this far, and shared by later
        // writers. The result only matters for 16-bit PNG files, the one case where m_swapBytes
        // can become true.
        static const bool keepsOrder = PngEncoderKeepsByteOrder(m_factory);
        m_swapBytes = m_kind == FileKind::Png && format.bits == 16 && keepsOrder;
        return true;
    }

    bool WriteLines(const uint8_t* lines, uint32_t count, std::string* error) override
    {
        if (m_fallback)
            return m_fallback->WriteLines(lines, count, error);
        const uint32_t stride = LineBytes(m_format);
        const uint8_t* pixels = lines;
        // The two cases exclude each other, as m_swapBytes requires 16 bits. Other layouts are
        // passed on without a copy. The caller's buffer is const, so the swap works on m_swap.
        if ((m_format.samples == 3 && m_format.bits == 8) || m_swapBytes) {
            // WIC's 8-bit colour is blue, green, red; see PngEncoderKeepsByteOrder for the other.
            m_swap.assign(lines, lines + static_cast<size_t>(count) * stride);
            // For 16-bit samples bytes 0 and 1 change places, then 2 and 3, and so on. For 8-bit
            // colour bytes 0 and 2 of each three do, so R G B becomes B G R. The loop runs
            // straight across line ends, which relies on lines without padding.
            const size_t step = m_swapBytes ? 2 : 3, other = m_swapBytes ? 1 : 2;
            for (size_t i = 0; i + other < m_swap.size(); i += step)
                std::swap(m_swap[i], m_swap[i + other]);
            pixels = m_swap.data();
        }
        // WritePixels() continues below the lines of the previous call, so blocks must arrive from
        // top to bottom. The cast is there because its parameter is not const.
        const HRESULT hr = m_frame->WritePixels(count, stride, count * stride, const_cast<BYTE*>(pixels));
        // Fail() has released m_frame by the time it returns, so after an error neither
        // WriteLines() nor Finish() may be called again.
        return SUCCEEDED(hr) || Fail("writing the image file failed", hr, error);
    }

    bool Finish(std::string* error) override
    {
        if (m_fallback)
            return m_fallback->Finish(error);
        // WIC wants the frame committed before the encoder that contains it.
        HRESULT hr = m_frame->Commit();
        if (SUCCEEDED(hr))
            hr = m_encoder->Commit();
        if (FAILED(hr))
            return Fail("completing the image file failed", hr, error);
        // Must come before Close(), which deletes the file named in m_created; cleared here, the
        // finished image stays.
        m_created.clear();
        Close();
        return true;
    }

private:
    // Layouts that every WIC TIFF encoder takes, Wine's included (it has no 16-bit grey); the
    // others go to the baseline writer.
    static bool WicStoresTiff(const ImageFormat& f)
    {
        // True for 1-bit and 8-bit grey, for RGB, and for four samples of 16 bits. 16-bit grey and
        // four samples of 8 bits give false.
        return (f.samples == 1 && f.bits != 16) || f.samples == 3 || (f.samples == 4 && f.bits == 16);
    }

    // Chooses by the number of samples first, then by depth. Four samples pass only for a TIFF, so
    // a PNG with an infrared channel ends in the error text of Open(). *pixel is left unset when
    // the result is false.
    bool PixelFormatFor(const ImageFormat& f, GUID* pixel) const
    {
        if (f.samples == 1)
            *pixel = f.bits == 1 ? kBlackWhite : f.bits == 8 ? kGray8 : kGray16;
        else if (f.samples == 3)
            *pixel = f.bits == 8 ? kBgr24 : kRgb48;
        else if (f.samples == 4 && f.bits == 16 && m_kind == FileKind::Tiff)
            *pixel = kRgba64;  // the infrared channel becomes the fourth (extra) sample
        else
            return false;
        return true;
    }

    // Returns false in every case, so callers can report, clean up and leave in a single return
    // statement.
    bool Fail(const std::string& what, HRESULT hr, std::string* error)
    {
        *error = what + " (HRESULT " + Hex(hr) + ")";
        Close();
        return false;
    }

    // May run more than once, since each member is reset as it is dealt with. The order matters:
    // the stream goes before RemoveFile(), so this object no longer holds the file open, and the
    // COM interfaces go before CoUninitialize().
    void Close()
    {
        ReleaseRef(m_frame);
        ReleaseRef(m_encoder);
        ReleaseRef(m_stream);
        ReleaseRef(m_factory);
        if (!m_created.empty())
            platform::RemoveFile(m_created);  // an unfinished file is of no use
        m_created.clear();
        if (m_com)
            CoUninitialize();
        m_com = false;
    }

    FileKind m_kind;
    ImageFormat m_format;
    // True only while a successful CoInitializeEx() of this object is unanswered. Success includes
    // S_FALSE (already joined), which also needs its CoUninitialize(); a thread in another kind of
    // apartment gives a failure, which must not have one.
    bool m_com = false;
    IWICImagingFactory* m_factory = nullptr;
    IWICStream* m_stream = nullptr;
    IWICBitmapEncoder* m_encoder = nullptr;
    IWICBitmapFrameEncode* m_frame = nullptr;
    bool m_swapBytes = false;
    // Kept between calls so that blocks of the same size reuse the memory.
    std::vector<uint8_t> m_swap;
    // Path of the file that is begun but not complete; empty before creation and after a
    // successful Finish().
    std::string m_created;
    std::unique_ptr<CImageWriter> m_fallback;
};

}  // namespace

std::unique_ptr<CImageWriter> CreateImageWriter(FileKind kind)
{
    return std::make_unique<CWicWriter>(kind);
}

}  // namespace daxelscan
