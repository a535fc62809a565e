// Registry values on POSIX: a file in the .reg export format, read per call, rewritten atomically.
#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/system.h"

namespace platform {

namespace {

// Keeps registry keys and values in one text file, which is parsed afresh for every operation.
// Reads load the file, look up the key and then the value, and take no lock, since a save replaces
// the file by a rename. Writes and deletions go through Modify, which holds a file lock while it
// loads, changes and saves the whole document. Entries of types that are not interpreted here keep
// their text, so a rewrite carries them along; comments in the file are not kept.
const char kHeader[] = "Windows Registry Editor Version 5.00";

// One value under a key. The kind decides which field counts: dword for Dword, data for String and
// Other. Other also takes a malformed dword, so that its text survives a rewrite.
struct RegValue {
    enum class Kind { Dword, String, Other };
    std::string name;  // "" is the key's default value (@)
    Kind kind = Kind::Other;
    DWORD dword = 0;
    std::string data;  // the string without escapes, or the text after '=' of another type, kept as read
};

// A key is stored flat under its full path; its parent need not have an entry of its own.
struct RegKey {
    std::string path;  // with the full hive name, as first written
    std::vector<RegValue> values;
};

using RegDocument = std::vector<RegKey>;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Key and value names compare without regard to case, as in the real registry.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool HasPrefix(const std::string& text, const std::string& prefix)
{
    // The size test comes first, so a text shorter than the prefix is simply no match.
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

const char* HiveName(Hive hive)
{
    switch (hive) {
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    }
    // Reached only by a value outside the enumeration.
    return "HKEY_LOCAL_MACHINE";
}

std::string TrimBackslashes(const std::string& key)
{
    const size_t first = key.find_first_not_of('\\');
    if (first == std::string::npos)
        return std::string();
    // Strips backslashes at both ends only, so "\\A\\B\\" becomes "A\\B" (each pair here standing
    // for one backslash).
    return key.substr(first, key.find_last_not_of('\\') - first + 1);
}

std::string FullKeyPath(Hive hive, const std::string& key)
{
    const std::string rest = TrimBackslashes(key);
    // An empty key names the hive itself, without a trailing backslash that would keep it from
    // matching.
    return rest.empty() ? std::string(HiveName(hive)) : std::string(HiveName(hive)) + "\\" + rest;
}

// Files exported by hand may use the short hive names.
std::string NormaliseKeyPath(const std::string& path)
{
    static const char* const kShort[][2] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                            {"HKCU", "HKEY_CURRENT_USER"},
                                            {"HKCR", "HKEY_CLASSES_ROOT"}};
    const std::string trimmed = TrimBackslashes(path);
    const size_t slash = trimmed.find('\\');
    // Without a backslash, slash is npos and the whole text is taken as the hive.
    const std::string hive = trimmed.substr(0, slash);
    for (const auto& names : kShort)
        if (SameName(hive, names[0]))
            return names[1] + (slash == std::string::npos ? std::string() : trimmed.substr(slash));
    // Full hive names and unknown ones pass through with only the outer backslashes removed.
    return trimmed;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A quoted string at text[pos] (at the opening quote); undoes \\ and \". False when unterminated.
bool ParseQuoted(const std::string& text, size_t* pos, std::string* out)
{
    out->clear();
    for (size_t i = *pos + 1; i < text.size(); ++i) {
        // Leaves *pos just past the closing quote, where the caller goes on to look for '=' or
        // trailing text.
        if (text[i] == '"') {
            *pos = i + 1;
            return true;
        }
        // Only these two pairs are escapes. A backslash before another character is kept as an
        // ordinary one.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"'))
            ++i;
        *out += text[i];
    }
    return false;
}

// The inverse of ParseQuoted: it escapes just the two characters that function unescapes.
std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The pointer leads into the vector, so adding or removing keys can invalidate it. Null when the
// key is absent.
RegKey* FindKey(RegDocument* doc, const std::string& path)
{
    for (RegKey& key : *doc)
        if (SameName(key.path, path))
            return &key;
    return nullptr;
}

RegValue* FindValue(RegKey* key, const std::string& name)
{
    for (RegValue& value : key->values)
        if (SameName(value.name, name))
            return &value;
    return nullptr;
}

bool IsUnder(const std::string& path, const std::string& root)
{
    // The character after the prefix must be a backslash, so that removing "App" takes "App\Sub"
    // with it but leaves "App2".
    return SameName(path, root) || (path.size() > root.size() && HasPrefix(path, root) && path[root.size()] == '\\');
}

void RemoveTree(RegDocument* doc, const std::string& root)
{
    std::erase_if(*doc, [&](const RegKey& key) { return IsUnder(key.path, root); });
}

// regedit writes UTF-16LE with a byte-order mark; we write UTF-8. Accept both.
std::string DecodeFileText(const std::string& raw)
{
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::basic_string<WCHAR> wide;
        // Low byte first; the bound i + 1 drops an odd last byte instead of reading past the end.
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            wide += static_cast<WCHAR>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
        return WideToAnsi(wide.c_str());
    }
    // compare clamps the length to what is there, so a shorter text just fails to match.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return raw.substr(3);
    return raw;
}

// Applies one entry, either "name"=data or @=data, to the key. A line of another shape is skipped
// without an error, leaving the key as it was.
void ParseValueLine(const std::string& line, RegKey* key)
{
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') {
        // The name stays empty, which marks the default value.
        pos = 1;
    } else if (line[0] != '"' || !ParseQuoted(line, &pos, &name)) {
        return;
    }
    const std::string rest = Trim(line.substr(pos));
    if (rest.empty() || rest[0] != '=')
        return;
    const std::string data = Trim(rest.substr(1));
    // A bare minus deletes the value set earlier in the file; a quoted "-" is an ordinary string
    // and does not match.
    if (data == "-") {
        std::erase_if(key->values, [&](const RegValue& v) { return SameName(v.name, name); });
        return;
    }
    RegValue value;
    value.name = name;
    // Kind is still Other here, so data that fits neither form below is stored as its raw text.
    value.data = data;
    if (!data.empty() && data[0] == '"') {
        size_t end = 0;
        std::string text;
        // An unterminated string or text after the closing quote discards the line, and an earlier
        // value of that name stays.
        if (!ParseQuoted(data, &end, &text) || !Trim(data.substr(end)).empty())
            return;
        value.kind = RegValue::Kind::String;
        value.data = text;
    } else if (HasPrefix(data, "dword:")) {
        const std::string digits = data.substr(6);
        char* end = nullptr;
        const unsigned long number = std::strtoul(digits.c_str(), &end, 16);
        // strtoul would accept a sign or leading space and stop quietly at a bad character, hence
        // these tests. Eight digits at most keep the number within 32 bits.
        if (!digits.empty() && digits.size() <= 8 && *end == '\0' && digits.find_first_of("+- ") == std::string::npos) {
            value.kind = RegValue::Kind::Dword;
            value.dword = static_cast<DWORD>(number);
        }
    }
    // A later line for the same name wins but keeps the first one's place in the list.
    if (RegValue* existing = FindValue(key, name))
        *existing = value;
    else
        key->values.push_back(value);
}

// Joins continued lines into one entry, then treats it as a key header or as a value of the
// current key. Malformed entries are passed over, so parsing itself has no failure result.
RegDocument Parse(const std::string& raw)
{
    const std::string text = DecodeFileText(raw);
    RegDocument doc;
    // Points into doc, so it is set anew after each change to the vector. Null means value lines
    // have no key to go to.
    RegKey* current = nullptr;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        // Accepts Windows line ends, and uncovers a continuation backslash standing before the
        // carriage return.
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        // A trailing backslash continues a hex list on the next line.
        if (!piece.empty() && piece.back() == '\\' && start < text.size()) {
            piece.pop_back();
            // Only follow-on pieces lose their indentation: "hex:01,\" and "  02" join to
            // "hex:01,02".
            line += line.empty() ? piece : Trim(piece);
            continue;
        }
        line += line.empty() ? piece : Trim(piece);
        const std::string entry = Trim(line);
        line.clear();
        if (entry.empty() || entry[0] == ';')
            continue;
        if (entry[0] == '[') {
            // The last bracket closes the header, so a key name may itself contain ']'.
            const size_t close = entry.rfind(']');
            if (close == std::string::npos)
                continue;
            // "[-path]" removes the key and everything below it as read so far; later headers can
            // create it again.
            const bool remove = entry.size() > 1 && entry[1] == '-';
            const std::string path = NormaliseKeyPath(entry.substr(remove ? 2 : 1, close - (remove ? 2 : 1)));
            // Cleared before RemoveTree shifts the elements. Values following a removal header are
            // therefore ignored.
            current = nullptr;
            if (remove) {
                RemoveTree(&doc, path);
            } else if ((current = FindKey(&doc, path)) == nullptr) {
                doc.push_back(RegKey{path, {}});
                current = &doc.back();
            }
            continue;
        }
        // The file's title line also ends up here and is ignored, because no key is current yet.
        if (current != nullptr)
            ParseValueLine(entry, current);
    }
    return doc;
}

