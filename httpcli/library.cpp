// Loading and unloading httpcli (sockets and texts), name resolution and the texts of its codes.
#include "httpcli/connection.h"
#include "httpcli/credential_store.h"
#include "httpcli/httpcli.h"
#include "portkit/utility.h"
#include "win/windows.h"

namespace {

HMODULE ownModule = nullptr;
HMODULE textModule = nullptr;  // the "Http" language library, or ownModule when there is none
bool socketsStarted = false;

BOOL httpcliEntry(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        ownModule = module;
        socketsStarted = httpcli::startSockets();
        textModule = LoadResourceLibrary("Http");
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

void RemoveAuthInfo(const ServerInfo* server) {
    if (server) httpcli::forgetCredentials(*server);
}

int HttpErrorToString(int id, char* buffer, int size) {
    if (!buffer || size <= 0 || id < 0) return 0;
    buffer[0] = '\0';
    return textModule ? LoadStringA(textModule, static_cast<UINT>(id), buffer, size) : 0;
}

}  // extern "C"
