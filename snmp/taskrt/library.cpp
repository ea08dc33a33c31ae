// Where the library lives, and the check on file names that callers hand in.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>

#include "snmp/taskrt/internal.h"

namespace taskrt {

// Finds the folder the library lives in, with the environment setting ahead of the loader's
// answer, and tells whether a caller's file name may be joined to it.
std::string libraryFolder() {
    const char* install = std::getenv("PORTWISE_INSTALL_DIR");
    if (install && *install) return install;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&libraryFolder), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    char resolved[PATH_MAX];
    std::string folder = path.substr(0, slash);
    // When the path cannot be resolved, the folder is used as the loader reported it.
    return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

bool isPlainFileName(const char* name) {
    // The length limit leaves room for a terminator within MAX_PATH.
    if (!name || !*name || std::strlen(name) >= MAX_PATH) return false;
    if (std::strpbrk(name, "/\\:")) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace taskrt
