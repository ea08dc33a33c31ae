// The IPP status texts (the library's own string table, keyed by status code) and their lookup.
#include "ippwire/ippwire.h"
#include "win/windows.h"

namespace {

constexpr UINT kUnknownStatus = 1000;

const winplat::ResourceString kStrings[] = {
    {kUnknownStatus, "Unknown error occured."},
    {0x0400, "client-error-bad-request"},
    {0x0401, "client-error-forbidden"},
    {0x0402, "client-error-not-authenticated"},
    {0x0403, "client-error-not-authorized"},
    {0x0404, "client-error-not-possible"},
    {0x0405, "client-error-timeout"},
    {0x0406, "client-error-not-found"},
    {0x0407, "client-error-gone"},
    {0x0408, "client-error-request-entity-too-large"},
    {0x0409, "client-error-request-value-too-long"},
    {0x040A, "client-error-document-format-not-supported"},
    {0x040B, "client-error-attributes-or-values-not-supported"},
    {0x040C, "client-error-uri-scheme-not-supported"},
    {0x040D, "client-error-charset-not-supported"},
    {0x040E, "client-error-conflicting-attributes"},
    {0x040F, "client-error-compression-not-supported"},
    {0x0410, "client-error-compression-error"},
    {0x0411, "client-error-document-format-error"},
    {0x0412, "client-error-document-access-error"},
    {0x0500, "server-error-internal-error"},
    {0x0501, "server-error-operation-not-supported"},
    {0x0502, "server-error-service-unavailable"},
    {0x0503, "server-error-version-not-supported"},
    {0x0504, "server-error-device-error"},
    {0x0505, "server-error-temporary-error"},
    {0x0506, "server-error-not-accepting-jobs"},
    {0x0507, "server-error-busy"},
    {0x0508, "server-error-job-canceled"},
    {0x0509, "server-error-multiple-document-jobs-not-supported"},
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
