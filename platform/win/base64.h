// Base64 with the RFC 2045 alphabet: I/O-free and header-only, so that codecs can use it without
// linking anything.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace winplat {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The encoding of `bytes`, padded with "=".
inline std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        unsigned bits =
            (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        out += kBase64Alphabet[(bits >> 18) & 63];
        out += kBase64Alphabet[(bits >> 12) & 63];
        out += left > 1 ? kBase64Alphabet[(bits >> 6) & 63] : '=';
        out += left > 2 ? kBase64Alphabet[bits & 63] : '=';
    }
    return out;
}

// The bytes of `text`, three for each group of four characters (a short last group is completed
// with zeros); characters outside the alphabet, "=" among them, count as 0.
inline std::string decodeBase64(std::string_view text) {
    auto sextet = [](char c) -> unsigned {
        const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
        return p ? static_cast<unsigned>(p - kBase64Alphabet) : 0;
    };
    std::string out;
    size_t groups = (text.size() + 3) / 4;
    out.reserve(3 * groups);
    for (size_t g = 0; g < groups; ++g) {
        unsigned bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t i = g * 4 + k;
            bits = (bits << 6) | (i < text.size() ? sextet(text[i]) : 0);
        }
        out += static_cast<char>(bits >> 16);
        out += static_cast<char>(bits >> 8);
        out += static_cast<char>(bits);
    }
    return out;
}

}  // namespace winplat
