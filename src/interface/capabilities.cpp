// The capability methods: fixed answers of the driver, chosen only by the adapters found at open.
#include <cstring>

#include "diagnostics/dumps.h"
#include "interface/frame.h"

namespace {

// Goes into the flatbed record only when the large adapter is present. With only the small
// adapter, or with none, that record carries kModel.
constexpr const char* kModelWithLargeAdapter = "R7735";
constexpr const char* kModel = "R7731";
constexpr const char* kLargeAdapterModel = "35";
constexpr const char* kSmallAdapterModel = "31";

// Zeroes exactly sizeof *record bytes, so it must get a pointer to a whole plain record. The
// methods below rely on it: a field they don't set reads as 0, and CopyModel takes its terminator
// from it.
template <class Record>
void Clear(Record* record)
{
    std::memset(record, 0, sizeof *record);
}

// Taking the array by reference keeps sizeof field at 16; a plain pointer parameter would give the
// pointer's size. At most 15 characters are copied and the last byte is never written, so the
// record must have been through Clear first for a long text to end in a zero. "R7735" fills 5
// bytes and strncpy pads the next 10 with zeros.
void CopyModel(unsigned char (&field)[16], const char* text)
{
    std::strncpy(reinterpret_cast<char*>(field), text, sizeof field - 1);
}

// Large is tested first, so with both flags set the answer is "35". Without an adapter the text is
// empty rather than null, so CopyModel can take it unchecked.
const char* AdapterModel(const SessionState& state)
{
    if (state.largeAdapterPresent != 0)
        return kLargeAdapterModel;
    if (state.smallAdapterPresent != 0)
        return kSmallAdapterModel;
    return "";
}

// The optical, grey and gamma fields the flatbed, adapter and media records share.
template <class Record>
void FillOptics(Record* caps)
{
    // The record types are reached through a template because only the field names have to match.
    // Callers that differ from these values must overwrite them after this call, as the flatbed
    // does with its bit depths.
    caps->wOpticalResolution = 9600;
    caps->wMaximumXResolution = 4800;
    caps->wMaximumYResolution = 9600;
    caps->wMinimumResolution = 200;
    caps->wGreyChannelsSupported = GREY_CHANNEL_RED | GREY_CHANNEL_GREEN | GREY_CHANNEL_BLUE | GREY_CHANNEL_NTSC;
    // One entry for each 16-bit sample value, 0 to 0xFFFF. At 2 bytes an entry, a channel's table
    // takes 131072 bytes. The three gamma values have to change together.
    caps->dwGammaEntriesPerChannel = 65536;
    caps->dwGammaMaxEntryValue = 0xFFFF;
    caps->dwGammaBytesPerEntry = 2;
    caps->wMaxGreyCCDResolution = 600;
    // Adapter scans deliver 16 bits per channel only; the flatbed adds 8 below.
    caps->byColorBitsPerChannel[0] = 16;
    // Only element 0 is written. The following elements keep the 0 from Clear.
    caps->byGreyBitsPerChannel[0] = 16;
}

// Folds both presence flags into exactly 0 or 1, whatever nonzero value a flag holds.
BYTE HasAdapter(const SessionState& state)
{
    return (state.largeAdapterPresent != 0 || state.smallAdapterPresent != 0) ? 1 : 0;
}

}  // namespace

// Shows the pattern most methods here follow: check the pointers, clear the caller's record, then
// fill it inside RunFrame, which supplies the session. The adapter flags in the session state
// affect only the model number here; sizes, modes and options are constants.
STDMETHODIMP CScanner::GetScannerCapabilities(ULONG hSession, SCANNER_CAPABILITIES* pScannerCapabilities,
                                              ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetScannerCababilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    // Both pointers are checked before anything is written through them, so a null argument
    // returns E_POINTER and leaves the caller's record as it was.
    if (pdwErrorCode == nullptr || pScannerCapabilities == nullptr)
        return E_POINTER;
    SCANNER_CAPABILITIES* caps = pScannerCapabilities;
    // Cleared outside the frame, so the caller sees zeros instead of old contents even if the body
    // below does not get to run.
    Clear(caps);
    // The body captures by reference, so it works on this call's own hr and record pointer and
    // must not outlive the call.
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CopyModel(caps->byModelNumber,
                  session.state.largeAdapterPresent != 0 ? kModelWithLargeAdapter : kModel);
        FillOptics(caps);
        caps->wLampWarmupTime = 0;
        // Sizes count 1/300 inch: 8.58 x 300 = 2574 here and 12.32 x 300 = 3696 for the height.
        caps->dwMaximumWidth = 2574;  // 8.58 inch
        caps->dwMinimumWidth = 10;
        caps->dwMaximumHeight = 3696;  // 12.32 inch
        caps->dwMinimumHeight = 10;
        caps->wRawPixelOrder = PIXEL_ORDER_RGB;
        caps->wPixelPacking = PIXEL_PACKING_PACKED;
        caps->dwScanModesSupported = SCAN_MODE_COLOR | SCAN_MODE_GREYSCALE | SCAN_MODE_BW | SCAN_MODE_COLOR_S3L;
        caps->dwScanOptionsSupported = SCAN_OPTION_PREVIEW | SCAN_OPTION_PIXEL_COORDINATES;
        caps->wPaperPath = PAPER_PATH_FLATBED;
        caps->wGammaTableSize = 0;
        // Must follow FillOptics, which put 16 into element 0. The list becomes 8, 16; in the
        // reverse order it would read 16, 16 and lose the 8-bit mode.
        caps->byColorBitsPerChannel[0] = 8;
        caps->byColorBitsPerChannel[1] = 16;
        caps->byGreyBitsPerChannel[0] = 8;
        caps->byGreyBitsPerChannel[1] = 16;
        // Dumped last, so the log shows the record as the caller gets it.
        DumpScannerCapabilities(*m_log, caps, 0);
    });
}

