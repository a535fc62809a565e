// The scan job: parameters, buffer geometry, gamma, start, whole-line reads into the file, stop.
#include "scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cancel.h"
#include "daxel/errors.h"
#include "exit_codes.h"
#include "gamma.h"
#include "image_writer.h"
#include "progress.h"
#include "session.h"

namespace daxelscan {

namespace {

// Runs one scan, from opening the device to renaming the finished file. RunScan puts a CScanRun on
// the stack, and its Run checks the request against the device, sets up events and parameters,
// asks for the line geometry, then starts, reads and stops. The lines go into a temporary file
// that takes the output name only after the writer has finished. Failures leave through Fail, and
// the destructor's Cleanup then releases whatever m_started, m_subscribed and m_partial show as
// still held.
constexpr DWORD kModeColor = 0x01, kModeGrey = 0x02, kModeBw = 0x04, kModeColorS3L = 0x08;
constexpr DWORD kOptionPreview = 0x01, kOptionIr = 0x10;
constexpr WORD kChannelRed = 0x01, kChannelGreen = 0x02, kChannelBlue = 0x04, kChannelNtsc = 0x08;
constexpr WORD kMethodFlatbed = 0, kMethodPositive = 2, kMethodNegative = 3;
constexpr DAXEL_EVENT kProgressEvents = static_cast<DAXEL_EVENT>(0x7E);
// Upper bound for one read. Run rounds it down to whole lines, but reads at least one line however
// long that is.
constexpr uint32_t kReadChunkBytes = 256 * 1024;

void Error(const std::string& text)
{
    std::fprintf(stderr, "daxel-scan: %s\n", text.c_str());
}

// What the device allows for the chosen source, in 1/300 inch and dpi.
struct Limits {
    DWORD maxWidth = 0, maxHeight = 0, minWidth = 0, minHeight = 0;
    WORD minRes = 0, maxX = 0, maxY = 0;
};

std::string Millimetres(DWORD units)
{
    char text[32];
    // For example, 2550 units * 25.4 / 300 gives "215.9 mm".
    std::snprintf(text, sizeof text, "%.1f mm", units * 25.4 / 300.0);
    return text;
}

// Why a step failed, with a plain word for what this driver cannot do yet.
std::string StepFailure(const char* step, HRESULT hr, ULONG code, const Options& options)
{
    std::string text = std::string(step) + " failed with " + DescribeFailure(hr, code);
    if (options.ir || options.s3l) {
        text += options.ir ? "; the driver refused the infrared scan (--ir)" : "; the driver refused the two-exposure scan (--s3l)";
        text += ": multi-pass scans are not available with this driver";
    } else if (code == DERR_NOT_IMPLEMENTED) {
        text += ": this driver build cannot scan yet";
    }
    return text;
}

// Fills limits from the scanner's own capabilities for the flatbed and from the adapter's for
// positives and negatives, so the later checks need not know the source.
bool QueryLimits(IScanner* scanner, ULONG handle, const Options& options, CDriverClient& driver, Limits* limits,
                 std::string* error)
{
    ULONG code = 0;
    if (options.source == Source::Flatbed) {
        SCANNER_CAPABILITIES caps{};
        const HRESULT hr = scanner->GetScannerCapabilities(handle, &caps, &code);
        if (hr != S_OK) {
            *error = "GetScannerCapabilities failed with " + DescribeFailure(hr, code);
            return false;
        }
        *limits = {caps.dwMaximumWidth, caps.dwMaximumHeight, caps.dwMinimumWidth, caps.dwMinimumHeight,
                   caps.wMinimumResolution, caps.wMaximumXResolution, caps.wMaximumYResolution};
        return true;
    }
    CComRef<IXPA> xpa;
    if (!driver.Query(IID_IXPA, &xpa)) {
        *error = "the driver has no transparency adapter interface (IXPA)";
        return false;
    }
    XPA_CAPABILITIES caps{};
    const HRESULT hr = xpa->GetXPACapabilities(handle, &caps, &code);
    if (hr != S_OK) {
        *error = "GetXPACapabilities failed with " + DescribeFailure(hr, code);
        return false;
    }
    // S_OK alone does not mean that an adapter is attached, so this flag is tested before its
    // sizes are used.
    if (caps.byHasXPA == 0) {
        *error = "no transparency adapter is attached to \"" + options.device + "\" (--source " +
                 (options.source == Source::Positive ? "positive" : "negative") + " needs one)";
        return false;
    }
    *limits = {caps.dwMaximumWidth, caps.dwMaximumHeight, caps.dwMinimumWidth, caps.dwMinimumHeight,
               caps.wMinimumResolution, caps.wMaximumXResolution, caps.wMaximumYResolution};
    return true;
}

bool CheckRequest(const Options& options, const Limits& limits, const Window300& window, std::string* error)
{
    // Both axes share one minimum, but each has its own maximum.
    if (options.xres < limits.minRes || options.xres > limits.maxX || options.yres < limits.minRes ||
        options.yres > limits.maxY) {
        *error = "resolution " + std::to_string(options.xres) + "x" + std::to_string(options.yres) +
                 " dpi is outside what the device scans: " + std::to_string(limits.minRes) + " to " +
                 std::to_string(limits.maxX) + " dpi across, " + std::to_string(limits.minRes) + " to " +
                 std::to_string(limits.maxY) + " along";
        return false;
    }
    // Reaching the edge exactly is allowed, so the default window over the whole area passes. With
    // a maximum width of 2550 and a left of 300, a width of 2250 is accepted and 2251 is not.
    if (window.left + window.width > limits.maxWidth || window.top + window.length > limits.maxHeight) {
        *error = "--area reaches outside the scan area of " + Millimetres(limits.maxWidth) + " x " + Millimetres(limits.maxHeight);
        return false;
    }
    if (window.width < limits.minWidth || window.length < limits.minHeight) {
        *error = "--area is smaller than the smallest scan of " + Millimetres(limits.minWidth) + " x " + Millimetres(limits.minHeight);
        return false;
    }
    return true;
}

// The resolution pairs the device scans at, when the driver lists them: a pair outside the list
// would give lines of another size than GetBufferInfo reports.
bool CheckResolutionPair(CDriverClient& driver, ULONG handle, const Options& options, std::string* error)
{
    CComRef<IResCCD> res;
    RESCCD_CAPABILITIES caps{};
    ULONG code = 0;
    // The list is requested for the same method that BuildScanParameters later puts into the
    // record.
    const WORD method = options.source == Source::Flatbed ? kMethodFlatbed
                        : options.source == Source::Positive ? kMethodPositive : kMethodNegative;
    if (!driver.Query(IID_IResCCD, &res) || res->GetResCCDCapabilities(handle, method, &caps, &code) != S_OK)
        return true;  // no list: the limits checked before are all there is
    std::string offered;
    // At most 30 entries are read, however large a count the driver reports.
    for (int i = 0; i < caps.wDiscreteResCount && i < 30; ++i) {
        const auto& r = caps.wDiscreteRes[i];
        if (r.wXRes == options.xres && r.wYRes == options.yres)
            return true;
        // Equal axes are shown as one number: 300 by 300 adds "300", 300 by 600 adds "300x600".
        offered += (offered.empty() ? "" : ", ") + std::to_string(r.wXRes) +
                   (r.wXRes == r.wYRes ? std::string() : "x" + std::to_string(r.wYRes));
    }
    for (int i = 0; i < caps.wContinuousResCount && i < 30; ++i) {
        const auto& r = caps.wContinuousRes[i];
        // Both ends of a range count as inside. With bXYSame set, 300 by 600 is refused even if
        // each value is within its range.
        if (options.xres >= r.wMinXRes && options.xres <= r.wMaxXRes && options.yres >= r.wMinYRes &&
            options.yres <= r.wMaxYRes && (!r.bXYSame || options.xres == options.yres))
            return true;
        offered += (offered.empty() ? "" : ", ") + std::to_string(r.wMinXRes) + " to " + std::to_string(r.wMaxXRes);
    }
    // Both lists were empty, so there is nothing to compare with and the limits checked earlier
    // decide.
    if (offered.empty())
        return true;
    *error = "the device does not scan at " + std::to_string(options.xres) + "x" + std::to_string(options.yres) +
             " dpi; it scans at " + offered + " dpi";
    return false;
}

// kExitOk, or the exit code with *error set.
int SelectTemplate(CDriverClient& driver, ULONG handle, int number, std::string* error)
{
    CComRef<IXPA4> xpa;
    if (!driver.Query(IID_IXPA4, &xpa)) {
        *error = "the driver cannot select templates (no IXPA4)";
        return kExitScan;
    }
    ULONG code = 0;
    XPA3_CAPABILITIES caps{};
    // Numbers start at 0, so with 4 templates 3 is the last one accepted; a higher one is a usage
    // error. If the capabilities cannot be read, the number goes to SetTemplate as it is and the
    // driver decides.
    if (xpa->GetXPA3Capabilities(handle, &caps, &code) == S_OK && number >= caps.wNumTemplates) {
        *error = "--template " + std::to_string(number) + ": the adapter has templates 0 to " +
                 std::to_string(caps.wNumTemplates - 1);
        return kExitUsage;
    }
    const HRESULT hr = xpa->SetTemplate(handle, static_cast<USHORT>(number), &code);
    if (hr != S_OK) {
        *error = "SetTemplate failed with " + DescribeFailure(hr, code);
        return kExitScan;
    }
    return kExitOk;
}

// Everything a scan holds, released in reverse order on every way out.
class CScanRun {
public:
    CScanRun(const Options& options, CDriverClient& driver)
        : m_options(options), m_driver(driver), m_progress(options.quiet), m_session(driver.Scanner())
    {
    }
    // Cleanup runs before any member is destroyed, so the session is still open for StopScan and
    // m_progress still exists while the driver may call it.
    ~CScanRun() { Cleanup(); }

