// Processes, files, modules, profiles, debugger output, code pages and dynamic libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

DWORD CurrentProcessId();
DWORD CurrentThreadId();

// The temporary-files directory with a trailing separator ("$TMPDIR" or "/tmp/" on POSIX).
std::string TempDirectory();

// Full path of the module (DLL/.so/.exe) that contains `addressInModule`; empty on failure.
std::string ModulePath(const void* addressInModule);
// Full path of the process's executable (GetModuleFileNameA(NULL), /proc/self/exe); empty on failure.
std::string ProcessExecutablePath();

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

// Code-page conversion with the "ANSI" code page (CP_ACP; UTF-8 on POSIX). A null text gives an
// empty string; what the code page cannot hold becomes its replacement character.
std::string WideToAnsi(const WCHAR* text);
std::basic_string<WCHAR> AnsiToWide(const char* text);
size_t WideLength(const WCHAR* text);
// The "ANSI" code page in use (GetACP; 65001, UTF-8, on POSIX).
UINT AnsiCodePage();

// 8 bytes shared by every process of the user that loads the driver ("DaxelLog"): a shared
// data section of the module on Win32, a small shared-memory object on POSIX. Never null.
volatile LONG* SharedLogSection();

// Environment of the process (GetEnvironmentVariableA / getenv); false when the name is not set.
bool GetEnvironment(const char* name, std::string* value);
bool SetEnvironment(const char* name, const std::string& value);
bool UnsetEnvironment(const char* name);

// A child process started without a shell: arguments reach it exactly as given. It inherits the
// environment. Destroying a still-running child ends it.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // On Win32 an executable without a folder is searched for as CreateProcess does.
    bool Start(const std::string& executable, const std::vector<std::string>& arguments);
    bool IsRunning() const;
    // Waits up to timeoutMs (0xFFFFFFFF = infinite); true when the child has ended, with its
    // exit code (128 + signal number when a POSIX signal ended it).
    bool Wait(DWORD timeoutMs, int* exitCode);
    void Terminate();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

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
