// Fuzz target: a typed IPP port URL checked, stored and split. A URL the rules take is stored in a
// form that is known as one, with no control character and a port within 65535.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/ipp/ipp_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string typed(reinterpret_cast<const char*>(data), size);
    std::string stored;
    std::string why = ipp::checkUrl(typed, stored);
    ipp::UrlParts parts = ipp::splitUrl(typed);
    (void)parts;
    if (!why.empty()) {
        if (!stored.empty()) __builtin_trap();  // a refused URL stores nothing
        return 0;
    }
    if (!ipp::isStoredUrl(stored)) __builtin_trap();
    for (unsigned char c : stored)
        if (c < 0x20 || c == 0x7F) __builtin_trap();
    ipp::UrlParts kept = ipp::splitUrl(stored);
    if (kept.host.empty() || kept.port > 65535) __builtin_trap();
    return 0;
}
