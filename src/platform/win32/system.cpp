// Processes, files, modules, profiles, debugger output, code pages and dynamic libraries on Win32.
#include "platform/system.h"

#include <cstring>

namespace platform {

// Wraps Win32 calls behind the portable platform functions, turning their size-and-buffer
// conventions into std::string results and their errors into false, null or an empty string. Text
// goes through the ANSI variants, so paths and names are in the process's code page. Most
// functions keep no state; the exceptions are ChildProcess and DynamicLibrary, which each own a
// handle until it is closed, and the log section shared between processes. ModuleVersion builds on
// ModulePath, which shares its growing buffer with ProcessExecutablePath.
DWORD CurrentProcessId() { return GetCurrentProcessId(); }
DWORD CurrentThreadId() { return GetCurrentThreadId(); }

std::string TempDirectory()
{
    char path[MAX_PATH + 2];
    const DWORD length = GetTempPathA(sizeof path, path);
    // When the buffer is too small the call returns the size it needs, so a length at or above the
    // buffer size means path holds nothing usable. The fallback is the current directory.
    std::string dir = (length > 0 && length < sizeof path) ? std::string(path, length) : std::string(".\\");
    if (dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    return dir;
}

namespace {

// GetModuleFileNameA truncates silently; grow until the name fits.
std::string ModuleFileName(HMODULE module)
{
    std::string name(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetModuleFileNameA(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return std::string();
        // A length equal to the buffer size means the name was cut, so only a smaller one is
        // accepted.
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        // The size doubles from 260: 520, 1040 and so on up to 33280, which is still tried before
        // giving up.
        if (name.size() >= 32768)
            return std::string();
        name.resize(name.size() * 2);
    }
}

}  // namespace

std::string ProcessExecutablePath() { return ModuleFileName(nullptr); }

// Any code or data address inside a loaded module will do. The module's reference count is left
// unchanged, so there is no handle to free, but the module must stay loaded during the call.
std::string ModulePath(const void* addressInModule)
{
    HMODULE module = nullptr;
    if (addressInModule == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(addressInModule), &module))
        return std::string();
    return ModuleFileName(module);
}

bool ModuleVersion(const void* addressInModule, WORD version[4])
{
    const std::string path = ModulePath(addressInModule);
    if (path.empty() || version == nullptr)
        return false;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0)
        return false;
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    // info ends up pointing into block, so the numbers must be copied out before block is
    // destroyed.
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &infoSize) || info == nullptr ||
        infoSize < sizeof *info || info->dwSignature != 0xFEEF04BD)
        return false;
    // Each DWORD packs two numbers, high word first: an MS part of 0x00020005 gives 2 and 5.
    version[0] = HIWORD(info->dwFileVersionMS);
    version[1] = LOWORD(info->dwFileVersionMS);
    version[2] = HIWORD(info->dwFileVersionLS);
    version[3] = LOWORD(info->dwFileVersionLS);
    return true;
}

char PathSeparator() { return '\\'; }

// Directories count as existing too. A path whose attributes cannot be read gives false.
bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != FALSE; }

bool CreateFileExclusive(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const std::string& path)
{
    if (section == nullptr || key == nullptr)
        return defaultValue;
    // <windows.h> renames this very function to GetPrivateProfileIntA: name the system's one.
    return static_cast<int>(::GetPrivateProfileIntA(section, key, defaultValue, path.c_str()));
}

void DebugOutput(const char* text)
{
    if (text != nullptr)
        OutputDebugStringA(text);
}

bool SystemLog(const char*) { return false; }

std::string WideToAnsi(const WCHAR* text)
{
    if (text == nullptr || text[0] == 0)
        return std::string();
    // A length of -1 means "up to the NUL" and counts it: in a single-byte code page L"abc" gives
    // 4, and the resize below trims the result to 3.
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

std::basic_string<WCHAR> AnsiToWide(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return std::basic_string<WCHAR>();
    // Sizes are counted in WCHARs here, again with the NUL, which the final resize removes.
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (size <= 0)
        return std::basic_string<WCHAR>();
    std::basic_string<WCHAR> out(static_cast<size_t>(size), 0);
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), size);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

UINT AnsiCodePage() { return GetACP(); }

// "DaxelLog": every process that loads this module maps the same 8 bytes (a shared section).
__attribute__((section(".daxlog"), shared)) volatile LONG g_sharedLogSection[2] = {0, 0};

// Other processes may change these values at any moment, so go through AtomicRead and
// AtomicExchange from sync.h.
volatile LONG* SharedLogSection() { return g_sharedLogSection; }