    int Run();

private:
    // Ends the bar's line first so that the message starts on its own line. After an interrupt, a
    // failed step counts as a result of the cancel, so the run is reported as cancelled and the
    // text is dropped.
    int Fail(int exitCode, const std::string& text)
    {
        m_progress.End();
        if (Interrupted())
            return Cancelled();
        Error(text);
        return exitCode;
    }
    // Only reports the cancel; the partial file is removed afterwards by Cleanup.
    int Cancelled()
    {
        m_progress.Note("cancelled; no file written");
        return kExitCancelled;
    }
    void Cleanup();

    // The run keeps references, so the options and the driver must outlive it.
    const Options& m_options;
    CDriverClient& m_driver;
    CProgress m_progress;  // the driver may hold it until the session closes
    // Declared after m_progress and therefore destroyed before it.
    CScannerSession m_session;
    CComRef<IEventNotify> m_notify;
    bool m_subscribed = false;
    bool m_started = false;
    std::unique_ptr<CImageWriter> m_writer;
    std::string m_partial;  // the output's temporary name while it is incomplete
};

// Undoes the steps of Run, last one first. It clears each flag as it goes, so a second call finds
// nothing to undo. Results of the driver calls are ignored, because the exit code has been chosen
// by then.
void CScanRun::Cleanup()
{
    ULONG code = 0;
    IScanner* scanner = m_driver.Scanner();
    if (m_started)
        scanner->StopScan(m_session.Handle(), &code);  // returns the carriage after a failure or cancel
    m_started = false;
    // Has to come before Close, because it needs the session handle.
    if (m_subscribed)
        m_notify->SubscribeDriverEvents(m_session.Handle(), nullptr, static_cast<DAXEL_EVENT>(0), &code);
    m_subscribed = false;
    m_session.Close();
    // The writer goes before its file is deleted, since Windows normally refuses to delete a file
    // that is still open.
    m_writer.reset();
    if (!m_partial.empty())
        platform::RemoveFile(m_partial);
    m_partial.clear();
}

// Returns kExitDevice if the session cannot be opened, kExitUsage for a request the device cannot
// meet, kExitOutput for trouble with the file, kExitScan for other driver failures and
// kExitCancelled after an interrupt. An early return needs no release code of its own, because
// Cleanup follows in the destructor.
int CScanRun::Run()
{
    InstallInterruptHandler();
    IScanner* scanner = m_driver.Scanner();
    std::string error;
    if (!m_session.Open(m_options.device, &error))
        return Fail(kExitDevice, error);
    const ULONG handle = m_session.Handle();

    Limits limits;
    if (!QueryLimits(scanner, handle, m_options, m_driver, &limits, &error))
        return Fail(kExitScan, error);
    Window300 window{0, 0, limits.maxWidth, limits.maxHeight};
    if (m_options.area)
        window = WindowFromArea(*m_options.area);
    // The limits come first, because CheckResolutionPair accepts any pair when the driver offers
    // no list. The second check is skipped if the first fails, so error keeps the first reason.
    if (!CheckRequest(m_options, limits, window, &error) || !CheckResolutionPair(m_driver, handle, m_options, &error))
        return Fail(kExitUsage, error);
    if (m_options.templateNumber) {
        // Any nonzero value counts as failure here, which relies on kExitOk being 0.
        if (const int failed = SelectTemplate(m_driver, handle, *m_options.templateNumber, &error))
            return Fail(failed, error);
    }

    ULONG code = 0;
    HRESULT hr = S_OK;
    // Events are optional: if the interface, its capabilities or the subscription is not to be
    // had, the scan goes on without a bar.
    if (m_driver.Query(IID_IEventNotify, &m_notify)) {
        EVENT_CAPABILITIES events{};
        if (m_notify->GetEventCapabilities(handle, &events, &code) == S_OK) {
            // Asks only for events that are both wanted and supported: a driver reporting 0x86 is
            // asked for 0x06.
            const auto wanted = static_cast<DAXEL_EVENT>(events.dwDriverEventsSupported & kProgressEvents);
            m_subscribed = m_notify->SubscribeDriverEvents(handle, &m_progress, wanted, &code) == S_OK;
        }
    }
    if (!m_subscribed && !m_options.quiet)
        m_progress.Note("the driver sends no progress events; scanning without a progress bar");

    SCANNER_PARAMETERS params = BuildScanParameters(m_options, window);
    // The driver may write a rounded width back into the record (black and white); at some
    // resolutions that width in 1/300 inch is a pixel short, so the line geometry is asked for
    // the window as the user gave it, as the request was built from it.
    SCANNER_PARAMETERS asGiven = params;
    hr = scanner->SetScannerParameters(handle, &params, &code);
    if (hr != S_OK)
        return Fail(kExitScan, StepFailure("SetScannerParameters", hr, code, m_options));
    BUFFER_INFO buffer{};
    hr = scanner->GetBufferInfo(handle, &asGiven, &buffer, &code);
    if (hr != S_OK)
        return Fail(kExitScan, StepFailure("GetBufferInfo", hr, code, m_options));
    if (m_options.gamma) {
        std::vector<uint8_t> table = BuildGammaTable(*m_options.gamma);
        // The same table is passed for all three table arguments, so one curve serves them all.
        hr = scanner->SetGammaTable(handle, kGammaTableBytes, table.data(), table.data(), table.data(), &code);
        if (hr != S_OK)
            return Fail(kExitScan, StepFailure("SetGammaTable", hr, code, m_options));
    }

    ImageFormat format;
    format.width = buffer.dwPixelWidth;
    format.height = buffer.dwPixelHeight;
    format.xdpi = static_cast<uint32_t>(m_options.xres);
    format.ydpi = static_cast<uint32_t>(m_options.yres);
    SampleLayout(m_options, &format.samples, &format.bits);
    const uint32_t lineBytes = buffer.dwBytesPerLine;
    // The buffer, the reads and the writer all rely on this line length. If the driver's figure
    // differed from the format's, rows would start at the wrong byte, so the run ends before a
    // file is created.
    if (format.width == 0 || format.height == 0 || LineBytes(format) != lineBytes)
        return Fail(kExitScan, "the driver's line geometry does not fit the scan: " + std::to_string(format.width) +
                                   " pixels, " + std::to_string(format.height) + " lines, " +
                                   std::to_string(lineBytes) + " bytes per line");

    m_writer = CreateImageWriter(m_options.fileKind);
    // For scan.png this is scan.png.part, so an existing output stays untouched until the rename.
    // The name is stored before Open so that Cleanup also removes a file left by a failed Open.
    m_partial = m_options.output + ".part";
    if (!m_writer->Open(m_partial, format, &error))
        return Fail(kExitOutput, error);

    // Needs only the interface, not a successful subscription. Being a local of Run, it is
    // destroyed on an early return before Cleanup closes the session.
    std::unique_ptr<CCancelWatcher> watcher;
    if (m_notify)
        watcher = std::make_unique<CCancelWatcher>(m_notify.get(), handle);
    if (Interrupted())
        return Cancelled();

    hr = scanner->StartScan(handle, &code);
    if (hr != S_OK)
        return Fail(kExitScan, StepFailure("StartScan", hr, code, m_options));
    // From here on a StopScan is due, either after the loop or in Cleanup.
    m_started = true;

    // Whole lines per read: at 7650 bytes a line, 262144 / 7650 gives 34. A line longer than the
    // chunk would give 0, which is raised to 1, and a short image lowers the count to its height.
    const uint32_t chunkLines = std::max<uint32_t>(1, std::min<uint32_t>(format.height, kReadChunkBytes / std::max<uint32_t>(1, lineBytes)));
    std::vector<uint8_t> lines(static_cast<size_t>(chunkLines) * lineBytes);
    for (uint32_t done = 0; done < format.height;) {
        if (Interrupted())
            return Cancelled();
        // The last read takes what is left: 3300 lines in chunks of 34 make 97 full reads and one
        // of 2 lines.
        const uint32_t count = std::min(chunkLines, format.height - done);
        ULONG got = 0;
        hr = scanner->ReadScanEx(handle, lines.data(), count * lineBytes, &got, &code);
        if (hr != S_OK)
            return Fail(kExitScan, "reading line " + std::to_string(done) + ": " + StepFailure("ReadScanEx", hr, code, m_options));
        // A short delivery is an error even with S_OK, because done counts whole requested lines
        // and the rest of the buffer would hold old data.
        if (got != count * lineBytes)
            return Fail(kExitScan, "ReadScanEx delivered " + std::to_string(got) + " bytes of " +
                                       std::to_string(count * lineBytes));
        if (!m_writer->WriteLines(lines.data(), count, &error))
            return Fail(kExitOutput, error);
        done += count;
    }
    watcher.reset();
    // Cleared before the call, so that Cleanup does not stop the scan a second time if this fails.
    m_started = false;
    hr = scanner->StopScan(handle, &code);
    if (hr != S_OK)
        return Fail(kExitScan, StepFailure("StopScan", hr, code, m_options));
    // Catches an interrupt that came during the last read or the stop, before the file is
    // completed.
    if (Interrupted())
        return Cancelled();
    m_progress.End();
    if (!m_writer->Finish(&error))
        return Fail(kExitOutput, error);
    m_writer.reset();
    std::error_code renamed;
    // Replaces an existing file of that name. On failure m_partial is still set, so Cleanup
    // deletes the temporary file.
    std::filesystem::rename(m_partial, m_options.output, renamed);
    if (renamed)
        return Fail(kExitOutput, "cannot write " + m_options.output + ": " + renamed.message());
    m_partial.clear();
    if (!m_options.quiet)
        std::fprintf(stderr, "wrote %s: %u x %u pixels at %d x %d dpi\n", m_options.output.c_str(), format.width,
                     format.height, m_options.xres, m_options.yres);
    return kExitOk;
}

}  // namespace

// One inch, 25.4 mm, becomes 300 units, and 210 mm is 2480.3, rounded to 2480. Each value is
// rounded by itself.
Window300 WindowFromArea(const AreaMm& area)
{
    auto units = [](double mm) { return static_cast<DWORD>(std::lround(mm * 300.0 / 25.4)); };
    return {units(area.left), units(area.top), units(area.width), units(area.height)};
}

// Must agree with BuildScanParameters, since Run compares the line length worked out from this
// with the driver's. Infrared adds one sample: color with it at depth 16 has 4 samples of 16 bits,
// 8 bytes a pixel. Black and white ignores both depth and infrared.
void SampleLayout(const Options& options, int* samples, int* bits)
{
    switch (options.mode) {
    case Mode::Color: *samples = options.ir ? 4 : 3; *bits = options.depth; break;
    case Mode::Gray: *samples = options.ir ? 2 : 1; *bits = options.depth; break;
    case Mode::Bw: *samples = 1; *bits = 1; break;
    }
}

// The record starts zeroed, so wGreyChannel stays 0 for color. Two-exposure mode is chosen only
// for color.
SCANNER_PARAMETERS BuildScanParameters(const Options& options, const Window300& window)
{
    SCANNER_PARAMETERS p{};
    p.dwLeft = window.left;
    p.dwTop = window.top;
    p.dwWidth = window.width;
    p.dwLength = window.length;
    switch (options.mode) {
    case Mode::Color: p.dwScanMode = options.s3l ? kModeColorS3L : kModeColor; break;
    case Mode::Gray: p.dwScanMode = kModeGrey; break;
    case Mode::Bw: p.dwScanMode = kModeBw; break;
    }
    p.dwScanOptions = (options.preview ? kOptionPreview : 0) | (options.ir ? kOptionIr : 0);
    // Black and white asks for 8 bits per channel whatever the depth, although SampleLayout
    // expects its lines at 1 bit per pixel.
    p.byBitsPerChannel = static_cast<BYTE>(options.mode == Mode::Bw ? 8 : options.depth);
    p.wXResolution = static_cast<WORD>(options.xres);
    p.wYResolution = static_cast<WORD>(options.yres);
    if (options.mode != Mode::Color) {
        // Gray and black and white are taken from one channel setting, green unless the user chose
        // another.
        switch (options.channel.value_or(Channel::Green)) {
        case Channel::Red: p.wGreyChannel = kChannelRed; break;
        case Channel::Green: p.wGreyChannel = kChannelGreen; break;
        case Channel::Blue: p.wGreyChannel = kChannelBlue; break;
        case Channel::Ntsc: p.wGreyChannel = kChannelNtsc; break;
        }
    }
    switch (options.source) {
    case Source::Flatbed: p.wScanMethod = kMethodFlatbed; break;
    case Source::Positive: p.wScanMethod = kMethodPositive; break;
    case Source::Negative: p.wScanMethod = kMethodNegative; break;
    }
    return p;
}

// The exit code is settled before run is destroyed, so Cleanup cannot change it.
int RunScan(const Options& options, CDriverClient& driver)
{
    CScanRun run(options, driver);
    return run.Run();
}

}  // namespace daxelscan
