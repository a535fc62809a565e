// CSystem: the driver-wide supplier of settings text, motor tables and the driver folder.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

class CSystem {
public:
    // The one process-wide instance, created on first use and kept until the module unloads.
    static CSystem& Instance();

    // Settings file: the module's path with its extension replaced by "ini".
    CSystem();
    explicit CSystem(const std::string& modulePath);
    virtual ~CSystem();
    CSystem(const CSystem&) = delete;
    CSystem& operator=(const CSystem&) = delete;

    // Reads the whole file at `path` (null: the settings file next to the module) into a
    // buffer this object owns and returns its length; 0 when it is missing, unreadable or
    // empty (nothing is then held). Records the file's folder as the driver folder first.
    DWORD ReadSettingsFile(const char** out, const char* path = nullptr);
    // The text a session parses: the settings file when it reads non-empty, else the
    // compiled-in document. Call FreeText once the parser holds its copy.
    DWORD GetSettingsText(const char** out);
    // Releases the text read by ReadSettingsFile.
    void FreeText();
    // The compiled-in document; the length counts its terminating NUL.
    DWORD GetDefaultSettings(const char** out) const;
    // Device ids the settings file must match; 0 takes no part in the comparison.
    void GetSettingsIds(WORD* vendor, WORD* product, WORD* revision) const;
    // The compiled-in motor table of that name (ASCII case ignored); the length counts its
    // NUL. 0 and *out null for an unknown name.
    DWORD GetMotorTableText(const char** out, const char* name) const;

    // The temporary-files directory followed by `name`; 0 (and an empty buffer) when it does
    // not fit in `size` bytes with its NUL.
    int GetTempPath(char* buffer, DWORD size, const char* name) const;
    // Creates a new empty file in the temporary-files directory, named prefix + suffix, or
    // prefix + "_" + n + suffix for n = 2, 3, ...: the first name nobody holds. The file is
    // created exclusively, so two scans can never be handed the same name. 0 when no file can
    // be created there.
    int MakeUniqueTempPath(std::string* path, const char* prefix, const char* suffix) const;

    const std::string& GetSettingsPath() const { return m_settingsPath; }
    // Folder of the last settings file looked for (with its final separator); the lamp
    // warm-up, calibration and reference-mark files live there.
    const std::string& GetDriverFolder() const { return m_driverFolder; }

private:
    std::string m_settingsPath;
    std::string m_driverFolder;
    std::string m_text;  // the settings file's text; empty when none is held
};
