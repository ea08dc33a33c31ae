// Registry access of the plug-ins through the spooler's MONITORREG callbacks, relative to the
// monitor's root key: ANSI names and strings in, UTF-16 REG_SZ values stored.
#pragma once

#include <string>

#include "spooler/winsplp.h"
#include "win/codepage.h"
#include "win/errors.h"

// Wraps one registry key handle and sends each access through the spooler's MONITORREG callbacks.
// Keys are reached by walking down from the root: open and create return a new object for the
// subkey, which closes its handle when it goes out of scope, while the root and borrowed handles
// are left open. A failed step yields an invalid key instead of an error, and every access on an
// invalid key fails quietly, so calls can be chained and checked once at the end. The MONITORINIT
// record must outlive the keys made from it.
class MonitorKey {
public:
    // The monitor's root key of `init`.
    explicit MonitorKey(PMONITORINIT init)
        : init_(init),
          handle_(init ? reinterpret_cast<HANDLE>(init->hckRegistryRoot) : nullptr),
          owned_(false) {}
    // Copying is forbidden because two objects owning one handle would close it twice.
    MonitorKey(const MonitorKey&) = delete;
    MonitorKey& operator=(const MonitorKey&) = delete;
    // The source gives up handle and ownership, so its destructor closes nothing and its valid()
    // turns false.
    MonitorKey(MonitorKey&& other) noexcept
        : init_(other.init_), handle_(other.handle_), owned_(other.owned_) {
        other.owned_ = false;
        other.handle_ = nullptr;
    }
    ~MonitorKey() {
        // init_ is dereferenced only for an owned, open handle, so a key built from a null
        // MONITORINIT can be destroyed.
        if (owned_ && handle_) init_->pMonitorReg->fpCloseKey(handle_, init_->hSpooler);
    }

    // A key the caller keeps open and closes.
    static MonitorKey borrowed(PMONITORINIT init, HANDLE handle) {
        // The private constructor marks the handle as owned; clearing the flag before returning
        // keeps the destructor from closing the caller's handle.
        MonitorKey key(init, handle);
        key.owned_ = false;
        return key;
    }

    bool valid() const { return handle_ != nullptr; }
    HANDLE handle() const { return handle_; }

