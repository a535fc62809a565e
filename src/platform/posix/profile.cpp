// GetPrivateProfileInt on POSIX: our reader of the Windows INI form.
#include "platform/system.h"

#include <cstdint>
#include <strings.h>

namespace platform {

namespace {

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value text of key in section; the first match wins, as Windows reads the file top-down.
bool FindProfileValue(const std::string& contents, const char* section, const char* key, std::string* value)
{
    bool inSection = false;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        const std::string line = Trim(contents.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = strcasecmp(name.c_str(), section) == 0;
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos)
            continue;
        if (strcasecmp(Trim(line.substr(0, equals)).c_str(), key) != 0)
            continue;
        std::string text = Trim(line.substr(equals + 1));
        // Windows drops one pair of matching quotes around a value.
        if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0])
            text = text.substr(1, text.size() - 2);
        *value = text;
        return true;
    }
    return false;
}

}  // namespace

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const std::string& path)
{
    std::string contents;
    std::string text;
    if (section == nullptr || key == nullptr || !ReadWholeFile(path, &contents) ||
        !FindProfileValue(contents, section, key, &text) || text.empty())
        return defaultValue;
    // Leading digits after an optional sign; anything else ends the number (none at all gives 0).
    // The arithmetic wraps at 32 bits like the Windows reader.
    size_t i = 0;
    bool negative = false;
    if (text[i] == '-' || text[i] == '+')
        negative = text[i++] == '-';
    uint32_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        number = number * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative)
        number = 0u - number;
    return static_cast<int>(number);
}

}  // namespace platform
