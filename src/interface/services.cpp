// The device services: lamps, buttons, adapter and templates, NVRAM, lamp timer, properties, exposure, events.
#include <cstring>
#include <string>

#include "interface/frame.h"
#include "platform/system.h"

namespace {

constexpr int kFlatbedLamp = 0;
constexpr int kAdapterLamp = 1;
constexpr DWORD kLampA = 0x1000;
// The combined mask is 0xB000, which contains the flatbed's kLampA bit 0x1000.
constexpr DWORD kAdapterLamps = 0x8000 | 0x2000 | 0x1000;  // adapter lamps with lamps A and B
// Valid offsets run from 0 to 127. The table's variables lie in bytes 0 to 22, the string in bytes
// 25 to 36 and the warm-up byte at 112, so none of them overlap.
constexpr int kNvramSize = 128;
constexpr BYTE kInstantWarmupOffset = 112;
constexpr BYTE kStringOffset = 25;
constexpr BYTE kStringLength = 12;
constexpr DWORD kYearBase = 1900;

// Front-panel status bits of the buttons 0 to 3.
constexpr BYTE kButtonBits[CScanner::kButtonCount] = {0x08, 0x40, 0x04, 0x01};

// Each id is a single bit, so it can be tested against the session's mask of supported values. The
// length must stay between 1 and 4, because the value methods use a four-byte buffer.
struct NvramVariable {
    DWORD id;
    BYTE offset;
    BYTE length;
    bool year;  // stored as the value minus 1900
};

// Bytes are stored lowest first. For a year entry the offset of 1900 applies to the whole number,
// so 2001 is kept as 101, in bytes 0x65, 0, 0.
constexpr NvramVariable kNvramVariables[] = {
    {0x01, 0, 4, false},  {0x02, 12, 3, true}, {0x04, 15, 1, false},
    {0x08, 16, 3, true},  {0x10, 19, 3, true}, {0x20, 22, 1, false},
};

// The id has to match exactly. A combination such as 0x03 finds nothing, although both of its bits
// belong to entries.
const NvramVariable* FindVariable(DWORD id)
{
    for (const NvramVariable& variable : kNvramVariables)
        if (variable.id == id)
            return &variable;
    return nullptr;
}

const char* OnOff(int on)
{
    return on != 0 ? "ON" : "OFF";
}

// Whether a wide text equals an ASCII one exactly (case-sensitive, whole string).
bool WideEquals(LPCWSTR wide, const char* ascii)
{
    // A shorter wide text ends the loop at its terminator, which differs from the next ASCII
    // character, so nothing behind the terminator is read. Both arguments must be non-null.
    size_t i = 0;
    for (; ascii[i] != '\0'; ++i)
        if (wide[i] != static_cast<WCHAR>(static_cast<unsigned char>(ascii[i])))
            return false;
    // Here the whole ASCII text has matched, and this test rejects a wide text that goes on, such
    // as one with an extra letter at the end.
    return wide[i] == 0;
}

// A CoTaskMemAlloc copy for the caller to free, or null.
LPWSTR AllocateWide(const std::basic_string<WCHAR>& text)
{
    // The count includes the terminator: 13 characters need 14 elements, or 28 bytes with a
    // two-byte WCHAR.
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), bytes);
    return copy;
}

}  // namespace

// Latches are only ever set here, so a button stays reported after its status bit is gone, until
// ResetButton or ResetButtonsEx clears it. A status of 0x48 latches buttons 0 and 1 and leaves the
// other latches as they were. The result is the count from ReadButtons, which ResetButtonsEx uses
// as its limit.
int CScanner::UpdateButtonLatches(CSessionDevice& device)
{
    // A read that fails leaves the status 0, so it reports no new press.
    BYTE status = 0;
    const int count = device.ReadButtons(&status);
    for (size_t i = 0; i < kButtonCount; ++i)
        if ((status & kButtonBits[i]) != 0)
            m_buttonLatches[i] = 1;
    return count;
}

