// Code-page conversions (own UTF-8 codec, iconv for code page 932) and the Win32 string helpers.
#include "win/codepage.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "win/errors.h"

namespace {

// Converts text between UTF-16 and two byte encodings, UTF-8 by hand-written code and page 932
// through iconv, and builds the Win32 string functions on top. Callers name a page or a pseudo
// page such as CP_ACP, which resolve() turns into the process-wide page held in ansiPage(). The
// exported conversions check their arguments, convert into a local string and only then copy to
// the caller's buffer. Character stepping relies on charLength, and case-insensitive comparison on
// upper(), so each rule lives in one place.
constexpr char16_t kReplacement = 0xFFFD;

// Just the exact text "932" selects Shift-JIS; an unset variable or other content means UTF-8.
UINT initialAnsiPage() {
    const char* env = std::getenv("PORTWISE_ACP");
    if (env && std::strcmp(env, "932") == 0) return CP_SHIFT_JIS;
    return CP_UTF8;
}

// The environment is read once, on first use, when the static is initialized. After that
// setAnsiCodePage is what changes the page, and the atomic lets threads read it meanwhile.
std::atomic<UINT>& ansiPage() {
    static std::atomic<UINT> page{initialAnsiPage()};
    return page;
}

// Page numbers other than the three pseudo pages pass through unchanged, even unsupported ones, so
// a caller that must refuse those checks supported() on the result.
UINT resolve(UINT codePage) {
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP)
        return ansiPage().load();
    return codePage;
}

bool supported(UINT page) {
    return page == CP_UTF8 || page == CP_SHIFT_JIS;
}

// The gap from 0xA0 to 0xDF is deliberate: half-width katakana are single bytes there.
bool isSjisLead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
// Trail bytes overlap ASCII, the backslash 0x5C included, so a byte of 932 text can't be
// classified without knowing where its character starts.
bool isSjisTrail(unsigned char c) {
    return c >= 0x40 && c <= 0xFC && c != 0x7F;
}

// Length of a valid UTF-8 sequence at p, or 0 when it is not one.
size_t utf8Sequence(const unsigned char* p, size_t avail, char32_t* out) {
    // Reads p[0] at once, so avail must be at least 1. When the result is 0, *out is not written.
    unsigned char c = p[0];
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    size_t len;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
    // reach. Surrogates and values above 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return len;
}

// Appends to out. In strict mode the first bad byte ends the work and leaves what was decoded so
// far in out.
bool decodeUtf8(std::string_view in, bool strict, std::u16string& out) {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        size_t len = utf8Sequence(p + i, in.size() - i, &cp);
        if (len == 0) {
            if (strict) return false;
            // One replacement per bad byte, then a new try at the next one: E2 82 41 gives two
            // U+FFFD and then "A".
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Splits the value into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper ten
        // bits are 0x3D and its lower ten 0x200, which gives D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

// Writes one to four bytes, six bits in each continuation byte: U+20AC becomes E2 82 AC. It
// doesn't check for surrogates; nextCodePoint has already replaced them.
void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-16 code point at text[i]; lone surrogates come back as U+FFFD.
char32_t nextCodePoint(std::u16string_view text, size_t& i) {
    // Moves i past the unit, and past the second one too when a pair is joined, so the caller's
    // loop needs no step of its own.
    char16_t u = text[i++];
    if (u >= 0xD800 && u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (text[i++] - 0xDC00));
    if (u >= 0xD800 && u <= 0xDFFF) return kReplacement;
    return u;
}

void encodeUtf8(std::u16string_view in, std::string& out) {
    for (size_t i = 0; i < in.size();) appendUtf8(nextCodePoint(in, i), out);
}

// One iconv descriptor per thread and direction; iconv state is not shareable.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    // iconv_open reports failure as (iconv_t)-1, not as null.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts as much as possible; returns iconv's errno (0 when all was converted).
    int convert(const char*& in, size_t& inLeft, std::string& out) {
        // Resets the conversion state, so a call that stopped on bad input doesn't affect the next
        // one on this thread.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buf[256];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            size_t r = iconv(cd_, const_cast<char**>(&in), &inLeft, &o, &oLeft);
            out.append(buf, o - buf);
            // E2BIG only says that buf is full, so the loop goes on with an empty buffer. After
            // another error, in and inLeft stand at the input that could not be converted, and
            // callers resume from there.
            if (r == static_cast<size_t>(-1) && errno != E2BIG) return errno;
        }
        return 0;
    }

private:
    iconv_t cd_;
};

