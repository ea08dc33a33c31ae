// Checks of IP addresses, host names and mail addresses typed into the port and mail dialogs.
#include <cstdio>
#include <cstring>

#include "portkit/utility.h"
#include "win/windows.h"

namespace {

constexpr size_t kMaxMailAddress = 1024;  // an address must be shorter than this

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Four dot-separated runs of one to three digits and nothing else.
bool isDottedShape(const char* text) {
    int parts = 0, digits = 0;
    for (const char* p = text;; ++p) {
        if (isDigit(*p)) {
            if (++digits > 3) return false;
        } else if (*p == '.' || *p == 0) {
            if (digits == 0) return false;
            ++parts, digits = 0;
            if (*p == 0) return parts == 4;
        } else {
            return false;
        }
    }
}

bool isHostSeparator(char c) {
    return c == '.' || c == '-' || c == '_';
}

}  // namespace

extern "C" {

BOOL CmCheckIPAddress(LPSTR text) {
    if (!text) return FALSE;
    unsigned parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (!isDigit(*p)) return FALSE;  // every number starts with a digit
        unsigned value = 0;
        while (isDigit(*p)) {
            value = value * 10 + (*p++ - '0');
            if (value > 255) return FALSE;
        }
        parts[count++] = value;
        if (*p == 0) break;
        if (*p != '.' || count == 4) return FALSE;
        ++p;
    }
    if (count != 4) return FALSE;
    // The normal form is never longer than the text it replaces.
    std::snprintf(text, std::strlen(text) + 1, "%u.%u.%u.%u", parts[0], parts[1], parts[2],
                  parts[3]);
    return TRUE;
}

int CmCheckDNSName(LPCSTR text) {
    if (!text || !*text) return 0;
    int length = static_cast<int>(std::strlen(text));
    if (isDottedShape(text)) return length;  // a dotted address: the parts are not range-tested
    if (text[0] == '.') return 0;
    char previous = 0;
    for (const char* p = text; *p; previous = *p++) {
        auto c = static_cast<unsigned char>(*p);
        if (winplat::isAnsiAlpha(c) || isDigit(*p) || *p == '-' || *p == '_') continue;
        if (*p == '.' && !isHostSeparator(previous)) continue;
        return 0;
    }
    return isHostSeparator(text[length - 1]) ? 0 : length;
}

int CmCheckMailAddr(LPCSTR text) {
    if (!text) return 0;
    size_t length = strnlen(text, kMaxMailAddress);
    if (length >= kMaxMailAddress) return 0;
    const char* at = std::strchr(text, '@');
    if (!at || std::strchr(at + 1, '@')) return 0;
    char user[kMaxMailAddress];
    std::memcpy(user, text, at - text);
    user[at - text] = 0;
    if (!CmCheckDNSName(user) || !CmCheckDNSName(at + 1)) return 0;
    return static_cast<int>(length);
}

}  // extern "C"
