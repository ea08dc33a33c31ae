// Profiles: the default profile "auvdc.dat" in the library's folder and private profiles, read
// and written with the Windows profile semantics, in clear or in the scrambled form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "snmp/taskrt/internal.h"
#include "snmp/taskrt/scramble.h"
#include "win/files.h"
#include "win/ini.h"
#include "win/module.h"

namespace taskrt {
namespace {

// Reads and writes settings through the Windows profile calls, translating names and values on the
// way when the file carries the scrambled marker. The exported calls settle the file, either the
// default profile or one the caller names, and build numbered names; they then meet in readString,
// readInt and writeString, which check the marker each time. The default path is the only shared
// state and is kept under a lock. Structures travel through the same string calls as hex text with
// a checksum.
constexpr char kDefaultProfile[] = "auvdc.dat";
// The marker of a scrambled file: this key of this section holds this value, all scrambled.
constexpr char kMarkerSection[] = "SSDATA";
constexpr char kMarkerKey[] = "VERSION";
constexpr char kMarkerValue[] = "0x0200";
// Stands for a missing key: no value can hold a line break.
constexpr char kAbsent[] = "\n";

struct DefaultProfile {
    std::mutex lock;
    std::string path;  // empty until set: the library's folder then
};

DefaultProfile& defaultProfile() {
    static auto* d = new DefaultProfile;
    return *d;
}

// Returns a copy, so the lock is not held while the file is read or written.
std::string defaultProfilePath() {
    auto& d = defaultProfile();
    std::lock_guard guard(d.lock);
    return d.path.empty() ? libraryFolder() + "/" + kDefaultProfile : d.path;
}

// A file without the marker gives the line break back, which cannot match, and so counts as clear.
bool isScrambled(LPCSTR file) {
    char value[32];
    GetPrivateProfileStringA(translate(kMarkerSection, kScrambleTable).c_str(),
                             translate(kMarkerKey, kScrambleTable).c_str(), kAbsent, value,
                             sizeof value, file);
    return translate(kMarkerValue, kScrambleTable) == value;
}

// A name as it is stored in the file; null stays null (the lists of sections and keys).
struct StoredName {
    // The pointer refers either to this object's own text or to the caller's name, so the object
    // must not be copied and used after the original is gone, and the caller's name must outlive
    // it.
    StoredName(LPCSTR name, bool scrambled)
        : text(name && scrambled ? translate(name, kScrambleTable) : std::string()),
          pointer(name ? (scrambled ? text.c_str() : name) : nullptr) {}
    // Declared ahead of pointer because members are initialised in that order and pointer takes
    // its address from text.
    std::string text;
    LPCSTR pointer;
};

DWORD readString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                 LPCSTR file) {
    if (!isScrambled(file))
        return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, file);
    StoredName storedSection(section, true), storedKey(key, true);
    // The caller's default is not passed on here: it is in clear, and the unscrambling below would
    // garble it.
    DWORD n = GetPrivateProfileStringA(storedSection.pointer, storedKey.pointer, kAbsent, buffer,
                                       size, file);
    if (buffer && size && std::strcmp(buffer, kAbsent) == 0) {
        // Trailing blanks are dropped from the default, as the Windows call does for a clear file:
        // "abc  " comes back as "abc".
        std::string fallback = defaultValue ? defaultValue : "";
        while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
        return winplat::copyOut(fallback, buffer, size);
    }
    // Byte by byte: a list of names keeps its terminators.
    for (DWORD i = 0; buffer && i < n; ++i)
        buffer[i] = static_cast<char>(kUnscrambleTable[static_cast<unsigned char>(buffer[i])]);
    return n;
}

// The Windows integer call cannot parse scrambled digits, so the value is fetched as text first. A
// missing key gives the default, while a present value without leading digits gives 0; "12abc"
// gives 12.
UINT readInt(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR file) {
    if (!isScrambled(file)) return GetPrivateProfileIntA(section, key, defaultValue, file);
    char text[64];
    readString(section, key, kAbsent, text, sizeof text, file);
    if (std::strcmp(text, kAbsent) == 0) return static_cast<UINT>(defaultValue);
    return static_cast<UINT>(std::strtol(text, nullptr, 10));
}

