// nettrans: the datagram transport under the SNMP manager: one non-blocking UDP socket per
// endpoint (IPv4 or IPv6), events handed to the owner's window and served there by NtMessageHook,
// so that every procedure runs on the owner's context. IPX is not carried. Every call is also
// exported by its ordinal.
#pragma once

#include "snmp/taskrt/taskrt.h"

#define NETTRANS_API __attribute__((visibility("default")))

// Results: >= 0 success, negative failure.
#define NT_STATUS_OPENED (static_cast<LONG>(0x40200001u))       // to the open-completion procedure
#define NT_STATUS_WOULD_BLOCK (static_cast<LONG>(0xC020000Bu))  // send later, when writable
#define NT_E_FAILURE (static_cast<LONG>(0xC0200001u))           // socket failure
#define NT_E_FAMILY (static_cast<LONG>(0xC0200002u))            // family not carried or not started
#define NT_E_ARGUMENT (static_cast<LONG>(0xC0200003u))          // null or unusable argument
#define NT_E_ENDPOINT (static_cast<LONG>(0xC0200004u))          // unknown endpoint
#define NT_E_TOO_MANY (static_cast<LONG>(0xC0200005u))          // every endpoint handle in use

// Open flags: a broadcast endpoint (SO_BROADCAST, not connected: answers from any host arrive).
#define NT_OPEN_BROADCAST 0x0001u

// The window message that carries the transport's events to the owner's window; NtMessageHook
// claims it. wParam: endpoint handle (0 when datagrams wait for some endpoint of the window),
// lParam: the event.
#define NT_WM_EVENT 0x8240u

// The largest datagram received; a larger one is dropped whole rather than cut.
constexpr DWORD kNtMaxDatagram = 8192;

struct NT_FAMILY {
    WORD family;   // AUSRVC_AF_INET or AUSRVC_AF_IPX
    DWORD usable;  // out: non-zero when the family can be used
};

// A received datagram: `buffer` is a transport buffer (16-bit offset, 16-bit length, bytes),
// valid only during the call.
typedef void (*NT_RECEIVEPROC)(DWORD endpoint, const Auaddr* source, const BYTE* buffer,
                               LONG status, ULONG_PTR unused);
typedef void (*NT_WRITABLEPROC)(DWORD endpoint, LONG status, ULONG_PTR unused);
typedef void (*NT_OPENPROC)(DWORD endpoint, ULONG_PTR unused, LONG status, LPVOID user);

extern "C" {
// 110: starts a family for the process (nested); IP starts, IPX fails with NT_E_FAMILY.
NETTRANS_API LONG NtStartup(DWORD version, NT_FAMILY* family);
// 120: stops a started family; the last stop of IP closes what is still open.
NETTRANS_API LONG NtCleanup(DWORD version, NT_FAMILY* family);
// 130: opens a datagram endpoint to `destination` (UDP over IPv4 or IPv6). The handle is written
// at once; the open-completion procedure follows on `window`'s context with NT_STATUS_OPENED.
NETTRANS_API LONG NtOpen(HWND window, const Auaddr* destination, DWORD flags,
                         NT_RECEIVEPROC receive, NT_OPENPROC opened, NT_WRITABLEPROC writable,
                         DWORD* endpoint, WORD* value, LPVOID user);
// 140: closes an endpoint; no procedure of it is called afterwards.
NETTRANS_API LONG NtClose(DWORD endpoint);
// 150: a listening endpoint on the local address (traps).
NETTRANS_API LONG NtListen(HWND window, const Auaddr* local, NT_RECEIVEPROC receive,
                           NT_OPENPROC opened, DWORD* endpoint, LPVOID user);
// 160: sends the message of a transport buffer as one datagram; NT_STATUS_WOULD_BLOCK when the
// socket cannot take it now (the writable procedure follows).
NETTRANS_API LONG NtSend(DWORD endpoint, const BYTE* buffer, DWORD unused);
// 170: the machine's local address of a family (addressId: AUSRVC_AF_INET or AUSRVC_AF_INET6):
// UDP, port `value`, the first address of an interface that is up and not the loopback (IPv6:
// nor link-local), or the loopback address when there is none.
NETTRANS_API LONG NtGetLocalAddress(DWORD addressId, DWORD unused, DWORD value, Auaddr* address);
// 230: serves NT_WM_EVENT on the owner's context; 1 when the message was the transport's.
NETTRANS_API LRESULT NtMessageHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}
