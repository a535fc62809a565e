// The second process of the two-process test: the same program started with a switch.
#pragma once

#include <string>

inline constexpr const char* kAppendChildSwitch = "--append-child";

// A line of letters that depends on who wrote it, which entry and which line.
inline std::string TaggedPayload(const std::string& who, int index, int line)
{
    const size_t length = 500 + static_cast<size_t>((index * 7 + line * 13) % 300);
    return std::string(length, static_cast<char>((who == "parent" ? 'a' : 'n') + (index + line) % 13));
}

// Writes `count` four-line entries through one sink, each opened and committed as a whole.
void WriteTaggedEntries(const std::string& who, int count);
