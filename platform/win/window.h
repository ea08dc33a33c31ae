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
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_NEXTDLGCTL 0x0028
#define WM_DRAWITEM 0x002B
#define WM_SETFONT 0x0030
#define WM_NOTIFY 0x004E
#define WM_HELP 0x0053
#define WM_NCDESTROY 0x0082
#define WM_GETDLGCODE 0x0087
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_CTLCOLORSTATIC 0x0138
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_USER 0x0400
#define WM_APP 0x8000
// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_EX_CONTROLPARENT 0x00010000u

// GetWindowLongPtrA/SetWindowLongPtrA indexes; 0 and above address the class's extra bytes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_USERDATA GWLP_USERDATA

#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GA_PARENT 1
#define GA_ROOT 2

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWNA 8
#define SW_RESTORE 9

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u

#define QS_ALLINPUT 0x04FFu
#define MWMO_INPUTAVAILABLE 0x0004u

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

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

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
// Waits until the thread's queue holds a message (or a timer is due) or the time is up; only
// `count` 0 is supported. WAIT_OBJECT_0 + count for input, WAIT_TIMEOUT otherwise.
WINPLAT_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                            DWORD milliseconds, DWORD wakeMask);
WINPLAT_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
WINPLAT_API BOOL KillTimer(HWND window, UINT_PTR id);

// The window tree and a window's attributes (this process's windows only).
WINPLAT_API HWND GetParent(HWND window);
WINPLAT_API HWND GetAncestor(HWND window, UINT flags);
WINPLAT_API HWND GetWindow(HWND window, UINT command);
WINPLAT_API BOOL IsChild(HWND parent, HWND window);
WINPLAT_API BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM param);
WINPLAT_API HWND GetDlgItem(HWND dialog, int id);
WINPLAT_API int GetDlgCtrlID(HWND window);
WINPLAT_API LONG_PTR GetWindowLongPtrA(HWND window, int index);
WINPLAT_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
WINPLAT_API LONG GetWindowLongA(HWND window, int index);
WINPLAT_API LONG SetWindowLongA(HWND window, int index, LONG value);
WINPLAT_API LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wParam,
                                    LPARAM lParam);
WINPLAT_API BOOL EnableWindow(HWND window, BOOL enable);  // the previous state: TRUE if disabled
WINPLAT_API BOOL IsWindowEnabled(HWND window);
WINPLAT_API BOOL ShowWindow(HWND window, int command);  // TRUE if it was visible
WINPLAT_API BOOL IsWindowVisible(HWND window);          // it and all its parents
WINPLAT_API BOOL SetPropA(HWND window, LPCSTR name, HANDLE data);
WINPLAT_API HANDLE GetPropA(HWND window, LPCSTR name);
WINPLAT_API HANDLE RemovePropA(HWND window, LPCSTR name);
WINPLAT_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
WINPLAT_API BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height,
                              UINT flags);
WINPLAT_API BOOL GetWindowRect(HWND window, LPRECT rect);  // screen coordinates
WINPLAT_API BOOL GetClientRect(HWND window, LPRECT rect);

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
