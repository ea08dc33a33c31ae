// CDSock: the sockets library bound at run time.
#include "portkit/socket.h"

#include "win/windows.h"

namespace {

// Loads a sockets library at run time and forwards socket calls through pointers looked up by
// name. LoadSocket must succeed before anything is forwarded. The basic calls use their pointers
// unchecked, while the event calls and the newer address calls test theirs and report failure when
// the library lacks them. Successful startups are counted, so that the destructor can undo the
// ones still open before it frees the library.
template <typename T>
void bindEntry(HMODULE module, const char* name, T& slot) {
    // A name the library lacks leaves the slot null, which is what the later tests look for.
    slot = reinterpret_cast<T>(GetProcAddress(module, name));
}

}  // namespace

CDSock::CDSock() = default;

CDSock::~CDSock() {
    if (!module_) return;
    // Only the startups this object made are balanced; others belong to their makers.
    while (ownStartups_ > 0 && pWSACleanup_) {
        // Must run before FreeSocket, as the pointer leads into the library. Two startups and one
        // WSACleanup leave a count of 1, so one call is made here.
        pWSACleanup_();
        --ownStartups_;
    }
    FreeSocket();
}

int CDSock::LoadSocket() {
    module_ = LoadLibraryA("ws2_32.dll");
    if (!module_) module_ = LoadLibraryA("wsock32.dll");
    if (!module_) return 0;
    bindEntry(module_, "WSAStartup", pWSAStartup_);
    bindEntry(module_, "WSACleanup", pWSACleanup_);
    bindEntry(module_, "WSAGetLastError", pWSAGetLastError_);
    bindEntry(module_, "socket", pSocket_);
    bindEntry(module_, "bind", pBind_);
    bindEntry(module_, "connect", pConnect_);
    bindEntry(module_, "closesocket", pClosesocket_);
    bindEntry(module_, "shutdown", pShutdown_);
    bindEntry(module_, "select", pSelect_);
    bindEntry(module_, "send", pSend_);
    bindEntry(module_, "recv", pRecv_);
    bindEntry(module_, "setsockopt", pSetsockopt_);
    bindEntry(module_, "getsockopt", pGetsockopt_);
    bindEntry(module_, "gethostbyaddr", pGethostbyaddr_);
    bindEntry(module_, "gethostbyname", pGethostbyname_);
    bindEntry(module_, "gethostname", pGethostname_);
    bindEntry(module_, "getpeername", pGetpeername_);
    bindEntry(module_, "htonl", pHtonl_);
    bindEntry(module_, "htons", pHtons_);
    bindEntry(module_, "ntohl", pNtohl_);
    bindEntry(module_, "ntohs", pNtohs_);
    bindEntry(module_, "inet_addr", pInetAddr_);
    bindEntry(module_, "inet_ntoa", pInetNtoa_);
    bindEntry(module_, "ioctlsocket", pIoctlsocket_);
    // wsock32.dll has no event entries, so with that fallback these stay null.
    bindEntry(module_, "WSACreateEvent", pWSACreateEvent_);
    bindEntry(module_, "WSACloseEvent", pWSACloseEvent_);
    bindEntry(module_, "WSAEventSelect", pWSAEventSelect_);
    bindEntry(module_, "WSAEnumNetworkEvents", pWSAEnumNetworkEvents_);
    bindEntry(module_, "WSAWaitForMultipleEvents", pWSAWaitForMultipleEvents_);
    bindEntry(module_, "getaddrinfo", pGetaddrinfo_);
    bindEntry(module_, "freeaddrinfo", pFreeaddrinfo_);
    bindEntry(module_, "inet_ntop", pInetNtop_);
    // One event entry decides the version: present gives 2, absent gives 1, and the 0 returned
    // earlier means that no library loaded.
    winSock2_ = pWSACreateEvent_ ? 1 : 0;
    return winSock2_ ? 2 : 1;
}

int CDSock::IsWinSock2() {
    return winSock2_;
}

void CDSock::FreeSocket() {
    if (module_) FreeLibrary(module_);
    // Cleared so that a second call does not free the library again. Nothing may be forwarded
    // after this until LoadSocket has bound the entries anew.
    module_ = nullptr;
}

int CDSock::WSAStartup(WORD version, LPWSADATA data) {
    int result = pWSAStartup_(version, data);
    // A failed startup needs no cleanup and is not counted.
    if (result == 0) ++ownStartups_;
    return result;
}

int CDSock::WSACleanup() {
    int result = pWSACleanup_();
    // Stops at zero, since the cleanup may answer a startup made elsewhere.
    if (result == 0 && ownStartups_ > 0) --ownStartups_;
    return result;
}

