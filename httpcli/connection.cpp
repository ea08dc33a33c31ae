// Connection steps over the sockets library bound at load.
#include "httpcli/connection.h"

#include <algorithm>
#include <cstring>

#include "httpcli/httpcli.h"
#include "win/windows.h"

namespace httpcli {
namespace {

struct SocketsLibrary {
    HMODULE module = nullptr;
    PFN_WSAStartup startup = nullptr;
    PFN_WSACleanup cleanup = nullptr;
    PFN_WSAGetLastError lastError = nullptr;
    PFN_socket socket = nullptr;
    PFN_connect connect = nullptr;
    PFN_closesocket close = nullptr;
    PFN_shutdown shutdown = nullptr;
    PFN_select select = nullptr;
    PFN_send send = nullptr;
    PFN_recv recv = nullptr;
    PFN_setsockopt setsockopt = nullptr;
    PFN_getsockopt getsockopt = nullptr;
    PFN_ioctlsocket ioctl = nullptr;
    PFN_inet_addr inetAddr = nullptr;
    PFN_gethostbyname gethostbyname = nullptr;
    PFN_TransmitFile transmitFile = nullptr;
};
SocketsLibrary ws;

template <typename T>
bool bind(const char* name, T& slot) {
    slot = reinterpret_cast<T>(GetProcAddress(ws.module, name));
    return slot != nullptr;
}

bool setBlocking(SOCKET s, bool blocking) {
    ULONG nonBlocking = blocking ? 0 : 1;
    return ws.ioctl(s, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

}  // namespace

bool startSockets() {
    ws.module = LoadLibraryA("wsock32.dll");
    if (!ws.module) return false;
    bool bound = bind("WSAStartup", ws.startup) && bind("WSACleanup", ws.cleanup) &&
                 bind("WSAGetLastError", ws.lastError) && bind("socket", ws.socket) &&
                 bind("connect", ws.connect) && bind("closesocket", ws.close) &&
                 bind("shutdown", ws.shutdown) && bind("select", ws.select) &&
                 bind("send", ws.send) && bind("recv", ws.recv) &&
                 bind("setsockopt", ws.setsockopt) && bind("getsockopt", ws.getsockopt) &&
                 bind("ioctlsocket", ws.ioctl) && bind("inet_addr", ws.inetAddr) &&
                 bind("gethostbyname", ws.gethostbyname) && bind("TransmitFile", ws.transmitFile);
    WSADATA data;
    if (!bound || ws.startup(MAKEWORD(1, 1), &data) != 0) {
        FreeLibrary(ws.module);
        ws = SocketsLibrary{};
        return false;
    }
    return true;
}

void stopSockets() {
    if (!ws.module) return;
    ws.cleanup();
    FreeLibrary(ws.module);
    ws = SocketsLibrary{};
}

int openConnection(DWORD address, USHORT port, SOCKET& out) {
    SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return HTTP_ERR_SOCKET;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = static_cast<in_port_t>(__builtin_bswap16(port));
    peer.sin_addr.s_addr = address;
    if (ws.connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ws.close(s);
        return HTTP_ERR_CONNECT;
    }
    // Short header blocks, chunk lines and the last chunk go out at once instead of waiting
    // for the acknowledgement of earlier data.
    int noDelay = 1;
    ws.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                  sizeof noDelay);
    // A server that stops reading fails the send after the answer's wait, not never.
    DWORD sendWait = kResponseWaitMs;
    ws.setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendWait),
                  sizeof sendWait);
    out = s;
    return 0;
}

void closeConnection(SOCKET socket) {
    ws.shutdown(socket, SD_SEND);
    ws.close(socket);
}

void shutdownConnection(SOCKET socket, bool sending) {
    ws.shutdown(socket, sending ? SD_BOTH : SD_RECEIVE);
}

void resetOnClose(SOCKET socket, bool on) {
    struct {
        int onoff, seconds;
    } linger{on ? 1 : 0, 0};
    ws.setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger),
                  sizeof linger);
}

void abortConnection(SOCKET socket) {
    resetOnClose(socket, true);
    ws.close(socket);
}

bool sendAll(SOCKET socket, const char* data, size_t length) {
    while (length > 0) {
        int chunk = static_cast<int>(std::min<size_t>(length, 1u << 30));
        int sent = ws.send(socket, data, chunk, 0);
        if (sent < 0) {
            if (ws.lastError() != WSAEWOULDBLOCK) return false;
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(static_cast<int>(socket), &writable);
            timeval wait{1, 0};  // a non-blocking socket with a full buffer: wait for room
            if (ws.select(0, nullptr, &writable, nullptr, &wait) < 0) return false;
            continue;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool sendFromFile(SOCKET socket, HANDLE file, uint64_t offset, size_t length, const char* head,
                  size_t headLength) {
    if (length == 0) return sendAll(socket, head, headLength);
    OVERLAPPED from = overlappedAt(offset);
    TRANSMIT_FILE_BUFFERS around{const_cast<char*>(head), static_cast<DWORD>(headLength), nullptr,
                                 0};
    return ws.transmitFile(socket, file, static_cast<DWORD>(length), 0, &from,
                           headLength ? &around : nullptr, 0) != FALSE;
}

int waitReadable(SOCKET socket, DWORD milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<int>(socket), &readable);
    timeval wait{static_cast<time_t>(milliseconds / 1000),
                 static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    int n = ws.select(0, &readable, nullptr, nullptr, &wait);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

int receiveSome(SOCKET socket, char* buffer, size_t length) {
    int n = ws.recv(socket, buffer, static_cast<int>(std::min<size_t>(length, 1u << 30)), 0);
    return n < 0 ? -1 : n;
}

bool bytesWaiting(SOCKET socket) {
    if (!setBlocking(socket, false)) return false;
    char peek[1];
    int n = ws.recv(socket, peek, sizeof peek, MSG_PEEK);
    return setBlocking(socket, true) && n > 0;
}

Liveness probeConnection(SOCKET socket) {
    if (!setBlocking(socket, false)) return Liveness::ProbeFailed;
    int pendingError = 0;
    int size = sizeof pendingError;
    ws.getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pendingError), &size);
    char peek[10];
    int n = ws.recv(socket, peek, sizeof peek, MSG_PEEK);
    int error = n < 0 ? ws.lastError() : 0;
    if (!setBlocking(socket, true)) return Liveness::ProbeFailed;
    if (n > 0) return Liveness::Alive;
    if (n == 0) return Liveness::Gone;  // the server closed its side: nothing more will come
    switch (error) {
        case WSAENETDOWN:
        case WSAENETRESET:
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAETIMEDOUT:
            return Liveness::Gone;
        default:
            return Liveness::Alive;  // nothing to read yet ("would block") and the like
    }
}

int resolveName(const char* name, DWORD* address) {
    if (!name || !address || !ws.module) return WSAEFAULT;
    ULONG dotted = ws.inetAddr(name);
    if (dotted != INADDR_NONE || std::strcmp(name, "255.255.255.255") == 0) {
        *address = dotted;
        return 1;
    }
    hostent* entry = ws.gethostbyname(name);  // the answer lives in this thread's storage
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0]) {
        int error = ws.lastError();
        return error != 0 && error != 1 ? error : WSAHOST_NOT_FOUND;
    }
    std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    return 1;
}

}  // namespace httpcli
