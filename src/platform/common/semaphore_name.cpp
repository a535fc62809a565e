// The POSIX form of a semaphore name, built the same way on every platform so logs compare.
#include "platform/sync.h"

#include <cstdio>

#include "platform/common/name_hash.h"

namespace platform {

namespace {

// NAME_MAX (255) less the "sem." that glibc puts before the name in /dev/shm.
constexpr size_t kMaxSemaphoreName = 251;

}  // namespace

std::string SafeSemaphoreName(const std::string& name)
{
    std::string safe = "/";
    for (char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        safe += keep ? c : '_';
    }
    if (safe.size() > kMaxSemaphoreName) {
        // A hash of the original name keeps two long names with one prefix apart.
        char suffix[18];
        std::snprintf(suffix, sizeof suffix, "_%016llx", static_cast<unsigned long long>(NameHash(name)));
        safe.resize(kMaxSemaphoreName - 17);
        safe += suffix;
    }
    return safe;
}

}  // namespace platform
