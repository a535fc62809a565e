// daxel-scan: scans from the daxel scanner driver into a PNG or TIFF file.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver_client.h"
#include "exit_codes.h"
#include "options.h"
#include "scan.h"

using namespace daxelscan;

// Parses, then loads the driver, then runs one action. Help is answered before the driver is
// created, so it works without a driver module.
int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        Options options;
        std::string error;
        if (!ParseOptions(args, &options, &error)) {
            std::fprintf(stderr, "daxel-scan: %s\n", error.c_str());
            return kExitUsage;
        }
        if (options.action == Action::Help) {
            std::fputs(UsageText("daxel-scan").c_str(), stdout);
            return kExitOk;
        }
        CDriverClient driver;
        const bool created = driver.Create(options.driverPath, &error);
        // Comes before the check of created on purpose: --list still has something to print
        // without a driver, while --info and a scan cannot go on.
        if (options.action == Action::List)
            return RunList(created ? &driver : nullptr);
        if (!created) {
            std::fprintf(stderr, "daxel-scan: %s\n", error.c_str());
            return kExitDriver;
        }
        // List and Help have returned by now, so whatever is not Info is a scan.
        return options.action == Action::Info ? RunInfo(options, driver) : RunScan(options, driver);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "daxel-scan: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daxel-scan: %s\n", e.what());
    }
    // Reached only after one of the two exceptions above; bad_alloc has to be caught first because
    // it is itself a std::exception.
    return kExitFailure;
}
