// Modules over dlopen and the resources they carry.
#include "win/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win/codepage.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/system.h"

namespace winplat {
namespace {

// One record per loaded file; HMODULE points at it. `handle` is ours from LoadLibraryA (counted
// by `loads`); a module known only by address (a linked library) has none and is never unloaded.
struct Module {
    // Canonical path, and the record's key in `byPath`; empty for the program itself.
    std::string path;
    void* handle = nullptr;
    // LoadLibraryA calls not yet matched by FreeLibrary. However high it goes, the record holds a
    // single dlopen reference.
    unsigned loads = 0;
    // The resource table, once looked up while `handle` keeps the module loaded.
    std::atomic<const ResourceTable*> resources{nullptr};
};

struct ModuleTable {
    std::recursive_mutex lock;  // a library's attach hook may load further libraries
    // An HMODULE is the address of a Module, so records are held by pointer and stay put as the
    // map changes.
    std::map<std::string, std::unique_ptr<Module>> byPath;
    // The canonical paths of the names the dynamic loader reports, resolved once each: an address
    // is looked up often (every callback a library checks before calling it).
    std::map<std::string, std::string> loaderNames;
};

ModuleTable& modules() {
    // Never deleted, so code that runs during process exit can still use the table.
    static auto* table = new ModuleTable;
    return *table;
}

// Brings different spellings of one file, symbolic links included, to one key, so that it gets one
// record. A name realpath cannot resolve, such as the loader's "linux-vdso.so.1", is kept as it
// is.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Finds or creates the record for a canonical path. The caller must hold the table lock. A new
// record has no handle and no loads, which is the state of a module known only by address.
Module* recordFor(const std::string& path) {
    auto& t = modules();
    auto& slot = t.byPath[path];
    if (!slot) {
        slot = std::make_unique<Module>();
        slot->path = path;
    }
    return slot.get();
}

// Compares the handle with the addresses of the known records before anything is read through it,
// so a stale or foreign value gives null instead of a bad memory access. The lock is recursive,
// which lets FreeLibrary call this while holding it.
Module* asModule(HMODULE h) {
    auto& t = modules();
    std::lock_guard guard(t.lock);
    for (auto& [path, m] : t.byPath)
        if (reinterpret_cast<HMODULE>(m.get()) == h) return m.get();
    return nullptr;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where LoadLibraryA finds a file name; empty when it finds nothing.
std::string locate(const std::string& fileName) {
    std::string name = toNativePath(fileName);
    // A name with a folder is taken literally: no extension is added and the install folder is not
    // searched.
    if (name.find('/') != std::string::npos)
        return fileExists(name) ? canonical(name) : std::string();
    if (name.find('.') == std::string::npos) name += ".dll";
    std::string folder = installFolder();
    if (fileExists(folder + "/" + name)) return canonical(folder + "/" + name);
    // There is a dot by now, since a name without one was given ".dll". "ui" is tried as "ui.dll"
    // in the install folder and then as "libui.so"; "ui.drv" is tried under its own name only.
    size_t dot = name.rfind('.');
    if (strcasecmp(name.c_str() + dot, ".dll") == 0) {
        std::string lib = folder + "/lib" + name.substr(0, dot) + ".so";
        if (fileExists(lib)) return canonical(lib);
    }
    return {};
}

// Whether the file is loaded in this process now.
bool isMapped(const std::string& path) {
    // The empty path is the program, which is mapped for as long as the process runs.
    if (path.empty()) return true;
    // RTLD_NOLOAD loads nothing, but it does add a reference when the file is already mapped; the
    // dlclose below gives that reference back.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// A symbol defined in the module itself, not in a library it depends on.
void* ownSymbol(Module* m, const char* name) {
    void* handle = m->handle;
    bool borrowed = false;
    if (!handle) {
        // A record without a handle belongs to the program or to a library loaded by others. It is
        // opened only for the lookup, and RTLD_NOLOAD keeps a library that has since gone from
        // being loaded again.
        handle = m->path.empty() ? dlopen(nullptr, RTLD_LAZY)
                                 : dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        borrowed = handle != nullptr;
    }
    if (!handle) return nullptr;
    void* symbol = dlsym(handle, name);
    if (borrowed) dlclose(handle);  // the module stays loaded by whoever loaded it
    if (!symbol) return nullptr;
    Dl_info info;
    std::string expected = m->path.empty() ? canonical("/proc/self/exe") : m->path;
    // dlsym also searches the libraries the module depends on. A plug-in without resources, linked
    // to a library that has them, would otherwise pass that library's table off as its own, so the
    // file dladdr names as the symbol's home must be this module's.
    if (!dladdr(symbol, &info) || !info.dli_fname || canonical(info.dli_fname) != expected)
        return nullptr;
    return symbol;
}

const ResourceTable* resourcesOf(Module* m) {
    // Only a table that was found is remembered; a module without one is searched again on each
    // call. The pointer is atomic because callers read it without the table lock.
    if (const ResourceTable* known = m->resources.load()) return known;
    using Entry = const ResourceTable* (*)();
    auto entry = reinterpret_cast<Entry>(ownSymbol(m, PORTWISE_RESOURCE_SYMBOL));
    const ResourceTable* table = entry ? entry() : nullptr;
    // Without a handle of ours the library could be unloaded with no word to this record, so the
    // pointer is not kept.
    if (m->handle) m->resources.store(table);  // stays valid until FreeLibrary lets go
    return table;
}

const char* findString(HINSTANCE instance, UINT id) {
    // A null instance stands for the program itself.
    Module* m = instance ? asModule(instance) : asModule(GetModuleHandleA(nullptr));
    const ResourceTable* table = m ? resourcesOf(m) : nullptr;
    // The two errors tell a module with no resource table from a table that lacks this id.
    if (!table) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    for (size_t i = 0; i < table->stringCount; ++i)
        if (table->strings[i].id == id) return table->strings[i].text;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

const ResourceTable* tableOf(HINSTANCE instance) {
    Module* m = instance ? asModule(instance) : asModule(GetModuleHandleA(nullptr));
    return m ? resourcesOf(m) : nullptr;
}

// Version block: "PWVI", total size, VS_FIXEDFILEINFO, the translation (language, code page),
// then "name\0value\0" pairs in the ANSI code page, ended by an empty name.
constexpr char kVersionMagic[4] = {'P', 'W', 'V', 'I'};
constexpr size_t kFixedOffset = 8, kTranslationOffset = kFixedOffset + sizeof(VS_FIXEDFILEINFO);
constexpr size_t kStringsOffset = kTranslationOffset + 4;

// Lays out the block that VerQueryValueA later walks. The fixed part and the translation sit at
// constant offsets, the strings follow, and any change here must be matched there.
std::string buildVersionBlock(const ResourceVersion& v) {
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = 0x00010000;
    fixed.dwFileVersionMS = (DWORD{v.fileVersion[0]} << 16) | v.fileVersion[1];
    fixed.dwFileVersionLS = (DWORD{v.fileVersion[2]} << 16) | v.fileVersion[3];
    fixed.dwProductVersionMS = (DWORD{v.productVersion[0]} << 16) | v.productVersion[1];
    fixed.dwProductVersionLS = (DWORD{v.productVersion[2]} << 16) | v.productVersion[3];
    fixed.dwFileOS = 0x40004;  // NT, 32-bit Windows
    fixed.dwFileType = 2;      // a library
    auto versionText = [](const WORD* w) {
        return std::to_string(w[0]) + "." + std::to_string(w[1]) + "." + std::to_string(w[2]) +
               "." + std::to_string(w[3]);
    };
    // A missing text becomes an empty value, so a query for its name still succeeds.
    std::pair<const char*, std::string> strings[] = {
        {"CompanyName", v.companyName ? v.companyName : ""},
        {"FileDescription", v.fileDescription ? v.fileDescription : ""},
        {"FileVersion", versionText(v.fileVersion)},
        {"ProductName", v.productName ? v.productName : ""},
        {"ProductVersion", versionText(v.productVersion)},
        {"LegalCopyright", v.legalCopyright ? v.legalCopyright : ""},
        {"SpecialBuild", v.specialBuild ? v.specialBuild : ""},
    };
    std::string block(kStringsOffset, '\0');
    std::memcpy(block.data(), kVersionMagic, 4);
    std::memcpy(block.data() + kFixedOffset, &fixed, sizeof fixed);
    // Language 0x0409 with code page 1252 (0x04E4) gives 0x04E40409.
    DWORD translation = (DWORD{v.codePage} << 16) | v.language;
    std::memcpy(block.data() + kTranslationOffset, &translation, 4);
    for (auto& [name, value] : strings) {
        block += name;
        block += '\0';
        block += fromWide(toWide(value, CP_UTF8));
        block += '\0';
    }
    block += '\0';
    // The size is known only after the strings are in, so it is patched into the header last. It
    // counts the closing empty name.
    DWORD total = static_cast<DWORD>(block.size());
    std::memcpy(block.data() + 4, &total, 4);
    return block;
}

// Reads the version block of a file's resources; empty when it has none.
std::string versionBlockOf(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return {};
    Module probe;
    // The probe is a record of its own outside the module table, so reading a version changes no
    // load count and makes no HMODULE.
    probe.path = canonical(path), probe.handle = handle;
    const ResourceTable* table = resourcesOf(&probe);
    // The block must be built before dlclose: the table and its texts live in the library.
    std::string block =
        table && table->version ? buildVersionBlock(*table->version) : std::string();
    dlclose(handle);
    return block;
}

}  // namespace

HMODULE loadLanguageLibrary(const char* tag) {
    if (!tag) return nullptr;
    char name[MAX_PATH];
    // With the tag "ui" and system language 0x0407 this asks for "ui0407.dll"; when that does not
    // load, "ui0409.dll" (US English) is the fallback.
    std::snprintf(name, sizeof name, "%s%04x.dll", tag,
                  static_cast<unsigned>(LANGIDFROMLCID(GetSystemDefaultLCID())));
    if (HMODULE module = LoadLibraryA(name)) return module;
    std::snprintf(name, sizeof name, "%s0409.dll", tag);
    return LoadLibraryA(name);
}

HMODULE moduleForAddress(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return nullptr;
    auto& t = modules();
    std::lock_guard guard(t.lock);
    // try_emplace inserts an empty entry for a name not seen before, and only then is realpath
    // paid for.
    auto [name, added] = t.loaderNames.try_emplace(info.dli_fname);
    if (added) name->second = canonical(info.dli_fname);
    // A library first met here gets a record with no load, so FreeLibrary refuses it until
    // LoadLibraryA has counted one.
    return reinterpret_cast<HMODULE>(recordFor(name->second));
}

namespace {

// Entry `id` of one of a table's arrays, when the builder's table reaches that array.
template <typename Entry>
const Entry* findEntry(HINSTANCE instance, UINT id, const Entry* ResourceTable::*array,
                       size_t ResourceTable::*count, size_t reach) {
    const ResourceTable* table = tableOf(instance);
    if (!table) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // `reach` is the offset just past the array's count member. A table built with a shorter
    // structure, say size 40 against a reach of 48, does not hold that member, so it is not read
    // and the id counts as not found.
    if (table->size >= reach)
        for (size_t i = 0; i < table->*count; ++i)
            if ((table->*array)[i].id == id) return &(table->*array)[i];
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

}  // namespace

const char* findDialogTemplate(HINSTANCE instance, UINT id) {
    auto* d = findEntry(instance, id, &ResourceTable::dialogs, &ResourceTable::dialogCount,
                        offsetof(ResourceTable, dialogCount) + sizeof(size_t));
    return d ? d->text : nullptr;
}

const char* findMenuTemplate(HINSTANCE instance, UINT id) {
    auto* m = findEntry(instance, id, &ResourceTable::menus, &ResourceTable::menuCount,
                        offsetof(ResourceTable, menuCount) + sizeof(size_t));
    return m ? m->text : nullptr;
}

const ResourceIcon* findIcon(HINSTANCE instance, UINT id) {
    return findEntry(instance, id, &ResourceTable::icons, &ResourceTable::iconCount,
                     offsetof(ResourceTable, iconCount) + sizeof(size_t));
}

}  // namespace winplat

using namespace winplat;

extern "C" {

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = locate(fileName);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Loading runs the library's attach hook, which may take locks of its own: the table lock is
    // not held meanwhile.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    bool surplus = false;
    Module* m;
    {
        auto& t = modules();
        std::lock_guard guard(t.lock);
        // The attach hook may already have created this record through moduleForAddress; the
        // shared path makes both yield the same HMODULE.
        m = recordFor(path);
        if (m->handle)
            surplus = true;  // already ours: one dlopen per record is enough
        else
            m->handle = handle;
        // Loading a file twice leaves `loads` at 2 with one dlopen reference, the second having
        // been marked surplus. FreeLibrary then closes the file on its second call.
        ++m->loads;
    }
    if (surplus) dlclose(handle);
    return reinterpret_cast<HMODULE>(m);
}

BOOL FreeLibrary(HMODULE module) {
    auto& t = modules();
    void* toClose = nullptr;
    std::string path;
    {
        std::lock_guard guard(t.lock);
        Module* m = asModule(module);
        // The program, libraries known only by address and modules already released all have no
        // load to give back.
        if (!m || m->loads == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--m->loads == 0) {
            toClose = m->handle;
            // Handle and cached table are cleared under the lock before the library goes, so later
            // lookups do not start from a closed handle or a table in unmapped memory.
            m->handle = nullptr;
            m->resources.store(nullptr);
            // Copied because the record may be erased by another thread once the lock is released.
            path = m->path;
        }
    }
    if (!toClose) return TRUE;
    dlclose(toClose);  // runs the library's detach hook, outside the table lock
    std::lock_guard guard(t.lock);
    auto it = t.byPath.find(path);
    // The lock was open during dlclose, so another thread may have loaded the file again. A record
    // also stays while something else keeps the file mapped, which keeps its HMODULE valid.
    if (it != t.byPath.end() && it->second->loads == 0 && !it->second->handle && !isMapped(path))
        t.byPath.erase(it);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    Module* m = asModule(module);
    if (!m || !procName) {
        SetLastError(m ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    using ExportsEntry = const ExportTable* (*)();
    // A module's own export table comes first, as it can carry ordinals and names that differ from
    // the symbols; dlsym is the second choice.
    if (auto exports = reinterpret_cast<ExportsEntry>(ownSymbol(m, PORTWISE_EXPORTS_SYMBOL))) {
        const ExportTable* table = exports();
        for (size_t i = 0; i < table->count; ++i) {
            const ExportEntry& e = table->entries[i];
            // An ordinal travels as a small number in the pointer itself and must not be read as a
            // string. Entries with ordinal 0 can be found by name only.
            bool match = IS_INTRESOURCE(procName)
                             ? e.ordinal && e.ordinal == static_cast<WORD>(
                                                             reinterpret_cast<ULONG_PTR>(procName))
                             : e.name && std::strcmp(e.name, procName) == 0;
            if (match) return e.address;
        }
    }
    // Ordinal 7 is looked up as the symbol "ordinal_7".
    std::string name = IS_INTRESOURCE(procName)
                           ? "ordinal_" + std::to_string(reinterpret_cast<ULONG_PTR>(procName))
                           : std::string(procName);
    void* symbol = ownSymbol(m, name.c_str());
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    auto& t = modules();
    std::lock_guard guard(t.lock);
    if (!moduleName) return reinterpret_cast<HMODULE>(recordFor(""));  // the program itself
    std::string wanted = toNativePath(moduleName);
    // Only the last part of the path is compared, without regard to case. With no slash, rfind
    // gives npos, and adding 1 wraps to 0, which keeps the whole name. The handle returned adds no
    // load.
    wanted = wanted.substr(wanted.rfind('/') + 1);
    for (auto& [path, m] : t.byPath) {
        std::string base = path.substr(path.rfind('/') + 1);
        if (strcasecmp(base.c_str(), wanted.c_str()) == 0)
            return reinterpret_cast<HMODULE>(m.get());
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    Module* m = module ? asModule(module) : nullptr;
    if (module && !m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!m || m->path.empty()) {
        char exe[PATH_MAX];
        // readlink writes no terminator, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        path = n > 0 ? std::string(exe, n) : std::string();
    } else {
        path = m->path;
    }
    path = toWindowsPath(path);
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A path of 8 characters needs 9 bytes. With size 8, 7 characters and the terminator are
    // written and 8 is returned; a result equal to the size is the sign of a cut.
    if (path.size() >= size) {  // cut and terminated, as Windows does
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const char* text = findString(instance, id);
    if (!text) {
        buffer[0] = 0;
        return 0;
    }
    std::string ansi = fromWide(toWide(text, CP_UTF8));
    // Never cut a double-byte character in half.
    size_t n = 0;
    while (n < ansi.size()) {
        size_t len = charLength(CP_ACP, ansi.data() + n, ansi.size() - n);
        // With size 4 there is room for 3 bytes: of two double-byte characters the first fits, the
        // second would end at 4, and the result is 2.
        if (n + len > static_cast<size_t>(size - 1)) break;
        n += len;
    }
    std::memcpy(buffer, ansi.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const char* text = findString(instance, id);
    if (!text) {
        buffer[0] = 0;
        return 0;
    }
    std::u16string wide = toWide(text, CP_UTF8);
    // Size counts 16-bit units, not bytes, and one is kept for the terminator.
    size_t n = std::min(wide.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, wide.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return static_cast<int>(n);
}

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    // Builds the whole block just to measure it, with the same function GetFileVersionInfoA copies
    // from, so the two agree on the size.
    std::string block = versionBlockOf(toNativePath(fileName ? fileName : ""));
    if (block.empty()) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD size, LPVOID data) {
    std::string block = versionBlockOf(toNativePath(fileName ? fileName : ""));
    if (block.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    if (!data || size < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
    auto* base = static_cast<const char*>(block);
    if (!base || !subBlock || !buffer || std::memcmp(base, kVersionMagic, 4) != 0) return FALSE;
    DWORD total;
    std::memcpy(&total, base + 4, 4);
    std::string path = toNativePath(subBlock);
    // Results point into the caller's block: nothing is to be freed, and they are valid only as
    // long as that block.
    auto give = [&](const char* p, UINT len) {
        *buffer = const_cast<char*>(p);
        if (length) *length = len;
        return TRUE;
    };
    if (path == "/" || path.empty()) return give(base + kFixedOffset, sizeof(VS_FIXEDFILEINFO));
    if (strcasecmp(path.c_str(), "/VarFileInfo/Translation") == 0)
        return give(base + kTranslationOffset, 4);
    const char* prefix = "/StringFileInfo/";
    if (strncasecmp(path.c_str(), prefix, std::strlen(prefix)) != 0) return FALSE;
    std::string rest = path.substr(std::strlen(prefix));
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return FALSE;
    DWORD translation;
    std::memcpy(&translation, base + kTranslationOffset, 4);
    char expected[16];
    // The string table is named by language and then code page, in hexadecimal: 0x0409 and 1252
    // give "040904e4". A request for another pair fails.
    std::snprintf(expected, sizeof expected, "%04x%04x", translation & 0xFFFF, translation >> 16);
    if (strcasecmp(rest.substr(0, slash).c_str(), expected) != 0) return FALSE;
    std::string name = rest.substr(slash + 1);
    for (const char* p = base + kStringsOffset; p < base + total && *p;) {
        const char* value = p + std::strlen(p) + 1;
        if (strcasecmp(p, name.c_str()) == 0)
            return give(value, static_cast<UINT>(std::strlen(value) + 1));
        p = value + std::strlen(value) + 1;
    }
    return FALSE;
}

}  // extern "C"
