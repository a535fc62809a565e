// CSetting: the scanner model read from the parsed settings document (keys, mode chains, register lists).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "settings/parse.h"

// Key references point at records of the parser's index (null while no loaded section set
// them); they become invalid at the next CParse::Load and must be refilled by LoadInit.
typedef ParseKey* SettingRef;

class CSetting : public CParse {
public:
    // Error level of the model's own lines: severity error, general category.
    static constexpr DWORD kLogLevelError = 0x80000040;
    // Documented capacity of each register list between resets; the compiled-in document
    // needs at most 4. Further entries are refused with a log line.
    static constexpr DWORD kMaxListEntries = 16;
    // An include chain deeper than this (or a cycle) stops with a log line.
    static constexpr int kMaxIncludeDepth = 8;
    // Sections one top-level LoadSection may read with all its includes, so a document that
    // includes the same sections over and over cannot make a mode load run for ever.
    static constexpr int kMaxSectionsPerLoad = 256;

    CSetting() = default;
    ~CSetting() override;

    // Receives the model's log lines (level, text); the owner connects it to its log sink.
    void SetSettingLog(std::function<void(DWORD, const char*)> log) { m_Log = std::move(log); }

    // Reads [Init]: device, mode and motor keys. False without such a section.
    bool LoadInit();
    // Reads the source section of a source code: source keys, then mode keys.
    bool LoadSource(DWORD source);
    // Reads one section after its includes (depth first): mode and motor keys and lists.
    bool LoadSection(const char* name);
    // Source section and mode chain; 1, or 0 for a source without mode sections or an
    // unsupported bit depth. A missing source section gives 1 without loading anything.
    int LoadMode(DWORD source, DWORD bitsPerPixel, DWORD resolution, DWORD flags);
    void ResetLists();

    bool GetKey(const char* sectionName, const char* keyName, SettingRef* out) const;
    bool GetKey(const ParseSection* section, const char* keyName, SettingRef* out) const;
    // First number of the key, or def when the section or key is missing or it holds a string.
    DWORD GetInt(const char* sectionName, const char* keyName, DWORD def) const;

    // Exposure overrides, consumed by calibration; 0 refuses a zero factor or ratio.
    int OverrideExposureFactor(DWORD factor);
    int OverrideExposureRatios(DWORD red, DWORD green, DWORD blue);
    int ClearExposureOverrides();

    // Source section name and mode section prefix of a source code; null when it has none.
    static const char* SourceSectionName(DWORD source);
    static const char* ModePrefix(DWORD source);
    // Motor<n> (or MotorB<n> when tableB) for n = 1 ... 5; null otherwise.
    SettingRef GetMotorKey(int n, bool tableB) const;

    // Source keys.
    SettingRef m_Window = nullptr;
    SettingRef m_Color = nullptr;
    SettingRef m_Gray = nullptr;
    SettingRef m_Bw = nullptr;
    // Device keys.
    SettingRef m_HardwareID = nullptr;
    SettingRef m_Source = nullptr;
    SettingRef m_UnitDpi = nullptr;
    SettingRef m_MaxPixel = nullptr;
    // Resolution chosen by the last mode load.
    DWORD m_dwModeResolution = 0;
    // Register lists: entry i of Reg and RegMask come from the same section (either may be
    // null); Afe entries are appended on their own.
    DWORD m_dwRegCount = 0;
    SettingRef m_Reg[kMaxListEntries] = {};
    DWORD m_dwRegMaskCount = 0;
    SettingRef m_RegMask[kMaxListEntries] = {};
    DWORD m_dwAfeCount = 0;
    SettingRef m_Afe[kMaxListEntries] = {};

    SettingRef m_DataRate = nullptr;
    SettingRef m_MotorDpi = nullptr;
    SettingRef m_Motor1 = nullptr;
    SettingRef m_Motor2 = nullptr;
    SettingRef m_Motor3 = nullptr;
    SettingRef m_Motor4 = nullptr;
    SettingRef m_Motor5 = nullptr;
    SettingRef m_OneStepPPS = nullptr;
    SettingRef m_MotorB1 = nullptr;
    SettingRef m_MotorB2 = nullptr;
    SettingRef m_MotorB3 = nullptr;
    SettingRef m_MotorB4 = nullptr;
    SettingRef m_MotorB5 = nullptr;

    SettingRef m_SystemClock = nullptr;
    SettingRef m_SensorDpi = nullptr;
    SettingRef m_SensorPixel = nullptr;
    SettingRef m_OpticalBlack = nullptr;
    SettingRef m_Staggered = nullptr;

    // Shading keys.
    SettingRef m_LineDark = nullptr;
    SettingRef m_LineGain = nullptr;
    SettingRef m_PixelDark = nullptr;
    SettingRef m_PixelGain = nullptr;
    SettingRef m_DarkShadingLine = nullptr;
    SettingRef m_WhiteShadingLine = nullptr;
    SettingRef m_LineDarkAB = nullptr;
    SettingRef m_LineGainAB = nullptr;
    SettingRef m_PixelDarkAB = nullptr;
    SettingRef m_PixelGainAB = nullptr;
    SettingRef m_LineDarkB = nullptr;
    SettingRef m_LineGainB = nullptr;
    SettingRef m_PixelDarkB = nullptr;
    SettingRef m_PixelGainB = nullptr;
    SettingRef m_LineDarkIR = nullptr;
    SettingRef m_LineGainIR = nullptr;
    SettingRef m_PixelDarkIR = nullptr;
    SettingRef m_PixelGainIR = nullptr;

    SettingRef m_MultiExposure = nullptr;
    SettingRef m_EnableGamma = nullptr;
    SettingRef m_MultiAfeGain = nullptr;
    SettingRef m_ShadingShift = nullptr;
    SettingRef m_WarmupArea = nullptr;
    SettingRef m_RefMarkArea = nullptr;
    SettingRef m_RefMarkFlag = nullptr;
    SettingRef m_ShadingPos = nullptr;
    SettingRef m_ButtonCount = nullptr;
    SettingRef m_TemplateDetect = nullptr;

    // Exposure overrides: factor in thousandths, ratios red, green, blue.
    DWORD m_dwExposureFactor = 0;
    BOOL m_bExposureFactorSet = FALSE;
    DWORD m_dwExposureRatio[3] = {};
    BOOL m_bExposureRatiosSet = FALSE;

private:
    struct KeyField {
        const char* pszName;
        SettingRef CSetting::*pField;
    };
    enum class Group { Device, Mode, Motor, Source };

    void ReadGroup(const ParseSection* section, Group group);
    bool LoadSectionAt(const char* name, int depth);
    bool AppendList(SettingRef* list, DWORD* count, SettingRef key, const char* section);
    void Log(const char* format, const char* argument) const;

    std::function<void(DWORD, const char*)> m_Log;
    std::vector<const ParseSection*> m_Chain;  // sections being read, outermost first
    int m_nLoadBudget = 0;
};
