// Platform-neutral helpers: wide string length, folder of a path, reading a whole file.
#include "platform/system.h"

#include <fstream>
#include <sstream>

namespace platform {

size_t WideLength(const WCHAR* text)
{
    size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0)
            ++n;
    return n;
}

std::string DirectoryOf(const std::string& path)
{
#ifdef _WIN32
    const size_t pos = path.find_last_of("\\/");
#else
    const size_t pos = path.find_last_of('/');
#endif
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

bool ReadWholeFile(const std::string& path, std::string* contents)
{
    if (contents == nullptr)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file leaves rdbuf() extraction with failbit; that is still a successful read.
    if (in.bad())
        return false;
    *contents = std::move(buffer).str();
    return true;
}

}  // namespace platform