bool GetEnvironment(const char* name, std::string* value)
{
    if (name == nullptr)
        return false;
    // The size includes the NUL, so a variable set to an empty string gives 1 and still succeeds
    // with "". A null value pointer just tests whether the name is set.
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0)
        return false;
    std::string text(size, '\0');
    const DWORD length = GetEnvironmentVariableA(name, text.data(), size);
    // On success the length excludes the NUL and is below size. A larger result means the variable
    // grew between the two calls.
    if (length >= size)
        return false;
    text.resize(length);
    if (value != nullptr)
        *value = text;
    return true;
}

bool SetEnvironment(const char* name, const std::string& value)
{
    return name != nullptr && SetEnvironmentVariableA(name, value.c_str()) != FALSE;
}

bool UnsetEnvironment(const char* name) { return name != nullptr && SetEnvironmentVariableA(name, nullptr) != FALSE; }

namespace {

// The command-line quoting that CommandLineToArgvW and the C runtime undo, so every argument
// reaches the child whole, whatever blanks, quotes or backslashes it holds.
void AppendQuoted(std::string* line, const std::string& argument)
{
    if (!line->empty())
        *line += ' ';
    // Backslashes alone need no quoting, as they are special only in front of a quote. An empty
    // argument does need it, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        *line += argument;
        return;
    }
    *line += '"';
    // Backslashes are held back until the next character shows whether they must be doubled.
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Doubles the run and adds one more to escape the quote itself: a\"b is written as
        // "a\\\"b".
        if (c == '"')
            line->append(backslashes * 2 + 1, '\\');
        else
            line->append(backslashes, '\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, '\\');
    *line += '"';
}

}  // namespace

struct ChildProcess::Impl {
    // Non-null from a successful Start until Wait or Terminate closes it. IsRunning tests this
    // handle, so a child that has exited by itself still counts until one of them collects it.
    HANDLE process = nullptr;
};

// m_impl stays null until the first successful Start, which is why IsRunning checks it before the
// handle.
ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() { Terminate(); }

bool ChildProcess::Start(const std::string& executable, const std::vector<std::string>& arguments)
{
    if (IsRunning())
        return false;
    std::string line;
    AppendQuoted(&line, executable);
    for (const std::string& argument : arguments)
        AppendQuoted(&line, argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // With no application name, the program is taken from the first item of the line, which is why
    // it is quoted too. The call may write into the line, so it gets a modifiable buffer. The
    // child inherits the environment but no handles.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    // Only the process handle is needed later; closing the thread's handle does not affect the
    // running thread.
    CloseHandle(info.hThread);
    if (!m_impl)
        m_impl = std::make_unique<Impl>();
    m_impl->process = info.hProcess;
    return true;
}

bool ChildProcess::IsRunning() const { return m_impl && m_impl->process != nullptr; }

bool ChildProcess::Wait(DWORD timeoutMs, int* exitCode)
{
    // A timeout keeps the handle, so the caller can wait again or terminate. Once Wait has
    // returned true the child is forgotten, and a second call returns false.
    if (!IsRunning() || WaitForSingleObject(m_impl->process, timeoutMs) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(m_impl->process, &code);
    CloseHandle(m_impl->process);
    m_impl->process = nullptr;
    if (exitCode != nullptr)
        *exitCode = static_cast<int>(code);
    return true;
}

void ChildProcess::Terminate()
{
    if (!IsRunning())
        return;
    TerminateProcess(m_impl->process, 1);
    // TerminateProcess only starts the ending. Waiting here means the child is gone on return, so
    // this call and the destructor can block.
    WaitForSingleObject(m_impl->process, INFINITE);
    CloseHandle(m_impl->process);
    m_impl->process = nullptr;
}

DynamicLibrary::~DynamicLibrary() { Close(); }

bool DynamicLibrary::Open(const std::string& path)
{
    // The old library goes first, so a failed Open leaves the object closed rather than holding
    // the earlier one. Symbols taken from it must no longer be used.
    Close();
    m_handle = LoadLibraryA(path.c_str());
    return m_handle != nullptr;
}

void DynamicLibrary::Close()
{
    if (m_handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(m_handle));
        m_handle = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(m_handle), name);
    void* symbol = nullptr;
    static_assert(sizeof symbol == sizeof proc);
    // Copies the bits because standard C++ does not guarantee a cast from function to object
    // pointer; the assertion above ensures the sizes match. The caller converts the result back to
    // the right type.
    std::memcpy(&symbol, &proc, sizeof proc);
    return symbol;
}

std::string DynamicLibraryFileName(const std::string& baseName) { return baseName + ".dll"; }

}  // namespace platform