// A missing adapter is no error here: the call still fills the optics and modes, and the caller
// has to look at byHasXPA to tell. The model text is then empty.
STDMETHODIMP CScanner::GetXPACapabilities(ULONG hSession, XPA_CAPABILITIES* pXPACapabilities, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetXPACapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pXPACapabilities == nullptr)
        return E_POINTER;
    XPA_CAPABILITIES* caps = pXPACapabilities;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        const SessionState& state = session.state;
        CopyModel(caps->byModelNumber, AdapterModel(state));
        caps->byHasXPA = HasAdapter(state);
        FillOptics(caps);
        caps->wLampWarmupTime = 0;
        // The minimum sizes are set before the branch because they hold in every case, even
        // without an adapter, when the maximum sizes stay 0.
        caps->dwMinimumWidth = 30;
        caps->dwMinimumHeight = 30;
        caps->wGammaTableSize = 0;
        // The small adapter's geometry wins when both report present.
        if (state.smallAdapterPresent != 0) {
            caps->dwMaximumWidth = 500;
            caps->dwMaximumHeight = 2950;
            caps->wRotation = 180;
            caps->dwScanModesSupported = SCAN_MODE_COLOR | SCAN_MODE_GREYSCALE | SCAN_MODE_BW;
            caps->dwScanOptionsSupported = SCAN_OPTION_PIXEL_COORDINATES;
        } else if (state.largeAdapterPresent != 0) {
            caps->dwMaximumWidth = 2500;
            caps->dwMaximumHeight = 3000;
            caps->wRotation = 0;
            caps->dwScanModesSupported = SCAN_MODE_COLOR | SCAN_MODE_GREYSCALE | SCAN_MODE_BW | SCAN_MODE_COLOR_S3L;
            // Infrared and the S3L colour mode are offered only in this branch.
            // GetMediaCapabilities makes the same addition for the large adapter, so a change here
            // belongs there too.
            caps->dwScanOptionsSupported = SCAN_OPTION_PIXEL_COORDINATES | SCAN_OPTION_IR;
        } else {
            // No adapter: maximum sizes and rotation keep the zeros from Clear, and only the modes
            // common to both adapters are listed.
            caps->dwScanModesSupported = SCAN_MODE_COLOR | SCAN_MODE_GREYSCALE | SCAN_MODE_BW;
            caps->dwScanOptionsSupported = SCAN_OPTION_PIXEL_COORDINATES;
        }
        DumpXpaCapabilities(*m_log, caps, 0);
    });
}

STDMETHODIMP CScanner::GetXPA3Capabilities(ULONG hSession, XPA3_CAPABILITIES* pXPA3Caps, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetXPA3Capabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pXPA3Caps == nullptr)
        return E_POINTER;
    XPA3_CAPABILITIES* caps = pXPA3Caps;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        const SessionState& state = session.state;
        caps->byHasXPA = HasAdapter(state);
        CopyModel(caps->byModelNumber, AdapterModel(state));
        caps->wLampWarmupTime = 0;
        caps->byCanDetectTemplate = 0;  // detection works from an image, not in hardware
        // Anything but the small adapter gives 4, including no adapter at all, so the count means
        // something only when byHasXPA is 1. The counts go with the row tables in
        // GetTemplateCapabilities.
        caps->wNumTemplates = state.smallAdapterPresent != 0 ? 2 : 4;
        DumpXpa3Capabilities(*m_log, caps, 0);
    });
}

