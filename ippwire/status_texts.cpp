// The texts of IPP statuses and of the control calls' results (the library's own string table)
// and their lookup.
#include "ippwire/ippwire.h"
#include "win/windows.h"

namespace {

constexpr UINT kUnknownStatus = 1000;
// The text of a control call's result r is kept under kResultTexts - r (results are 0 or less).
constexpr int kResultTexts = 2000;

const winplat::ResourceString kStrings[] = {
    {kUnknownStatus, "Unknown error occured."},
#define IPP_STATUS(number, name, keyword) {number, keyword},
#define IPPWIRE_RESULT(number, name, text) {kResultTexts - (number), text},
#include "ippwire/errors.def"
#undef IPP_STATUS
#undef IPPWIRE_RESULT
};

HMODULE ownModule() {
    static HMODULE module = winplat::moduleForAddress(reinterpret_cast<const void*>(&ownModule));
    return module;
}

}  // namespace

PORTWISE_RESOURCES(kStrings, nullptr)

extern "C" int IppErrorToString(int code, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    // Key 1000 is the text of every code without one of its own, successful codes included.
    int copied =
        code >= 0x0400 ? LoadStringA(ownModule(), static_cast<UINT>(code), buffer, size) : 0;
    return copied > 0 ? copied : LoadStringA(ownModule(), kUnknownStatus, buffer, size);
}

extern "C" int IppResultToString(int result, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    if (result > 0 || result < -999) return 0;
    return LoadStringA(ownModule(), static_cast<UINT>(kResultTexts - result), buffer, size);
}
