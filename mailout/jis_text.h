// Text of the active code page (UTF-8, or 932) as mail carries Japanese: ISO-2022-JP, with ASCII
// and JIS X 0208 only (half-width katakana become full-width), each line ending in ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailout {

// One character as ISO-2022-JP writes it: an ASCII byte, or the two bytes of a JIS X 0208 code.
struct JisChar {
    uint8_t first = 0;
    uint8_t second = 0;
    bool wide = false;
};

// JIS X 0208 "〓" for a character that ISO-2022-JP cannot carry.
constexpr JisChar kGeta{0x22, 0x2E, true};

// The characters of `text` (in `codePage`, CP_ACP by default): line ends (CR, LF, CR LF) become
// one LF; controls other than TAB and LF become "?", so no escape or shift can come from the text.
std::vector<JisChar> toJisChars(std::string_view text, unsigned codePage = 0);

// `chars` written as ISO-2022-JP: ESC $ B before double-byte runs, ESC ( B before the single-byte
// character that follows one, and a closing ESC ( B when the text ends double-byte.
std::string writeIso2022Jp(const std::vector<JisChar>& chars, size_t from = 0,
                           size_t to = SIZE_MAX);

// The whole conversion: toJisChars then writeIso2022Jp, every line (at LF) closed in ASCII.
std::string toIso2022Jp(std::string_view text, unsigned codePage = 0);

// A header value as RFC 2047 encoded words ("=?ISO-2022-JP?B?...?=", each at most 75 characters,
// folded with CRLF and a space); printable ASCII that needs no encoding stays as it is.
std::string headerText(std::string_view text, unsigned codePage = 0);

}  // namespace mailout