// A write goes in the form the file has, so that what is written is read back.
BOOL writeString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file) {
    bool scrambled = isScrambled(file);
    StoredName storedSection(section, scrambled), storedKey(key, scrambled);
    std::string value = text && scrambled ? translate(text, kScrambleTable) : std::string();
    // A null text stays null, which makes the Windows call delete the key; a null key deletes the
    // whole section.
    return WritePrivateProfileStringA(storedSection.pointer, storedKey.pointer,
                                      text && scrambled ? value.c_str() : text, file);
}

bool given(LPCSTR text) {
    return text && *text;
}

// Pads to two digits and lets longer numbers run on: "Port" with 7 gives "Port07", with 123
// "Port123". A null prefix leaves the number alone.
std::string numbered(LPCSTR prefix, INT n) {
    char name[MAX_PATH];
    std::snprintf(name, sizeof name, "%s%02d", prefix ? prefix : "", n);
    return name;
}

std::string decimal(INT value) {
    return std::to_string(value);
}

// Struct values as Windows stores them: two hex digits a byte, then a checksum byte (the sum of
// the bytes).
std::string encodeStruct(const BYTE* data, UINT size) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    BYTE sum = 0;
    for (UINT i = 0; i < size; ++i) {
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 15];
        sum = static_cast<BYTE>(sum + data[i]);
    }
    text += kHex[sum >> 4];
    text += kHex[sum & 15];
    return text;
}

// The bytes are stored as they are decoded, before the checksum is known, so the caller must not
// use data when this returns false.
bool decodeStruct(const std::string& text, BYTE* data, UINT size) {
    if (text.size() != 2 * static_cast<size_t>(size) + 2) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    BYTE sum = 0;
    // One pass more than there are bytes: the last pair is the checksum, compared and not stored.
    for (UINT i = 0; i <= size; ++i) {
        int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        BYTE b = static_cast<BYTE>(high << 4 | low);
        if (i == size) return b == sum;
        data[i] = b;
        sum = static_cast<BYTE>(sum + b);
    }
    return false;
}

}  // namespace

// Writes the marker past writeString, which would see a file still without it and store it in
// clear. Entries already in the file are not converted, and later reads look for scrambled names
// only.
bool makeScrambledProfile(const char* file) {
    if (!given(file)) return false;
    return WritePrivateProfileStringA(translate(kMarkerSection, kScrambleTable).c_str(),
                                      translate(kMarkerKey, kScrambleTable).c_str(),
                                      translate(kMarkerValue, kScrambleTable).c_str(), file) != 0;
}

std::string scrambleProfileText(std::string_view text) {
    return translate(text, kScrambleTable);
}

// The path is set before the trace level is read, since that read goes to the default profile.
void startProfiles() {
    AuSrvcInitializeProfile(
        winplat::moduleForAddress(reinterpret_cast<const void*>(&startProfiles)));
    setTraceLevel(AuSrvcGetProfileInt("Debug", "TraceLevel", 0));
}

}  // namespace taskrt

using namespace taskrt;

extern "C" {

// Null or this library's own handle selects the library folder, with its environment setting;
// another module selects the folder it was loaded from. On failure the earlier path stays in
// force.
BOOL AuSrvcInitializeProfile(HINSTANCE instance) {
    std::string folder;
    HINSTANCE own =
        winplat::moduleForAddress(reinterpret_cast<const void*>(&AuSrvcInitializeProfile));
    char module[MAX_PATH];
    if (!instance || instance == own) {
        folder = libraryFolder();
    } else if (DWORD n = GetModuleFileNameA(instance, module, sizeof module); n && n < MAX_PATH) {
        folder = module;
        size_t slash = folder.find_last_of("/\\");
        folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    } else {
        return FALSE;
    }
    auto& d = defaultProfile();
    std::lock_guard guard(d.lock);
    d.path = folder + "/" + kDefaultProfile;
    return TRUE;
}

UINT AuSrvcGetProfileInt(LPCSTR section, LPCSTR key, INT defaultValue) {
    return readInt(section, key, defaultValue, defaultProfilePath().c_str());
}

DWORD AuSrvcGetProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                             DWORD size) {
    return readString(section, key, defaultValue, buffer, size, defaultProfilePath().c_str());
}

