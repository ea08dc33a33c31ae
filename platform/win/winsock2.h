// Windows Sockets: the types, constants and entry-point signatures of the "ws2_32.dll" (Windows
// Sockets 2) and "wsock32.dll" (1.1) stand-ins. Socket addresses, hostent, fd_set and timeval are
// the system's; option and ioctl numbers are the system's too, as the headers give them. Errors
// are the Windows Sockets numbers.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "win/types.h"

// Byte-order conversions are functions, as in Windows Sockets; the system headers may make them
// macros, which would rewrite every member or entry point of these names.
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)
typedef HANDLE WSAEVENT;
#define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))
#define WSA_WAIT_EVENT_0 0u
#define WSA_WAIT_FAILED 0xFFFFFFFFu
#define WSA_WAIT_TIMEOUT 258u
#define WSA_INFINITE 0xFFFFFFFFu
#define WSA_MAXIMUM_WAIT_EVENTS 64
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

struct WSANETWORKEVENTS {
    LONG lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
typedef WSANETWORKEVENTS* LPWSANETWORKEVENTS;

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// The entry points, by their Windows Sockets names (GetProcAddress of the sockets library).
typedef int (*PFN_WSAStartup)(WORD version, LPWSADATA data);
typedef int (*PFN_WSACleanup)();
typedef int (*PFN_WSAGetLastError)();
typedef SOCKET (*PFN_socket)(int af, int type, int protocol);
typedef int (*PFN_bind)(SOCKET s, const sockaddr* name, int namelen);
typedef int (*PFN_connect)(SOCKET s, const sockaddr* name, int namelen);
typedef int (*PFN_closesocket)(SOCKET s);
typedef int (*PFN_shutdown)(SOCKET s, int how);
typedef int (*PFN_select)(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                          const timeval* timeout);
typedef int (*PFN_send)(SOCKET s, const char* buf, int len, int flags);
typedef int (*PFN_recv)(SOCKET s, char* buf, int len, int flags);
typedef int (*PFN_setsockopt)(SOCKET s, int level, int optname, const char* optval, int optlen);
typedef int (*PFN_getsockopt)(SOCKET s, int level, int optname, char* optval, int* optlen);
typedef hostent* (*PFN_gethostbyaddr)(const char* addr, int len, int type);
typedef hostent* (*PFN_gethostbyname)(const char* name);
typedef int (*PFN_gethostname)(char* name, int namelen);
typedef int (*PFN_getpeername)(SOCKET s, sockaddr* name, int* namelen);
typedef ULONG (*PFN_htonl)(ULONG hostlong);
typedef USHORT (*PFN_htons)(USHORT hostshort);
typedef ULONG (*PFN_ntohl)(ULONG netlong);
typedef USHORT (*PFN_ntohs)(USHORT netshort);
typedef ULONG (*PFN_inet_addr)(const char* cp);
typedef char* (*PFN_inet_ntoa)(in_addr in);
typedef int (*PFN_ioctlsocket)(SOCKET s, long cmd, ULONG* argp);
typedef WSAEVENT (*PFN_WSACreateEvent)();
typedef BOOL (*PFN_WSACloseEvent)(WSAEVENT event);
typedef int (*PFN_WSAEventSelect)(SOCKET s, WSAEVENT event, LONG networkEvents);
typedef int (*PFN_WSAEnumNetworkEvents)(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);
// Bytes sent before and after the file's bytes by TransmitFile.
struct TRANSMIT_FILE_BUFFERS {
    LPVOID Head;
    DWORD HeadLength;
    LPVOID Tail;
    DWORD TailLength;
};
typedef TRANSMIT_FILE_BUFFERS* LPTRANSMIT_FILE_BUFFERS;
// Sends `bytesToWrite` bytes of an open file (0: up to its end) from the offset in `overlapped`,
// or from the file's position (which then moves past them) when there is none; the kernel moves
// the bytes from the file to the socket without a copy through the caller. "wsock32.dll" only.
typedef BOOL (*PFN_TransmitFile)(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                                 LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers,
                                 DWORD flags);
// Windows Sockets 2 name resolution and address text, for IPv4 and IPv6 ("ws2_32.dll" only).
typedef int (*PFN_getaddrinfo)(const char* node, const char* service, const addrinfo* hints,
                               addrinfo** result);
typedef void (*PFN_freeaddrinfo)(addrinfo* info);
typedef const char* (*PFN_inet_ntop)(int family, const void* address, char* buffer, size_t size);
// ioctlsocket(SIOCOUTQ): the bytes of a connected socket that the peer's TCP has not acknowledged
// yet (sent or still queued); 0 once it has every byte. Both libraries take it.
typedef DWORD (*PFN_WSAWaitForMultipleEvents)(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                              DWORD timeout, BOOL alertable);

namespace winplat {

// Export tables of the two sockets libraries: "ws2_32.dll" the Windows Sockets 1.1 set and the
// event calls (WSACreateEvent and the others), "wsock32.dll" the 1.1 set and TransmitFile.
WINPLAT_API const struct ExportTable* winsockExports(bool windowsSockets2);
// The Windows Sockets error number for a POSIX errno.
WINPLAT_API int wsaErrorFromErrno(int error);

}  // namespace winplat
