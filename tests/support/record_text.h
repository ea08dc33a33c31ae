// The text fields of the byte-exact records tests fill and read: wide (UTF-16) and narrow
// fields, always terminated, the rest zeroed.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "win/windows.h"

namespace testing_support {

template <size_t N>
void setWide(WCHAR (&out)[N], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::u16string wide = winplat::utf8ToWide(text);
    std::memcpy(out, wide.data(), std::min(wide.size(), N - 1) * 2);
}

template <size_t N>
void setNarrow(CHAR (&out)[N], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min(text.size(), N - 1));
}

template <size_t N>
std::string wideText(const WCHAR (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return winplat::wideToUtf8(std::u16string(field, n));
}

}  // namespace testing_support
