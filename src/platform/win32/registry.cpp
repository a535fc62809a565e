// Registry values on Win32: the real registry.
#include "platform/registry.h"

namespace platform {

namespace {

// Reads, writes and deletes values through the ANSI registry functions. A read or write opens its
// own key in a local CKey, whose destructor closes the handle on every return path, so no state
// outlives a call. Reads open an existing key with query rights, while writes create the key if
// needed and hold only the right to set values. Deletion works straight from the hive's root
// without a CKey. Errors come back as a plain false, without the Windows code.
HKEY RootOf(Hive hive)
{
    switch (hive) {
    case Hive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::CurrentUser: return HKEY_CURRENT_USER;
    case Hive::ClassesRoot: return HKEY_CLASSES_ROOT;
    }
    return HKEY_LOCAL_MACHINE;
}

// Owns one key handle. Open and Create overwrite m_key without closing what it held, so call just
// one of them, once, per object.
class CKey {
public:
    ~CKey()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    bool Open(Hive hive, const std::string& key)
    {
        return RegOpenKeyExA(RootOf(hive), key.c_str(), 0, KEY_QUERY_VALUE, &m_key) == ERROR_SUCCESS;
    }
    bool Create(Hive hive, const std::string& key)
    {
        // Opens the key when it already exists, otherwise creates it along with missing parents.
        // Options of 0 make a new key persist across restarts.
        return RegCreateKeyExA(RootOf(hive), key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &m_key, nullptr) ==
               ERROR_SUCCESS;
    }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A null name addresses the key's default value. The result points into name, so it must not
// outlive that string.
const char* ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

bool RegistryReadDword(Hive hive, const std::string& key, const std::string& name, DWORD* value)
{
    CKey handle;
    DWORD type = 0, data = 0, size = sizeof data;
    // size goes in as the room available and comes back as the bytes stored. *value is assigned
    // only after every check passes, so a failed read leaves the caller's default in place.
    if (value == nullptr || !handle.Open(hive, key) ||
        RegQueryValueExA(handle.Get(), ValueName(name), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    *value = data;
    return true;
}

bool RegistryReadString(Hive hive, const std::string& key, const std::string& name, std::string* value)
{
    CKey handle;
    DWORD type = 0, size = 0;
    // With no buffer this query yields just the type and byte count, so other types are turned
    // away before anything is allocated.
    if (value == nullptr || !handle.Open(hive, key) ||
        RegQueryValueExA(handle.Get(), ValueName(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The stored string need not end in a NUL: read into one byte more than it needs.
    std::string text(size + 1, '\0');
    // Offers one byte less than the buffer holds, which keeps the last one NUL. If the value has
    // grown since the first query, the second fails and so does the read.
    DWORD got = size;
    if (RegQueryValueExA(handle.Get(), ValueName(name), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    text.resize(got);
    // Drops the stored terminator: "abc" saved as 4 bytes is cut to 3, and saved as 3 bytes
    // without a NUL it stays whole. Text after an embedded NUL is lost.
    const size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    *value = text;
    return true;
}

bool RegistryWriteDword(Hive hive, const std::string& key, const std::string& name, DWORD value)
{
    CKey handle;
    return handle.Create(hive, key) && RegSetValueExA(handle.Get(), ValueName(name), 0, REG_DWORD,
                                                      reinterpret_cast<const BYTE*>(&value),
                                                      sizeof value) == ERROR_SUCCESS;
}

bool RegistryWriteString(Hive hive, const std::string& key, const std::string& name, const std::string& value)
{
    CKey handle;
    // REG_SZ data counts its terminator, hence the + 1: "abc" is written as 4 bytes.
    return handle.Create(hive, key) &&
           RegSetValueExA(handle.Get(), ValueName(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

bool RegistryDeleteTree(Hive hive, const std::string& key)
{
    // Never the whole hive: an empty subkey would mean "everything below the root".
    if (key.find_first_not_of('\\') == std::string::npos)
        return false;
    const LONG result = RegDeleteTreeA(RootOf(hive), key.c_str());
    // A key that was not there counts as success, since the promise is that it is gone afterwards.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

// Values live in the registry itself here, so there is no file to name.
std::string RegistryFilePath() { return std::string(); }

}  // namespace platform