// The template number directly indexes a table chosen by adapter, and the row gives the template
// type with its default media type. The sizes, rotation and mirroring depend on the adapter alone,
// not on the template.
STDMETHODIMP CScanner::GetTemplateCapabilities(ULONG hSession, unsigned short wTemplate,
                                               TEMPLATE_CAPABILITIES* pTemplateCaps, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetTemplateCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pTemplateCaps == nullptr)
        return E_POINTER;
    TEMPLATE_CAPABILITIES* caps = pTemplateCaps;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        const SessionState& state = session.state;
        // This is the only bound on the table lookups below: the small table has rows 0 to 2, the
        // large one 0 to 4. With the large adapter alone, 4 reads the last row and 5 is refused.
        // With both flags set the tighter limit of 2 applies, which fits because the small table
        // is then used. A table that grows or shrinks needs its limit changed here.
        if ((state.largeAdapterPresent != 0 && wTemplate > 4) || (state.smallAdapterPresent != 0 && wTemplate > 2)) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            // Leaves before the dump, so a refused number returns the cleared record and logs no
            // record.
            return;
        }
        m_log->WriteFormatted(kLogGeneral, "Template #: %d", static_cast<int>(wTemplate));
        struct Row {
            USHORT type;
            BYTE media;
        };
        if (state.smallAdapterPresent != 0) {
            // Here number 0 is already a real template, while the large table starts with
            // TEMPLATE_NONE. Row 2 equals the count GetXPA3Capabilities reports and answers
            // TEMPLATE_NONE.
            static constexpr Row kSmall[] = {
                {TEMPLATE_LID_MOUNTED, MEDIA_TYPE_POSITIVE},
                {TEMPLATE_LID_STRIP, MEDIA_TYPE_NEGATIVE},
                {TEMPLATE_NONE, MEDIA_TYPE_NOT_SPECIFIED},
            };
            caps->dwMaximumWidth = 500;
            caps->dwMinimumWidth = 30;
            caps->dwMaximumHeight = 2950;
            caps->dwMinimumHeight = 30;
            caps->wRotation = 180;
            caps->byMirror = 0;
            caps->wTemplateType = kSmall[wTemplate].type;
            caps->byDefaultMediaType = kSmall[wTemplate].media;
        } else if (state.largeAdapterPresent != 0) {
            // Rows 1 to 3 are the real templates. Rows 0 and 4 both answer TEMPLATE_NONE, and 4
            // equals the reported count.
            static constexpr Row kLarge[] = {
                {TEMPLATE_NONE, MEDIA_TYPE_NOT_SPECIFIED},
                {TEMPLATE_MOUNTED, MEDIA_TYPE_POSITIVE},
                {TEMPLATE_STRIP, MEDIA_TYPE_NEGATIVE},
                {TEMPLATE_LARGE_FORMAT, MEDIA_TYPE_NEGATIVE},
                {TEMPLATE_NONE, MEDIA_TYPE_NOT_SPECIFIED},
            };
            // These limits are separate from the 2500 x 3000 that GetXPACapabilities gives for the
            // same adapter; changing one does not change the other.
            caps->dwMaximumWidth = 2362;
            caps->dwMinimumWidth = 30;
            caps->dwMaximumHeight = 3070;
            caps->dwMinimumHeight = 30;
            caps->wRotation = 0;
            caps->byMirror = 1;
            caps->wTemplateType = kLarge[wTemplate].type;
            caps->byDefaultMediaType = kLarge[wTemplate].media;
        } else {
            // Without an adapter neither limit above applies, so every template number arrives
            // here and fails.
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);  // the cleared record is still dumped
        }
        DumpTemplateCapabilities(*m_log, caps, 0);
    });
}

// The media type is only validated and logged: positive and negative get the same record. No
// adapter is required either; the call then succeeds with the basic modes.
STDMETHODIMP CScanner::GetMediaCapabilities(ULONG hSession, unsigned short wMedia, MEDIA_CAPABILITIES* pMediaCaps,
                                            ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetMediaCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pMediaCaps == nullptr)
        return E_POINTER;
    MEDIA_CAPABILITIES* caps = pMediaCaps;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (wMedia != MEDIA_TYPE_POSITIVE && wMedia != MEDIA_TYPE_NEGATIVE) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        m_log->WriteFormatted(kLogGeneral, "Requested media: %s", wMedia == MEDIA_TYPE_POSITIVE ? "POSITIVE" : "NEGATIVE");
        // Only the large flag counts here, so S3L and infrared are offered even when the small
        // adapter is present as well.
        const bool large = session.state.largeAdapterPresent != 0;
        FillOptics(caps);
        caps->dwScanModesSupported = SCAN_MODE_COLOR | SCAN_MODE_GREYSCALE | SCAN_MODE_BW;
        caps->dwScanOptionsSupported = SCAN_OPTION_PIXEL_COORDINATES;
        if (large) {
            // Adds to the bits assigned just above, so it has to stay after those plain
            // assignments.
            caps->dwScanModesSupported |= SCAN_MODE_COLOR_S3L;
            caps->dwScanOptionsSupported |= SCAN_OPTION_IR;
        }
        DumpMediaCapabilities(*m_log, caps, 0);
    });
}

