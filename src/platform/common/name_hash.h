// A stable 64-bit hash (FNV-1a) for shortening names handed to the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline uint64_t NameHash(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

}  // namespace platform