// ---- Lamps

// Lamp on with the time-out held off while switching; the first failing step ends it.
static bool SwitchLampOn(CSessionDevice& device, int lamp, DWORD lamps)
{
    // A lamp that is already on counts as success and gets no command, so neither the lamp
    // selection nor the time-out setting is touched.
    if (device.IsLampOn(lamp) != 0)
        return true;
    // The && chain fixes the order: the time-out is switched off before the lamps are switched and
    // comes back on after them. Each step runs only if the one before returned non-zero.
    return device.SetLampTimeoutEnable(0) != 0 && device.LampControl(1, lamps) != 0 &&
           device.SetLampTimeoutEnable(1) != 0 && device.ClearLampSelection() != 0;
}

// Serves both the flatbed and the adapter query, which differ in the lamp index and the log text.
// The format must contain exactly one %s, which receives ON or OFF.
HRESULT CScanner::LampStatus(const char* traceName, ULONG hSession, int lamp, const char* format, unsigned char* pbLampOn,
                             ULONG* pdwErrorCode)
{
    CHRESULT hr(traceName, hSession, pdwErrorCode, 0);
    hr = S_OK;
    // Null pointers are answered before RunFrame, so the frame's work is not started and no error
    // code is written. The other methods here follow the same pattern.
    if (pdwErrorCode == nullptr || pbLampOn == nullptr)
        return E_POINTER;
    // The lambda holds the work of the method and reports through hr and pdwErrorCode, which it
    // captures by reference. RequireDevice is handed both as well, so on a null device the methods
    // return without a FailCall of their own.
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode)) {
            *pbLampOn = device->IsLampOn(lamp) != 0 ? 1 : 0;
            m_log->WriteFormatted(format, OnOff(*pbLampOn));
        }
    });
}

// Common path of the four lamp switches. Whichever step fails, the caller sees the single code
// DERR_SCANNER_LAMP_FAILED.
HRESULT CScanner::SwitchLamp(const char* traceName, ULONG hSession, bool on, int lamp, DWORD lamps, ULONG* pdwErrorCode)
{
    CHRESULT hr(traceName, hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // Switching off ignores the lamp and lamps arguments and sends LampControl(0, 0). LampOff
        // and XPALampOff therefore give the device the same command and differ only in their trace
        // name.
        const bool switched = on ? SwitchLampOn(*device, lamp, lamps) : device->LampControl(0, 0) != 0;
        if (!switched)
            FailCall(hr, pdwErrorCode, DERR_SCANNER_LAMP_FAILED);
    });
}

STDMETHODIMP CScanner::GetLampStatus(ULONG hSession, unsigned char* pbLampOn, ULONG* pdwErrorCode)
{
    return LampStatus("daxel::GetLampStatus", hSession, kFlatbedLamp, "Flatbed lamp is %s", pbLampOn, pdwErrorCode);
}

STDMETHODIMP CScanner::LampOn(ULONG hSession, ULONG* pdwErrorCode)
{
    return SwitchLamp("daxel::LampOn", hSession, true, kFlatbedLamp, kLampA, pdwErrorCode);
}

STDMETHODIMP CScanner::LampOff(ULONG hSession, ULONG* pdwErrorCode)
{
    return SwitchLamp("daxel::LampOff", hSession, false, kFlatbedLamp, 0, pdwErrorCode);
}

// The adapter needs three lamp bits where LampOn passes one. The lamp index 1 is used just for the
// check whether the lamp is already on.
STDMETHODIMP CScanner::XPALampOn(ULONG hSession, ULONG* pdwErrorCode)
{
    return SwitchLamp("daxel::XPALampOn", hSession, true, kAdapterLamp, kAdapterLamps, pdwErrorCode);
}

STDMETHODIMP CScanner::XPALampOff(ULONG hSession, ULONG* pdwErrorCode)
{
    return SwitchLamp("daxel::XPALampOff", hSession, false, kAdapterLamp, 0, pdwErrorCode);
}

