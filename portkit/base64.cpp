// Base64 with the RFC 2045 alphabet, into caller-sized buffers.
#include <cstring>

#include "portkit/utility.h"
#include "win/windows.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, "=" among them, count as 0.
unsigned sextet(char c) {
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    return p ? static_cast<unsigned>(p - kAlphabet) : 0;
}

BOOL overflow() {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
}

}  // namespace

extern "C" {

BOOL CmEncodeBase64(LPCSTR input, DWORD outputSize, LPSTR output) {
    if (!input || !output || outputSize == 0) return overflow();
    auto* in = reinterpret_cast<const unsigned char*>(input);
    size_t length = std::strlen(input);
    DWORD pos = 0;
    for (size_t i = 0; i < length; i += 3) {
        if (pos + 4 >= outputSize) {  // each group needs room for itself and one byte more
            output[pos] = 0;
            return overflow();
        }
        size_t left = length - i;
        unsigned bits =
            (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        output[pos++] = kAlphabet[(bits >> 18) & 63];
        output[pos++] = kAlphabet[(bits >> 12) & 63];
        output[pos++] = left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
        output[pos++] = left > 2 ? kAlphabet[bits & 63] : '=';
    }
    output[pos] = 0;
    SetLastError(0);
    return TRUE;
}

BOOL CmDecodeBase64(LPCSTR input, DWORD outputSize, LPSTR output) {
    if (!input || !output) return overflow();
    size_t length = std::strlen(input);
    size_t groups = (length + 3) / 4;
    if (outputSize <= 1 + 3 * groups) return overflow();
    DWORD pos = 0;
    for (size_t g = 0; g < groups; ++g) {
        unsigned bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t i = g * 4 + k;
            bits = (bits << 6) |
                   (i < length ? sextet(input[i]) : 0);  // a short group is completed with 0
        }
        output[pos++] = static_cast<char>(bits >> 16);
        output[pos++] = static_cast<char>(bits >> 8);
        output[pos++] = static_cast<char>(bits);
    }
    output[pos] = 0;
    SetLastError(0);
    return TRUE;
}

}  // extern "C"
