// "portwise reg": list, read, write, delete and export registry keys and values.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "win/windows.h"

namespace portwise {
namespace {

// A parsed registry path: one of the four roots and the key below it. An empty `subKey` means the
// root itself, so display() adds the backslash only when there is a subkey.
struct KeyPath {
    HKEY root;
    std::string rootName;  // as printed: HKLM, HKCU, ...
    std::u16string subKey;
    std::string display() const {
        return subKey.empty() ? rootName : rootName + "\\" + winplat::wideToUtf8(subKey);
    }
};

// Splits at the first backslash and compares what stands before it, ignoring case, with the short
// and long root names: "hkey_local_machine\Software" gives HKLM and "Software". On false, `error`
// holds the message and `key` may be partly filled.
bool parseKey(const std::string& text, KeyPath& key, std::string& error) {
    static const struct {
        const char* shortName;
        const char* longName;
        HKEY root;
    } roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKU", "HKEY_USERS", HKEY_USERS},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    };
    size_t slash = text.find('\\');
    std::string first = text.substr(0, slash);
    for (auto& r : roots) {
        if (lstrcmpiA(first.c_str(), r.shortName) != 0 && lstrcmpiA(first.c_str(), r.longName) != 0)
            continue;
        key.root = r.root;
        key.rootName = r.shortName;
        // Without a backslash the whole text was the root name, and `slash + 1` would wrap to 0
        // and take that name as the subkey.
        key.subKey = slash == std::string::npos ? u"" : winplat::utf8ToWide(text.substr(slash + 1));
        // One trailing backslash is allowed: "HKLM\Software\" names the same key as
        // "HKLM\Software".
        if (!key.subKey.empty() && key.subKey.back() == u'\\') key.subKey.pop_back();
        if (key.subKey.find(u"\\\\") != std::u16string::npos ||
            (!key.subKey.empty() && key.subKey[0] == u'\\')) {
            error = "bad key path '" + text + "': empty key name";
            return false;
        }
        return true;
    }
    error = "bad key path '" + text + "': it must start with HKLM\\, HKCU\\, HKU\\ or HKCR\\";
    return false;
}

std::string win32Error(const std::string& what, LSTATUS status) {
    if (status == ERROR_ACCESS_DENIED)  // the store itself, not a change the spooler refused
        return what +
               ": access denied: the instance's registry is open to root and the administrators' "
               "group only" +
               systemError(ERROR_ACCESS_DENIED);
    return failure(what, static_cast<DWORD>(status));
}

const char* typeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_NONE:
            return "REG_NONE";
        default:
            return "REG_UNKNOWN";
    }
}

// Builds UTF-16 units from byte pairs, low byte first, and drops the zeros at the end: 61 00 00 00
// gives "a". An odd last byte is ignored. Zeros in the middle stay, and readable() turns them into
// line breaks between the strings of a REG_MULTI_SZ.
std::u16string wideText(const std::vector<BYTE>& data) {
    std::u16string text(data.size() / 2, 0);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

std::string hexBytes(const std::vector<BYTE>& data, const char* separator) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        if (i) out += separator;
        out += byte;
    }
    return out;
}

// Low byte first, as parseValue writes it: 10 27 00 00 is 0x2710, or 10000. Missing bytes would
// count as 0, but readable() and exported() check for four before they call.
DWORD dwordOf(const std::vector<BYTE>& data) {
    DWORD v = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i) v |= DWORD{data[i]} << (8 * i);
    return v;
}

// The value as a person reads it.
std::string readable(DWORD type, const std::vector<BYTE>& data) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return winplat::wideToUtf8(wideText(data));
        case REG_MULTI_SZ: {
            std::u16string all = wideText(data);
            for (auto& c : all)
                if (c == 0) c = u'\n';
            return winplat::wideToUtf8(all);
        }
        case REG_DWORD:
            // A REG_DWORD of another size has no number to show and falls through to hex bytes.
            if (data.size() == 4) return std::to_string(dwordOf(data));
            [[fallthrough]];
        default:
            return hexBytes(data, " ");
    }
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value in the export format: "name"=...
std::string exported(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
    std::string line = name.empty() ? "@" : quoted(winplat::wideToUtf8(name));
    line += "=";
    if (type == REG_SZ) return line + quoted(readable(type, data));
    if (type == REG_DWORD && data.size() == 4) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "dword:%08x", dwordOf(data));
        return line + hex;
    }
    // Other types go out byte by byte under their type number: a REG_EXPAND_SZ holding "a" is
    // hex(2):61,00,00,00. A REG_DWORD that is not four bytes long ends up here too, as hex(4).
    return line + (type == REG_BINARY ? "hex:" : "hex(" + std::to_string(type) + "):") +
           hexBytes(data, ",");
}