STDMETHODIMP CScanner::GetXPALampStatus(ULONG hSession, unsigned char* pbLampOn, ULONG* pdwErrorCode)
{
    return LampStatus("daxel::GetXPALampStatus", hSession, kAdapterLamp, "XPA lamp is %s", pbLampOn, pdwErrorCode);
}

// ---- Adapter state and templates

STDMETHODIMP CScanner::XPAIsReady(ULONG hSession, unsigned char* pbIsReady, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::XPAIsReady", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbIsReady == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        // The answer is taken from the session's state without asking the device, so it is as
        // recent as the last update of those two fields. Either adapter is enough.
        const SessionState& state = session.state;
        *pbIsReady = (state.largeAdapterPresent != 0 || state.smallAdapterPresent != 0) ? 1 : 0;
    });
}

STDMETHODIMP CScanner::SetTemplate(ULONG hSession, unsigned short wTemplate, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetTemplate", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode)) {
            // The selection is kept by the device object. TemplateDetect returns it from then on
            // without running a detection, unless it is -1, the mark for no selection.
            device->SetSelectedTemplate(wTemplate);
            m_log->WriteFormatted("Template %d selected", static_cast<int>(wTemplate));
        }
    });
}

STDMETHODIMP CScanner::TemplateDetect(ULONG hSession, unsigned short* pwTemplate, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::TemplateDetect", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pwTemplate == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // A selection made by SetTemplate or by an earlier detection is returned as it is. Only -1
        // leads to the adapter checks below, and a failure there leaves *pwTemplate at 0 and
        // nothing selected.
        const int selected = device->GetSelectedTemplate();
        if (selected != -1) {
            *pwTemplate = static_cast<USHORT>(selected);
        } else {
            *pwTemplate = 0;
            const SessionState& state = session.state;
            // The large adapter is tested first, so it decides if both flags are set. It is also
            // the only case that runs a detection on the device.
            if (state.largeAdapterPresent != 0) {
                int found = 0;
                if (device->DetectTemplate(&found) == 0) {
                    // The device's own error code is preferred. The communication code stands in
                    // when the device gives 0, as a failed call would otherwise carry no reason.
                    const DWORD code = device->GetErrorCode();
                    FailCall(hr, pdwErrorCode, code != 0 ? code : DERR_SCANNER_COMMUNICATION_FAILED);
                    return;
                }
                // Zero needs its own test ahead of the range check, which would catch it as well
                // and report the backing error instead of the template error.
                if (found == 0) {
                    FailCall(hr, pdwErrorCode, DERR_TEMPLATE);
                    return;
                }
                // Templates 1 to 3 are accepted. A result of 4, or a negative one, is reported as
                // DERR_BACKING_NOT_REMOVED.
                if (found < 1 || found > 3) {
                    FailCall(hr, pdwErrorCode, DERR_BACKING_NOT_REMOVED);
                    return;
                }
                *pwTemplate = static_cast<USHORT>(found);
            } else if (state.smallAdapterPresent != 0) {
                *pwTemplate = 1;  // the small adapter has one usable template: no detection
            } else {
                FailCall(hr, pdwErrorCode, DERR_UNPLUGGED);
                return;
            }
            // Storing the result makes the next TemplateDetect return it without a new detection.
            // Failed detections have returned before this line, so they are tried afresh on the
            // next call.
            device->SetSelectedTemplate(*pwTemplate);
        }
        m_log->WriteFormatted(kLogGeneral, "Detected Template #: %d", static_cast<int>(*pwTemplate));
    });
}

// ---- Buttons

STDMETHODIMP CScanner::GetButtonCount(ULONG hSession, unsigned short* pwButtonCount, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetButtonCount", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pwButtonCount == nullptr)
        return E_POINTER;
    // The count is the constant that sizes the latch array, so no device is needed for this call.
    return RunFrame(hr, hSession, pdwErrorCode, true,
                    [&](CSession&) { *pwButtonCount = static_cast<USHORT>(kButtonCount); });
}

