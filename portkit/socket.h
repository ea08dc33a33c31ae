// CDSock, Windows Sockets bound at run time from whichever sockets library the system has, and
// CCmSockErr, one message text built from an error code and a printer's and job's details.
#pragma once

#include "portkit/utility.h"
#include "win/winsock2.h"

class PORTKIT_API CDSock {
public:
    CDSock();
    // Cleans up the startups this object made, then frees the library.
    virtual ~CDSock();
    CDSock(const CDSock&) = delete;
    CDSock& operator=(const CDSock&) = delete;

    // Loads "ws2_32.dll", else "wsock32.dll": 2 or 1 for the Windows Sockets level found, 0 when
    // neither loads. Does not start the library.
    int LoadSocket();
    virtual int IsWinSock2();
    void FreeSocket();

    int WSAStartup(WORD version, LPWSADATA data);
    int WSACleanup();
    int WSAGetLastError();
    SOCKET socket(int af, int type, int protocol);
    int bind(SOCKET s, const sockaddr* name, int namelen);
    int connect(SOCKET s, const sockaddr* name, int namelen);
    int closesocket(SOCKET s);
    int shutdown(SOCKET s, int how);
    int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
               const timeval* timeout);
    int send(SOCKET s, const char* buf, int len, int flags);
    int recv(SOCKET s, char* buf, int len, int flags);
    int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
    int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
    hostent* gethostbyaddr(const char* addr, int len, int type);
    hostent* gethostbyname(const char* name);
    int gethostname(char* name, int namelen);
    int getpeername(SOCKET s, sockaddr* name, int* namelen);
    ULONG htonl(ULONG hostlong);
    USHORT htons(USHORT hostshort);
    ULONG ntohl(ULONG netlong);
    USHORT ntohs(USHORT netshort);
    ULONG inet_addr(const char* cp);
    char* inet_ntoa(in_addr in);
    int ioctlsocket(SOCKET s, long cmd, ULONG* argp);
    // Windows Sockets 2 only: without the entry they answer without calling anything.
    WSAEVENT WSACreateEvent();
    BOOL WSACloseEvent(WSAEVENT event);
    int WSAEventSelect(SOCKET s, WSAEVENT event, LONG networkEvents);
    int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);
    DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout,
                                   BOOL alertable);
    // Windows Sockets 2 only: getaddrinfo answers WSAEOPNOTSUPP and inet_ntop null without them.
    int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                    addrinfo** result);
    void freeaddrinfo(addrinfo* info);
    const char* inet_ntop(int family, const void* address, char* buffer, size_t size);

protected:
    HMODULE module_ = nullptr;
    int winSock2_ = 0;
    PFN_WSAStartup pWSAStartup_ = nullptr;
    PFN_WSACleanup pWSACleanup_ = nullptr;
    PFN_WSAGetLastError pWSAGetLastError_ = nullptr;
    PFN_socket pSocket_ = nullptr;
    PFN_bind pBind_ = nullptr;
    PFN_connect pConnect_ = nullptr;
    PFN_closesocket pClosesocket_ = nullptr;
    PFN_shutdown pShutdown_ = nullptr;
    PFN_select pSelect_ = nullptr;
    PFN_send pSend_ = nullptr;
    PFN_recv pRecv_ = nullptr;
    PFN_setsockopt pSetsockopt_ = nullptr;
    PFN_getsockopt pGetsockopt_ = nullptr;
    PFN_gethostbyaddr pGethostbyaddr_ = nullptr;
    PFN_gethostbyname pGethostbyname_ = nullptr;
    PFN_gethostname pGethostname_ = nullptr;
    PFN_getpeername pGetpeername_ = nullptr;
    PFN_htonl pHtonl_ = nullptr;
    PFN_htons pHtons_ = nullptr;
    PFN_ntohl pNtohl_ = nullptr;
    PFN_ntohs pNtohs_ = nullptr;
    PFN_inet_addr pInetAddr_ = nullptr;
    PFN_inet_ntoa pInetNtoa_ = nullptr;
    PFN_ioctlsocket pIoctlsocket_ = nullptr;
    PFN_WSACreateEvent pWSACreateEvent_ = nullptr;
    PFN_WSACloseEvent pWSACloseEvent_ = nullptr;
    PFN_WSAEventSelect pWSAEventSelect_ = nullptr;
    PFN_WSAEnumNetworkEvents pWSAEnumNetworkEvents_ = nullptr;
    PFN_WSAWaitForMultipleEvents pWSAWaitForMultipleEvents_ = nullptr;
    PFN_getaddrinfo pGetaddrinfo_ = nullptr;
    PFN_freeaddrinfo pFreeaddrinfo_ = nullptr;
    PFN_inet_ntop pInetNtop_ = nullptr;

private:
    int ownStartups_ = 0;  // successful WSAStartup calls not yet cleaned up
};

class PORTKIT_API CCmSockErr {
public:
    CCmSockErr();
    explicit CCmSockErr(int code);
    explicit CCmSockErr(const char* text);
    CCmSockErr(const CCmSockErr& other);
    CCmSockErr& operator=(const CCmSockErr& other);
    virtual ~CCmSockErr();

    // The message for a Windows Sockets code (from the resources) or a system code; null when
    // there is none, and the object then has no text.
    const char* ErrCodeToString(int code);
    BOOL AddPrinterInfo(HANDLE printer);
    BOOL AddJobInfo(HANDLE printer, DWORD jobId);
    BOOL AddString(const char* text);
    int GetLength() const;
    operator const char*() const { return text_; }

private:
    void replace(const char* text);
    char* text_ = nullptr;
};