int CDSock::WSAGetLastError() {
    // The value is the calling thread's latest, so read it before making another socket call.
    return pWSAGetLastError_();
}
SOCKET CDSock::socket(int af, int type, int protocol) {
    return pSocket_(af, type, protocol);
}
int CDSock::bind(SOCKET s, const sockaddr* name, int len) {
    return pBind_(s, name, len);
}
int CDSock::connect(SOCKET s, const sockaddr* name, int len) {
    return pConnect_(s, name, len);
}
int CDSock::closesocket(SOCKET s) {
    return pClosesocket_(s);
}
int CDSock::shutdown(SOCKET s, int how) {
    return pShutdown_(s, how);
}
int CDSock::select(int n, fd_set* r, fd_set* w, fd_set* e, const timeval* t) {
    // Winsock ignores n. The sets are overwritten with the sockets that are ready, so they must be
    // refilled before each call.
    return pSelect_(n, r, w, e, t);
}
int CDSock::send(SOCKET s, const char* buf, int len, int flags) {
    return pSend_(s, buf, len, flags);
}
int CDSock::recv(SOCKET s, char* buf, int len, int flags) {
    return pRecv_(s, buf, len, flags);
}
int CDSock::setsockopt(SOCKET s, int level, int name, const char* value, int len) {
    return pSetsockopt_(s, level, name, value, len);
}
int CDSock::getsockopt(SOCKET s, int level, int name, char* value, int* len) {
    return pGetsockopt_(s, level, name, value, len);
}
hostent* CDSock::gethostbyaddr(const char* addr, int len, int type) {
    // The result belongs to the sockets library and is overwritten by this thread's later lookups,
    // so copy out what is to be kept.
    return pGethostbyaddr_(addr, len, type);
}
hostent* CDSock::gethostbyname(const char* name) {
    return pGethostbyname_(name);
}
int CDSock::gethostname(char* name, int len) {
    return pGethostname_(name, len);
}
int CDSock::getpeername(SOCKET s, sockaddr* name, int* len) {
    return pGetpeername_(s, name, len);
}
ULONG CDSock::htonl(ULONG v) {
    return pHtonl_(v);
}
USHORT CDSock::htons(USHORT v) {
    // On a little-endian machine port 80, 0x0050, becomes 0x5000.
    return pHtons_(v);
}
ULONG CDSock::ntohl(ULONG v) {
    return pNtohl_(v);
}
USHORT CDSock::ntohs(USHORT v) {
    return pNtohs_(v);
}
ULONG CDSock::inet_addr(const char* cp) {
    // Text that is no address gives INADDR_NONE, the same value as 255.255.255.255.
    return pInetAddr_(cp);
}
char* CDSock::inet_ntoa(in_addr in) {
    return pInetNtoa_(in);
}
int CDSock::ioctlsocket(SOCKET s, long cmd, ULONG* arg) {
    return pIoctlsocket_(s, cmd, arg);
}

WSAEVENT CDSock::WSACreateEvent() {
    // A missing entry yields the call's own failure value, here and in the event calls below;
    // WSAGetLastError is not set by it.
    return pWSACreateEvent_ ? pWSACreateEvent_() : WSA_INVALID_EVENT;
}
BOOL CDSock::WSACloseEvent(WSAEVENT event) {
    return pWSACloseEvent_ ? pWSACloseEvent_(event) : FALSE;
}
int CDSock::WSAEventSelect(SOCKET s, WSAEVENT event, LONG events) {
    return pWSAEventSelect_ ? pWSAEventSelect_(s, event, events) : SOCKET_ERROR;
}
int CDSock::WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS out) {
    return pWSAEnumNetworkEvents_ ? pWSAEnumNetworkEvents_(s, event, out) : SOCKET_ERROR;
}
DWORD CDSock::WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                       DWORD timeout, BOOL alertable) {
    return pWSAWaitForMultipleEvents_
               ? pWSAWaitForMultipleEvents_(count, events, waitAll, timeout, alertable)
               : WSA_WAIT_FAILED;
}
int CDSock::getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                        addrinfo** result) {
    // getaddrinfo returns its error code directly, so the fallback is a code and not SOCKET_ERROR;
    // *result is then left unwritten.
    return pGetaddrinfo_ ? pGetaddrinfo_(node, service, hints, result) : WSAEOPNOTSUPP;
}
void CDSock::freeaddrinfo(addrinfo* info) {
    if (pFreeaddrinfo_) pFreeaddrinfo_(info);
}
const char* CDSock::inet_ntop(int family, const void* address, char* buffer, size_t size) {
    return pInetNtop_ ? pInetNtop_(family, address, buffer, size) : nullptr;
}
