// Secrets at rest: XChaCha20-Poly1305 (libsodium) under the instance's machine key.
//
// A sealed value: "PWS1", the 24-byte nonce, then the cipher text with its 16-byte tag. The
// entropy, when given, is bound in as associated data.
#include "win/dpapi.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win/errors.h"
#include "win/files.h"
#include "win/registry.h"

namespace {

// Encrypts small secrets with a key kept in a file of the state folder, and opens them again.
// CryptProtectData and CryptUnprotectData both get the key from machineKey, which creates it on
// first use, and wipe their copy once the cipher has run. Results come from LocalAlloc and belong
// to the caller, who releases them with LocalFree. sealNamed and unsealNamed wrap the pair for
// std::string and bind a name to the value; readSealedSetting builds on them to read a secret from
// the registry.
constexpr char kMagic[4] = {'P', 'W', 'S', '1'};
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// The header is 4 + 24 = 28 bytes; with the 16-byte tag, a sealed value is 44 bytes longer than
// its secret.
constexpr size_t kHead = sizeof kMagic + kNonce;

// Reads the key from an open key file after checking who may reach it.
bool readKey(int fd, unsigned char (&key)[kKey]) {
    struct stat st{};
    // Testing the open descriptor, not the path, makes sure that the file checked is the file
    // read. It has to be a regular file of the effective user, closed to group and others, and
    // exactly one key long.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKey)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from what it has; an early
    // end of file counts as failure.
    while (got < kKey) {
        ssize_t n = pread(fd, key + got, kKey - got, static_cast<off_t>(got));
        if (n <= 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The machine key: read, or made on first use. A new key is written whole under a temporary
// name and linked into place, so two processes making one at once agree on the one that won.
bool machineKey(unsigned char (&key)[kKey]) {
    static std::once_flag ready;
    static bool usable = false;
    // sodium_init returns 1 when the library was already initialized, so 0 and 1 both mean
    // success.
    std::call_once(ready, [] { usable = sodium_init() >= 0; });
    if (!usable) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    std::string path = winplat::machineKeyFile();
    // Two rounds are enough: if the first finds no file it puts one in place, and the second opens
    // whichever key is there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = readKey(fd, key);
            close(fd);
            // A key file that fails its checks is reported, not replaced. A fresh key could not
            // open the values sealed under the old one.
            return ok;
        }
        // Only a missing file leads to a new key; after another error, such as denied access, an
        // existing key may still be there.
        if (errno != ENOENT) break;
        std::string temporary = path + ".new." + std::to_string(getpid());
        int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
        if (out < 0) break;
        unsigned char fresh[kKey];
        randombytes_buf(fresh, sizeof fresh);
        // The key must be complete and flushed to disk before it gets its final name, so no reader
        // finds a short file under that name.
        bool written = write(out, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) &&
                       fsync(out) == 0;
        sodium_memzero(fresh, sizeof fresh);
        close(out);
        // link() fails when another process put its key there first: that one is read.
        if (written) link(temporary.c_str(), path.c_str());
        // Removes only the temporary name. If link() succeeded, the file lives on under the key's
        // path.
        unlink(temporary.c_str());
        if (!written) break;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// An empty blob may have a null pointer; one with a length may not.
bool usableBlob(const DATA_BLOB* blob) {
    return blob && (blob->cbData == 0 || blob->pbData);
}

}  // namespace

namespace winplat {

std::string machineKeyFile() {
    return stateFolder() + "/machine.key";
}

}  // namespace winplat

extern "C" {

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, PVOID, PVOID, DWORD flags,
                      DATA_BLOB* out) {
    // Only machine-wide protection is offered, so a call without CRYPTPROTECT_LOCAL_MACHINE is
    // refused. The length limit keeps the total with header and tag within 0x7FFFFFFF.
    if (!usableBlob(in) || !out || (entropy && !usableBlob(entropy)) ||
        !(flags & CRYPTPROTECT_LOCAL_MACHINE) || in->cbData > 0x7FFFFFFFu - kHead - kTag) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned char key[kKey];
    if (!machineKey(key)) return FALSE;
    DWORD size = static_cast<DWORD>(kHead + in->cbData + kTag);
    auto* sealed = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
    if (!sealed) {
        sodium_memzero(key, sizeof key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(sealed, kMagic, sizeof kMagic);
    unsigned char* nonce = sealed + sizeof kMagic;
    // A new random nonce for each call, so sealing the same secret twice gives different bytes. It
    // is stored in the value because opening needs it.
    randombytes_buf(nonce, kNonce);
    unsigned long long sealedLength = 0;
    // Writes the cipher text and then the tag after the header. The entropy is authenticated but
    // not stored, so the same bytes must be supplied to open the value; empty entropy is
    // equivalent to none.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed + kHead, &sealedLength, in->pbData, in->cbData, entropy ? entropy->pbData : nullptr,
        entropy ? entropy->cbData : 0, nullptr, nonce, key);
    sodium_memzero(key, sizeof key);
    out->pbData = sealed;
    out->cbData = size;
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID, PVOID,
                        DWORD, DATA_BLOB* out) {
    if (description) *description = nullptr;
    if (!usableBlob(in) || !out || (entropy && !usableBlob(entropy))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The length is tested first, so the comparison reads only bytes that exist. The shortest
    // valid value, 44 bytes, holds an empty secret.
    if (in->cbData < kHead + kTag || std::memcmp(in->pbData, kMagic, sizeof kMagic) != 0) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    unsigned char key[kKey];
    if (!machineKey(key)) return FALSE;
    // Can't wrap below zero after the length check above; a value of 76 bytes holds a secret of
    // 32.
    DWORD size = static_cast<DWORD>(in->cbData - kHead - kTag);
    // One byte more, so that an empty secret still has memory of its own.
    auto* clear = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size + 1));
    if (!clear) {
        sodium_memzero(key, sizeof key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    unsigned long long clearLength = 0;
    // Checks the tag as it decrypts. A different key, other entropy or changed bytes all fail here
    // alike and are reported as ERROR_INVALID_DATA.
    int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        clear, &clearLength, nullptr, in->pbData + kHead, in->cbData - kHead,
        entropy ? entropy->pbData : nullptr, entropy ? entropy->cbData : 0,
        in->pbData + sizeof kMagic, key);
    sodium_memzero(key, sizeof key);
    if (opened != 0) {
        LocalFree(clear);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // out is written only on success, so after a failure it keeps what the caller had in it.
    out->pbData = clear;
    out->cbData = size;
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // Asking for at least one byte means that a null result stands for lack of memory and not for
    // a zero size.
    void* memory = std::malloc(bytes ? bytes : 1);
    if (memory && (flags & LMEM_ZEROINIT)) std::memset(memory, 0, bytes ? bytes : 1);
    return memory;
}

// Returns null, the Win32 sign of success. The content is not wiped, so that is up to whoever held
// a secret in it.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

}  // extern "C"

namespace winplat {
namespace {

// Borrows the characters of name without the terminator, so name must be non-null and outlive the
// blob.
DATA_BLOB nameBlob(const char* name) {
    return DATA_BLOB{static_cast<DWORD>(std::strlen(name)),
                     reinterpret_cast<BYTE*>(const_cast<char*>(name))};
}

}  // namespace

// The name serves as entropy: a value sealed under one name doesn't open under another. On
// failure, sealed is left unchanged.
bool sealNamed(const std::string& clear, const char* name, std::string& sealed) {
    DATA_BLOB in{static_cast<DWORD>(clear.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
    DATA_BLOB entropy = nameBlob(name), out{};
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    // Copied by length, because sealed bytes can contain zeros.
    sealed.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return true;
}

bool unsealNamed(const std::string& sealed, const char* name, std::string& clear) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB entropy = nameBlob(name), out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return false;
    clear.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    std::memset(out.pbData, 0, out.cbData);
    LocalFree(out.pbData);
    return true;
}

// name is both the registry value's name and the entropy, so the value must have been sealed under
// that same name. clear changes only when the result is kOpened.
SealedSetting readSealedSetting(HKEY root, const char* subKey, const char* name,
                                std::string& clear) {
    // Far more than a sealed secret of any setting needs.
    constexpr DWORD kSealedMax = 1024;
    HKEY key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return SealedSetting::kAbsent;
    std::string sealed(kSealedMax, '\0');
    // size goes in as the capacity and comes back as the length stored, to which the string is cut
    // below.
    DWORD type = 0, size = kSealedMax;
    LSTATUS read = RegQueryValueExA(key, name, nullptr, &type,
                                    reinterpret_cast<BYTE*>(sealed.data()), &size);
    RegCloseKey(key);
    // A failure to open the key or read the value counts as absent; kUnreadable is for a value
    // that was read but has the wrong type or doesn't open.
    if (read != ERROR_SUCCESS) return SealedSetting::kAbsent;
    sealed.resize(size);
    return type == REG_BINARY && unsealNamed(sealed, name, clear) ? SealedSetting::kOpened
                                                                  : SealedSetting::kUnreadable;
}

}  // namespace winplat