bool decodeSjis(std::string_view in, bool strict, std::u16string& out) {
    // The byte order is spelled out so that iconv adds no byte order mark, and the loop at the end
    // joins the bytes in that same order.
    thread_local Iconv cd("UTF-16LE", "CP932");
    if (!cd.ok()) return false;
    const char* p = in.data();
    size_t left = in.size();
    std::string bytes;
    while (left > 0) {
        if (cd.convert(p, left, bytes) == 0) break;
        if (strict) return false;
        bytes.append("\xFD\xFF", 2);  // U+FFFD, little-endian
        // Skips a whole two-byte character when the bytes have that shape, otherwise one byte. The
        // result is at least 1 while left is above 0, so the loop moves forward.
        size_t skip = winplat::charLength(CP_SHIFT_JIS, p, left);
        p += skip, left -= skip;
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return true;
}

// Characters that page 932 lacks become defaultChar. *usedDefault is set to true but not cleared
// here, so the caller has to start it at false.
void encodeSjis(std::u16string_view in, char defaultChar, bool* usedDefault, std::string& out) {
    thread_local Iconv cd("CP932", "UTF-16LE");
    std::string le;
    le.reserve(in.size() * 2);
    for (char16_t u : in)
        le.push_back(static_cast<char>(u & 0xFF)), le.push_back(static_cast<char>(u >> 8));
    const char* p = le.data();
    size_t left = le.size();
    while (left > 0) {
        if (!cd.ok() || cd.convert(p, left, out) == 0) break;
        out.push_back(defaultChar);
        if (usedDefault) *usedDefault = true;
        size_t skip = 2;
        char16_t u = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8);
        // A surrogate pair takes four bytes and is skipped as a whole, so U+1F600 yields one
        // default character and not two.
        if (u >= 0xD800 && u <= 0xDBFF && left >= 4) skip = 4;
        p += skip, left -= std::min(skip, left);
    }
}

