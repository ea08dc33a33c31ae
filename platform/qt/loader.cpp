// Finds the Qt renderer module beside the suite's binaries and loads it, once per process.
#include <mutex>

#include "qt/renderer.h"
#include "win/files.h"
#include "win/module.h"
#include "win/windows.h"

namespace winqt {

Renderer* loadRenderer(std::string& error) {
    static std::mutex lock;
    static Renderer* renderer = nullptr;
    static std::string failure;
    std::lock_guard guard(lock);
    if (renderer) return renderer;
    if (failure.empty()) {
        std::string path = winplat::installFolder() + "/winqt.so";
        // Kept loaded for the life of the process: Qt cannot be unloaded once it has run.
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) {
            failure = GetLastError() == ERROR_MOD_NOT_FOUND
                          ? "this build has no Qt renderer (" + path + " is missing)"
                          : "the Qt renderer " + path + " could not be loaded (error " +
                                std::to_string(GetLastError()) + ")";
        } else if (auto entry =
                       reinterpret_cast<RendererEntry>(GetProcAddress(module, WINQT_ENTRY))) {
            renderer = entry();
            if (!renderer) failure = "the Qt renderer could not start";
        } else {
            failure = "the Qt renderer " + path + " has no entry " WINQT_ENTRY;
        }
    }
    error = failure;
    return renderer;
}

}  // namespace winqt
