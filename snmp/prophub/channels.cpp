// The channel table: the ".cch" libraries in prophub's folder, their entries and initialisation.
#include <algorithm>
#include <cstring>

#include "snmp/prophub/internal.h"
#include "win/files.h"
#include "win/module.h"

namespace prophub {

Library& library() {
    static auto* l = new Library;  // outlives late callbacks at exit
    return *l;
}

std::string pluginFolder() {
    Library& l = library();
    if (!l.folder.empty()) return l.folder;
    char path[MAX_PATH] = {};
    // Looking up the module that holds OvPhInitialize gives prophub's own folder, not that of the
    // program that loaded it.
    HMODULE self = winplat::moduleForAddress(reinterpret_cast<const void*>(&OvPhInitialize));
    DWORD length = self ? GetModuleFileNameA(self, path, sizeof path) : 0;
    std::string file(path, length);
    size_t slash = file.find_last_of("/\\");
    // A failed lookup leaves the name empty, so no slash is found and the current directory is
    // used.
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

namespace {

// The channel files of the folder, in name order (so that the table is the same at every start).
std::vector<std::string> channelFiles(const std::string& folder) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((folder + "\\*.cch").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(folder + "/" + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(files.begin(), files.end());
    return files;
}

// Channel's accessors return entries unchecked, so a missing one must be caught at load time. The
// file-write pair may be absent because prophub's file-write exports never call a channel.
bool required(size_t position) {
    return position != kOvChFileWriteEntry && position != kOvChStopFileWriteEntry;
}

// Loads one channel library; false (nothing kept loaded) when it lacks a required entry.
bool loadChannel(const std::string& file, Channel& channel) {
    AUSRVC_LOADPLUGIN load{};
    // An equal length is refused too, because the copy below includes the terminating zero.
    if (file.size() >= sizeof load.path) return false;
    std::memcpy(load.path, file.c_str(), file.size() + 1);
    if (AuSrvcLoadPlugIn(&load, kOvChEntryCount, kOvChEntryNames, channel.entries.data()) != 0)
        return false;
    channel.slot = load.slot;
    for (size_t i = 0; i < kOvChEntryCount; ++i)
        if (required(i) && !channel.entries[i]) {
            AuSrvcFreePlugIn(channel.slot);
            return false;
        }
    return true;
}

}  // namespace

// A file that does not load is skipped; only an empty table is a failure.
LONG loadChannels(Library& l) {
    for (const std::string& file : channelFiles(pluginFolder())) {
        if (l.channels.size() == kMaxChannels) break;
        Channel channel;
        if (loadChannel(file, channel)) l.channels.push_back(channel);
    }
    if (l.channels.empty()) return OVPH_E_FAIL;
    // Initialisation waits until the vector has stopped growing: channels receive addresses inside
    // its elements here, and the contexts of handler objects later point at them.
    for (size_t i = 0; i < l.channels.size(); ++i) {
        Channel& c = l.channels[i];
        LONG result = c.initialize()(OvCmUpdateCallback, OvCmWriteCallback,
                                     OvCmUpdateCompleteCallback, &c.id, &c.priority);
        if (result < 0) {
            // The failing channel gets no shutdown but is still unloaded: if the third of four
            // fails, two are shut down and four freed.
            for (size_t k = 0; k < i; ++k) l.channels[k].shutdown()();
            for (Channel& loaded : l.channels) AuSrvcFreePlugIn(loaded.slot);
            l.channels.clear();
            return result;
        }
    }
    return 0;
}

void unloadChannels(Library& l) {
    for (Channel& c : l.channels) c.shutdown()();
    for (Channel& c : l.channels) AuSrvcFreePlugIn(c.slot);
    l.channels.clear();
}

// Ids are filled in by initialize. If two channels report the same id, the one whose file sorts
// first wins.
const Channel* findChannel(const Library& l, WORD id) {
    for (const Channel& c : l.channels)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace prophub
