// CSetting: key groups, include chains, mode section names and the register lists of a scan mode.
#include "settings/setting.h"

#include <cstdio>
#include <iterator>

namespace {

// Turns a scan request into key references taken from the parsed settings document. LoadMode reads
// the source section, builds a mode section name from prefix, colour class and resolution, then
// loads that section and more specific variants of it. Each LoadSection reads its includes first
// and its own keys last. Single keys land in member fields where a later section overrides an
// earlier one, while Reg, RegMask and Afe references pile up in lists until ResetLists. The
// references point into the parser's storage, so after another Load the model must be filled
// again.
struct SourceEntry {
    DWORD dwCode;
    const char* pszSection;
    const char* pszPrefix;  // null: the source has no mode sections
};

// Several codes share a section but differ in prefix: 0x8 and 0x800 both read [ADF], yet only 0x8
// goes on to mode sections, named A_... here.
const SourceEntry kSources[] = {
    {0x0, "Positive", "P_"},     {0x1, "Flatbed", "F_"},      {0x2, "Positive", "P_"},
    {0x4, "Negative", "N_"},     {0x6, "TMA", nullptr},       {0x8, "ADF", "A_"},
    {0x10, "Sheetfed", "S_"},    {0x20, "Positive2", "P2_"},  {0x40, "Negative2", "N2_"},
    {0x60, "TMA2", nullptr},     {0x80, "ADF2", "A2_"},       {0x100, "Flatbed3", nullptr},
    {0x200, "Positive", "P_"},   {0x400, "Negative", "N_"},   {0x600, "TMA", nullptr},
    {0x800, "ADF", nullptr},
};

// Matches the whole code, not single bits, so a combination such as 0x3 finds nothing and gives
// null.
const SourceEntry* FindSource(DWORD source)
{
    for (const SourceEntry& entry : kSources)
        if (entry.dwCode == source)
            return &entry;
    return nullptr;
}

const DWORD kFlagLampA = 0x1000;
const DWORD kFlagLampB = 0x2000;
const DWORD kFlagInfrared = 0x4000;
const DWORD kFlagVariantT = 0x80000;

}  // namespace

CSetting::~CSetting() = default;

// An unknown code gives null, which FindSection accepts as "not found"; LoadSource relies on that
// and needs no check of its own.
const char* CSetting::SourceSectionName(DWORD source)
{
    const SourceEntry* entry = FindSource(source);
    return entry ? entry->pszSection : nullptr;
}

// Null means either an unknown code or a source without mode sections. LoadMode asks only after
// LoadSource has succeeded, so there it means the second.
const char* CSetting::ModePrefix(DWORD source)
{
    const SourceEntry* entry = FindSource(source);
    return entry ? entry->pszPrefix : nullptr;
}

SettingRef CSetting::GetMotorKey(int n, bool tableB) const
{
    // Both tables are copied from the fields on each call and so reflect the latest load; an entry
    // is null if no section set that key.
    const SettingRef keys[] = {m_Motor1, m_Motor2, m_Motor3, m_Motor4, m_Motor5};
    const SettingRef keysB[] = {m_MotorB1, m_MotorB2, m_MotorB3, m_MotorB4, m_MotorB5};
    if (n < 1 || n > 5)
        return nullptr;
    return tableB ? keysB[n - 1] : keys[n - 1];
}

