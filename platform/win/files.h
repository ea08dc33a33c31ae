// Folders of an instance (install, system, state, private temporary) and Win32-shaped file calls.
// Paths handed out use backslashes, as on Windows; paths taken accept "\" and "/" alike.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "win/types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x0004u
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_SHARE_DELETE 0x4
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x1
#define FILE_ATTRIBUTE_HIDDEN 0x2
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_ATTRIBUTE_TEMPORARY 0x100
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define MOVEFILE_REPLACE_EXISTING 0x1

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

extern "C" {
WINPLAT_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
WINPLAT_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
WINPLAT_API UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
WINPLAT_API UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);

WINPLAT_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile);
// With an OVERLAPPED, ReadFile and WriteFile start at its offset, and the file pointer then
// stands after the bytes moved (the call completes before it returns).
WINPLAT_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                          LPOVERLAPPED overlapped);
WINPLAT_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                           LPOVERLAPPED overlapped);
WINPLAT_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
WINPLAT_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                                  DWORD method);
WINPLAT_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
WINPLAT_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
WINPLAT_API BOOL SetEndOfFile(HANDLE file);
WINPLAT_API BOOL FlushFileBuffers(HANDLE file);
WINPLAT_API BOOL DeleteFileA(LPCSTR fileName);
WINPLAT_API BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);
WINPLAT_API BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
WINPLAT_API BOOL RemoveDirectoryA(LPCSTR path);
WINPLAT_API DWORD GetFileAttributesA(LPCSTR fileName);

WINPLAT_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
WINPLAT_API BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
WINPLAT_API BOOL FindClose(HANDLE search);
}

namespace winplat {

// The instance root: PORTWISE_HOME, else the system-wide folder of the daemon.
WINPLAT_API std::string homeFolder();
// Native (slash) paths of the instance's folders; each is created on first use.
WINPLAT_API std::string stateFolder();
WINPLAT_API std::string systemFolder();
// Private to the process owner: mode 0700, refused when another user owns it.
WINPLAT_API std::string tempFolder();
// Where named kernel objects meet across processes: the folder every user's processes share.
WINPLAT_API std::string objectsFolder();
// The named objects of this process's user: a folder of the objects folder that only this user
// may enter (mode 0700); empty when another user owns it or it cannot be made private.
WINPLAT_API std::string userObjectsFolder();
// The folder holding the layer's own library: programs, plug-ins and resource libraries.
WINPLAT_API std::string installFolder();

// Who may read the instance's state (the registry, the log, the INI files the system writes):
// root and the administrators' group ("lpadmin", or PORTWISE_ADMIN_GROUP) when this process runs
// as root and the group exists; the owner alone otherwise.
struct StateAccess {
    bool group = false;  // shared with the administrators' group
    gid_t gid = 0;
};
WINPLAT_API StateAccess stateAccess();
// The mode a state file gets: 0640 (0660 with `groupWrites`) for the group, else 0600.
WINPLAT_API mode_t stateFileMode(bool groupWrites = false);
// Gives an open state file (or a state folder, for `protectStateFolder`) the group and mode of
// stateAccess(), tightening one that was open wider. A file of another user, or one this process
// may not change, is left as it is; false then (or when the change failed).
WINPLAT_API bool protectStateFile(int fd, bool groupWrites = false);
WINPLAT_API bool protectStatePath(const std::string& path, bool groupWrites = false);
WINPLAT_API bool protectStateFolder(const std::string& path);
// Whether `path` lies in the state or the system folder.
WINPLAT_API bool inStateFolders(const std::string& path);

WINPLAT_API std::string toNativePath(std::string_view path);
WINPLAT_API std::string toWindowsPath(std::string_view path);

// The descriptor behind a file handle of CreateFileA, or -1 (and ERROR_INVALID_HANDLE) when the
// handle is no open file. It stays the handle's: never closed by the caller.
WINPLAT_API int fileDescriptor(HANDLE file);
// A file handle of its own for an open descriptor (a duplicate of it); null when it cannot be
// made. The caller closes it.
WINPLAT_API HANDLE fileHandleForDescriptor(int fd);
// The file offset an OVERLAPPED names.
WINPLAT_API off_t overlappedOffset(const OVERLAPPED& overlapped);

// Case-insensitive wildcard match of a file name ("*" and "?"), as FindFirstFile does.
WINPLAT_API bool matchWildcard(std::string_view pattern, std::string_view name);

// Copies `text` with its terminator into a buffer of `size` bytes, Win32 style: returns the length
// written, or the size needed including the terminator when it does not fit.
WINPLAT_API DWORD copyOut(std::string_view text, LPSTR buffer, DWORD size);

}  // namespace winplat
