// Loading the driver module or creating the registered class, and naming driver errors.
#include "driver_client.h"

#include <cstdio>

#include "daxel/errors.h"

namespace daxelscan {

namespace {

// Obtains the driver's scanner object and puts its failures into words. On Windows, Create first
// tries the registered class when neither a path nor DAXEL_DRIVER is given; in the other cases, or
// if that attempt fails, CreateFromModule loads a module and gets the object from its class
// factory. The client keeps the module and the object reference together, because the object's
// code lives in the module.
typedef HRESULT(STDAPICALLTYPE* PFN_GetClassObject)(REFCLSID rclsid, REFIID riid, void** ppv);

std::string DefaultModulePath()
{
    std::string path;
    if (platform::GetEnvironment("DAXEL_DRIVER", &path) && !path.empty())
        return path;
    return platform::DirectoryOf(platform::ProcessExecutablePath()) + platform::DynamicLibraryFileName("qxscandrv");
}

std::string Hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

}  // namespace

// A nonzero driver code takes precedence and hr is then left out of the text.
std::string DescribeFailure(HRESULT hr, ULONG errorCode)
{
    if (errorCode != 0) {
        const char* name = daxel::LookupDriverErrorName(errorCode);
        return std::string(name != nullptr ? name : "driver error") + " (" + std::to_string(errorCode) + ")";
    }
    // Going through uint32_t stops a negative hr from being sign-extended where long has 64 bits:
    // 0x80004005 stays eight digits.
    return "HRESULT " + Hex(static_cast<unsigned long>(static_cast<uint32_t>(hr)));
}

CDriverClient::CDriverClient() = default;

CDriverClient::~CDriverClient()
{
    // The object has to go before CoUninitialize; left to the member destructors, it would be
    // released only after this body.
    m_scanner.Reset();
#ifdef _WIN32
    if (m_comInitialised)
        CoUninitialize();
#endif
}

bool CDriverClient::Create(const std::string& modulePath, std::string* error)
{
#ifdef _WIN32
    // Free-threaded: the cancel request comes from a second thread and the class is "Both".
    m_comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // A failure in this block is not reported: control falls through to the module file.
    if (modulePath.empty()) {
        std::string env;
        CLSID clsid;
        if (!platform::GetEnvironment("DAXEL_DRIVER", &env) &&
            CLSIDFromProgID(L"DAXELDriver.scanner", &clsid) == S_OK &&
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                             reinterpret_cast<void**>(m_scanner.Out())) == S_OK) {
            m_origin = "registered class DAXELDriver.scanner";
            return true;
        }
    }
#endif
    return CreateFromModule(modulePath.empty() ? DefaultModulePath() : modulePath, error);
}

bool CDriverClient::CreateFromModule(const std::string& path, std::string* error)
{
    if (!m_module.Open(path)) {
        *error = "cannot load the driver module " + path + " (give its path with --driver or DAXEL_DRIVER)";
        return false;
    }
    auto getClassObject = reinterpret_cast<PFN_GetClassObject>(m_module.Symbol("DllGetClassObject"));
    if (getClassObject == nullptr) {
        *error = path + " is not the driver module: it has no DllGetClassObject";
        return false;
    }
    // The factory is needed only for this one creation and is released on every return path.
    CComRef<IClassFactory> factory;
    HRESULT hr = getClassObject(CLSID_scanner, IID_IClassFactory, reinterpret_cast<void**>(factory.Out()));
    if (hr != S_OK || !factory) {
        *error = "the driver module " + path + " has no scanner class: DllGetClassObject gave " + DescribeFailure(hr, 0);
        return false;
    }
    hr = factory->CreateInstance(nullptr, IID_IScanner, reinterpret_cast<void**>(m_scanner.Out()));
    if (hr != S_OK || !m_scanner) {
        *error = "creating the scanner object failed: " + DescribeFailure(hr, 0);
        return false;
    }
    m_origin = path;
    return true;
}

}  // namespace daxelscan
