// Windows, message queues, timers, file mappings and handles across processes. Top-level windows
// are visible to every process of the instance; a message posted to a window of another process
// (with a duplicated handle, if any) travels over that process's window channel, which accepts
// senders of the same user or root only.
#pragma once

#include "win/types.h"

typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
typedef BOOL (*WNDENUMPROC)(HWND, LPARAM);

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define SEC_COMMIT 0x08000000
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HANDLE hMenu;
    HWND hwndParent;
    int cy, cx, y, x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

extern "C" {
WINPLAT_API ATOM RegisterClassA(const WNDCLASSA* windowClass);
WINPLAT_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
WINPLAT_API HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                                 int x, int y, int width, int height, HWND parent, HANDLE menu,
                                 HINSTANCE instance, LPVOID param);
WINPLAT_API BOOL DestroyWindow(HWND window);
WINPLAT_API BOOL IsWindow(HWND window);
WINPLAT_API int GetClassNameA(HWND window, LPSTR className, int maxCount);
WINPLAT_API int GetWindowTextA(HWND window, LPSTR text, int maxCount);
WINPLAT_API BOOL SetWindowTextA(HWND window, LPCSTR text);
WINPLAT_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
WINPLAT_API BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
WINPLAT_API HWND FindWindowA(LPCSTR className, LPCSTR windowName);
WINPLAT_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

WINPLAT_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINPLAT_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
WINPLAT_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINPLAT_API void PostQuitMessage(int exitCode);
WINPLAT_API BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
WINPLAT_API BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove);
WINPLAT_API BOOL TranslateMessage(const MSG* msg);
WINPLAT_API LRESULT DispatchMessageA(const MSG* msg);
WINPLAT_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
WINPLAT_API BOOL KillTimer(HWND window, UINT_PTR id);

WINPLAT_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                      DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
WINPLAT_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                                 SIZE_T bytes);
WINPLAT_API BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);
WINPLAT_API BOOL UnmapViewOfFile(LPCVOID base);

WINPLAT_API HANDLE GetCurrentProcess();
WINPLAT_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// Into another process: the handle is created there at once (over its window channel) and
// its value is given back; DUPLICATE_CLOSE_SOURCE from another process closes the handle there.
WINPLAT_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                 LPHANDLE target, DWORD access, BOOL inherit, DWORD options);
}

namespace winplat {
// Readiness of a descriptor as a message, in the manner of the socket layer's asynchronous select:
// while the window's thread waits for messages (GetMessage, or a PeekMessage that finds none) it
// also waits for `fd` to be ready for `events` (POLLIN, POLLOUT; errors count as ready), and then
// queues (window, message, wParam, lParam), not again while that message is still in the queue.
// A one-shot watch ends when it fires. Watches are kept per descriptor and events, and a second
// call for the same pair replaces the first; the window must belong to this process.
WINPLAT_API bool watchDescriptor(HWND window, int fd, short events, UINT message, WPARAM wParam,
                                 LPARAM lParam, bool oneShot);
// Ends every watch of `fd` on the window's thread; the descriptor may be closed once this returns.
WINPLAT_API void unwatchDescriptor(HWND window, int fd);
}  // namespace winplat
