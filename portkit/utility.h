// Plain utility functions of the common port-monitor library: language resources, help path,
// address checks, Base64, DBCS-safe copy, text log, and the small data-pointer list.
#pragma once

#include <cstddef>

#include "win/types.h"

#define PORTKIT_API __attribute__((visibility("default")))

extern "C" {

// Loads "<base><default language, 4 hex digits>.dll", else "<base>0409.dll"; null when neither.
PORTKIT_API HMODULE LoadResourceLibrary(LPCSTR baseName);
// The caption of every message box of the library (string 401), at most 63 characters.
PORTKIT_API LPCSTR CmGetWindowCaption();
// "<system folder>\PORTWISE.HLP"; FALSE when the folder is unknown or `size` bytes cannot hold it.
PORTKIT_API BOOL CmHelpFilePath(LPSTR buffer, DWORD size);

// Four decimal numbers 0-255 with single dots; on success the text becomes "%d.%d.%d.%d".
PORTKIT_API BOOL CmCheckIPAddress(LPSTR text);
// The length of a valid host name or dotted address, else 0.
PORTKIT_API int CmCheckDNSName(LPCSTR text);
// The length of an address with one "@" between two valid host names, else 0.
PORTKIT_API int CmCheckMailAddr(LPCSTR text);

// Base64 with the RFC 2045 alphabet; output zero-terminated, ERROR_BUFFER_OVERFLOW when it does
// not fit, last error 0 on success.
PORTKIT_API BOOL CmEncodeBase64(LPCSTR input, DWORD outputSize, LPSTR output);
PORTKIT_API BOOL CmDecodeBase64(LPCSTR input, DWORD outputSize, LPSTR output);

// Copies the longest run of whole characters of `source` that fits in `maxBytes`; terminates the
// destination only when the whole source and its terminator fit. Returns `destination`.
PORTKIT_API LPSTR mbsncpyNBytes(LPSTR destination, LPCSTR source, size_t maxBytes);
// Appends the formatted text (at most 511 characters) to the file; FALSE when it cannot be opened.
PORTKIT_API BOOL LogOutString(LPCSTR fileName, LPCSTR format, ...)
    __attribute__((format(printf, 2, 3)));
PORTKIT_API void DbgMsg(LPCSTR format, ...);

}  // extern "C"

// A singly linked list of data pointers; the data are not owned.
class PORTKIT_API CNodeList {
public:
    CNodeList();
    explicit CNodeList(void* data);
    virtual ~CNodeList();

    // Appends this node to the list at *head (or makes it the head of an empty list).
    CNodeList* AddList(CNodeList** head);
    CNodeList* GetLast();
    CNodeList* GetNextNode() const { return next_; }
    void* GetInfo() const { return data_; }
    // The first node from this one whose data pointer is `data`, or null.
    CNodeList* FindData(void* data);
    // Finds the node holding `data` from this one, unlinks it from the list at *head and deletes
    // it.
    BOOL DeleteData(CNodeList** head, void* data);
    // Deletes this node and every node after it.
    void RemoveAll();

private:
    void* data_;
    CNodeList* next_;
};
