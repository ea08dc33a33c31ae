// Base64 with the RFC 2045 alphabet, into caller-sized buffers.
#include <cstring>
#include <string>

#include "portkit/utility.h"
#include "win/base64.h"
#include "win/windows.h"

namespace {

BOOL overflow() {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
}

}  // namespace

extern "C" {

BOOL CmEncodeBase64(LPCSTR input, DWORD outputSize, LPSTR output) {
    if (!input || !output || outputSize == 0) return overflow();
    std::string encoded = winplat::encodeBase64(input);
    if (encoded.size() >= outputSize) {
        // What fits, whole groups of four, as before the room ran out.
        size_t fits = outputSize > 4 ? (outputSize - 1) / 4 * 4 : 0;
        std::memcpy(output, encoded.data(), fits);
        output[fits] = 0;
        return overflow();
    }
    std::memcpy(output, encoded.c_str(), encoded.size() + 1);
    SetLastError(0);
    return TRUE;
}

BOOL CmDecodeBase64(LPCSTR input, DWORD outputSize, LPSTR output) {
    if (!input || !output) return overflow();
    std::string decoded = winplat::decodeBase64(input);
    if (outputSize <= decoded.size() + 1) return overflow();
    std::memcpy(output, decoded.data(), decoded.size());
    output[decoded.size()] = 0;
    SetLastError(0);
    return TRUE;
}

}  // extern "C"