STDMETHODIMP CScanner::GetButtonState(ULONG hSession, unsigned char byIndex, unsigned char* pbyState, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetButtonState", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyState == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        // The index is checked before the device is asked for, so a bad index fails without device
        // traffic. With buttons 0 to 3, an index of 4 is the first one refused.
        if (byIndex >= kButtonCount) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The device is read on each query, so the latch includes a press reported just now.
        // Querying doesn't clear it: the button reads 1 again on the next call until it is reset.
        UpdateButtonLatches(*device);
        *pbyState = m_buttonLatches[byIndex] != 0 ? 1 : 0;
        if (*pbyState != 0)
            m_log->WriteFormatted("Button %d has been pressed", static_cast<int>(byIndex));
    });
}

STDMETHODIMP CScanner::GetButtonStateEx(ULONG hSession, unsigned char byCount, unsigned char* pState, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetButtonStateEx", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pState == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        // This is a count and not an index, so a value equal to kButtonCount is allowed. A count
        // of 0 passes too: the latches are still updated, but nothing is written to pState.
        if (byCount > kButtonCount) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        UpdateButtonLatches(*device);
        // The caller's array must hold at least byCount bytes. Entries are normalised to 0 or 1,
        // and bytes beyond byCount are left alone.
        for (size_t i = 0; i < byCount; ++i)
            pState[i] = m_buttonLatches[i] != 0 ? 1 : 0;
        for (size_t i = 0; i < byCount; ++i)
            if (pState[i] != 0)
                m_log->WriteFormatted("Button %d has been pressed", static_cast<int>(i));
    });
}

STDMETHODIMP CScanner::ResetButton(ULONG hSession, unsigned char byIndex, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ResetButton", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (byIndex >= kButtonCount) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode)) {
            // The update has to come before the clearing. In the other order, a press still shown
            // in the device status would set the latch again at once. New presses of the other
            // buttons are kept in their latches.
            UpdateButtonLatches(*device);
            m_buttonLatches[byIndex] = 0;
        }
    });
}

STDMETHODIMP CScanner::ResetButtonsEx(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ResetButtonsEx", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode)) {
            // The device's count limits the loop: a count of 2 clears latches 0 and 1 and leaves
            // the rest, and a count of 0 clears none. As in ResetButton, the status is read first
            // so that a press already reported is cleared too.
            const int count = UpdateButtonLatches(*device);
            // A settings count beyond the latches clears the latches there are.
            for (int i = 0; i < count && i < static_cast<int>(kButtonCount); ++i)
                m_buttonLatches[i] = 0;
        }
    });
}

// ---- Raw NVRAM

namespace {

// Plain transfers must lie inside the memory; raw ones are cut at its end. Both refuse a start
// outside it. Returns the length to transfer, or -1 for a refused request.
long long NvramTransferLength(int start, ULONG requested, bool cutAtEnd)
{
    // A start of 127 is the last one accepted. A start of 128 is refused even for a request of 0
    // bytes.
    if (start < 0 || start >= kNvramSize)
        return -1;
    // The sum is formed in 64 bits, so a very large request cannot wrap around and appear to fit.
    const long long end = static_cast<long long>(start) + requested;
    if (end <= kNvramSize)
        return requested;
    // With a start of 120 and 16 bytes requested, the end would be 136. A raw transfer is cut to 8
    // bytes, while a plain one gives -1.
    return cutAtEnd ? kNvramSize - start : -1;
}

}  // namespace

