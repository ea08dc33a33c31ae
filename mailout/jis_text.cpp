// Conversion of the active code page's text to ISO-2022-JP through Unicode and iconv's EUC-JP.
#include "mailout/jis_text.h"

#include <iconv.h>

#include <cstring>

#include "win/base64.h"
#include "win/codepage.h"

namespace mailout {
namespace {

// Turns text of a Windows code page into the 7-bit Japanese encoding used in mail bodies and
// headers. The text becomes UTF-16, then code points, then full-width kana, and each remaining
// non-ASCII character goes through iconv to a two-byte JIS code. The resulting JisChar list is the
// common form from which the body and header writers work. Because writing is separate from
// conversion, a writer can cut the list between any two characters and still produce pieces that
// begin and end in ASCII.
constexpr uint8_t kEsc = 0x1B;
// Longest encoded word RFC 2047 allows, and the fixed part of ours around the Base64 text.
constexpr size_t kEncodedWordMax = 75;
constexpr std::string_view kWordHead = "=?ISO-2022-JP?B?";
constexpr std::string_view kWordTail = "?=";
// Header text longer than this is encoded (and so folded) even when it is plain ASCII.
constexpr size_t kPlainHeaderMax = 70;

// Full-width forms of the half-width katakana U+FF61..U+FF9F, in order.
constexpr char16_t kFullWidthKana[] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9,
    0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB,
    0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1,
    0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5,
    0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4, 0x30E6, 0x30E8, 0x30E9,
    0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C};
// The table is indexed by the distance from U+FF61, so it must have exactly one entry for each of
// the 63 code points.
static_assert(sizeof(kFullWidthKana) / sizeof(kFullWidthKana[0]) == 0xFF9F - 0xFF61 + 1);
constexpr char32_t kHalfVoiced = 0xFF9E, kHalfSemiVoiced = 0xFF9F;

// Whether the full-width kana takes the voiced mark as the next code point (KA..TO, HA..HO).
bool takesVoiced(char32_t kana) {
    // In these ranges the voiced form directly follows its base. U+30C3, the small TU, lies among
    // them but takes no mark. From HA on, kana come in threes (plain, voiced, semi-voiced), so
    // only every third one is a base. The test is meant for the unvoiced kana that the table
    // yields.
    return (kana >= 0x30AB && kana <= 0x30C8 && kana != 0x30C3) ||
           (kana >= 0x30CF && kana <= 0x30DB && (kana - 0x30CF) % 3 == 0);
}
bool takesSemiVoiced(char32_t kana) {
    return kana >= 0x30CF && kana <= 0x30DB && (kana - 0x30CF) % 3 == 0;
}

std::u32string codePoints(std::u16string_view wide) {
    std::u32string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // Joins a surrogate pair: D842 DFB7 gives 0x10000 + 0x10800 + 0x3B7 = U+20BB7. An unpaired
        // surrogate passes through as it is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        out += c;
    }
    return out;
}

// Half-width katakana made full-width, a following sound mark joined where a kana takes it.
std::u32string fullWidthKana(const std::u32string& in) {
    std::u32string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c < 0xFF61 || c > 0xFF9F) {
            out += c;
            continue;
        }
        char32_t full = kFullWidthKana[c - 0xFF61];
        // Zero stands for the end of the text and matches neither sound mark.
        char32_t next = i + 1 < in.size() ? in[i + 1] : 0;
        // VU does not directly follow U in Unicode, so the plus-one rule below cannot reach it.
        if (next == kHalfVoiced && full == 0x30A6) {
            full = 0x30F4;  // VU
            ++i;
        } else if (next == kHalfVoiced && takesVoiced(full)) {
            // U+FF76 U+FF9E becomes KA U+30AB, then GA U+30AC. The extra step of i consumes the
            // mark so that it is not written again. A mark that no kana takes goes through the
            // table and becomes a character of its own.
            full += 1;
            ++i;
        } else if (next == kHalfSemiVoiced && takesSemiVoiced(full)) {
            // The semi-voiced form is two after its base: HA U+30CF becomes PA U+30D1.
            full += 2;
            ++i;
        }
        out += full;
    }
    return out;
}

