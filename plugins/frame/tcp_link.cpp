// The TCP link to a printer: connect, bounded sends and reads, graceful end and abort.
#include "plugins/frame/tcp_link.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "win/windows.h"

namespace frame {

namespace {

// Longest single wait on the socket before the link looks at its job again.
constexpr uint64_t kWatchSliceMs = 250;
// Pauses while the printer's TCP acknowledges the end of a document: short at first, so that a
// small job ends at once, then longer.
constexpr DWORD kDrainFirstPauseMs = 1, kDrainLongestPauseMs = 50;
// How long a graceful close waits for the printer to close after a successful exchange.
constexpr DWORD kCloseWaitMs = 10000;
// What a normal close reads at most of what the printer still sent, so that it ends in time.
constexpr int kMaxDrainedReads = 64;
// The socket send buffer is enlarged to at least this (one the system made larger stays).
constexpr int kSendBufferSize = 16384;

uint64_t now() {
    return Clock::system().nowMs();
}

}  // namespace

bool SocketLibrary::start() {
    if (started_) return true;
    if (!module_ && LoadSocket() == 0) return false;
    WSADATA data;
    started_ = WSAStartup(IsWinSock2() ? MAKEWORD(2, 2) : MAKEWORD(1, 1), &data) == 0;
    return started_;
}

void SocketLibrary::stop() {
    if (started_) WSACleanup();
    started_ = false;
}

std::string TcpLink::peer() const {
    std::string port = std::to_string(port_);
    return address_.find(':') == std::string::npos ? address_ + ":" + port
                                                   : "[" + address_ + "]:" + port;
}

DWORD TcpLink::wait(bool forWriting, uint64_t deadlineMs, JobWatch& watch) {
    for (;;) {
        uint64_t at = now();
        if (at >= deadlineMs) return kTimeoutCode;
        uint64_t slice = std::min(deadlineMs - at, kWatchSliceMs);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<int>(socket_), &set);
        timeval limit{static_cast<time_t>(slice / 1000),
                      static_cast<suseconds_t>((slice % 1000) * 1000)};
        int n = sockets_.select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr,
                                nullptr, &limit);
        if (n > 0) return 0;
        if (n < 0 && lastError() != WSAEINTR) return lastError();
        if (watch.gone()) return kJobGoneCode;
    }
}

DWORD TcpLink::whyStalled() {
    if (DWORD error = pendingError()) return error;
    char c = 0;
    int n = sockets_.recv(socket_, &c, 1, MSG_PEEK);
    if (n == 0) return kClosedCode;
    if (n < 0 && lastError() != WSAEWOULDBLOCK) return lastError();
    return kStoppedReadingCode;
}

DWORD TcpLink::pendingError() {
    int error = 0, length = sizeof error;
    if (sockets_.getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                            &length) != 0)
        return lastError();
    return static_cast<DWORD>(error);
}

void TcpLink::setLinger(bool reset) {
    struct {
        int onoff, seconds;
    } linger{reset ? 1 : 0, 0};
    sockets_.setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&linger),
                        sizeof linger);
}

