// Protecting small secrets at rest (stored passwords): the sealed bytes may be kept anywhere,
// and only this machine's instance turns them back into the clear text. Authenticated
// encryption with a fresh random nonce per value, under a key the instance makes on first use
// in its state folder ("machine.key", mode 0600, owned by the process owner: root for the
// system's spooler); a key file that anyone else could read or write is refused.
#pragma once

#include <string>

#include "win/types.h"

typedef void* PVOID;
typedef void* HLOCAL;

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef DATA_BLOB* PDATA_BLOB;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u

#define LMEM_FIXED 0x0u
#define LMEM_ZEROINIT 0x40u

extern "C" {
// Seals `in`; `entropy`, when given, must be given again to open it. Only the machine scope
// (CRYPTPROTECT_LOCAL_MACHINE) is kept. `out` gets memory of LocalAlloc. FALSE with the last
// error when the key cannot be had or the arguments are unusable.
WINPLAT_API BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy,
                                  PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out);
// Opens what CryptProtectData sealed; FALSE (ERROR_INVALID_DATA) for bytes that were not sealed
// by this instance's key, were changed, or come with other entropy. `description` is never set.
WINPLAT_API BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy,
                                    PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out);
WINPLAT_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success.
WINPLAT_API HLOCAL LocalFree(HLOCAL memory);
}

namespace winplat {
// Where the instance keeps its key.
WINPLAT_API std::string machineKeyFile();
// A secret sealed with the machine scope and bound to a name (a setting's value name, given as the
// entropy), so that sealed bytes copied under another name do not open. False when the key
// cannot be had.
WINPLAT_API bool sealNamed(const std::string& clear, const char* name, std::string& sealed);
// Opens what sealNamed sealed under `name`; false when it does not open here.
WINPLAT_API bool unsealNamed(const std::string& sealed, const char* name, std::string& clear);
// A setting kept sealed under its own name: a REG_BINARY value `name` of `root`\`subKey`.
enum class SealedSetting { kAbsent, kOpened, kUnreadable };
WINPLAT_API SealedSetting readSealedSetting(HKEY root, const char* subKey, const char* name,
                                            std::string& clear);
}  // namespace winplat