// Closes the key when it goes out of scope, so early returns need no cleanup. It owns its handle:
// open it once and do not copy it, or the same key is closed twice.
class OpenKey {
public:
    LSTATUS open(const KeyPath& path) {
        return RegOpenKeyExW(path.root, path.subKey.c_str(), 0, KEY_READ, &key_);
    }
    ~OpenKey() {
        if (key_) RegCloseKey(key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

struct ValueEntry {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// Counts the index up until the enumeration returns anything but success.
std::vector<std::u16string> subKeys(HKEY key) {
    std::vector<std::u16string> out;
    // Key names have at most 255 characters; the last place is for the terminator.
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        // Goes in as the room in `name` and comes back as the length without the terminator. It
        // must be set anew for each key, or a short name would shrink the room for the next.
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

std::vector<ValueEntry> values(HKEY key) {
    std::vector<ValueEntry> out;
    DWORD maxName = 0, maxData = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                     &maxData, nullptr, nullptr);
    // The reported longest name leaves out the terminator, hence the extra unit here and in `cch`.
    std::u16string name(maxName + 1, 0);
    for (DWORD i = 0;; ++i) {
        DWORD cch = maxName + 1, type = 0, size = maxData;
        std::vector<BYTE> data(maxData);
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS)
            break;
        // The buffer was made for the key's largest value; this cuts it to the bytes this one has,
        // on which the hex output and the REG_DWORD size checks depend.
        data.resize(size);
        out.push_back({name.substr(0, cch), type, std::move(data)});
    }
    return out;
}

int list(const KeyPath& path) {
    OpenKey key;
    if (LSTATUS s = key.open(path))
        return fail(kExitFailed, win32Error("cannot open " + path.display(), s));
    for (auto& sub : subKeys(key.get())) std::printf("%s\\\n", winplat::wideToUtf8(sub).c_str());
    for (auto& v : values(key.get())) {
        std::string name = v.name.empty() ? "(default)" : winplat::wideToUtf8(v.name);
        std::printf("%s\t%s\t%s\n", name.c_str(), typeName(v.type),
                    readable(v.type, v.data).c_str());
    }
    return kExitOk;
}

// Queries twice: the first call learns the size, the second fills a buffer of that size. An empty
// `name` reads the key's default value.
int get(const KeyPath& path, const std::string& name) {
    OpenKey key;
    if (LSTATUS s = key.open(path))
        return fail(kExitFailed, win32Error("cannot open " + path.display(), s));
    std::u16string wideName = winplat::utf8ToWide(name);
    DWORD type = 0, size = 0;
    LSTATUS s = RegQueryValueExW(key.get(), wideName.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (s == ERROR_SUCCESS)
        s = RegQueryValueExW(key.get(), wideName.c_str(), nullptr, &type, data.data(), &size);
    if (s != ERROR_SUCCESS)
        return fail(kExitFailed, win32Error("cannot read '" + name + "' in " + path.display(), s));
    data.resize(size);
    std::printf("%s\n", readable(type, data).c_str());
    return kExitOk;
}

// The bytes are appended to `data`, so it must come in empty. On false, `error` holds the message
// for the user.
bool parseValue(const std::string& type, const std::string& text, DWORD& regType,
                std::vector<BYTE>& data, std::string& error) {
    if (type == "sz") {
        regType = REG_SZ;
        std::u16string wide = winplat::utf8ToWide(text);
        // REG_SZ data includes its terminator, so "a" is stored as four bytes: 61 00 00 00.
        wide.push_back(0);
        for (char16_t c : wide) data.push_back(c & 0xFF), data.push_back(c >> 8);
        return true;
    }
    if (type == "dword") {
        regType = REG_DWORD;
        errno = 0;
        char* end = nullptr;
        // strtoull accepts a minus sign and wraps the number around, so a leading one is caught by
        // hand. `end` stays null then, and the test below must look at `negative` before it reads
        // `*end`.
        bool negative = !text.empty() && text[0] == '-';
        unsigned long long v = negative ? 0 : std::strtoull(text.c_str(), &end, 0);
        if (text.empty() || negative || errno || *end || v > 0xFFFFFFFFull) {
            error =
                "bad dword '" + text + "': give a number from 0 to 4294967295 (decimal or 0x hex)";
            return false;
        }
        // Low byte first: 258 (0x102) gives 02 01 00 00.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
        return true;
    }
    if (type == "binary") {
        regType = REG_BINARY;
        std::string digits;
        // Separators go before the digits are paired, so "01 ff", "01:ff" and "01ff" give the same
        // two bytes. An odd number of digits is refused; an empty text gives a value of no bytes.
        for (char c : text)
            if (c != ' ' && c != ',' && c != ':') digits += c;
        bool hex = digits.size() % 2 == 0 &&
                   digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (!hex) {
            error = "bad binary '" + text + "': give hex bytes such as 01ff or \"01 ff\"";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2)
            data.push_back(
                static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
        return true;
    }
    error = "bad value type '" + type + "': use sz, dword or binary";
    return false;
}

int set(const KeyPath& path, const std::string& name, const std::string& type,
        const std::string& text) {
    DWORD regType = REG_NONE;
    std::vector<BYTE> data;
    std::string error;
    // Parsed before the registry is touched, so a bad value does not leave a new key behind.
    if (!parseValue(type, text, regType, data, error)) return fail(kExitUsage, error);
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise.
    LSTATUS s = RegCreateKeyExW(path.root, path.subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (s != ERROR_SUCCESS)
        return fail(kExitFailed, win32Error("cannot create " + path.display(), s));
    std::u16string wideName = winplat::utf8ToWide(name);
    s = RegSetValueExW(key, wideName.c_str(), 0, regType, data.data(),
                       static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    if (s != ERROR_SUCCESS)
        return fail(kExitFailed, win32Error("cannot write '" + name + "' in " + path.display(), s));
    std::printf("set '%s' in %s\n", name.c_str(), path.display().c_str());
    return kExitOk;
}

// A null `name` deletes the key with its whole tree; an empty one still counts as a name and means
// the default value.
int remove(const KeyPath& path, const std::string* name) {
    if (!name) {
        // Without a subkey the tree call below would work on the root itself.
        if (path.subKey.empty()) return fail(kExitUsage, "a root key cannot be deleted");
        LSTATUS s = RegDeleteTreeW(path.root, path.subKey.c_str());
        if (s != ERROR_SUCCESS)
            return fail(kExitFailed, win32Error("cannot delete " + path.display(), s));
        std::printf("deleted %s with all below it\n", path.display().c_str());
        return kExitOk;
    }
    HKEY key = nullptr;
    LSTATUS s = RegOpenKeyExW(path.root, path.subKey.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (s != ERROR_SUCCESS)
        return fail(kExitFailed, win32Error("cannot open " + path.display(), s));
    std::u16string wideName = winplat::utf8ToWide(*name);
    s = RegDeleteValueW(key, wideName.c_str());
    RegCloseKey(key);
    if (s != ERROR_SUCCESS)
        return fail(kExitFailed,
                    win32Error("cannot delete '" + *name + "' in " + path.display(), s));
    std::printf("deleted '%s' in %s\n", name->c_str(), path.display().c_str());
    return kExitOk;
}

// Prints a key's values before going down, so its section is complete before the next header. The
// path is passed along in `display` because the handle alone does not give it. One handle per
// level stays open while the subkeys below it are written.
void exportTree(HKEY key, const std::string& display) {
    std::printf("[%s]\n", display.c_str());
    for (auto& v : values(key)) std::printf("%s\n", exported(v.name, v.type, v.data).c_str());
    std::printf("\n");
    for (auto& sub : subKeys(key)) {
        HKEY child = nullptr;
        // A subkey that cannot be opened is left out, and its siblings still follow.
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        exportTree(child, display + "\\" + winplat::wideToUtf8(sub));
        RegCloseKey(child);
    }
}

int exportKey(const KeyPath& path) {
    OpenKey key;
    if (LSTATUS s = key.open(path))
        return fail(kExitFailed, win32Error("cannot open " + path.display(), s));
    exportTree(key.get(), path.display());
    return kExitOk;
}

const char kRegUsage[] =
    "usage: portwise reg list KEY | get KEY NAME | set KEY NAME sz|dword|binary VALUE |\n"
    "                    delete KEY [NAME] | export [KEY]\n";

}  // namespace

int runReg(const Args& args) {
    if (args.empty()) {
        std::fputs(kRegUsage, stderr);
        return kExitUsage;
    }
    const std::string& verb = args[0];
    // The counts include the verb itself, so "get KEY NAME" needs 3; 0 marks an unknown verb.
    size_t needed = verb == "list"     ? 2
                    : verb == "get"    ? 3
                    : verb == "set"    ? 5
                    : verb == "delete" ? 2
                    : verb == "export" ? 1
                                       : 0;
    size_t most = verb == "delete" ? 3 : verb == "export" ? 2 : needed;
    // Must come before the count check: for an unknown verb both limits are 0, and the user would
    // be told of wrong arguments instead.
    if (needed == 0) return fail(kExitUsage, "unknown reg command '" + verb + "'\n" + kRegUsage);
    if (args.size() < needed || args.size() > most)
        return fail(kExitUsage, std::string("wrong arguments\n") + kRegUsage);
    KeyPath path;
    std::string error;
    // Only export gets here without a key, and then takes all of HKLM.
    if (!parseKey(args.size() > 1 ? args[1] : "HKLM", path, error)) return fail(kExitUsage, error);
    if (verb == "list") return list(path);
    if (verb == "get") return get(path, args[2]);
    if (verb == "set") return set(path, args[2], args[3], args[4]);
    if (verb == "delete") return remove(path, args.size() > 2 ? &args[2] : nullptr);
    return exportKey(path);
}

}  // namespace portwise