// Encodes one code point for iconv's UTF-8 input, six bits to each trailing byte: U+3042 becomes
// E3 81 82.
std::string utf8Of(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// One iconv conversion to EUC-JP (Microsoft's variant first, for the 932 page's extensions).
class EucJp {
public:
    EucJp() {
        cd_ = iconv_open("EUC-JP-MS", "UTF-8");
        if (cd_ == reinterpret_cast<iconv_t>(-1)) cd_ = iconv_open("EUC-JP", "UTF-8");
    }
    ~EucJp() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    EucJp(const EucJp&) = delete;
    EucJp& operator=(const EucJp&) = delete;

    // The JIS X 0208 code of a non-ASCII character, or the geta mark.
    JisChar convert(char32_t c) {
        // With neither converter available, every character passed in becomes the geta mark and
        // the text keeps its length.
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return kGeta;
        std::string in = utf8Of(c);
        char out[8];
        char* inPtr = in.data();
        size_t inLeft = in.size();
        char* outPtr = out;
        size_t outLeft = sizeof(out);
        // Returns the descriptor to its initial state, so that a failed conversion before this one
        // cannot affect the next character.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        size_t done = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
        size_t made = sizeof(out) - outLeft;
        auto b0 = static_cast<uint8_t>(out[0]), b1 = static_cast<uint8_t>(out[1]);
        // Only the two-byte form is JIS X 0208 (0x8E is half-width kana, 0x8F JIS X 0212).
        if (done == static_cast<size_t>(-1) || made != 2 || b0 < 0xA1 || b0 > 0xFE || b1 < 0xA1 ||
            b1 > 0xFE)
            return kGeta;
        // EUC-JP is the JIS code with the high bit set on both bytes: U+3042 comes back as A4 A2
        // and is stored as 24 22.
        return JisChar{static_cast<uint8_t>(b0 - 0x80), static_cast<uint8_t>(b1 - 0x80), true};
    }

private:
    iconv_t cd_;
};

}  // namespace

std::vector<JisChar> toJisChars(std::string_view text, unsigned codePage) {
    // Kana must be widened before the conversion: half-width ones would come back in the 0x8E
    // form, which convert replaces with the geta mark.
    std::u32string points = fullWidthKana(codePoints(winplat::toWide(text, codePage)));
    std::vector<JisChar> out;
    out.reserve(points.size());
    EucJp euc;
    for (size_t i = 0; i < points.size(); ++i) {
        char32_t c = points[i];
        if (c == '\r') {
            if (i + 1 < points.size() && points[i + 1] == '\n') ++i;
            c = '\n';
        }
        if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            // Space to "~", TAB and LF stay single bytes. DEL and the controls up to U+009F fall
            // to the next branch and become "?".
            out.push_back(JisChar{static_cast<uint8_t>(c), 0, false});
        } else if (c < 0xA0) {
            out.push_back(JisChar{'?', 0, false});
        } else {
            out.push_back(euc.convert(c));
        }
    }
    return out;
}

std::string writeIso2022Jp(const std::vector<JisChar>& chars, size_t from, size_t to) {
    std::string out;
    bool wide = false;
    // The default end is SIZE_MAX, so it is cut to the list before use.
    to = std::min(to, chars.size());
    for (size_t i = from; i < to; ++i) {
        const JisChar& c = chars[i];
        // An escape is written only when the width changes. One wide character 24 22 alone takes 8
        // bytes: three to open, two for the code and three to close.
        if (c.wide != wide) {
            out += static_cast<char>(kEsc);
            out += c.wide ? "$B" : "(B";
            wide = c.wide;
        }
        out += static_cast<char>(c.first);
        if (c.wide) out += static_cast<char>(c.second);
    }
    if (wide) {
        out += static_cast<char>(kEsc);
        out += "(B";
    }
    return out;
}

std::string toIso2022Jp(std::string_view text, unsigned codePage) {
    std::vector<JisChar> chars = toJisChars(text, codePage);
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= chars.size(); ++i) {
        // The loop runs one step past the end so that a last line without LF is written too. The
        // LF is added outside writeIso2022Jp, after the line has returned to ASCII.
        if (i == chars.size() || (!chars[i].wide && chars[i].first == '\n')) {
            out += writeIso2022Jp(chars, start, i);
            if (i < chars.size()) out += '\n';
            start = i + 1;
        }
    }
    return out;
}

std::string headerText(std::string_view text, unsigned codePage) {
    std::vector<JisChar> chars = toJisChars(text, codePage);
    // Text containing "=?" is encoded although it is ASCII, since a reader could take it for an
    // encoded word.
    bool plain = chars.size() <= kPlainHeaderMax && text.find("=?") == std::string_view::npos;
    // TAB and LF also rule out the plain form, so a line break in the value ends up inside Base64
    // and cannot start a new header line.
    for (const JisChar& c : chars) plain = plain && !c.wide && c.first >= 0x20 && c.first < 0x7F;
    if (plain) {
        std::string out;
        for (const JisChar& c : chars) out += static_cast<char>(c.first);
        return out;
    }
    // Each word holds whole characters and closes in ASCII, so that it decodes on its own.
    const size_t rawMax = (kEncodedWordMax - kWordHead.size() - kWordTail.size()) / 4 * 3;
    std::string out;
    size_t start = 0;
    while (start < chars.size()) {
        // Taking one character before measuring means each pass moves forward; a single character
        // needs at most 8 bytes. Sizes are measured on the written form because the escapes count
        // too.
        size_t end = start + 1;
        while (end < chars.size() && writeIso2022Jp(chars, start, end + 1).size() <= rawMax) ++end;
        // Folding goes only between words. Readers drop the white space between adjacent encoded
        // words, so the pieces join without a gap.
        if (!out.empty()) out += "\r\n ";
        out += kWordHead;
        out += winplat::encodeBase64(writeIso2022Jp(chars, start, end));
        out += kWordTail;
        start = end;
    }
    return out;
}

}  // namespace mailout
