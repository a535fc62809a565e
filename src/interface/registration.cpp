// The registration script of the scanner class, run against the platform's registry.
#include "interface/registration.h"

#include "daxel/driver.h"
#include "platform/registry.h"

namespace {

constexpr const char* kClassName = "scanner Class";
using platform::Hive;

// The path is relative to HKEY_CLASSES_ROOT and is built from the CLSID each time, so registering
// and unregistering address the same tree.
std::string ClassKey()
{
    return "CLSID\\" + platform::GuidToRegistryText(CLSID_scanner);
}

}  // namespace

// Writes the table below in order and stops at the first value that cannot be written; the values
// before it stay in the registry and the caller gets kSelfRegClassFailed.
HRESULT RegisterScannerClass(const std::string& modulePath)
{
    const std::string clsid = platform::GuidToRegistryText(CLSID_scanner);
    const std::string classKey = ClassKey();
    struct Value {
        std::string key;
        const char* name;
        std::string data;
    };
    // CurVer leads from the version-independent ProgID to the versioned one, here from
    // DAXELDriver.scanner to DAXELDriver.scanner.1. The threading model Both lets COM create the
    // object directly in either kind of apartment.
    const Value values[] = {
        {kProgId, "", kClassName},
        {std::string(kProgId) + "\\CLSID", "", clsid},
        {kVersionIndependentProgId, "", kClassName},
        {std::string(kVersionIndependentProgId) + "\\CLSID", "", clsid},
        {std::string(kVersionIndependentProgId) + "\\CurVer", "", kProgId},
        {classKey, "", kClassName},
        {classKey + "\\ProgID", "", kProgId},
        {classKey + "\\VersionIndependentProgID", "", kVersionIndependentProgId},
        {classKey + "\\InprocServer32", "", modulePath},
        {classKey + "\\InprocServer32", "ThreadingModel", "Both"},
        {classKey + "\\TypeLib", "", platform::GuidToRegistryText(LIBID_DRIVERLib)},
    };
    // The class key is removed and rewritten, so nothing of an older registration survives.
    platform::RegistryDeleteTree(Hive::ClassesRoot, classKey);
    for (const Value& value : values)
        if (!platform::RegistryWriteString(Hive::ClassesRoot, value.key, value.name, value.data))
            return kSelfRegClassFailed;
    return S_OK;
}

HRESULT UnregisterScannerClass()
{
    bool removed = platform::RegistryDeleteTree(Hive::ClassesRoot, kProgId);
    // The delete stands left of the &&, so it runs even when an earlier one returned false; a
    // single false result still decides the return value.
    removed = platform::RegistryDeleteTree(Hive::ClassesRoot, kVersionIndependentProgId) && removed;
    removed = platform::RegistryDeleteTree(Hive::ClassesRoot, ClassKey()) && removed;
    return removed ? S_OK : kSelfRegClassFailed;
}
