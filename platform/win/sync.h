// Synchronisation: handles, critical sections, events, mutexes (named ones across processes, with
// abandonment), waits, and the local atom table.
#pragma once

#include "win/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define SYNCHRONIZE 0x00100000u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MAKEINTATOM(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

// Opaque to callers; the layer keeps its lock behind `impl`.
struct CRITICAL_SECTION {
    void* impl;
    LONG reserved[4];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

extern "C" {
WINPLAT_API BOOL CloseHandle(HANDLE handle);

WINPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
WINPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
WINPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION section);
WINPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
WINPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Events live in this process; a name shares one event between the handles of the process (so
// no other process, of this user or another, can reach it).
WINPLAT_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                                LPCSTR name);
WINPLAT_API BOOL SetEvent(HANDLE event);
WINPLAT_API BOOL ResetEvent(HANDLE event);

// An unnamed mutex lives in this process; a named one is shared by the processes of the instance
// that run as the same user (each user has names of their own) and reports WAIT_ABANDONED to the
// next owner when its owner thread or process ended holding it.
WINPLAT_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
WINPLAT_API HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
WINPLAT_API BOOL ReleaseMutex(HANDLE mutex);

WINPLAT_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINPLAT_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds);

WINPLAT_API ATOM AddAtomA(LPCSTR name);
WINPLAT_API ATOM FindAtomA(LPCSTR name);
WINPLAT_API UINT GetAtomNameA(ATOM atom, LPSTR buffer, int size);
WINPLAT_API ATOM DeleteAtom(ATOM atom);
}

namespace winplat {
// The data section a library marks as shared: `size` zeroed bytes that every process of the
// instance loading the library sees as the same memory (for counters updated with atomic
// operations). Null when it cannot be made.
WINPLAT_API void* sharedDataSection(const char* libraryName, size_t size);
}  // namespace winplat
