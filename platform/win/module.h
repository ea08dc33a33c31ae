// Modules (LoadLibrary over dlopen, with attach and detach hooks) and their resources: string
// tables and version information compiled into the modules and resource libraries.
#pragma once

#include <cstddef>

#include "win/types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define VS_FFI_SIGNATURE 0xFEEF04BDu

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

extern "C" {
// A bare file name is looked for in the install folder (".dll" is added when it has no
// extension); "name.dll" also finds "libname.so" there.
WINPLAT_API HMODULE LoadLibraryA(LPCSTR fileName);
WINPLAT_API BOOL FreeLibrary(HMODULE module);
WINPLAT_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
WINPLAT_API HMODULE GetModuleHandleA(LPCSTR moduleName);
WINPLAT_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

WINPLAT_API int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
WINPLAT_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

WINPLAT_API DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
WINPLAT_API BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data);
// Sub-blocks: "\" (VS_FIXEDFILEINFO), "\VarFileInfo\Translation" and
// "\StringFileInfo\<language><code page>\<name>".
WINPLAT_API BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);
}

namespace winplat {

// What a module or resource library carries; strings are UTF-8 and converted on loading.
struct ResourceString {
    UINT id;
    const char* text;
};

struct ResourceVersion {
    WORD fileVersion[4];
    WORD productVersion[4];
    WORD language;  // e.g. 0x0409
    WORD codePage;  // e.g. 1200 (Unicode)
    const char* companyName;
    const char* fileDescription;
    const char* productName;
    const char* legalCopyright;
    const char* specialBuild;  // may be null
};

// A dialog template in the layer's own text form (read by the dialog manager, platform/ui).
struct ResourceDialog {
    UINT id;
    const char* text;
};

// A menu in the layer's own text form (read by the dialog manager, platform/ui).
struct ResourceMenu {
    UINT id;
    const char* text;
};

// An icon: what it shows, in a few words (renderers draw it; the model knows its sizes).
struct ResourceIcon {
    UINT id;
    const char* name;
};

struct ResourceTable {
    size_t size;  // sizeof(ResourceTable) of the builder, so that the table can grow
    const ResourceString* strings;
    size_t stringCount;
    const ResourceVersion* version;  // may be null
    const ResourceDialog* dialogs;   // from here on only when `size` reaches them
    size_t dialogCount;
    const ResourceMenu* menus;
    size_t menuCount;
    const ResourceIcon* icons;
    size_t iconCount;
};

// For the declaring macros: an array's first element and count; nullptr for none.
template <typename T, size_t N>
constexpr const T* resourceArray(const T (&array)[N]) {
    return array;
}
constexpr std::nullptr_t resourceArray(std::nullptr_t) {
    return nullptr;
}
template <typename T, size_t N>
constexpr size_t resourceCount(const T (&)[N]) {
    return N;
}
constexpr size_t resourceCount(std::nullptr_t) {
    return 0;
}

// The text of dialog template `id` of a module (null: the program); null with the last error
// ERROR_RESOURCE_DATA_NOT_FOUND (no resources) or ERROR_RESOURCE_NAME_NOT_FOUND (no such template).
WINPLAT_API const char* findDialogTemplate(HINSTANCE instance, UINT id);
// The same for menus and icons.
WINPLAT_API const char* findMenuTemplate(HINSTANCE instance, UINT id);
WINPLAT_API const ResourceIcon* findIcon(HINSTANCE instance, UINT id);

// A module's own export table: names (and ordinals) GetProcAddress answers before the ELF
// symbols, so that a module can export names such as "socket" that the C library also defines.
struct ExportEntry {
    const char* name;  // null for an export by ordinal only
    WORD ordinal;      // 0 for an export by name only
    FARPROC address;
};
struct ExportTable {
    const ExportEntry* entries;
    size_t count;
};

// The module that holds `address` (code or data of a loaded library or the program).
WINPLAT_API HMODULE moduleForAddress(const void* address);

// The language library of a module tag ("CLib", "Http"): "%s%04x.dll" with the system's default
// language, else "%s0409.dll"; null when neither loads.
WINPLAT_API HMODULE loadLanguageLibrary(const char* tag);

}  // namespace winplat

// The entry symbol through which the layer finds a module's export table.
#define PORTWISE_EXPORTS_SYMBOL "portwise_exports"
#define PORTWISE_EXPORTS(entriesArray)                                            \
    extern "C" __attribute__((visibility("default"))) const winplat::ExportTable* \
    portwise_exports() {                                                          \
        static const winplat::ExportTable table = {                               \
            entriesArray, sizeof(entriesArray) / sizeof(entriesArray[0])};        \
        return &table;                                                            \
    }

// The entry symbol through which the layer finds a module's resources.
#define PORTWISE_RESOURCE_SYMBOL "portwise_resources"

// Declares the resources of the module being built: arrays, or nullptr for none.
#define PORTWISE_RESOURCE_TABLE(stringsArray, versionPtr, dialogsArray, menusArray, iconsArray) \
    extern "C" __attribute__((visibility("default"))) const winplat::ResourceTable*         \
    portwise_resources() {                                                                  \
        static const winplat::ResourceTable table = {                                       \
            sizeof(winplat::ResourceTable),                                                 \
            winplat::resourceArray(stringsArray),                                           \
            winplat::resourceCount(stringsArray),                                           \
            versionPtr,                                                                     \
            winplat::resourceArray(dialogsArray),                                           \
            winplat::resourceCount(dialogsArray),                                           \
            winplat::resourceArray(menusArray),                                             \
            winplat::resourceCount(menusArray),                                             \
            winplat::resourceArray(iconsArray),                                             \
            winplat::resourceCount(iconsArray)};                                            \
        return &table;                                                                      \
    }
#define PORTWISE_RESOURCES(stringsArray, versionPtr) \
    PORTWISE_RESOURCE_TABLE(stringsArray, versionPtr, nullptr, nullptr, nullptr)
#define PORTWISE_RESOURCES_WITH_DIALOGS(stringsArray, versionPtr, dialogsArray) \
    PORTWISE_RESOURCE_TABLE(stringsArray, versionPtr, dialogsArray, nullptr, nullptr)

// Declares the attach/detach entry of a library: called with DLL_PROCESS_ATTACH when the library
// is loaded (linked or through LoadLibraryA) and DLL_PROCESS_DETACH when it is unloaded.
#define PORTWISE_MODULE_ENTRY(entryFunction)                                                 \
    namespace {                                                                              \
    __attribute__((constructor)) void portwiseModuleAttach() {                               \
        entryFunction(                                                                       \
            winplat::moduleForAddress(reinterpret_cast<const void*>(&portwiseModuleAttach)), \
            DLL_PROCESS_ATTACH, nullptr);                                                    \
    }                                                                                        \
    __attribute__((destructor)) void portwiseModuleDetach() {                                \
        entryFunction(                                                                       \
            winplat::moduleForAddress(reinterpret_cast<const void*>(&portwiseModuleAttach)), \
            DLL_PROCESS_DETACH, nullptr);                                                    \
    }                                                                                        \
    }
