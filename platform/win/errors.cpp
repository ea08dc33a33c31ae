// Texts of the Win32 error numbers the layer reports.
#include "win/errors.h"

#include <cctype>
#include <cstring>
#include <string>

namespace winplat {

namespace {

// Turns Win32 error numbers into English text, from one fixed table of code and phrase pairs. A
// lookup scans the table and yields null for a number it does not hold; the two public functions
// differ in how they treat that null. describeError puts a stock phrase in its place and hands out
// the bare text, while FormatMessageA fails with a last error, or else copies the phrase into the
// caller's buffer as a finished sentence. Nothing here changes after start-up, so no locking is
// needed.
struct ErrorText {
    DWORD code;
    const char* text;
};

// Phrases start in lower case and carry no full stop, because FormatMessageA adds both and
// describeError's result can stand inside a longer message. A text must not be empty:
// FormatMessageA rewrites its first character. Should a code be entered twice, the earlier entry
// wins.
const ErrorText kTexts[] = {
    {ERROR_SUCCESS, "the operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "incorrect function"},
    {ERROR_FILE_NOT_FOUND, "not found"},
    {ERROR_PATH_NOT_FOUND, "the path was not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many files are open"},
    {ERROR_ACCESS_DENIED, "access is denied"},
    {ERROR_INVALID_HANDLE, "the handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_OUTOFMEMORY, "not enough memory"},
    {ERROR_INVALID_DATA, "the data are invalid"},
    {ERROR_NO_MORE_FILES, "there are no more files"},
    {ERROR_GEN_FAILURE, "a device attached to the system is not functioning"},
    {ERROR_NOT_SUPPORTED, "the request is not supported"},
    {ERROR_BAD_NETPATH, "the network path was not found"},
    {ERROR_FILE_EXISTS, "it already exists"},
    {ERROR_ALREADY_EXISTS, "it already exists"},
    {ERROR_DUP_NAME, "the name is in use already"},
    {ERROR_BAD_NET_RESP, "the network server answered what was not expected"},
    {ERROR_PRINT_CANCELLED, "the print job was cancelled"},
    {ERROR_REMOTE_SESSION_LIMIT_EXCEEDED, "the server is busy: it takes no more now"},
    {ERROR_SERVICE_NOT_FOUND, "the server does not offer the service"},
    {ERROR_NOT_AUTHENTICATED, "the server did not accept the credentials"},
    {ERROR_INVALID_PARAMETER, "a parameter is incorrect"},
    {ERROR_DISK_FULL, "the disk is full"},
    {ERROR_BUFFER_OVERFLOW, "the buffer is too small for the result"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_INVALID_NAME, "the name is not valid"},
    {ERROR_INVALID_LEVEL, "the level is invalid"},
    {ERROR_MOD_NOT_FOUND, "the module was not found"},
    {ERROR_PROC_NOT_FOUND, "the procedure was not found"},
    {ERROR_BAD_PATHNAME, "the path is not valid"},
    {ERROR_BUSY, "the resource is in use"},
    {ERROR_MORE_DATA, "more data is available"},
    {ERROR_NO_MORE_ITEMS, "no more items"},
    {ERROR_NOT_OWNER, "the caller does not own the mutex"},
    {ERROR_OPERATION_ABORTED, "the operation was aborted"},
    {ERROR_REGISTRY_IO_FAILED, "the registry store could not be read or written"},
    {ERROR_REGISTRY_CORRUPT, "the registry store is damaged"},
    {ERROR_WRITE_PROTECT, "the store cannot be written (read-only)"},
    {ERROR_CANTWRITE, "the settings could not be written"},
    {ERROR_KEY_DELETED, "the key has been deleted"},
    {ERROR_NO_UNICODE_TRANSLATION, "no mapping for the character exists"},
    {ERROR_CANCELLED, "the operation was cancelled"},
    {ERROR_NOT_FOUND, "element not found"},
    {ERROR_INVALID_PRINTER_NAME, "the printer name is invalid"},
    {ERROR_PRINTER_ALREADY_EXISTS, "the printer already exists"},
    {ERROR_UNKNOWN_PORT, "the port is unknown"},
    {ERROR_UNKNOWN_PRINT_MONITOR, "the print monitor is unknown"},
    {ERROR_TIMEOUT, "the operation timed out"},
    {RPC_S_SERVER_UNAVAILABLE, "the spooler is not running"},
};

const char* find(DWORD error) {
    for (auto& t : kTexts)
        if (t.code == error) return t.text;
    return nullptr;
}

}  // namespace

// The result is never null and points to a string literal, so callers need not free it or copy it
// to keep it.
const char* describeError(DWORD error) {
    const char* text = find(error);
    return text ? text : "unknown error";
}

}  // namespace winplat

extern "C" DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer,
                                DWORD size, void*) {
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? winplat::find(messageId) : nullptr;
    // A text that was found but has no buffer to go to is a different failure from a number
    // without a text, hence the two error codes.
    if (!text || !buffer || size == 0) {
        SetLastError(text ? ERROR_INSUFFICIENT_BUFFER : ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // A sentence with its line end, as system messages come.
    std::string message = text;
    // toupper is defined only for unsigned char values and EOF, so a plain char that may be
    // negative is cast first.
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    message += ".\r\n";
    // The room needed includes the terminator, the returned length does not: "not found" becomes
    // "Not found." plus CR LF, 12 characters, so size must be at least 13 and 12 is returned.
    if (message.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, message.c_str(), message.size() + 1);
    return static_cast<DWORD>(message.size());
}
