// Processes, files, modules, profiles, debugger output, code pages and dynamic libraries.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace platform {

DWORD CurrentProcessId();
DWORD CurrentThreadId();

// The temporary-files directory with a trailing separator ("$TMPDIR" or "/tmp/" on POSIX).
std::string TempDirectory();

// Full path of the module (DLL/.so/.exe) that contains `addressInModule`; empty on failure.
std::string ModulePath(const void* addressInModule);

// The version resource's four numbers of that module; false when it has none (POSIX: the
// project version compiled into the platform layer).
bool ModuleVersion(const void* addressInModule, WORD version[4]);

// Directory part of a path including its final separator ("" when there is none).
std::string DirectoryOf(const std::string& path);

char PathSeparator();

bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Creates a new empty file; fails when it already exists (no check-then-create race).
bool CreateFileExclusive(const std::string& path);
// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* contents);

// GetPrivateProfileIntA: the integer of key in [section] of an INI file, or defaultValue.
int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const std::string& path);

// OutputDebugStringA on Win32, syslog(LOG_DEBUG) on POSIX.
void DebugOutput(const char* text);
// syslog with the process id on POSIX (the log collector stand-in); false on Win32.
bool SystemLog(const char* text);

// Code-page conversion with the "ANSI" code page (CP_ACP; UTF-8 on POSIX).
std::string WideToAnsi(const WCHAR* text);
std::basic_string<WCHAR> AnsiToWide(const char* text);
size_t WideLength(const WCHAR* text);

// 8 bytes shared by every process of the user that loads the driver ("DaxelLog"): a shared
// data section of the module on Win32, a small shared-memory object on POSIX. Never null.
volatile LONG* SharedLogSection();

// dlopen/LoadLibraryA.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }
    void* Symbol(const char* name) const;

private:
    void* m_handle = nullptr;
};

// File name of a dynamic library on this platform: "qxcombine" -> "qxcombine.dll" / "libqxcombine.so".
std::string DynamicLibraryFileName(const std::string& baseName);

}  // namespace platform