// Created once and kept for the life of the process. Naming C.UTF-8 makes case mapping independent
// of the locale the program has set.
locale_t caseLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Maps one unit to one unit. Surrogate halves, and characters whose upper case doesn't fit in 16
// bits, come back unchanged, as do non-ASCII characters when the locale can't be created.
char16_t upper(char16_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    locale_t loc = caseLocale();
    if (!loc) return c;
    wint_t u = towupper_l(c, loc);
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

size_t cStringLength(LPCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

namespace winplat {

BOOL setAnsiCodePage(UINT codePage) {
    // The page is not resolved first, so the pseudo page CP_ACP is refused too; the current page
    // then stays as it was.
    if (!supported(codePage)) return FALSE;
    ansiPage().store(codePage);
    return TRUE;
}

size_t charLength(UINT codePage, const char* p, size_t avail) {
    if (avail == 0) return 0;
    auto c = static_cast<unsigned char>(p[0]);
    UINT page = resolve(codePage);
    // A lead byte without a valid trail counts as one byte: 81 20 gives 1, since 0x20 is below
    // 0x40.
    if (page == CP_SHIFT_JIS)
        return (isSjisLead(c) && avail >= 2 && isSjisTrail(static_cast<unsigned char>(p[1]))) ? 2
                                                                                              : 1;
    char32_t cp;
    size_t len = utf8Sequence(reinterpret_cast<const unsigned char*>(p), avail, &cp);
    return len ? len : 1;
}

bool isAnsiAlpha(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return resolve(CP_ACP) == CP_SHIFT_JIS && c >= 0xA6 && c <= 0xDF;
}

// Replaces bad input and reports no error. A page other than 932 is treated as UTF-8, unsupported
// numbers included.
std::u16string toWide(std::string_view text, UINT codePage) {
    std::u16string out;
    if (resolve(codePage) == CP_SHIFT_JIS)
        decodeSjis(text, false, out);
    else
        decodeUtf8(text, false, out);
    return out;
}

std::string fromWide(std::u16string_view text, UINT codePage) {
    std::string out;
    if (resolve(codePage) == CP_SHIFT_JIS)
        encodeSjis(text, '?', nullptr, out);
    else
        encodeUtf8(text, out);
    return out;
}

// Compares the upper-case forms unit by unit; if one text is a prefix of the other, the shorter
// sorts first.
int compareNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Uses the same mapping as compareNoCase, so two keys are equal exactly when that function returns
// 0. The length does not change.
std::u16string foldCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = upper(c);
    return out;
}

}  // namespace winplat

extern "C" {

UINT GetACP() {
    return ansiPage().load();
}
UINT GetOEMCP() {
    return ansiPage().load();
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte, LPWSTR wide,
                        int cchWide) {
    UINT page = resolve(codePage);
    if (!mb || cbMultiByte == 0 || cchWide < 0 || (cchWide > 0 && !wide) || !supported(page)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means terminated text and counts the terminator: "abc" with -1 returns 4,
    // but with 3 returns 3 and writes no terminator.
    size_t len = cbMultiByte < 0 ? std::strlen(mb) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    bool ok = page == CP_SHIFT_JIS ? decodeSjis({mb, len}, strict, out)
                                   : decodeUtf8({mb, len}, strict, out);
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // A zero capacity asks for the size needed; nothing is written.
    if (cchWide == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWide)) {
        // The part that fits is still copied, though the call returns 0 and sets an error.
        std::memcpy(wide, out.data(), cchWide * sizeof(WCHAR));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR mb,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    UINT page = resolve(codePage);
    if (!wide || cchWide == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !mb) || !supported(page)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t len = cchWide < 0 ? cStringLength(wide) + 1 : static_cast<size_t>(cchWide);
    std::string out;
    bool used = false;
    if (page == CP_SHIFT_JIS)
        encodeSjis({wide, len}, defaultChar ? *defaultChar : '?', &used, out);
    else
        encodeUtf8({wide, len}, out);
    // Stored before the size checks, so a size query reports it too. It is FALSE for UTF-8, where
    // defaultChar plays no part.
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        std::memcpy(mb, out.data(), cbMultiByte);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(mb, out.data(), out.size());
    return static_cast<int>(out.size());
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE c) {
    return resolve(codePage) == CP_SHIFT_JIS && isSjisLead(c) ? TRUE : FALSE;
}
BOOL IsDBCSLeadByte(BYTE c) {
    return IsDBCSLeadByteEx(CP_ACP, c);
}

LPSTR CharNextA(LPCSTR current) {
    if (!*current) return const_cast<LPSTR>(current);
    // A character never runs past the terminator: count the bytes available up to 4.
    size_t avail = 1;
    while (avail < 4 && current[avail]) ++avail;
    return const_cast<LPSTR>(current + winplat::charLength(CP_ACP, current, avail));
}

LPSTR CharPrevA(LPCSTR start, LPCSTR current) {
    if (current <= start) return const_cast<LPSTR>(start);
    // Walks forward from start, because a trail byte on page 932 can look like a character of its
    // own. With 83 5C 41 and current at the third byte, the result is the first byte, not the 5C.
    // The cost grows with the distance from start.
    LPCSTR p = start, prev = start;
    while (p < current) {
        prev = p;
        LPCSTR next = CharNextA(p);
        // CharNextA stays put on a terminator, so this ends the walk if the string stops before
        // current.
        if (next == p) break;
        p = next;
    }
    return const_cast<LPSTR>(prev);
}

BOOL IsCharAlphaA(CHAR ch) {
    return winplat::isAnsiAlpha(static_cast<unsigned char>(ch)) ? TRUE : FALSE;
}

int lstrlenA(LPCSTR s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}
int lstrlenW(LPCWSTR s) {
    return s ? static_cast<int>(cStringLength(s)) : 0;
}

// maxChars includes the terminator: "hello" with 4 gives "hel", and 1 gives an empty string. Bad
// arguments return null and leave dest untouched.
LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int maxChars) {
    if (!dest || !src || maxChars <= 0) return nullptr;
    int i = 0;
    for (; i < maxChars - 1 && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int maxChars) {
    if (!dest || !src || maxChars <= 0) return nullptr;
    int i = 0;
    for (; i < maxChars - 1 && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

// Null counts as an empty string here and in the three comparisons that follow. The order is by
// byte value, reduced to -1, 0 or 1.
int lstrcmpA(LPCSTR a, LPCSTR b) {
    int r = std::strcmp(a ? a : "", b ? b : "");
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Goes through UTF-16 by way of the ANSI page, so letters beyond ASCII are matched without regard
// to case too.
int lstrcmpiA(LPCSTR a, LPCSTR b) {
    return winplat::compareNoCase(winplat::toWide(a ? a : ""), winplat::toWide(b ? b : ""));
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    std::u16string_view x = a ? a : u"", y = b ? b : u"";
    int r = x.compare(y);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return winplat::compareNoCase(a ? a : u"", b ? b : u"");
}

}  // extern "C"