// Writes keys and values in the order they are held, so a rewrite does not reshuffle the file.
std::string Format(const RegDocument& doc)
{
    std::string out = std::string(kHeader) + "\n\n";
    for (const RegKey& key : doc) {
        out += "[" + key.path + "]\n";
        for (const RegValue& value : key.values) {
            out += value.name.empty() ? "@" : Quote(value.name);
            out += '=';
            if (value.kind == RegValue::Kind::Dword) {
                // "dword:" with eight digits and the terminator takes 15 bytes.
                char digits[16];
                std::snprintf(digits, sizeof digits, "dword:%08x", static_cast<unsigned>(value.dword));
                out += digits;
            } else if (value.kind == RegValue::Kind::String) {
                out += Quote(value.data);
            } else {
                // Written back without quoting, since this is the raw text after '='. A hex list
                // that was continued over lines comes out as one line.
                out += value.data;
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// A missing file is an empty registry; an unreadable one is an error.
bool Load(const std::string& path, RegDocument* doc)
{
    std::string raw;
    if (!ReadWholeFile(path, &raw)) {
        doc->clear();
        // Success only if the file does not exist. Otherwise Modify would take an unreadable file
        // for an empty one and overwrite it.
        return !FileExists(path);
    }
    *doc = Parse(raw);
    return true;
}

bool MakeDirectories(const std::string& directory)
{
    // Creates each level in turn: "/a/b/" tries "/a", "/a/b" and "/a/b/". Starting at 1 avoids an
    // empty path for the leading slash.
    for (size_t pos = 1; pos <= directory.size(); ++pos) {
        if (pos != directory.size() && directory[pos] != '/')
            continue;
        const std::string part = directory.substr(0, pos);
        // A level that already exists is the normal case; new ones are open to the owner only.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may take only part of the text, so the next round continues after what was
        // accepted.
        done += static_cast<size_t>(n);
    }
    return true;
}

// Readers see the old file or the new one, never half of one.
bool Save(const std::string& path, const RegDocument& doc)
{
    // Beside the target, so the rename stays within one directory. The process id separates
    // processes, and Modify's file lock covers the save.
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    // Clears a leftover from an interrupted save, which would make O_EXCL fail.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    const bool written = WriteAll(fd, Format(doc)) && fsync(fd) == 0;
    // close comes first so the descriptor is released on each path; the rename runs only if
    // everything before it worked.
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Serialises read-modify-write across threads (the mutex) and processes (flock on a side file,
// which survives the rename of the registry file itself).
template <typename Change>
bool Modify(Change change)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    const std::string path = RegistryFilePath();
    const std::string directory = DirectoryOf(path);
    if (path.empty() || (!directory.empty() && !MakeDirectories(directory)))
        return false;
    // The side file is left in place after use, so that other processes lock the same one.
    const int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    RegDocument doc;
    bool changed = false;
    // change runs only on a loaded document and reports through its flag whether a save is needed.
    bool ok = Load(path, &doc) && change(&doc, &changed);
    if (ok && changed)
        ok = Save(path, doc);
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return ok;
}

// A line break would end the entry early and let the rest read as keys or values of its own.
bool Writable(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// The result points into *doc, so the caller must keep that document while using it. Null covers a
// failed load, a missing key and a missing value alike.
const RegValue* ReadValue(Hive hive, const std::string& key, const std::string& name, RegDocument* doc)
{
    if (!Load(RegistryFilePath(), doc))
        return nullptr;
    RegKey* found = FindKey(doc, FullKeyPath(hive, key));
    return found != nullptr ? FindValue(found, name) : nullptr;
}

bool WriteValue(Hive hive, const std::string& key, const RegValue& value)
{
    // Refused before the lock is taken, so a bad text leaves the file untouched.
    if (!Writable(key) || !Writable(value.name) || !Writable(value.data))
        return false;
    return Modify([&](RegDocument* doc, bool* changed) {
        const std::string path = FullKeyPath(hive, key);
        RegKey* target = FindKey(doc, path);
        if (target == nullptr) {
            doc->push_back(RegKey{path, {}});
            target = &doc->back();
        }
        if (RegValue* existing = FindValue(target, value.name)) {
            // The name is not copied: the spelling first written stays, even if this call differs
            // in case.
            existing->kind = value.kind;
            existing->dword = value.dword;
            existing->data = value.data;
        } else {
            target->values.push_back(value);
        }
        *changed = true;
        return true;
    });
}

}  // namespace

// Tries the full path in DAXEL_REGISTRY, then XDG_CONFIG_HOME, then the home directory. An empty
// variable counts as unset. The result is empty when no home is found, and Modify then refuses to
// write.
std::string RegistryFilePath()
{
    std::string path;
    if (GetEnvironment("DAXEL_REGISTRY", &path) && !path.empty())
        return path;
    std::string base;
    if (!GetEnvironment("XDG_CONFIG_HOME", &base) || base.empty()) {
        std::string home;
        if (!GetEnvironment("HOME", &home) || home.empty()) {
            // The account database stands in when HOME is not set.
            const passwd* user = getpwuid(getuid());
            if (user == nullptr || user->pw_dir == nullptr)
                return std::string();
            home = user->pw_dir;
        }
        base = home + "/.config";
    }
    return base + "/daxel/registry.reg";
}

bool RegistryReadDword(Hive hive, const std::string& key, const std::string& name, DWORD* value)
{
    RegDocument doc;
    const RegValue* found = ReadValue(hive, key, name, &doc);
    // The stored type must match: a string "5" is not converted to a number. On failure *value is
    // left alone.
    if (found == nullptr || found->kind != RegValue::Kind::Dword || value == nullptr)
        return false;
    *value = found->dword;
    return true;
}

bool RegistryReadString(Hive hive, const std::string& key, const std::string& name, std::string* value)
{
    // Must outlive found, which points into it; the text is copied out before it goes.
    RegDocument doc;
    const RegValue* found = ReadValue(hive, key, name, &doc);
    if (found == nullptr || found->kind != RegValue::Kind::String || value == nullptr)
        return false;
    *value = found->data;
    return true;
}

bool RegistryWriteDword(Hive hive, const std::string& key, const std::string& name, DWORD value)
{
    RegValue entry;
    entry.name = name;
    entry.kind = RegValue::Kind::Dword;
    entry.dword = value;
    return WriteValue(hive, key, entry);
}

bool RegistryWriteString(Hive hive, const std::string& key, const std::string& name, const std::string& value)
{
    RegValue entry;
    entry.name = name;
    entry.kind = RegValue::Kind::String;
    // Held unescaped; Format adds the escapes when the file is written.
    entry.data = value;
    return WriteValue(hive, key, entry);
}

bool RegistryDeleteTree(Hive hive, const std::string& key)
{
    if (!Writable(key))
        return false;
    const std::string root = FullKeyPath(hive, key);
    // Never the whole hive: a key name that trims to nothing deletes nothing.
    if (TrimBackslashes(key).empty())
        return false;
    return Modify([&](RegDocument* doc, bool* changed) {
        // RemoveTree only erases, so an equal count proves nothing matched. Deleting an absent key
        // thus succeeds without rewriting the file.
        const size_t before = doc->size();
        RemoveTree(doc, root);
        *changed = doc->size() != before;
        return true;
    });
}

}  // namespace platform
