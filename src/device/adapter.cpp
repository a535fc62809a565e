// CDevice: transparency adapter detection through the TmaControl lines and the choice of film sections.
#include "device/device.h"

#include <vector>

#include "hardware/gl122.h"

namespace {

constexpr const char* kTmaSection = "TmaControl";

}  // namespace

int CDevice::CompareSettingList(const char* section, const char* key)
{
    SettingRef ref = nullptr;
    if (!GetKey(section, key, &ref) || ref == nullptr || !ref->IsList())
        return 0;
    for (DWORD i = 0; i + 2 < ref->dwCount; i += 3) {
        const int reg = static_cast<int>(ref->pdwValues[i] & 0xFF);
        const DWORD mask = ref->pdwValues[i + 1];
        const DWORD value = ref->pdwValues[i + 2];
        // A failed read leaves the cache as it was, and that is what is compared.
        m_pAsic->ReadRegister(reg, nullptr);
        if ((m_pAsic->GetCached(reg) & mask) != value)
            return 0;
    }
    return 1;
}

namespace {

// Drive the output, test the input, drive the output back to its inverse whatever was found.
int DetectAdapter(CDevice& device, CGL122& chip, const char* setKey, const char* getKey)
{
    device.ApplySettingList(kTmaSection, setKey, 0);
    chip.Flush();
    const int found = device.CompareSettingList(kTmaSection, getKey);
    device.ApplySettingList(kTmaSection, setKey, 1);
    chip.Flush();
    return found;
}

}  // namespace

int CDevice::GetSenior()
{
    return m_pAsic != nullptr ? DetectAdapter(*this, *m_pAsic, "SetSenior", "GetSenior") : 0;
}

int CDevice::GetJunior()
{
    return m_pAsic != nullptr ? DetectAdapter(*this, *m_pAsic, "SetJunior", "GetJunior") : 0;
}

int CDevice::ChooseAdapterSections(DeviceScanRequest* request)
{
    if (request == nullptr || (request->dwSource != kSourcePositive && request->dwSource != kSourceNegative))
        return 0;
    const DWORD choice = GetInt(kTmaSection, "DefTMA", 0);
    const bool small = choice == 2 || (choice == 0 && GetJunior() != 0);
    if (!small)
        return 0;
    request->dwSource = request->dwSource == kSourcePositive ? kSourcePositive2 : kSourceNegative2;
    request->dwFlags &= ~kScanAdapterCarriage;
    return 1;
}