// One transfer of the raw methods; `write` selects the direction.
static void TransferNvram(CHRESULT& hr, CSessionDevice& device, bool write, int start, long long length, BYTE* data,
                          ULONG* pcbActual, ULONG* pdwErrorCode)
{
    // Both casts keep the value, because NvramTransferLength has limited the start to 127 and the
    // length to 128. Calling this with unchecked numbers would cut them to their low 8 bits.
    const BYTE offset = static_cast<BYTE>(start);
    const BYTE count = static_cast<BYTE>(length);
    const int ok = write ? device.WriteNvram(offset, count, data) : device.ReadNvram(offset, count, data);
    // A failed transfer reports 0 bytes, with no partial count. On success the count is the
    // shortened length, which is how a raw caller learns that its request was cut.
    if (ok == 0) {
        *pcbActual = 0;
        FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
        return;
    }
    *pcbActual = static_cast<ULONG>(length);
}

// Builds one complete interface method per use. *pcbActual is zeroed before the frame starts, so a
// refused range or an absent device also reports 0 bytes. The range is checked before the device
// is asked for.
#define DAXEL_NVRAM_METHOD(Method, traceName, write, cutAtEnd)                                                      \
    STDMETHODIMP CScanner::Method(ULONG hSession, int nStartByte, ULONG cbRequested, unsigned char* pbData,          \
                                  ULONG* pcbActual, ULONG* pdwErrorCode)                                             \
    {                                                                                                                \
        CHRESULT hr(traceName, hSession, pdwErrorCode, 0);                                                           \
        hr = S_OK;                                                                                                   \
        if (pdwErrorCode == nullptr || pbData == nullptr || pcbActual == nullptr)                                    \
            return E_POINTER;                                                                                        \
        *pcbActual = 0;                                                                                              \
        return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {                                   \
            const long long length = NvramTransferLength(nStartByte, cbRequested, cutAtEnd);                        \
            if (length < 0) {                                                                                        \
                FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);                                                  \
                return;                                                                                              \
            }                                                                                                        \
            if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode))                                   \
                TransferNvram(hr, *device, write, nStartByte, length, pbData, pcbActual, pdwErrorCode);              \
        });                                                                                                          \
    }

// The first flag selects writing, the second cutting at the end of the memory. The two plain
// methods refuse a request that runs past the end, and the two RAW ones shorten it.
DAXEL_NVRAM_METHOD(WriteNVRAM, "daxel::WriteNVRAM", true, false)
DAXEL_NVRAM_METHOD(ReadNVRAM, "daxel::ReadNVRAM", false, false)
DAXEL_NVRAM_METHOD(RAWWriteNVRAM, "daxel::RAWWriteNVRAM", true, true)
DAXEL_NVRAM_METHOD(RAWReadNVRAM, "daxel::RAWReadNVRAM", false, true)
#undef DAXEL_NVRAM_METHOD

// ---- Named NVRAM variables

STDMETHODIMP CScanner::GetNVRAMValue(ULONG hSession, ULONG dwVariable, ULONG* pdwValue, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetNVRAMValue", hSession, pdwErrorCode, kLogPolled);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pdwValue == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        const NvramVariable* variable = FindVariable(dwVariable);
        // Both tests are needed. The mask test refuses variables this scanner doesn't support, and
        // also 0. The lookup refuses combined ids, which may share a bit with the mask but match
        // no table entry.
        if ((dwVariable & session.state.nvramWrapperCapabilities.dwNVRAMSupportedValues) == 0 || variable == nullptr) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The buffer starts at zero, so the bytes that a variable of one or three bytes doesn't
        // fill add nothing to the value.
        BYTE bytes[4] = {};
        if (device->ReadNvram(variable->offset, variable->length, bytes) == 0) {
            *pdwValue = 0;
            FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
            return;
        }
        // The lowest byte comes first: 0x10, 0x27, 0, 0 gives 0x2710, or 10000. The top byte is
        // cast to DWORD before the shift, because a byte of 0x80 or more would otherwise move into
        // the sign bit of an int.
        DWORD value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
        // Undoes the subtraction in SetNVRAMValue: stored bytes of 101, 0, 0 are returned as 2001.
        if (variable->year)
            value += kYearBase;
        *pdwValue = value;
        m_log->WriteFormatted(kLogPolled, "NVRAMWrapper: Variable %d set to %d", static_cast<int>(dwVariable),
                              static_cast<int>(value));
    });
}

