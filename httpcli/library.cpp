// Loading and unloading httpcli (sockets and texts), name resolution and the texts of its codes.
#include <algorithm>
#include <cstdio>

#include "httpcli/connection.h"
#include "httpcli/credential_store.h"
#include "httpcli/httpcli.h"
#include "win/windows.h"

namespace {

HMODULE ownModule = nullptr;
HMODULE textModule = nullptr;  // the "Http" language library, or ownModule when there is none
bool socketsStarted = false;

BOOL httpcliEntry(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        ownModule = module;
        socketsStarted = httpcli::startSockets();
        textModule = winplat::loadLanguageLibrary("Http");
        if (!textModule) textModule = ownModule;
    } else if (reason == DLL_PROCESS_DETACH) {
        if (textModule && textModule != ownModule) FreeLibrary(textModule);
        textModule = ownModule;
        if (socketsStarted) httpcli::stopSockets();
        socketsStarted = false;
    }
    return socketsStarted;
}

}  // namespace

PORTWISE_MODULE_ENTRY(httpcliEntry)

extern "C" {

int ResolveDNSName(const char* name, DWORD* address) {
    if (!socketsStarted) return WSANOTINITIALISED;
    return httpcli::resolveName(name, address);
}

HttpStillWanted HttpSetStillWanted(HttpStillWantedCheck wanted, void* context) {
    return httpcli::setStillWanted(HttpStillWanted{wanted, context});
}

void HttpSetTimeouts(HttpTimeouts timeouts, HttpTimeouts* previous) {
    HttpTimeouts before = httpcli::setTimeouts(timeouts);
    if (previous) *previous = before;
}

void RemoveAuthInfo(const ServerInfo* server) {
    if (server) httpcli::forgetCredentials(*server);
}

int HttpErrorToString(int id, char* buffer, int size) {
    if (!buffer || size <= 0 || id < 0) return 0;
    buffer[0] = '\0';
    if (!textModule) return 0;
    int length = LoadStringA(textModule, static_cast<UINT>(id), buffer, size);
    // A failed HTTP status without a text of its own is named by its class.
    constexpr int kClassTexts = 1000;  // 1300, 1400, 1500: "HTTP %d: ..." for 3xx, 4xx, 5xx
    if (length == 0 && id >= 300 && id <= 599) {
        char format[256] = {};
        if (LoadStringA(textModule, static_cast<UINT>(kClassTexts + id / 100 * 100), format,
                        sizeof format) > 0)
            length = std::max(0, std::min(size - 1, std::snprintf(buffer, size, format, id)));
    }
    return length;
}

}  // extern "C"
