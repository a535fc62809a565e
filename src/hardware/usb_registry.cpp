// The process-wide list of transport backends and the lookup by device path.
#include <algorithm>
#include <mutex>
#include <vector>

#include "hardware/usb_backend.h"
#include "hardware/usb_builtin.h"

namespace {

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<const UsbBackend*>& Registered()
{
    static std::vector<const UsbBackend*> backends;
    return backends;
}

}  // namespace

void UsbRegisterBackend(const UsbBackend* backend)
{
    // A backend that cannot say which paths it serves could never be chosen.
    if (!backend || !backend->claims)
        return;
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto& backends = Registered();
    if (std::find(backends.begin(), backends.end(), backend) == backends.end())
        backends.push_back(backend);
}

const UsbBackend* UsbFindBackend(const char* path)
{
    if (!path)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        for (const UsbBackend* backend : Registered())
            if (backend->claims(path))
                return backend;
    }
    const UsbBackend* builtin = UsbPlatformBackend();
    return builtin->claims(path) ? builtin : nullptr;
}