STDMETHODIMP CScanner::SetNVRAMValue(ULONG hSession, ULONG dwVariable, ULONG dwValue, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetNVRAMValue", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        const NvramVariable* variable = FindVariable(dwVariable);
        if ((dwVariable & session.state.nvramWrapperCapabilities.dwNVRAMSupportedValues) == 0 || variable == nullptr) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // A value the variable's bytes cannot hold would read back as another number.
        const unsigned long long limit = 1ull << (8 * variable->length);
        // Years below 1900 are refused first, since the unsigned subtraction would wrap. A
        // one-byte variable takes up to 255 and refuses 256. For four bytes the limit is 2 to the
        // power of 32, which needs the 64-bit comparison and lets any 32-bit value through.
        if ((variable->year && dwValue < kYearBase) ||
            static_cast<unsigned long long>(variable->year ? dwValue - kYearBase : dwValue) >= limit) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The subtraction cannot go below zero here, as the range check has already refused
        // earlier years.
        const DWORD stored = variable->year ? dwValue - kYearBase : dwValue;
        // Splits the number in the order GetNVRAMValue joins it: 300 (0x012C) becomes 0x2C, 0x01,
        // 0, 0. WriteNvram is told the variable's length, and the range check ensures that the
        // bytes beyond it are zero.
        const BYTE bytes[4] = {static_cast<BYTE>(stored), static_cast<BYTE>(stored >> 8),
                               static_cast<BYTE>(stored >> 16), static_cast<BYTE>(stored >> 24)};
        if (device->WriteNvram(variable->offset, variable->length, bytes) == 0) {
            hr = E_FAIL;  // reported with error code 0
            return;
        }
        m_log->WriteFormatted(kLogPolled, "NVRAMWrapper: Variable %d set to %d", static_cast<int>(dwVariable),
                              static_cast<int>(dwValue));
    });
}

STDMETHODIMP CScanner::GetNVRAMString(ULONG hSession, ULONG dwVariable, LPWSTR* ppszString, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetNVRAMString", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || ppszString == nullptr)
        return E_POINTER;
    *ppszString = nullptr;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        // The string methods have a numbering of their own: 1 means the 12-byte text at offset 25,
        // not the table entry with id 0x01. The mask of supported values is not consulted.
        if (dwVariable != 1) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The extra byte stays zero, so a text that fills all 12 stored bytes still ends properly
        // for the conversion.
        char bytes[kStringLength + 1] = {};
        if (device->ReadNvram(kStringOffset, kStringLength, reinterpret_cast<BYTE*>(bytes)) == 0) {
            hr = E_FAIL;  // reported with error code 0
            return;
        }
        *ppszString = AllocateWide(platform::AnsiToWide(bytes));
        // The pointer was set to null before the frame, so the caller finds null after each
        // failure and has nothing to free.
        if (*ppszString == nullptr)
            hr = E_FAIL;
    });
}

STDMETHODIMP CScanner::SetNVRAMString(ULONG hSession, ULONG dwVariable, LPCWSTR pszString, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetNVRAMString", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (dwVariable != 1) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        if (pszString == nullptr) {
            FailCall(hr, pdwErrorCode, DERR_OUT_OF_MEMORY);
            return;
        }
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The limit of 12 applies to the converted bytes and not to the wide characters, so the
        // conversion has to come first.
        const std::string text = platform::WideToAnsi(pszString);
        BYTE bytes[kStringLength] = {};  // cut after 12 bytes, or padded with zeros
        // The full 12 bytes are written each time, so a short text also overwrites the rest of a
        // longer earlier one. A text of 12 bytes is stored without a terminator, which
        // GetNVRAMString supplies when reading.
        std::memcpy(bytes, text.data(), text.size() < kStringLength ? text.size() : kStringLength);
        if (device->WriteNvram(kStringOffset, kStringLength, bytes) == 0)
            hr = E_FAIL;  // reported with error code 0
    });
}

