// Texts of the Win32 error numbers the layer reports.
#include "win/errors.h"

namespace winplat {

const char* describeError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return "the operation completed successfully";
        case ERROR_FILE_NOT_FOUND:
            return "not found";
        case ERROR_PATH_NOT_FOUND:
            return "the path was not found";
        case ERROR_ACCESS_DENIED:
            return "access is denied";
        case ERROR_INVALID_HANDLE:
            return "the handle is invalid";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "not enough memory";
        case ERROR_INVALID_DATA:
            return "the data are invalid";
        case ERROR_NO_MORE_FILES:
            return "there are no more files";
        case ERROR_NOT_SUPPORTED:
            return "the request is not supported";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return "it already exists";
        case ERROR_INVALID_PARAMETER:
            return "a parameter is incorrect";
        case ERROR_DISK_FULL:
            return "the disk is full";
        case ERROR_INSUFFICIENT_BUFFER:
            return "the buffer is too small";
        case ERROR_INVALID_NAME:
            return "the name is not valid";
        case ERROR_MOD_NOT_FOUND:
            return "the module was not found";
        case ERROR_PROC_NOT_FOUND:
            return "the procedure was not found";
        case ERROR_BAD_PATHNAME:
            return "the path is not valid";
        case ERROR_MORE_DATA:
            return "more data is available";
        case ERROR_NO_MORE_ITEMS:
            return "no more items";
        case ERROR_NOT_OWNER:
            return "the caller does not own the mutex";
        case ERROR_REGISTRY_IO_FAILED:
            return "the registry store could not be read or written";
        case ERROR_KEY_DELETED:
            return "the key has been deleted";
        case ERROR_INVALID_PRINTER_NAME:
            return "the printer name is invalid";
        case ERROR_PRINTER_ALREADY_EXISTS:
            return "the printer already exists";
        case ERROR_UNKNOWN_PORT:
            return "the port is unknown";
        case ERROR_UNKNOWN_PRINT_MONITOR:
            return "the print monitor is unknown";
        case ERROR_INVALID_LEVEL:
            return "the level is invalid";
        case ERROR_CANCELLED:
            return "the operation was cancelled";
        case RPC_S_SERVER_UNAVAILABLE:
            return "the spooler is not running";
        case ERROR_BUFFER_OVERFLOW:
            return "the buffer is too small for the result";
        case ERROR_NO_UNICODE_TRANSLATION:
            return "no mapping for the character exists";
        default:
            return "unknown error";
    }
}

}  // namespace winplat
