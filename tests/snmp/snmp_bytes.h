// Test helpers for the SNMP codec: messages written out by hand, as hex or as nested elements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace snmp_bytes {

// "30 0a 02 01 00" -> bytes; spaces are ignored.
inline std::string hex(const std::string& text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : throw std::invalid_argument("hex: " + text);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("hex: odd digits in " + text);
    return out;
}

// Bytes -> "30 0a 02 01 00", for messages in failures.
inline std::string toHex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
        out += buf;
    }
    return out;
}

// One element with its length field written in the shortest form.
inline std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xff) {
        out += {'\x81', static_cast<char>(n)};
    } else {
        out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    }
    return out + content;
}

inline const uint8_t* data(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace snmp_bytes
