// Private-profile (INI) files: parsed whole, changed in memory, written to a temporary file and
// renamed over the old one while a lock file keeps other writers out.
#include "win/ini.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/files.h"
#include "win/posix_error.h"
#include "win/system.h"

namespace {

struct Line {
    std::string text;  // the line as it stands in the file
    std::string key;   // empty unless the line is "key=value"
    std::string value;
};

struct Section {
    std::string name;
    std::vector<Line> lines;
};

struct IniFile {
    std::vector<Line> preamble;  // lines before the first section
    std::vector<Section> sections;

    Section* find(const std::string& name) {
        for (auto& s : sections)
            if (strcasecmp(s.name.c_str(), name.c_str()) == 0) return &s;
        return nullptr;
    }
};

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

Line parseEntry(const std::string& text) {
    Line line{text, {}, {}};
    std::string t = trim(text);
    if (t.empty() || t[0] == ';') return line;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return line;
    line.key = trim(std::string_view(t).substr(0, eq));
    line.value = trim(std::string_view(t).substr(eq + 1));
    return line;
}

IniFile parse(const std::string& content) {
    IniFile ini;
    std::istringstream in(content);
    std::string text;
    Section* current = nullptr;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::string t = trim(text);
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            ini.sections.push_back(
                Section{trim(t.substr(1, close == std::string::npos ? t.npos : close - 1)), {}});
            current = &ini.sections.back();
            continue;
        }
        (current ? current->lines : ini.preamble).push_back(parseEntry(text));
    }
    return ini;
}

std::string serialize(const IniFile& ini) {
    std::string out;
    for (auto& l : ini.preamble) out += l.text + "\r\n";
    for (auto& s : ini.sections) {
        out += "[" + s.name + "]\r\n";
        for (auto& l : s.lines) out += l.text + "\r\n";
    }
    return out;
}

// A file name without a folder lives in the Windows folder (our state folder).
std::string iniPath(LPCSTR fileName) {
    std::string path = winplat::toNativePath(fileName ? fileName : "");
    if (path.find('/') == std::string::npos) path = winplat::stateFolder() + "/" + path;
    return path;
}

std::string readAll(const std::string& path) {
    // One the system keeps that was left open wider (by an older instance, or by hand) is
    // tightened before it is read.
    if (winplat::inStateFolders(path)) winplat::protectStatePath(path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Serialises writers of one file across threads and processes.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) {
        auto slash = path.rfind('/');
        std::string lockPath = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
        mode_t mode = winplat::inStateFolders(path) ? winplat::stateFileMode() : 0644;
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~WriteLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool writeAtomically(const std::string& path, const std::string& content) {
    std::string temp =
        path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(GetCurrentThreadId());
    // The INI files the system keeps in its state and system folders are root's and the
    // administrators' to read; another file keeps the mode it had.
    bool state = winplat::inStateFolders(path);
    struct stat st;
    mode_t mode = state ? winplat::stateFileMode()
                        : (stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    unlink(temp.c_str());  // what a writer of this process and thread left when it died
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    if (state) winplat::protectStateFile(fd);
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Changes the file under the write lock; `change` returns false when nothing needs writing.
template <typename Change>
BOOL modify(LPCSTR fileName, Change change) {
    std::string path = iniPath(fileName);
    WriteLock lock(path);
    if (!lock.ok()) {
        winplat::setLastErrorFromErrno();
        return FALSE;
    }
    IniFile ini = parse(readAll(path));
    if (!change(ini)) return TRUE;
    if (!writeAtomically(path, serialize(ini))) {
        winplat::setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Copies a list of strings, each terminated, with one more terminator at the end. When the list
// does not fit, the last string is cut and the result is size - 2, as Win32 reports it.
DWORD copyList(const std::vector<std::string>& items, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    DWORD pos = 0;
    for (auto& item : items) {
        if (pos + item.size() + 2 > size) {
            DWORD room = size - 2 - pos;
            std::memcpy(buffer + pos, item.data(), room);
            buffer[size - 2] = 0;
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buffer + pos, item.c_str(), item.size() + 1);
        pos += static_cast<DWORD>(item.size() + 1);
    }
    buffer[pos] = 0;
    return pos;
}

DWORD copyString(const std::string& text, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return n;
}

std::string unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

extern "C" {

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName) {
    IniFile ini = parse(readAll(iniPath(fileName)));
    if (!section) {
        std::vector<std::string> names;
        for (auto& s : ini.sections) names.push_back(s.name);
        return copyList(names, buffer, size);
    }
    Section* s = ini.find(section);
    if (!key) {
        std::vector<std::string> keys;
        if (s)
            for (auto& l : s->lines)
                if (!l.key.empty()) keys.push_back(l.key);
        return copyList(keys, buffer, size);
    }
    if (s) {
        for (auto& l : s->lines)
            if (!l.key.empty() && strcasecmp(l.key.c_str(), key) == 0)
                return copyString(unquote(l.value), buffer, size);
    }
    std::string fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copyString(fallback, buffer, size);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
    char buffer[64];
    const char* marker = "\x01";  // stands for a missing key; no value can hold it
    GetPrivateProfileStringA(section, key, marker, buffer, sizeof buffer, fileName);
    if (std::strcmp(buffer, marker) == 0) return static_cast<UINT>(defaultValue);
    const char* p = buffer;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int base = (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16 : 10;
    if (base == 16) p += 2;
    unsigned long value = std::strtoul(p, nullptr, base);
    return static_cast<UINT>(negative ? -static_cast<long>(value) : static_cast<long>(value));
}

DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName) {
    IniFile ini = parse(readAll(iniPath(fileName)));
    std::vector<std::string> entries;
    if (Section* s = section ? ini.find(section) : nullptr)
        for (auto& l : s->lines)
            if (!l.key.empty()) entries.push_back(l.key + "=" + l.value);
    return copyList(entries, buffer, size);
}

DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName) {
    return GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, size, fileName);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
    if (!section || !fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return modify(fileName, [&](IniFile& ini) {
        Section* s = ini.find(section);
        if (!key) {
            if (!s) return false;
            ini.sections.erase(ini.sections.begin() + (s - ini.sections.data()));
            return true;
        }
        if (!s) {
            if (!value) return false;
            ini.sections.push_back(Section{section, {}});
            s = &ini.sections.back();
        }
        for (size_t i = 0; i < s->lines.size(); ++i) {
            if (s->lines[i].key.empty() || strcasecmp(s->lines[i].key.c_str(), key) != 0) continue;
            if (!value)
                s->lines.erase(s->lines.begin() + i);
            else
                s->lines[i] = parseEntry(s->lines[i].key + "=" + value);
            return true;
        }
        if (!value) return false;
        // New keys go after the last entry, before trailing blank lines of the section.
        size_t at = s->lines.size();
        while (at > 0 && trim(s->lines[at - 1].text).empty()) --at;
        s->lines.insert(s->lines.begin() + at, parseEntry(std::string(key) + "=" + value));
        return true;
    });
}

BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR entries, LPCSTR fileName) {
    if (!section || !fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return modify(fileName, [&](IniFile& ini) {
        Section* s = ini.find(section);
        if (!entries) {
            if (!s) return false;
            ini.sections.erase(ini.sections.begin() + (s - ini.sections.data()));
            return true;
        }
        if (!s) {
            ini.sections.push_back(Section{section, {}});
            s = &ini.sections.back();
        }
        s->lines.clear();
        for (const char* p = entries; *p; p += std::strlen(p) + 1)
            s->lines.push_back(parseEntry(p));
        return true;
    });
}

}  // extern "C"
