// Loading the module, the log settings of the test program and its log helpers.
#include "com_client.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "interface/module_exports.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace comtest {

namespace {

// The entry points stay null until LoadModule fills them. GetClassObject and CanUnloadNow turn a
// null one into E_FAIL, so a module that did not load shows up as a failed call and not as a
// crash.
struct Module {
    platform::DynamicLibrary library;
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
    void (*taskFree)(void*) = nullptr;
};

Module& TheModule()
{
    static Module module;
    return module;
}

std::string& LogPathStorage()
{
    static std::string path;
    return path;
}

}  // namespace

void ConfigureLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string& path = LogPathStorage();
        std::string existing;
        // A child started by a test writes into its parent's log.
        if (platform::GetEnvironment("DAXEL_COM_TEST_LOG", &existing) && !existing.empty()) {
            // The file belongs to the parent here, so this branch does not remove it; that would
            // lose the lines the parent already has.
            path = existing;
        } else {
            // The process id keeps test programs that run side by side apart: process 4711 gets a
            // file name ending in daxel_com_test_4711.log.
            path = platform::TempDirectory() + "daxel_com_test_" + std::to_string(platform::CurrentProcessId()) + ".log";
            platform::SetEnvironment("DAXEL_COM_TEST_LOG", path);
#ifndef _WIN32
            // A registry file of this program's own, so parallel programs do not share settings.
            platform::SetEnvironment("DAXEL_REGISTRY", path + ".reg");
#endif
            // Process ids are reused, so a file of an earlier run may have this name and would
            // spoil the counts of CountInLog.
            platform::RemoveFile(path);
        }
        const std::string key = std::string("Software\\Norvale\\Lumeo\\Daxel\\") + platform::GuidToRegistryText(CLSID_scanner);
        platform::RegistryWriteDword(platform::Hive::LocalMachine, key, "LogEnabled", 1);
        platform::RegistryWriteDword(platform::Hive::LocalMachine, key, "LogDestination", 1);
        platform::RegistryWriteDword(platform::Hive::LocalMachine, key, "LogLevel", 0xFFFFFFFF);
        platform::RegistryWriteString(platform::Hive::LocalMachine, key, "LogFile", path);
    });
}

void LoadModule()
{
    static std::once_flag once;
    // ConfigureLogging has a once flag of its own, so calling it inside this one cannot deadlock.
    // A failed Open uses up the flag as well: later calls do not try again.
    std::call_once(once, [] {
        ConfigureLogging();
        Module& module = TheModule();
        if (!module.library.Open(DAXEL_MODULE_PATH)) {
            std::fprintf(stderr, "cannot load %s\n", DAXEL_MODULE_PATH);
            return;
        }
        module.getClassObject = reinterpret_cast<PFN_DllGetClassObject>(module.library.Symbol("DllGetClassObject"));
        module.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(module.library.Symbol("DllCanUnloadNow"));
#ifdef _WIN32
        module.taskFree = &CoTaskMemFree;
#else
        // Strings come from the module's task allocator and go back to it.
        module.taskFree = reinterpret_cast<void (*)(void*)>(module.library.Symbol("CoTaskMemFree"));
#endif
    });
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    LoadModule();
    return TheModule().getClassObject != nullptr ? TheModule().getClassObject(rclsid, riid, ppv) : E_FAIL;
}

HRESULT CanUnloadNow()
{
    LoadModule();
    return TheModule().canUnloadNow != nullptr ? TheModule().canUnloadNow() : E_FAIL;
}

// The declaration reads from the inside out: a function that takes a name and returns a pointer to
// a function without parameters.
HRESULT(STDAPICALLTYPE* ModuleEntry(const char* name))()
{
    LoadModule();
    return reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(TheModule().library.Symbol(name));
}

void FreeTaskMemory(void* block)
{
    LoadModule();
    TheModule().taskFree(block);
}

IScanner* CreateScanner()
{
    IClassFactory* factory = nullptr;
    if (GetClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    void* object = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IScanner, &object);
    // The factory is released whether or not the object was made; the object's own reference
    // passes to the caller, who must release it.
    factory->Release();
    return hr == S_OK ? static_cast<IScanner*>(object) : nullptr;
}

const std::string& LogPath()
{
    ConfigureLogging();
    return LogPathStorage();
}

std::string LogText()
{
    std::string text;
    platform::ReadWholeFile(LogPath(), &text);
    return text;
}

void ClearLog()
{
    platform::RemoveFile(LogPath());
}

int CountInLog(const std::string& needle)
{
    const std::string text = LogText();
    int count = 0;
    // The search goes on behind each match, so matches do not overlap: "aa" counts twice in
    // "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string Hex(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

unsigned long NowMs()
{
    using namespace std::chrono;
    // The steady clock does not run backwards and has no fixed start date, so only the difference
    // between two calls means something.
    return static_cast<unsigned long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace comtest