void TcpLink::closeSocket() {
    if (!connected()) return;
    sockets_.closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

DWORD TcpLink::connectOne(const sockaddr* to, int length, DWORD timeoutMs, JobWatch& watch,
                          SourcePorts source) {
    for (USHORT local = source.first;; ++local) {
        bool fromRange = source.first != 0 && local <= source.last;
        socket_ = sockets_.socket(to->sa_family, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return lastError();
        ULONG nonBlocking = 1;
        sockets_.ioctlsocket(socket_, FIONBIO, &nonBlocking);
        if (fromRange) {
            sockaddr_storage here{};
            here.ss_family = to->sa_family;
            // The port sits at the same place in both address forms.
            reinterpret_cast<sockaddr_in*>(&here)->sin_port = sockets_.htons(local);
            int size = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            if (sockets_.bind(socket_, reinterpret_cast<sockaddr*>(&here), size) != 0) {
                DWORD error = lastError();
                closeSocket();
                if (watch.gone()) return kJobGoneCode;
                if (error == WSAEADDRINUSE) continue;
                // Who may not use the reserved ports connects from one the system chooses.
                if (error == WSAEACCES) {
                    local = source.last;
                    continue;
                }
                return error;
            }
        }
        DWORD error = sockets_.connect(socket_, to, length) == 0 ? 0 : lastError();
        if (error == WSAEWOULDBLOCK) {
            error = wait(true, now() + std::max<DWORD>(timeoutMs, 1), watch);
            error = error == 0 ? pendingError() : error == kTimeoutCode ? WSAETIMEDOUT : error;
        }
        if (error == 0) return 0;
        closeSocket();
        if (error == WSAEADDRINUSE && fromRange) continue;
        return error;
    }
}

DWORD TcpLink::connect(const std::string& host, USHORT port, DWORD timeoutMs, JobWatch& watch,
                       SourcePorts source) {
    abort();
    sentAnything_ = sendingShut_ = false;
    port_ = port;
    // Every address of the name: getaddrinfo with Windows Sockets 2, else IPv4 only.
    std::vector<sockaddr_storage> addresses;
    if (sockets_.IsWinSock2()) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        std::string service = std::to_string(port);
        if (int error = sockets_.getaddrinfo(host.c_str(), service.c_str(), &hints, &found))
            return static_cast<DWORD>(error);
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            addresses.emplace_back();
            std::memcpy(&addresses.back(), a->ai_addr,
                        std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_storage)));
        }
        sockets_.freeaddrinfo(found);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = sockets_.htons(port);
        to.sin_addr.s_addr = sockets_.inet_addr(host.c_str());
        if (to.sin_addr.s_addr == INADDR_NONE) {
            hostent* found = sockets_.gethostbyname(host.c_str());
            if (!found || found->h_addrtype != AF_INET) {
                DWORD error = lastError();
                return error ? error : WSAHOST_NOT_FOUND;
            }
            for (char** a = found->h_addr_list; *a; ++a) {
                std::memcpy(&to.sin_addr, *a, sizeof to.sin_addr);
                addresses.emplace_back();
                std::memcpy(&addresses.back(), &to, sizeof to);
            }
        } else {
            addresses.emplace_back();
            std::memcpy(&addresses.back(), &to, sizeof to);
        }
    }
    DWORD error = WSAHOST_NOT_FOUND;
    for (auto& a : addresses) {
        const auto* to = reinterpret_cast<const sockaddr*>(&a);
        int length = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            to->sa_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr)
                : &reinterpret_cast<const sockaddr_in*>(to)->sin_addr;
        if (sockets_.IsWinSock2())
            sockets_.inet_ntop(to->sa_family, raw, text, sizeof text);
        else
            std::strncpy(text, sockets_.inet_ntoa(*static_cast<const in_addr*>(raw)),
                         sizeof text - 1);
        address_ = text;
        error = connectOne(to, length, timeoutMs, watch, source);
        if (error == 0 || error == kJobGoneCode) break;
    }
    if (error != 0) return error;
    int size = 0, length = sizeof size;
    sockets_.getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length);
    if (size < kSendBufferSize) {
        size = kSendBufferSize;
        sockets_.setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                            sizeof size);
    }
    setLinger(true);  // until the document is complete, the end of the connection is a reset
    return 0;
}

DWORD TcpLink::send(const void* data, size_t size, DWORD stallMs, JobWatch& watch, size_t* sent) {
    const char* next = static_cast<const char*>(data);
    size_t left = size;
    if (sent) *sent = 0;
    if (!connected()) return WSAENOTCONN;
    uint64_t deadline = now() + stallMs;
    while (left > 0) {
        int n = sockets_.send(socket_, next, static_cast<int>(std::min<size_t>(left, 1u << 30)), 0);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            if (sent) *sent += static_cast<size_t>(n);
            sentAnything_ = true;
            deadline = now() + stallMs;
            continue;
        }
        DWORD error = lastError();
        if (error != WSAEWOULDBLOCK) return error;
        if (DWORD waited = wait(true, deadline, watch))
            return waited == kTimeoutCode ? whyStalled() : waited;
    }
    return 0;
}