    MonitorKey open(const std::string& subKey, REGSAM access = KEY_READ) const {
        // h stays null when this key is invalid, and the new key's validity is judged by h alone,
        // not by the callback's return code. The valid() check also keeps reg() from being reached
        // with a null init_, since the root constructor then sets a null handle.
        HANDLE h = nullptr;
        if (valid())
            reg()->fpOpenKey(handle_, winplat::toWide(subKey).c_str(), access, &h, init_->hSpooler);
        return MonitorKey(init_, h);
    }
    MonitorKey create(const std::string& subKey) const {
        HANDLE h = nullptr;
        DWORD disposition = 0;
        if (valid())
            reg()->fpCreateKey(handle_, winplat::toWide(subKey).c_str(), 0, KEY_ALL_ACCESS, nullptr,
                               &h, &disposition, init_->hSpooler);
        return MonitorKey(init_, h);
    }
    // Creates a key that must not exist yet: `existed` says when it did (the key is then open).
    MonitorKey createNew(const std::string& subKey, bool& existed) const {
        HANDLE h = nullptr;
        DWORD disposition = 0;
        if (valid())
            reg()->fpCreateKey(handle_, winplat::toWide(subKey).c_str(), 0, KEY_ALL_ACCESS, nullptr,
                               &h, &disposition, init_->hSpooler);
        // An existing key is not an error here: it is opened and returned as valid, so the caller
        // must look at `existed` before writing. When creation failed `existed` is false and the
        // key is invalid.
        existed = h && disposition == REG_OPENED_EXISTING_KEY;
        return MonitorKey(init_, h);
    }
    LONG deleteKey(const std::string& subKey) const {
        return valid()
                   ? reg()->fpDeleteKey(handle_, winplat::toWide(subKey).c_str(), init_->hSpooler)
                   : ERROR_INVALID_HANDLE;
    }
    bool getDword(const char* name, DWORD& value) const {
        // Reads into a local first, so `value` changes only after the call, the type and the size
        // of four bytes have all been checked. Callers rely on this to keep their defaults.
        DWORD v = 0, size = sizeof v, type = 0;
        if (!valid() ||
            reg()->fpQueryValue(handle_, winplat::toWide(name).c_str(), &type,
                                reinterpret_cast<PBYTE>(&v), &size,
                                init_->hSpooler) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof v)
            return false;
        value = v;
        return true;
    }
    // A string of at most `bufferBytes` bytes (UTF-16 with terminator); empty when it cannot be
    // read.
    std::string getString(const char* name, DWORD bufferBytes) const {
        // Half as many UTF-16 units as bytes: 128 bytes give 64 units, that is 63 and the
        // terminator.
        std::u16string buffer(bufferBytes / 2, u'\0');
        DWORD size = bufferBytes, type = 0;
        if (!valid() ||
            reg()->fpQueryValue(handle_, winplat::toWide(name).c_str(), &type,
                                reinterpret_cast<PBYTE>(buffer.data()), &size,
                                init_->hSpooler) != ERROR_SUCCESS ||
            type != REG_SZ)
            return {};
        // Cuts at the first zero unit, which drops the stored terminator and the unused rest of
        // the buffer. Text stored without a terminator ends at the buffer's own end.
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        return winplat::fromWide(buffer);
    }
    // A binary value of at most `maxBytes`; false when it cannot be read.
    bool getBinary(const char* name, std::string& value, DWORD maxBytes) const {
        std::string buffer(maxBytes, '\0');
        DWORD size = maxBytes, type = 0;
        if (!valid() ||
            reg()->fpQueryValue(handle_, winplat::toWide(name).c_str(), &type,
                                reinterpret_cast<PBYTE>(buffer.data()), &size,
                                init_->hSpooler) != ERROR_SUCCESS ||
            type != REG_BINARY)
            return false;
        // The query has replaced size with the number of bytes stored, so embedded zero bytes are
        // kept and only the unused tail is dropped.
        buffer.resize(size);
        value = std::move(buffer);
        return true;
    }
    bool setBinary(const char* name, const std::string& value) const {
        return valid() && reg()->fpSetValue(handle_, winplat::toWide(name).c_str(), REG_BINARY,
                                            reinterpret_cast<const BYTE*>(value.data()),
                                            static_cast<DWORD>(value.size()),
                                            init_->hSpooler) == ERROR_SUCCESS;
    }
    bool setDword(const char* name, DWORD value) const {
        return valid() && reg()->fpSetValue(handle_, winplat::toWide(name).c_str(), REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value), sizeof value,
                                            init_->hSpooler) == ERROR_SUCCESS;
    }
    bool setString(const char* name, const std::string& value) const {
        // The size passed below counts the terminator and is in bytes: "LPT" is three units, so (3
        // + 1) * 2 = 8 bytes are stored.
        std::u16string wide = winplat::toWide(value);
        return valid() && reg()->fpSetValue(handle_, winplat::toWide(name).c_str(), REG_SZ,
                                            reinterpret_cast<const BYTE*>(wide.c_str()),
                                            static_cast<DWORD>((wide.size() + 1) * 2),
                                            init_->hSpooler) == ERROR_SUCCESS;
    }

private:
    // For handles this class has opened itself; the destructor closes them.
    MonitorKey(PMONITORINIT init, HANDLE handle) : init_(init), handle_(handle), owned_(true) {}
    const MONITORREG* reg() const { return init_->pMonitorReg; }
    PMONITORINIT init_;
    HANDLE handle_;
    bool owned_;
};
