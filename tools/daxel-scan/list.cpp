// --list: the scanners on the USB and the simulated models the driver always offers.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "scan.h"
#include "session.h"

namespace daxelscan {

namespace {

// path is in the form that --device takes; description is only for the reader of the list.
struct Found {
    std::string path;
    std::string description;
};

#ifdef _WIN32
// The still-image driver names its devices \\.\Usbscan0, 1, ...: the driver opens each that exists.
std::vector<Found> FindUsbScanners(CDriverClient* driver)
{
    // The devices can only be asked through the driver, so without one the list stays empty.
    std::vector<Found> found;
    if (driver == nullptr)
        return found;
    // A number that does not open is skipped rather than ending the search, because the numbers in
    // use may have gaps.
    for (int i = 0; i < 10; ++i) {
        const std::string path = "\\\\.\\Usbscan" + std::to_string(i);
        CScannerSession session(driver->Scanner());
        std::string error;
        if (!session.Open(path, &error))
            continue;
        SCANNER_CAPABILITIES caps{};
        ULONG code = 0;
        // Stays as the description if the device opens but does not report its capabilities.
        std::string model = "scanner";
        if (driver->Scanner()->GetScannerCapabilities(session.Handle(), &caps, &code) == S_OK)
            model = "model " + std::string(reinterpret_cast<const char*>(caps.byModelNumber));
        found.push_back({path, model});
    }
    return found;
}
#else
// The scanner's USB identity; the sysfs tree lists what is plugged in without opening anything.
constexpr const char* kVendor = "da5e";
constexpr const char* kProduct = "0122";

// A file that is missing or unreadable gives an empty string. FindUsbScanners() relies on this:
// sysfs entries without an idVendor file, such as USB interfaces, fail the comparison and are
// skipped.
std::string ReadLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<Found> FindUsbScanners(CDriverClient*)
{
    std::vector<Found> found;
    // With an error code, a missing directory gives an empty loop instead of an exception, so a
    // system without this tree shows no scanners.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
        const auto dir = entry.path();
        if (ReadLine(dir / "idVendor") != kVendor || ReadLine(dir / "idProduct") != kProduct)
            continue;
        // Bus and device numbers are padded to three digits: 1 and 12 give usb:001:012.
        char path[32];
        std::snprintf(path, sizeof path, "usb:%03d:%03d", std::atoi(ReadLine(dir / "busnum").c_str()),
                      std::atoi(ReadLine(dir / "devnum").c_str()));
        const std::string product = ReadLine(dir / "product");
        found.push_back({path, std::string(kVendor) + ":" + kProduct + (product.empty() ? "" : " " + product)});
    }
    return found;
}
#endif

}  // namespace

// driver may be null. The simulated models are fixed text and are printed in any case, and the
// result is kExitOk even when nothing was found.
int RunList(CDriverClient* driver)
{
    const std::vector<Found> usb = FindUsbScanners(driver);
    std::printf("USB scanners:\n");
    if (usb.empty())
        std::printf("  none found\n");
    for (const Found& f : usb)
        std::printf("  %-24s %s\n", f.path.c_str(), f.description.c_str());
    std::printf("Simulated scanners:\n"
                "  %-24s %s\n  %-24s %s\n  %-24s %s\n",
                "sim:flatbed", "flatbed, no transparency adapter", "sim:senior", "flatbed with the large transparency adapter",
                "sim:junior", "flatbed with the small transparency adapter");
    return kExitOk;
}

}  // namespace daxelscan