DWORD TcpLink::receive(BYTE& byte, DWORD timeoutMs, JobWatch& watch) {
    if (!connected()) return WSAENOTCONN;
    uint64_t deadline = now() + timeoutMs;
    for (;;) {
        char c = 0;
        int n = sockets_.recv(socket_, &c, 1, 0);
        if (n == 1) {
            byte = static_cast<BYTE>(c);
            return 0;
        }
        if (n == 0) return kClosedCode;
        DWORD error = lastError();
        if (error != WSAEWOULDBLOCK) return error;
        if (DWORD waited = wait(false, deadline, watch)) return waited;
    }
}

DWORD TcpLink::finishSending(DWORD stallMs, JobWatch& watch) {
    if (!connected()) return WSAENOTCONN;
    // The document is whole: from here a close, also the one of a dying process, ends it normally.
    setLinger(false);
    if (!sendingShut_ && sockets_.shutdown(socket_, SD_SEND) != 0) {
        // An established connection that is not connected any more was ended by the printer.
        DWORD error = lastError();
        return error == WSAENOTCONN ? WSAECONNRESET : error;
    }
    sendingShut_ = true;
    return waitAcknowledged(stallMs, watch);
}

DWORD TcpLink::waitAcknowledged(DWORD stallMs, JobWatch& watch) {
    if (!connected()) return WSAENOTCONN;
    uint64_t deadline = now() + stallMs, lastLook = now();
    ULONG before = std::numeric_limits<ULONG>::max();
    for (DWORD pause = kDrainFirstPauseMs;; pause = std::min(pause * 2, kDrainLongestPauseMs)) {
        ULONG unacknowledged = 0;
        if (sockets_.ioctlsocket(socket_, SIOCOUTQ, &unacknowledged) != 0) return lastError();
        // Every byte arrived: what the printer does after that is its answer's business (a reset
        // then is read by whoever waits for the answer).
        if (unacknowledged == 0) return 0;
        // A reset before that: the printer does not have the whole document.
        if (DWORD error = pendingError()) return error;
        if (unacknowledged < before) deadline = now() + stallMs;
        before = unacknowledged;
        if (now() >= deadline) return whyStalled();
        if (now() - lastLook >= kWatchSliceMs) {
            lastLook = now();
            if (watch.gone()) return kJobGoneCode;
        }
        Sleep(pause);  // the printer's TCP acknowledges at its own pace; nothing to wait on
    }
}

DWORD TcpLink::awaitClose(DWORD timeoutMs, JobWatch& watch) {
    if (!connected()) return WSAENOTCONN;
    uint64_t deadline = now() + timeoutMs;
    for (;;) {
        char drop[256];
        int n = sockets_.recv(socket_, drop, sizeof drop, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        DWORD error = lastError();
        if (error != WSAEWOULDBLOCK) return error;
        if (DWORD waited = wait(false, deadline, watch)) return waited;
    }
}

void TcpLink::closeGracefully(JobWatch& watch) {
    if (!connected()) return;
    setLinger(false);
    if (!sendingShut_) sockets_.shutdown(socket_, SD_SEND);
    sendingShut_ = true;
    awaitClose(kCloseWaitMs, watch);
    close();
}

void TcpLink::close() {
    if (!connected()) return;
    setLinger(false);
    char drop[256];
    for (int n = 0; n < kMaxDrainedReads && sockets_.recv(socket_, drop, sizeof drop, 0) > 0; ++n) {
    }
    sockets_.shutdown(socket_, SD_BOTH);
    closeSocket();
}

void TcpLink::abort() {
    if (!connected()) return;
    setLinger(true);
    closeSocket();
}

}  // namespace frame
