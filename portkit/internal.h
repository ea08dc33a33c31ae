// What the parts of the common library share among themselves.
#pragma once

#include <new>
#include <vector>

#include "win/errors.h"
#include "win/types.h"

namespace portkit {

// The language library found at load, or the library's own module.
HMODULE resourceModule();
// Lets the mails on their way finish and unloads the mail sender, when it was loaded.
void unloadMailSender();

// Reads a record through `get(buffer, size, &needed)`; empty when it cannot be read. `secondFailed`
// tells that the size was known but the record could not be read.
template <typename Get>
std::vector<BYTE> readRecord(Get get, bool* secondFailed = nullptr) {
    DWORD needed = 0;
    if (get(nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
        return {};
    std::vector<BYTE> buffer;
    try {
        buffer.resize(needed);
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (!get(buffer.data(), needed, &needed)) {
        if (secondFailed) *secondFailed = true;
        return {};
    }
    return buffer;
}

}  // namespace portkit
