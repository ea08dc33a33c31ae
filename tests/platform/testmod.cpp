// A loadable module for the module tests: logs its attach and detach, exports a function and
// carries strings and version information.
#include <cstdio>
#include <cstdlib>

#include "win/module.h"

namespace {

void log(const char* what) {
    if (const char* path = std::getenv("TESTMOD_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", what);
            std::fclose(f);
        }
    }
}

BOOL entry(HMODULE, DWORD reason, void*) {
    log(reason == DLL_PROCESS_ATTACH ? "attach" : "detach");
    return TRUE;
}

const winplat::ResourceString kStrings[] = {
    {7, "seven"},
    {401, "Test module caption"},
    {402, "日本語"},
};

const winplat::ResourceVersion kVersion = {{2, 0, 5, 1}, {2, 0, 0, 0}, 0x0409,
                                           1200,         "Test Maker", "Test module",
                                           "Portwise",   "(c) nobody", nullptr};

}  // namespace

PORTWISE_MODULE_ENTRY(entry)
PORTWISE_RESOURCES(kStrings, &kVersion)

extern "C" __attribute__((visibility("default"))) int testmodAnswer() {
    return 42;
}