// Looks up each name of the group's table in the section and stores the hit through a member
// pointer. A missing key leaves the field as it was, so the order in which sections are read
// decides which value wins.
void CSetting::ReadGroup(const ParseSection* section, Group group)
{
    static const KeyField kDevice[] = {
        {"HardwareID", &CSetting::m_HardwareID},   {"Source", &CSetting::m_Source},
        {"UnitDpi", &CSetting::m_UnitDpi},         {"MaxPixel", &CSetting::m_MaxPixel},
        {"RefMarkArea", &CSetting::m_RefMarkArea}, {"RefMarkFlag", &CSetting::m_RefMarkFlag},
        {"ButtonCount", &CSetting::m_ButtonCount}, {"TemplateDetect", &CSetting::m_TemplateDetect},
    };
    // The sixteen Line.../Pixel... calibration keys, shared by the mode and source groups.
#define DAXEL_SHADING_KEYS                                                                              \
    {"LineDark", &CSetting::m_LineDark}, {"LineGain", &CSetting::m_LineGain},                           \
        {"PixelDark", &CSetting::m_PixelDark}, {"PixelGain", &CSetting::m_PixelGain},                   \
        {"LineDarkAB", &CSetting::m_LineDarkAB}, {"LineGainAB", &CSetting::m_LineGainAB},               \
        {"PixelDarkAB", &CSetting::m_PixelDarkAB}, {"PixelGainAB", &CSetting::m_PixelGainAB},           \
        {"LineDarkB", &CSetting::m_LineDarkB}, {"LineGainB", &CSetting::m_LineGainB},                   \
        {"PixelDarkB", &CSetting::m_PixelDarkB}, {"PixelGainB", &CSetting::m_PixelGainB},               \
        {"LineDarkIR", &CSetting::m_LineDarkIR}, {"LineGainIR", &CSetting::m_LineGainIR},               \
        {"PixelDarkIR", &CSetting::m_PixelDarkIR}, {"PixelGainIR", &CSetting::m_PixelGainIR}
    // The shading keys, ShadingPos and the two shading line keys also appear in the source table,
    // so a mode section read later replaces what the source section set.
    static const KeyField kMode[] = {
        {"SystemClock", &CSetting::m_SystemClock},
        {"DataRate", &CSetting::m_DataRate},
        {"SensorDpi", &CSetting::m_SensorDpi},
        {"SensorPixel", &CSetting::m_SensorPixel},
        {"OpticalBlack", &CSetting::m_OpticalBlack},
        {"Staggered", &CSetting::m_Staggered},
        DAXEL_SHADING_KEYS,
        {"DarkShadingLine", &CSetting::m_DarkShadingLine},
        {"WhiteShadingLine", &CSetting::m_WhiteShadingLine},
        {"ShadingShift", &CSetting::m_ShadingShift},
        {"ShadingPos", &CSetting::m_ShadingPos},
        {"RefMarkFlag", &CSetting::m_RefMarkFlag},
        {"MultiExposure", &CSetting::m_MultiExposure},
        {"MultiAfeGain", &CSetting::m_MultiAfeGain},
        {"EnableGamma", &CSetting::m_EnableGamma},
    };
    static const KeyField kMotor[] = {
        {"MotorDpi", &CSetting::m_MotorDpi}, {"Motor1", &CSetting::m_Motor1},
        {"Motor2", &CSetting::m_Motor2},     {"Motor3", &CSetting::m_Motor3},
        {"Motor4", &CSetting::m_Motor4},     {"Motor5", &CSetting::m_Motor5},
        {"MotorB1", &CSetting::m_MotorB1},   {"MotorB2", &CSetting::m_MotorB2},
        {"MotorB3", &CSetting::m_MotorB3},   {"MotorB4", &CSetting::m_MotorB4},
        {"MotorB5", &CSetting::m_MotorB5},   {"OneStepPPS", &CSetting::m_OneStepPPS},
    };
    // Color and Gray are filled from this table alone; LoadMode uses them as the lists of
    // available resolutions.
    static const KeyField kSource[] = {
        {"Window", &CSetting::m_Window},
        {"Color", &CSetting::m_Color},
        {"Gray", &CSetting::m_Gray},
        {"Bw", &CSetting::m_Bw},
        {"WarmupArea", &CSetting::m_WarmupArea},
        {"ShadingPos", &CSetting::m_ShadingPos},
        {"DarkShadingLine", &CSetting::m_DarkShadingLine},
        {"WhiteShadingLine", &CSetting::m_WhiteShadingLine},
        DAXEL_SHADING_KEYS,
    };
#undef DAXEL_SHADING_KEYS

    // With both pointers null, the loop below runs zero times if no case matches.
    const KeyField* begin = nullptr;
    const KeyField* end = nullptr;
    switch (group) {
    case Group::Device: begin = std::begin(kDevice), end = std::end(kDevice); break;
    case Group::Mode: begin = std::begin(kMode), end = std::end(kMode); break;
    case Group::Motor: begin = std::begin(kMotor), end = std::end(kMotor); break;
    case Group::Source: begin = std::begin(kSource), end = std::end(kSource); break;
    }
    for (const KeyField* field = begin; field != end; ++field)
        if (SettingRef key = FindKey(section, field->pszName))
            this->*(field->pField) = key;  // loads overwrite, never clear
}

void CSetting::Log(const char* format, const char* argument) const
{
    // Calling an empty std::function would throw, so a model without a sink stays silent.
    if (!m_Log)
        return;
    // The format must take exactly one string. A longer line is cut to 159 characters plus the
    // terminator.
    char line[160];
    std::snprintf(line, sizeof line, format, argument);
    m_Log(kLogLevelError, line);
}

// Calls ReadGroup directly, so an Include, Reg, RegMask or Afe key in [Init] has no effect.
bool CSetting::LoadInit()
{
    const ParseSection* init = FindSection("Init");
    if (init == nullptr)
        return false;
    ReadGroup(init, Group::Device);
    ReadGroup(init, Group::Mode);
    ReadGroup(init, Group::Motor);
    return true;
}

