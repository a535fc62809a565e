// CSystem: chooses the settings text (file next to the module or compiled-in) and serves motor tables.
#include "device/system.h"

#include <cstring>

#include "platform/system.h"
#include "settings/embedded.h"
#include "settings/parse.h"

namespace {

// The module is found through the address of code inside it.
void ModuleAnchor() {}

// "<folder>/<name>.<ext>" -> "<folder>/<name>.ini"; a name without extension gets ".ini".
std::string SettingsPathFor(const std::string& modulePath)
{
    if (modulePath.empty())
        return std::string();
    const size_t folderEnd = platform::DirectoryOf(modulePath).size();
    const size_t dot = modulePath.rfind('.');
    // A dot inside the folder part is not an extension: for "/opt/drv.d/scan" the last dot lies
    // before folderEnd, so the result is "/opt/drv.d/scan.ini" and not a path cut off inside the
    // folder name.
    if (dot == std::string::npos || dot < folderEnd)
        return modulePath + ".ini";
    return modulePath.substr(0, dot + 1) + "ini";
}

}  // namespace

CSystem& CSystem::Instance()
{
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static CSystem system;
    return system;
}

CSystem::CSystem() : CSystem(platform::ModulePath(reinterpret_cast<const void*>(&ModuleAnchor))) {}

CSystem::CSystem(const std::string& modulePath) : m_settingsPath(SettingsPathFor(modulePath))
{
    // Set here as well as in ReadSettingsFile, so that GetDriverFolder has an answer before any
    // file has been read.
    m_driverFolder = platform::DirectoryOf(m_settingsPath);
}

CSystem::~CSystem() = default;

// *out points into m_text, so it holds only until the next ReadSettingsFile or FreeText. The
// driver folder moves to the new path even when the read then fails.
DWORD CSystem::ReadSettingsFile(const char** out, const char* path)
{
    if (out != nullptr)
        *out = nullptr;
    const std::string file = path != nullptr ? std::string(path) : m_settingsPath;
    m_driverFolder = platform::DirectoryOf(file);
    FreeText();
    // FreeText runs again on failure so that nothing is held, whatever the read left in m_text.
    if (file.empty() || !platform::ReadWholeFile(file, &m_text) || m_text.empty()) {
        FreeText();
        return 0;
    }
    if (m_text.size() > 0xFFFFFFFEu) {  // the length must fit the 32-bit result
        FreeText();
        return 0;
    }
    if (out != nullptr)
        *out = m_text.c_str();
    return static_cast<DWORD>(m_text.size());
}

// A failed read leaves *out null and returns 0, and GetDefaultSettings then fills both. The two
// lengths differ in kind: the file's length leaves out the terminating NUL, the compiled-in one
// counts it.
DWORD CSystem::GetSettingsText(const char** out)
{
    WORD ids[3];
    GetSettingsIds(&ids[0], &ids[1], &ids[2]);  // all 0: the file applies to every device
    DWORD length = ReadSettingsFile(out, nullptr);
    return length != 0 ? length : GetDefaultSettings(out);
}

void CSystem::FreeText()
{
    // Swapping with a temporary gives the memory back, where clear() may keep the capacity.
    // Pointers handed out earlier by ReadSettingsFile dangle from here on.
    std::string().swap(m_text);
}

DWORD CSystem::GetDefaultSettings(const char** out) const
{
    const EmbeddedText& text = EmbeddedSettings();
    // This points at the embedded text itself and not into m_text, so FreeText does not affect it.
    if (out != nullptr)
        *out = text.pText;
    return static_cast<DWORD>(text.cbSize);
}

void CSystem::GetSettingsIds(WORD* vendor, WORD* product, WORD* revision) const
{
    if (vendor != nullptr)
        *vendor = 0;
    if (product != nullptr)
        *product = 0;
    if (revision != nullptr)
        *revision = 0;
}

DWORD CSystem::GetMotorTableText(const char** out, const char* name) const
{
    if (out != nullptr)
        *out = nullptr;
    if (name == nullptr)
        return 0;
    size_t count = 0;
    const EmbeddedText* tables = EmbeddedMotorTables(&count);
    for (size_t i = 0; i < count; ++i) {
        // The first table whose name matches wins; a later one of the same name is not reached.
        if (SettingNameEquals(tables[i].pszName, name)) {
            if (out != nullptr)
                *out = tables[i].pText;
            return static_cast<DWORD>(tables[i].cbSize);
        }
    }
    return 0;
}

int CSystem::GetTempPath(char* buffer, DWORD size, const char* name) const
{
    if (buffer == nullptr || size == 0)
        return 0;
    const std::string path = platform::TempDirectory() + (name != nullptr ? name : "");
    // The NUL needs a byte too: a buffer of 10 takes at most 9 characters.
    if (path.size() >= size) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

int CSystem::MakeUniqueTempPath(std::string* path, const char* prefix, const char* suffix) const
{
    if (path == nullptr)
        return 0;
    path->clear();
    const std::string folder = platform::TempDirectory();
    const std::string head = folder + (prefix != nullptr ? prefix : "");
    const std::string tail = suffix != nullptr ? suffix : "";
    // Bounded, so a folder that refuses every new file cannot keep the caller here.
    constexpr unsigned kMaxTries = 100000;
    for (unsigned n = 1; n <= kMaxTries; ++n) {
        const std::string candidate = n == 1 ? head + tail : head + "_" + std::to_string(n) + tail;
        // The file stays on disk and belongs to the caller. *path is filled only on success and is
        // empty after a failure.
        if (platform::CreateFileExclusive(candidate)) {
            *path = candidate;
            return 1;
        }
        // Taken is the only reason to try the next number.
        if (!platform::FileExists(candidate))
            return 0;
    }
    return 0;
}
