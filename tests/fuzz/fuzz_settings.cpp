// Fuzzes the settings parser and model: any document loads, answers lookups and walks mode chains safely.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "settings/setting.h"

namespace {

// A broken promise of the parser is a crash the fuzzer reports.
void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

volatile DWORD g_sink;

void Touch(SettingRef key)
{
    if (key == nullptr)
        return;
    Require(key->IsList() != key->IsString());
    if (key->IsString()) {
        Require(std::strlen(key->pszText) == key->dwCount);
    } else {
        Require(key->dwCount >= 1);
        DWORD sum = 0;
        for (DWORD i = 0; i < key->dwCount; ++i)
            sum += key->pdwValues[i];
        g_sink = sum;
    }
}

void TouchLists(const CSetting& model)
{
    Require(model.m_dwRegCount == model.m_dwRegMaskCount);
    Require(model.m_dwRegCount <= CSetting::kMaxListEntries && model.m_dwAfeCount <= CSetting::kMaxListEntries);
    for (DWORD i = 0; i < model.m_dwRegCount; ++i) {
        Touch(model.m_Reg[i]);
        Touch(model.m_RegMask[i]);
    }
    for (DWORD i = 0; i < model.m_dwAfeCount; ++i)
        Touch(model.m_Afe[i]);
    for (SettingRef key : {model.m_Window, model.m_Color, model.m_Gray, model.m_Staggered, model.m_SystemClock,
                           model.m_Motor1, model.m_MotorB5, model.m_PixelGainIR, model.m_MultiExposure})
        Touch(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CSetting model;
    if (model.Load(reinterpret_cast<const char*>(data), size) == 0)
        return 0;
    model.LoadInit();

    // Every section and key is found by its own name, and the first match is returned.
    const int sections = model.GetSectionCount();
    for (int i = 0; i < sections && i < 256; ++i) {
        const ParseSection* section = model.GetSection(i);
        const ParseSection* found = model.FindSection(section->pszName);
        Require(found != nullptr && found <= section && SettingNameEquals(found->pszName, section->pszName));
        for (DWORD k = 0; k < section->dwKeyCount && k < 64; ++k) {
            const ParseKey& key = section->pKeys[k];
            Touch(const_cast<ParseKey*>(&key));
            ParseKey* first = model.FindKey(section, key.pszName);
            Require(first != nullptr && first <= &key);
        }
    }
    model.GetInt("Init", "ButtonCount", 4);
    model.GetInt("TmaControl", "DefTMA", 0);

    // Sources with and without mode prefixes, every colour part, the resolution ends, the "T"
    // variant and the lamp names.
    static const DWORD kSources[] = {0x1, 0x2, 0x6, 0x40, 0x3};
    static const DWORD kBits[] = {1, 8, 24};
    static const struct {
        DWORD resolution, flags;
    } kModes[] = {{300, 0}, {9600, 0x81000}, {0, 0x4000}};
    for (DWORD source : kSources)
        for (DWORD bits : kBits)
            for (const auto& mode : kModes) {
                model.LoadMode(source, bits, mode.resolution, mode.flags);
                TouchLists(model);
                model.ResetLists();
            }
    for (int i = 0; i < sections && i < 16; ++i) {
        model.LoadSection(model.GetSection(i)->pszName);
        TouchLists(model);
        model.ResetLists();
    }
    return 0;
}