STDMETHODIMP CScanner::GetResCCDCapabilities(ULONG hSession, unsigned short wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps,
                                             ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetResCCDCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pResCCDcaps == nullptr)
        return E_POINTER;
    RESCCD_CAPABILITIES* caps = pResCCDcaps;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession&) {
        // The same for every scan method; the method only labels the dump.
        static constexpr RESCCD_DISCRETE_RES kResolutions[] = {
            {200, 200, 1},   {300, 300, 1},   {600, 600, 1},   {1200, 1200, 1},
            {2400, 2400, 2}, {4800, 4800, 4}, {4800, 9600, 4},
        };
        // Taken from the table, now 7 entries, so a new row is counted by itself. wDiscreteRes
        // must have room for every row, because the copy loop has no other limit.
        caps->wDiscreteResCount = static_cast<USHORT>(sizeof kResolutions / sizeof kResolutions[0]);
        caps->wContinuousResCount = 0;
        for (size_t i = 0; i < sizeof kResolutions / sizeof kResolutions[0]; ++i)
            caps->wDiscreteRes[i] = kResolutions[i];
        caps->dwXMagCorrectDiscrete = 0;
        DumpResCcdCapabilities(*m_log, caps, wScanMethod, 0);
    });
}

STDMETHODIMP CScanner::GetExposureCapabilities(ULONG hSession, EXPOSURE_CAPABILITIES* pExpCaps, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetExposureCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pExpCaps == nullptr)
        return E_POINTER;
    // Unlike its neighbours, this method clears the record inside the frame, so the caller's
    // contents stay untouched if the body does not run.
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        EXPOSURE_CAPABILITIES* caps = pExpCaps;
        Clear(caps);
        caps->byCanAdjustExposureFactor = 1;
        caps->dwExposureFactorScanMethods = 3;
        caps->byCanAdjustExposureRatios = 1;
        caps->dwExposureRatioScanMethods = 3;
        caps->dwMinExposureFactor = 0;
        caps->dwMaxExposureFactor = 1000000;
        caps->dwMinExposureRatio = 0;
        caps->dwMaxExposureRatio = 500;
        // Copies the finished record into the session state. A field set after this line would
        // reach the caller but not the session's copy.
        session.state.exposureCapabilities = *caps;
    });
}

STDMETHODIMP CScanner::GetEventCapabilities(ULONG dwSession, EVENT_CAPABILITIES* pEventCaps, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetEventCapabilities", dwSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pEventCaps == nullptr)
        return E_POINTER;
    EVENT_CAPABILITIES* caps = pEventCaps;
    Clear(caps);
    return RunFrame(hr, dwSession, pdwErrorCode, true, [&](CSession& session) {
        caps->dwAppEventsSupported = D_EVENT_SW_CANCEL;
        caps->dwDriverEventsSupported = D_EVENT_PERCENT_COMPLETE | D_EVENT_SCAN | D_EVENT_SCAN_S3L | D_EVENT_SCAN_IR |
                                        D_EVENT_CALIBRATION | D_EVENT_LAMP_WARMUP;
        // Stored once both masks are set, so the session keeps the same event masks the caller was
        // told.
        session.state.eventCapabilities = *caps;
        DumpEventCapabilities(*m_log, caps, 0);
    });
}

STDMETHODIMP CScanner::GetNVRAMCapabilities(ULONG hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetNVRAMCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pNVRAMCapabilities == nullptr)
        return E_POINTER;
    NVRAM_CAPABILITIES* caps = pNVRAMCapabilities;
    Clear(caps);
    // The size is the only nonzero field and needs nothing from the session.
    // GetNVRAMWrapperCapabilities repeats the 128, so the two must change together.
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession&) { caps->wNVRAMSize = 128; });
}

STDMETHODIMP CScanner::GetNVRAMWrapperCapabilities(ULONG hSession, NVRAMWrapper_CAPABILITIES* pCapabilities,
                                                   ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetNVRAMWrapperCapabilities", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pCapabilities == nullptr)
        return E_POINTER;
    NVRAMWrapper_CAPABILITIES* caps = pCapabilities;
    Clear(caps);
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        caps->wNVRAMSize = 128;
        // Six bits, one per variable: 0x01 + 0x02 + 0x04 + 0x08 + 0x10 + 0x20 = 0x3F.
        caps->dwNVRAMSupportedValues = 0x3F;  // value variables 0x01 to 0x20
        caps->dwNVRAMSupportedStrings = 0x01;
        // The session keeps its own copy of the complete answer, so this must remain the last
        // step.
        session.state.nvramWrapperCapabilities = *caps;
    });
}
