// Modules that are not acceptable plug-ins, each logging its attach and detach to PLUGIN_LOG:
// built with BADPLUG_KIND 1 (no CmGetPluginInfoEx), 2 (bit 31 of the flags clear) or 3 (its
// Initialize fails).
#include <cstdio>
#include <cstdlib>

#include "plugins/frame/plugin_interface.h"
#include "win/module.h"

namespace {

void log(const char* what) {
    if (const char* path = std::getenv("PLUGIN_LOG"))
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s %s\n", BADPLUG_NAME, what);
            std::fclose(f);
        }
}

BOOL entry(HMODULE, DWORD reason, void*) {
    log(reason == DLL_PROCESS_ATTACH ? "attach" : "detach");
    return TRUE;
}

#if BADPLUG_KIND != 1
PluginInfoEx info = {1, "LPR", BADPLUG_KIND == 2 ? 0x7FFFFFFFu : 0x80000000u, nullptr, nullptr};
BOOL failingInitialize(PMONITORINIT) {
    return FALSE;
}
#endif

}  // namespace

PORTWISE_MODULE_ENTRY(entry)

#if BADPLUG_KIND != 1
PORTWISE_EXPORT PluginInfoEx* CmGetPluginInfoEx() {
    return &info;
}
PORTWISE_EXPORT BOOL InitializeLocalFuncEx(PluginFunctionTable* table) {
    table->Initialize = failingInitialize;
    return TRUE;
}
#endif
