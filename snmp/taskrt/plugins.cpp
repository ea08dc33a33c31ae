// The plug-in finder (files of a kind's extension in a folder) and the 256 loaded plug-in slots.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "snmp/taskrt/internal.h"
#include "win/module.h"

namespace taskrt {
namespace {

// Searches a folder for plug-in files by the extension of their kind, and keeps loaded plug-ins in
// a locked table of slots. A search starts with a kind number in the caller's record, goes on with
// repeated calls on the same record, and ends with the close call, which releases the search
// handle. Loading is separate: it takes the path in its own record and hands back a slot number,
// which is what frees the library later.
struct Kind {
    DWORD id;
    const char* extension;
};
constexpr Kind kKinds[] = {{1, "dev"},   {11, "sts"},  {12, "job"},  {13, "ifo"},  {14, "net"},
                           {15, "ext"},  {20, "wdp"},  {21, "wnp"},  {100, "nch"}, {200, "mom"},
                           {300, "mdh"}, {400, "dif"}, {500, "fsc"}, {600, "dfp"}, {999, "vdp"}};

const char* extensionOf(DWORD kind) {
    for (const Kind& k : kKinds)
        if (k.id == kind) return k.extension;
    return nullptr;
}

struct Slots {
    std::mutex lock;
    // Slot number n is kept at index n - 1, and null marks a free place, so 0 can mean "no slot"
    // to callers.
    std::array<HMODULE, AUSRVC_PLUGIN_SLOTS> modules{};
};

// The table is never destroyed, so it can still be used while static objects are torn down at
// exit.
Slots& slots() {
    static auto* s = new Slots;
    return *s;
}

// From the entry the search stands on (`found`), the first plug-in file into the record; folders
// are passed over.
LONG takeFile(AUSRVC_FINDPLUGIN* find, const std::string& folder, bool found) {
    // An entry whose joined path would not fit the record with its terminator is passed over like
    // a folder, and the search goes on.
    while (found) {
        std::string path =
            folder.empty() ? find->findData.cFileName : folder + "\\" + find->findData.cFileName;
        if (!(find->findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            path.size() < sizeof find->path) {
            std::memcpy(find->path, path.c_str(), path.size() + 1);
            return 0;
        }
        found = FindNextFileA(find->findHandle, &find->findData);
    }
    find->path[0] = 0;
    return AUSRVC_FAILURE;
}

// `folder` names the folder searched; `fullPath` puts it in front of the file names found.
LONG findPlugIn(AUSRVC_FINDPLUGIN* find, const std::string& folder, bool fullPath) {
    if (!find) return AUSRVC_FAILURE;
    std::string prefix = fullPath ? folder : std::string();
    // Kind 0 means "continue": the first call sets the kind to 0 below, so the same record can be
    // passed again for the next file. A record without an open search reports failure.
    if (find->kindId == 0)
        return takeFile(find, prefix,
                        find->findHandle && find->findHandle != INVALID_HANDLE_VALUE &&
                            FindNextFileA(find->findHandle, &find->findData));
    const char* extension = extensionOf(find->kindId);
    find->kindId = 0;
    find->findHandle = INVALID_HANDLE_VALUE;
    if (!extension) return AUSRVC_FAILURE;
    // Kind 12, for example, searches the folder for "*.job".
    std::string pattern = folder + "\\*." + extension;
    find->findHandle = FindFirstFileA(pattern.c_str(), &find->findData);
    return takeFile(find, prefix, find->findHandle != INVALID_HANDLE_VALUE);
}

}  // namespace

void freeAllPlugIns() {
    auto& s = slots();
    std::lock_guard guard(s.lock);
    for (HMODULE& module : s.modules)
        if (module) {
            FreeLibrary(module);
            module = nullptr;
        }
}

}  // namespace taskrt

using namespace taskrt;

extern "C" {

LONG AuSrvcFindPlugIn(AUSRVC_FINDPLUGIN* find) {
    return findPlugIn(find, libraryFolder(), false);
}

LONG AuSrvcFindPlugInEx(AUSRVC_FINDPLUGIN* find, LPCSTR folder) {
    return findPlugIn(find, folder && *folder ? std::string(folder) : libraryFolder(), true);
}

LONG AuSrvcFindPlugInClose(AUSRVC_FINDPLUGIN* find) {
    if (!find) return AUSRVC_FAILURE;
    if (find->findHandle && find->findHandle != INVALID_HANDLE_VALUE) FindClose(find->findHandle);
    // A second close then finds no handle to release and still returns 0.
    find->findHandle = INVALID_HANDLE_VALUE;
    return 0;
}

LONG AuSrvcLoadPlugIn(AUSRVC_LOADPLUGIN* load, DWORD count, const LPCSTR* names,
                      FARPROC* entryPoints) {
    if (!load) return AUSRVC_FAILURE;
    load->slot = 0;
    if (count && (!names || !entryPoints)) return AUSRVC_FAILURE;
    load->path[sizeof load->path - 1] = 0;
    HMODULE module = LoadLibraryA(load->path);
    if (!module) return AUSRVC_FAILURE;
    {
        auto& s = slots();
        std::lock_guard guard(s.lock);
        for (DWORD i = 0; i < AUSRVC_PLUGIN_SLOTS && !load->slot; ++i)
            if (!s.modules[i]) {
                s.modules[i] = module;
                load->slot = i + 1;
            }
    }
    // Without a slot number the caller would have no means to unload the library.
    if (!load->slot) {  // a full table keeps nothing loaded that no slot could free
        FreeLibrary(module);
        return AUSRVC_FAILURE;
    }
    // A missing entry point does not fail the load: its place is set to null, so callers must
    // check each pointer before use.
    for (DWORD i = 0; i < count; ++i)
        entryPoints[i] = names[i] ? GetProcAddress(module, names[i]) : nullptr;
    return 0;
}

LONG AuSrvcFreePlugIn(DWORD slot) {
    if (slot < 1 || slot > AUSRVC_PLUGIN_SLOTS) return AUSRVC_FAILURE;
    HMODULE module;
    {
        auto& s = slots();
        std::lock_guard guard(s.lock);
        module = s.modules[slot - 1];
        // Cleared under the lock, so of two calls for the same slot only one gets the module and
        // frees it.
        s.modules[slot - 1] = nullptr;
    }
    if (!module) return AUSRVC_FAILURE;
    FreeLibrary(module);
    return 0;
}

}  // extern "C"