BOOL AuSrvcWriteProfileInt(LPCSTR section, LPCSTR key, INT value) {
    return writeString(section, key, decimal(value).c_str(), defaultProfilePath().c_str());
}

BOOL AuSrvcWriteProfileString(LPCSTR section, LPCSTR key, LPCSTR text) {
    return writeString(section, key, text, defaultProfilePath().c_str());
}

// The number belongs to the section here, whereas the Cf calls for private profiles number the
// key.
UINT AuSrvcGetProfileIntEx(LPCSTR sectionPrefix, INT n, LPCSTR key, INT defaultValue) {
    return AuSrvcGetProfileInt(numbered(sectionPrefix, n).c_str(), key, defaultValue);
}

DWORD AuSrvcGetProfileStringEx(LPCSTR sectionPrefix, INT n, LPCSTR key, LPCSTR defaultValue,
                               LPSTR buffer, DWORD size) {
    return AuSrvcGetProfileString(numbered(sectionPrefix, n).c_str(), key, defaultValue, buffer,
                                  size);
}

// Only builds the path and does not look whether the file exists. Up to MAX_PATH bytes are written
// to path, terminator included.
BOOL AuSrvcPrivateIntializeProfile(LPCSTR fileName, LPSTR path, DWORD) {
    if (!path || !isPlainFileName(fileName)) return FALSE;
    std::string full = libraryFolder() + "/" + fileName;
    if (full.size() >= MAX_PATH) return FALSE;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return TRUE;
}

UINT AuSrvcGetPrivateProfileInt(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR file) {
    return readInt(section, key, defaultValue, file);
}

DWORD AuSrvcGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                    DWORD size, LPCSTR file) {
    return readString(section, key, defaultValue, buffer, size, file);
}

UINT AuSrvcGetPrivateProfileIntCf(LPCSTR section, LPCSTR keyPrefix, INT n, INT defaultValue,
                                  LPCSTR file) {
    return readInt(section, numbered(keyPrefix, n).c_str(), defaultValue, file);
}

DWORD AuSrvcGetPrivateProfileStringCf(LPCSTR section, LPCSTR keyPrefix, INT n, LPCSTR defaultValue,
                                      LPSTR buffer, DWORD size, LPCSTR file) {
    return readString(section, numbered(keyPrefix, n).c_str(), defaultValue, buffer, size, file);
}

BOOL AuSrvcWritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file) {
    // A null key, which would delete the section, is refused here, unlike in
    // AuSrvcWriteProfileString; a null text still deletes the key.
    if (!given(section) || !given(key) || !given(file)) return FALSE;
    return writeString(section, key, text, file);
}

BOOL AuSrvcWritePrivateProfileInt(LPCSTR section, LPCSTR key, INT value, LPCSTR file) {
    return AuSrvcWritePrivateProfileString(section, key, decimal(value).c_str(), file);
}

BOOL AuSrvcWritePrivateProfileStruct(LPCSTR section, LPCSTR key, LPCVOID data, UINT size,
                                     LPCSTR file) {
    if (!data && size) return FALSE;
    return AuSrvcWritePrivateProfileString(
        section, key, encodeStruct(static_cast<const BYTE*>(data), size).c_str(), file);
}

BOOL AuSrvcGetPrivateProfileStruct(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                   LPCSTR file) {
    if (!given(section) || !given(key) || !given(file) || (!data && size)) return FALSE;
    // Room for the digits, the checksum, a terminator and one character more. That spare place
    // exposes a value that is too long: for 2 bytes the right text has 6 characters, and a longer
    // one comes back as 7 and fails the length check instead of passing as cut. A missing key
    // gives a single character and fails as well.
    std::string text(2 * static_cast<size_t>(size) + 4, '\0');
    DWORD n = readString(section, key, kAbsent, text.data(), static_cast<DWORD>(text.size()), file);
    text.resize(n);
    return decodeStruct(text, static_cast<BYTE*>(data), size) ? TRUE : FALSE;
}

}  // extern "C"
