// Registry values: the real registry on Win32, a .reg-format file on POSIX.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

// Reads a REG_DWORD value. False when the key or value is missing or of another type.
bool RegistryReadDword(Hive hive, const std::string& key, const std::string& name, DWORD* value);
// Reads a REG_SZ value ("" names the key's default value).
bool RegistryReadString(Hive hive, const std::string& key, const std::string& name, std::string* value);

// Writes values, creating the key. On POSIX the file is rewritten whole.
bool RegistryWriteDword(Hive hive, const std::string& key, const std::string& name, DWORD value);
bool RegistryWriteString(Hive hive, const std::string& key, const std::string& name, const std::string& value);
// Deletes a key and everything below it; true when it is gone afterwards.
bool RegistryDeleteTree(Hive hive, const std::string& key);

// POSIX: the file in use ($DAXEL_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/daxel/registry.reg).
std::string RegistryFilePath();

}  // namespace platform
