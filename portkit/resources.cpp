// The library's language resources: found at load, freed at unload; the message-box caption and
// the help file path.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "portkit/internal.h"
#include "portkit/utility.h"
#include "win/windows.h"

namespace {

constexpr UINT kCaptionString = 401;
constexpr size_t kCaptionSize = 64;

HMODULE ownModule = nullptr;
HMODULE resourceModule = nullptr;  // the language library, or ownModule when there is none
bool resourceLoaded = false;       // whether resourceModule is ours to free

BOOL portkitEntry(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        ownModule = module;
        resourceModule = LoadResourceLibrary("CLib");
        resourceLoaded = resourceModule != nullptr;
        if (!resourceModule) resourceModule = ownModule;
    } else if (reason == DLL_PROCESS_DETACH) {
        portkit::unloadMailSender();
    }
    if (reason == DLL_PROCESS_DETACH && resourceLoaded) {
        FreeLibrary(resourceModule);
        resourceModule = ownModule;
        resourceLoaded = false;
    }
    return TRUE;
}

}  // namespace

PORTWISE_MODULE_ENTRY(portkitEntry)

namespace portkit {
HMODULE resourceModule() {
    return ::resourceModule;
}
}  // namespace portkit

extern "C" {

HMODULE LoadResourceLibrary(LPCSTR baseName) {
    return winplat::loadLanguageLibrary(baseName);
}

LPCSTR CmGetWindowCaption() {
    static char caption[kCaptionSize];
    static std::once_flag loaded;
    std::call_once(loaded,
                   [] { LoadStringA(resourceModule, kCaptionString, caption, sizeof caption); });
    return caption;
}

BOOL CmHelpFilePath(LPSTR buffer, DWORD size) {
    char folder[MAX_PATH];
    UINT n = GetSystemDirectoryA(folder, sizeof folder);
    if (n == 0 || n >= sizeof folder || !buffer) return FALSE;
    const char* separator = folder[n - 1] == '\\' ? "" : "\\";
    int needed = std::snprintf(nullptr, 0, "%s%sPORTWISE.HLP", folder, separator);
    if (needed < 0 || static_cast<DWORD>(needed) + 1 > size) return FALSE;
    std::snprintf(buffer, size, "%s%sPORTWISE.HLP", folder, separator);
    return TRUE;
}

}  // extern "C"