bool CSetting::LoadSource(DWORD source)
{
    const ParseSection* section = FindSection(SourceSectionName(source));
    if (section == nullptr)
        return false;
    // Both passes read the same section; the second adds the mode keys that the source table
    // lacks, such as SystemClock.
    ReadGroup(section, Group::Source);
    ReadGroup(section, Group::Mode);
    return true;
}

bool CSetting::LoadSection(const char* name)
{
    // Chain and budget belong to one top-level load. Clearing also drops entries left behind if an
    // earlier load was ended by an exception.
    m_Chain.clear();
    m_nLoadBudget = kMaxSectionsPerLoad;
    return LoadSectionAt(name, 0);
}

bool CSetting::AppendList(SettingRef* list, DWORD* count, SettingRef key, const char* section)
{
    if (*count >= kMaxListEntries) {
        Log("LoadSection: too many register lists, [%s] ignored", section);
        return false;
    }
    list[(*count)++] = key;
    return true;
}

// Refusals come first, then the includes, then the section's own keys. The result of an included
// section is ignored, so a missing or refused include does not stop its parent.
bool CSetting::LoadSectionAt(const char* name, int depth)
{
    const ParseSection* section = FindSection(name);
    if (section == nullptr)
        return false;
    // Compares records rather than names, so a different letter case cannot hide a cycle. Only
    // sections still being read are in the chain: two siblings may include the same section, which
    // is then read twice.
    for (const ParseSection* open : m_Chain) {
        if (open == section) {
            Log("LoadSection: include cycle at [%s]", section->pszName);
            return false;
        }
    }
    // The top section has depth 0, so depth 8 is still read and depth 9 is refused.
    if (depth > kMaxIncludeDepth) {
        Log("LoadSection: includes nested too deep at [%s]", section->pszName);
        return false;
    }
    // After 256 sections the budget is 0: the next one logs and sets -1, and later ones are
    // refused silently.
    if (m_nLoadBudget <= 0) {
        if (m_nLoadBudget == 0)  // one line per load, however often the limit is hit
            Log("LoadSection: too many included sections at [%s]", section->pszName);
        m_nLoadBudget = -1;
        return false;
    }
    --m_nLoadBudget;

    SettingRef include = FindKey(section, "Include");
    // The parser stores a value that starts with a digit or minus as a number list, and such an
    // Include is skipped here.
    if (include != nullptr && include->IsString()) {
        // Must precede the recursion, or a section that includes itself would not be recognised.
        m_Chain.push_back(section);
        const std::string items(include->pszText, include->dwCount);
        size_t start = 0;
        // Splits at commas and trims blanks: "Base, ,Fast " loads Base, skips the blank item and
        // loads Fast.
        for (;;) {
            size_t comma = items.find(',', start);
            std::string item = items.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t first = item.find_first_not_of(" \t");
            if (first != std::string::npos) {
                size_t last = item.find_last_not_of(" \t");
                LoadSectionAt(item.substr(first, last - first + 1).c_str(), depth + 1);
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        m_Chain.pop_back();
    }

    // Read after the includes, so the section's own keys override the included ones.
    ReadGroup(section, Group::Mode);
    ReadGroup(section, Group::Motor);

    SettingRef reg = FindKey(section, "Reg");
    SettingRef regMask = FindKey(section, "RegMask");
    // Strings under these names are not register lists.
    if (reg != nullptr && !reg->IsList())
        reg = nullptr;
    if (regMask != nullptr && !regMask->IsList())
        regMask = nullptr;
    if (reg != nullptr || regMask != nullptr) {
        // Entry i of both lists comes from one section: both are appended or neither.
        if (m_dwRegCount != m_dwRegMaskCount || m_dwRegCount >= kMaxListEntries)
            Log("LoadSection: too many register lists, [%s] ignored", section->pszName);
        else {
            // A section with just one of the two keys stores null in the other list, which keeps
            // the indices paired; readers must check for null.
            m_Reg[m_dwRegCount++] = reg;
            m_RegMask[m_dwRegMaskCount++] = regMask;
        }
    }
    SettingRef afe = FindKey(section, "Afe");
    if (afe != nullptr && afe->IsList())
        AppendList(m_Afe, &m_dwAfeCount, afe, section->pszName);
    return true;
}

// Loads from general to specific. Source 0x1, 24 bits, resolution 600 and flags 0, with 600
// listed, reads [Flatbed], [F_C_600], [F_C_600-24], [F_C_600_AB] and [F_C_600_AB-24]. The register
// lists are not reset here, so new entries follow those already present.
int CSetting::LoadMode(DWORD source, DWORD bitsPerPixel, DWORD resolution, DWORD flags)
{
    if (!LoadSource(source))
        return 1;
    const char* prefix = ModePrefix(source);
    if (prefix == nullptr)
        return 0;

    std::string base = prefix;
    SettingRef list = nullptr;
    if (bitsPerPixel >= 24) {
        base += "C_";
        list = m_Color;
    } else if (bitsPerPixel >= 8 || bitsPerPixel == 1) {
        base += "G_";
        list = m_Gray;
    } else {
        // Depths 2 to 7 end here, with the source section's keys already loaded.
        return 0;
    }

    // The smallest listed resolution that reaches the request, or the largest one.
    DWORD chosen = resolution;
    if (list != nullptr && list->IsList()) {
        // The parser never stores an empty list, so entry 0 exists. The backward scan relies on
        // the list running from largest to smallest: with 1200, 600, 300 a request for 400 passes
        // 300 and takes 600, while 2400 finds nothing and keeps 1200.
        chosen = list->pdwValues[0];
        for (DWORD i = list->dwCount; i-- > 0;) {
            if (list->pdwValues[i] >= resolution) {
                chosen = list->pdwValues[i];
                break;
            }
        }
    }
    m_dwModeResolution = chosen;
    base += std::to_string(chosen);

    // The T section is loaded by the condition itself. If it exists, the T stays in the base name
    // and the later names build on it, as in P_G_600T-16; if not, the plain section is loaded
    // instead.
    if (bitsPerPixel <= 16 && (flags & kFlagVariantT) && LoadSection((base + "T").c_str()))
        base += "T";
    else
        LoadSection(base.c_str());

    const std::string depth = "-" + std::to_string(bitsPerPixel);
    // One-bit modes have no depth-specific sections, here or after the lamp suffix.
    if (bitsPerPixel != 1)
        LoadSection((base + depth).c_str());

    std::string lamp = base + "_";
    // Applies only when no flag at all is given; infrared alone gives the suffix _IR.
    if (flags == 0)
        flags = kFlagLampA | kFlagLampB;
    if (flags & kFlagLampA)
        lamp += "A";
    if (flags & kFlagLampB)
        lamp += "B";
    if (flags & kFlagInfrared)
        lamp += "IR";
    // Results are ignored from here on, so a variant section that does not exist is simply passed
    // over.
    LoadSection(lamp.c_str());
    if (bitsPerPixel != 1)
        LoadSection((lamp + depth).c_str());
    return 1;
}

// Resets the counts alone. Old references stay in the arrays, so entries at or past a count must
// not be read.
void CSetting::ResetLists()
{
    m_dwRegCount = 0;
    m_dwRegMaskCount = 0;
    m_dwAfeCount = 0;
}

bool CSetting::GetKey(const char* sectionName, const char* keyName, SettingRef* out) const
{
    return GetKey(FindSection(sectionName), keyName, out);
}

bool CSetting::GetKey(const ParseSection* section, const char* keyName, SettingRef* out) const
{
    // The result is written even on failure, so the caller's reference becomes null; passing a
    // null out just tests for the key.
    SettingRef key = FindKey(section, keyName);
    if (out != nullptr)
        *out = key;
    return key != nullptr;
}

DWORD CSetting::GetInt(const char* sectionName, const char* keyName, DWORD def) const
{
    SettingRef key = FindKey(sectionName, keyName);
    // Value returns def for a string key, which covers the case the null test does not.
    return key != nullptr ? key->Value(0, def) : def;
}

int CSetting::OverrideExposureFactor(DWORD factor)
{
    // A refused zero leaves an earlier override in force.
    if (factor == 0)
        return 0;
    m_dwExposureFactor = factor;
    m_bExposureFactorSet = TRUE;
    return 1;
}

int CSetting::OverrideExposureRatios(DWORD red, DWORD green, DWORD blue)
{
    // All three are checked before any is stored, so a refused call cannot leave a mixed set.
    if (red == 0 || green == 0 || blue == 0)
        return 0;
    m_dwExposureRatio[0] = red;
    m_dwExposureRatio[1] = green;
    m_dwExposureRatio[2] = blue;
    m_bExposureRatiosSet = TRUE;
    return 1;
}

// Drops the flags but keeps the stored numbers, so readers must test the flags and not the values.
int CSetting::ClearExposureOverrides()
{
    m_bExposureFactorSet = FALSE;
    m_bExposureRatiosSet = FALSE;
    return 1;
}