// ---- Lamp time-out and instant warm-up

STDMETHODIMP CScanner::SetLampTimer(ULONG hSession, unsigned short wMinutes, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetLampTimer", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode))
            if (device->SetLampTimer(static_cast<BYTE>(wMinutes)) == 0)
                FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
    });
}

STDMETHODIMP CScanner::GetLampInstantWarmupState(ULONG hSession, unsigned char* pbyState, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetLampInstantWarmupState", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyState == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        *pbyState = 0;
        // The stored byte goes straight into the caller's variable and is not reduced to 0 or 1.
        // Callers should test it for non-zero, as the log line does.
        if (device->ReadNvram(kInstantWarmupOffset, 1, pbyState) == 0)
            FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
        m_log->WriteFormatted("Instant Lamp Warmup state is %s", OnOff(*pbyState));
    });
}

STDMETHODIMP CScanner::SetLampInstantWarmupState(ULONG hSession, unsigned char byState, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetLampInstantWarmupState", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode);
        if (device == nullptr)
            return;
        // The setting goes to NVRAM first and then to the device through SetInstantWarmup. If the
        // NVRAM write fails, the || skips the second call, so the device is not switched to a
        // state that was not stored.
        if (device->WriteNvram(kInstantWarmupOffset, 1, &byState) == 0 || device->SetInstantWarmup(byState) == 0)
            FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
        m_log->WriteFormatted("Instant Lamp Warmup state set to %s", OnOff(byState));
    });
}

// ---- Hardware properties: one fixed property, no device access

namespace {
// Both property methods compare against this one tag, including its case, so hardwareproperty in
// small letters is refused with DERR_INVALID_PROPERTY.
constexpr const char* kPropertyTag = "HardwareProperty";
constexpr const char* kPropertyValue = "HardwareValue";
}  // namespace

STDMETHODIMP CScanner::GetHWPropString(ULONG hSession, LPCWSTR pszTagString, LPWSTR* ppszString, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetHWPropString", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pszTagString == nullptr || ppszString == nullptr)
        return E_POINTER;
    *ppszString = nullptr;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession&) {
        if (!WideEquals(pszTagString, kPropertyTag)) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PROPERTY);
            return;
        }
        *ppszString = AllocateWide(platform::AnsiToWide(kPropertyValue));
        // An allocation failure has its own error code here, so the caller can tell it from an
        // unknown tag. In both cases the returned pointer is null.
        if (*ppszString == nullptr)
            FailCall(hr, pdwErrorCode, DERR_OUT_OF_MEMORY);
    });
}

STDMETHODIMP CScanner::GetHWPropValue(ULONG hSession, LPCWSTR pszTagString, ULONG* pdwValue, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::GetHWPropValue", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pszTagString == nullptr || pdwValue == nullptr)
        return E_POINTER;
    *pdwValue = 0;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession&) {
        // The known tag has no number of its own: the call succeeds and leaves the 0 written
        // before the frame. An unknown tag also leaves 0, so the result code has to be checked.
        if (!WideEquals(pszTagString, kPropertyTag))
            FailCall(hr, pdwErrorCode, DERR_INVALID_PROPERTY);
    });
}

// ---- Exposure: kept in the session for the next StartScan

STDMETHODIMP CScanner::SetExposureFactor(ULONG hSession, ULONG dwExposureFactor, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetExposureFactor", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        SessionState& state = session.state;
        const EXPOSURE_CAPABILITIES& caps = state.exposureCapabilities;
        // Both limits are inclusive. With a range of 50 to 200, for instance, 200 is accepted and
        // 201 refused. A scanner that cannot adjust the factor refuses every value.
        if (caps.byCanAdjustExposureFactor == 0 || dwExposureFactor < caps.dwMinExposureFactor ||
            dwExposureFactor > caps.dwMaxExposureFactor) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // Nothing is sent to the device here. The pending flag marks the value as newly set, and a
        // refused call changes neither field, so an earlier accepted factor stays in force.
        state.exposureFactor = dwExposureFactor;
        state.exposureFactorPending = 1;
        m_log->WriteFormatted("Exposure Factor set to %d", static_cast<int>(dwExposureFactor));
    });
}

STDMETHODIMP CScanner::SetExposureRatios(ULONG hSession, ULONG dwRedRatio, ULONG dwGreenRation, ULONG dwBlueRatio,
                                         ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetExposureRatios", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        SessionState& state = session.state;
        const EXPOSURE_CAPABILITIES& caps = state.exposureCapabilities;
        const ULONG ratios[3] = {dwRedRatio, dwGreenRation, dwBlueRatio};
        // The capability flag starts the chain, so without it the ratios are not compared at all.
        // One ratio outside the inclusive limits is enough to refuse the call.
        bool inRange = caps.byCanAdjustExposureRatios != 0;
        for (ULONG ratio : ratios)
            inRange = inRange && ratio >= caps.dwMinExposureRatio && ratio <= caps.dwMaxExposureRatio;
        if (!inRange) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // The ratios are stored only after all three have passed, so a bad blue value cannot leave
        // a mix of new and old ones.
        for (int i = 0; i < 3; ++i)
            state.exposureRatios[i] = ratios[i];
        state.exposureRatiosPending = 1;
        m_log->WriteFormatted("Exposure Ratios (R:G:B) set to (%d:%d:%d)", static_cast<int>(dwRedRatio),
                              static_cast<int>(dwGreenRation), static_cast<int>(dwBlueRatio));
    });
}

// ---- Events

STDMETHODIMP CScanner::SendAppEvent(ULONG dwSession, DAXEL_EVENT event, ULONG* pdwErrorCode)
{
    // The trace name differs from the method name, as it does in the two subscription methods
    // below. Search the log for daxel::SendEvent, not SendAppEvent.
    CHRESULT hr("daxel::SendEvent", dwSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, dwSession, pdwErrorCode, true, [&](CSession& session) {
        // The value is tested as a bit mask, so a cancel bit combined with other bits still
        // cancels. Without that bit the call does nothing and hr keeps S_OK.
        if ((static_cast<DWORD>(event) & D_EVENT_SW_CANCEL) == 0)
            return;  // the other events are the driver's to send
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode)) {
            device->SetCancel(1);
            *pdwErrorCode = DERR_CANCEL_PRESSED;  // with S_OK: the cancel was accepted
            m_log->WriteLine("Cancel Event received, firing event");
        }
    });
}

STDMETHODIMP CScanner::SubscribeDriverEvents(ULONG dwSession, IEventCallback* pIEvent, DAXEL_EVENT events,
                                             ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SubscribeEvents", dwSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, dwSession, pdwErrorCode, true, [&](CSession& session) {
        const DWORD wanted = static_cast<DWORD>(events);
        // One unsupported bit refuses the whole request. With 0x3 supported and 0x5 wanted, bit
        // 0x4 is left over and nothing is subscribed.
        if ((wanted & ~session.state.eventCapabilities.dwDriverEventsSupported) != 0) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // The session handle goes along with the callback and the mask, so the subscription is
        // tied to the session that asked for it.
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode))
            device->SubscribeEvents(session.handle, pIEvent, wanted);
    });
}

STDMETHODIMP CScanner::UnsubscribeDriverEvents(ULONG dwSession, DAXEL_EVENT events, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::UnsubscribeEvents", dwSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    // Unlike subscribing, this has no check against the supported events. The mask is passed to
    // the device as it came, so unsupported bits are not refused here.
    return RunFrame(hr, dwSession, pdwErrorCode, true, [&](CSession& session) {
        if (CSessionDevice* device = RequireDevice(hr, session, pdwErrorCode))
            device->UnsubscribeEvents(static_cast<DWORD>(events));
    });
}
