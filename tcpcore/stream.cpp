// The connection core's steps on one socket.
#include "tcpcore/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "win/windows.h"

namespace tcp {
namespace {

// Pauses while the peer's TCP acknowledges the end of what was sent: short at first, so that a
// small exchange ends at once, then longer.
constexpr DWORD kDrainFirstPauseMs = 1, kDrainLongestPauseMs = 50;
// What a normal close reads at most of what the peer still sent, so that it ends in time.
constexpr int kMaxDrainedReads = 64;
// A file goes out in pieces of this size, read between the sends: large enough that the reads
// and sends cost little beside the copying, small enough to sit in the caches.
constexpr size_t kFilePiece = 1u << 20;
// One send or receive moves at most this much, inside an int.
constexpr size_t kLargestCall = 1u << 30;

// Milliseconds of the steady clock, so a change of the system time moves no deadline. The value
// means something only beside another one from here.
uint64_t now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD lastError(Sockets& sockets) {
    return static_cast<DWORD>(sockets.lastError());
}

// Reading SO_ERROR also clears it, so the error found here must be passed on and not asked for
// again. When the query itself fails, its own error is returned, and 0 means the socket holds
// none.
DWORD pendingError(Sockets& sockets, SOCKET s) {
    int error = 0, length = sizeof error;
    if (sockets.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
        0)
        return lastError(sockets);
    return static_cast<DWORD>(error);
}

// Waits until `deadline` at most (a deadline already past still looks once), one slice at a
// time, asking the caller after each slice that ended with nothing ready.
DWORD waitUntil(Sockets& sockets, SOCKET s, bool forWriting, uint64_t deadline, Wanted& wanted) {
    for (;;) {
        uint64_t at = now();
        // A deadline 600 ms away is waited for in slices of 250, 250 and 100 ms. The comparison
        // comes before the subtraction because the values are unsigned: a deadline already past
        // would wrap to a huge wait instead of giving 0.
        uint64_t slice = deadline > at ? std::min(deadline - at, kWantedSliceMs) : 0;
        // Built anew on each pass, since select overwrites the set with what it found ready.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<int>(s), &set);
        timeval limit{static_cast<time_t>(slice / 1000),
                      static_cast<suseconds_t>((slice % 1000) * 1000)};
        int n = sockets.select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr,
                               nullptr, &limit);
        if (n > 0) return 0;
        // An interrupted select is no failure: it goes on to the checks below as an empty slice
        // does, and then waits again.
        if (n < 0 && lastError(sockets) != WSAEINTR) return lastError(sockets);
        // The deadline is looked at before the caller is asked, so a wait that ran out reports the
        // time-out even if the job went away in the same slice.
        if (now() >= deadline) return kTimedOutCode;
        if (!wanted.wanted()) return kNotWantedCode;
    }
}

void setNonBlocking(Sockets& sockets, SOCKET s) {
    ULONG nonBlocking = 1;
    sockets.ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
}

void closeSocket(Sockets& sockets, SOCKET& s) {
    sockets.closesocket(s);
    s = INVALID_SOCKET;
}

DWORD connectOne(Sockets& sockets, const sockaddr* to, int length, DWORD timeoutMs,
                 Wanted& wanted, SourcePorts source, SOCKET& out) {
    // Each pass tries one local port on a new socket. With first 721 and last 731, the passes bind
    // 721 to 731 while those are in use; then local is 732, outside the range, and the connect
    // goes out unbound from a port the system chooses. With first 0 no pass binds, and the first
    // one returns.
    for (USHORT local = source.first;; ++local) {
        bool fromRange = source.first != 0 && local <= source.last;
        SOCKET s = sockets.socket(to->sa_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return lastError(sockets);
        // Set before the connect, which then returns at once with WSAEWOULDBLOCK, so that
        // waitUntil and not the system bounds the wait.
        setNonBlocking(sockets, s);
        if (fromRange) {
            // The address stays all zero, the "any address" of both families, so the bind fixes
            // the port alone.
            sockaddr_storage here{};
            here.ss_family = to->sa_family;
            // The port sits at the same place in both address forms.
            reinterpret_cast<sockaddr_in*>(&here)->sin_port = sockets.htons(local);
            int size = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            if (sockets.bind(s, reinterpret_cast<sockaddr*>(&here), size) != 0) {
                // Taken before the socket is closed, because the close may replace the last error.
                DWORD error = lastError(sockets);
                closeSocket(sockets, s);
                if (!wanted.wanted()) return kNotWantedCode;
                if (error == WSAEADDRINUSE) continue;
                // Who may not use the reserved ports connects from one the system chooses.
                if (error == WSAEACCES) {
                    // The loop's increment then steps past the range: with last 731, the next pass
                    // has 732 and skips the bind.
                    local = source.last;
                    continue;
                }
                return error;
            }
        }
        DWORD error = sockets.connect(s, to, length) == 0 ? 0 : lastError(sockets);
        if (error == WSAEWOULDBLOCK) {
            // A time-out of 0 still gives the peer one millisecond. Each port tried gets the full
            // time-out anew.
            error = waitUntil(sockets, s, true, now() + std::max<DWORD>(timeoutMs, 1), wanted);
            // Writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
            // The core's time-out code becomes WSAETIMEDOUT, so a silent address reads the same
            // whether the system or this wait gave up.
            error = error == 0               ? pendingError(sockets, s)
                    : error == kTimedOutCode ? WSAETIMEDOUT
                                             : error;
        }
        if (error == 0) {
            out = s;
            return 0;
        }
        closeSocket(sockets, s);
        // A port can be bound and still be refused at the connect, when an older connection from
        // it to the same peer lingers. The next port is tried then, as after a failed bind.
        if (error == WSAEADDRINUSE && fromRange) continue;
        return error;
    }
}

// Every address of the name: getaddrinfo with Windows Sockets 2, else IPv4 only.
DWORD addressesOf(Sockets& sockets, const std::string& host, USHORT port,
                  std::vector<sockaddr_storage>& addresses) {
    if (sockets.hasAddressInfo()) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_UNSPEC;
        // Naming the socket type keeps the list to one entry for each address; without it, the
        // same address could come back once for each type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        std::string service = std::to_string(port);
        if (int error = sockets.getaddrinfo(host.c_str(), service.c_str(), &hints, &found))
            return static_cast<DWORD>(error);
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            addresses.emplace_back();
            std::memcpy(&addresses.back(), a->ai_addr,
                        std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_storage)));
        }
        sockets.freeaddrinfo(found);
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = sockets.htons(port);
    to.sin_addr.s_addr = sockets.inet_addr(host.c_str());
    if (to.sin_addr.s_addr == INADDR_NONE) {
        hostent* found = sockets.gethostbyname(host.c_str());
        if (!found || found->h_addrtype != AF_INET) {
            DWORD error = lastError(sockets);
            // A lookup may fail without leaving an error, and 0 would tell connectTo that it
            // succeeded.
            return error ? error : WSAHOST_NOT_FOUND;
        }
        for (char** a = found->h_addr_list; *a; ++a) {
            // Only the address changes from entry to entry; the family and port set above are
            // kept.
            std::memcpy(&to.sin_addr, *a, sizeof to.sin_addr);
            addresses.emplace_back();
            std::memcpy(&addresses.back(), &to, sizeof to);
        }
    } else {
        addresses.emplace_back();
        std::memcpy(&addresses.back(), &to, sizeof to);
    }
    return 0;
}

std::string addressText(Sockets& sockets, const sockaddr* to) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        to->sa_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr)
            : &reinterpret_cast<const sockaddr_in*>(to)->sin_addr;
    // Without getaddrinfo, addressesOf yields IPv4 addresses only, so the cast to in_addr below
    // holds. The copy stops one short of the zeroed array's size, which keeps the text terminated.
    if (sockets.hasAddressInfo())
        sockets.inet_ntop(to->sa_family, raw, text, sizeof text);
    else
        std::strncpy(text, sockets.inet_ntoa(*static_cast<const in_addr*>(raw)), sizeof text - 1);
    return text;
}

}  // namespace

std::string peerText(const std::string& address, USHORT port) {
    // A colon inside the address marks IPv6, whose brackets keep the port apart: "::1" and 631
    // give "[::1]:631".
    std::string number = std::to_string(port);
    return address.find(':') == std::string::npos ? address + ":" + number
                                                  : "[" + address + "]:" + number;
}

DWORD connectTo(Sockets& sockets, const std::string& host, USHORT port, DWORD timeoutMs,
                Wanted& wanted, Connected& out, SourcePorts source) {
    out = Connected{};
    std::vector<sockaddr_storage> addresses;
    if (DWORD error = addressesOf(sockets, host, port, addresses)) return error;
    // Stays the result when the lookup succeeded but left no IPv4 or IPv6 address to try.
    DWORD error = WSAHOST_NOT_FOUND;
    for (auto& a : addresses) {
        const auto* to = reinterpret_cast<const sockaddr*>(&a);
        int length = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        out.address = addressText(sockets, to);
        error = connectOne(sockets, to, length, timeoutMs, wanted, source, out.socket);
        // Other errors move on to the next address. The time-out holds for each one, so three
        // silent addresses at 30 seconds take about 90.
        if (error == 0 || error == kNotWantedCode) break;
    }
    if (error != 0) return error;
    // Starting from 0, a query that fails counts as a small buffer, and the larger one is asked
    // for.
    int size = 0, length = sizeof size;
    sockets.getsockopt(out.socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                       &length);
    if (size < kSendBufferSize) {
        size = kSendBufferSize;
        sockets.setsockopt(out.socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                           sizeof size);
    }
    resetOnClose(sockets, out.socket, true);  // until what is sent is whole
    return 0;
}

DWORD waitReady(Sockets& sockets, SOCKET s, bool forWriting, DWORD timeoutMs, Wanted& wanted) {
    return waitUntil(sockets, s, forWriting, now() + timeoutMs, wanted);
}

DWORD whyStalled(Sockets& sockets, SOCKET s) {
    if (DWORD error = pendingError(sockets, s)) return error;
    char c = 0;
    // Peeking leaves the byte for whoever reads the answer. Unread data hides a close that came
    // behind it, so the result is then kStoppedReadingCode.
    int n = sockets.recv(s, &c, 1, MSG_PEEK);
    if (n == 0) return kClosedCode;
    if (n < 0 && lastError(sockets) != WSAEWOULDBLOCK) return lastError(sockets);
    return kStoppedReadingCode;
}

DWORD sendAll(Sockets& sockets, SOCKET s, const void* data, size_t size, DWORD stallMs,
              Wanted& wanted, size_t* sent) {
    const char* next = static_cast<const char*>(data);
    size_t left = size;
    if (sent) *sent = 0;
    if (s == INVALID_SOCKET) return WSAENOTCONN;
    // Limits the time without progress, not the whole transfer: each send that moves bytes sets it
    // anew, so a slow peer that keeps reading is never cut off.
    uint64_t deadline = now() + stallMs;
    while (left > 0) {
        // The cap keeps the cast to int in range: 3 GiB go out in at least three calls.
        int n = sockets.send(s, next, static_cast<int>(std::min(left, kLargestCall)), 0);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            // Counts what the local TCP took over, which the peer may not have yet;
            // waitAcknowledged settles that.
            if (sent) *sent += static_cast<size_t>(n);
            deadline = now() + stallMs;
            continue;
        }
        DWORD error = lastError(sockets);
        if (error != WSAEWOULDBLOCK) return error;
        // A time-out alone does not tell why the peer took nothing, so whyStalled looks for a
        // reset or close first. Other results pass through unchanged.
        if (DWORD waited = waitUntil(sockets, s, true, deadline, wanted))
            return waited == kTimedOutCode ? whyStalled(sockets, s) : waited;
    }
    return 0;
}

DWORD sendFile(Sockets& sockets, SOCKET s, HANDLE file, uint64_t offset, uint64_t length,
               DWORD stallMs, Wanted& wanted, uint64_t* sent) {
    if (sent) *sent = 0;
    // A file of 300000 bytes gets a buffer of just that size. For length 0 the buffer is empty and
    // the loop does not run.
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(length, kFilePiece)));
    while (length > 0) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(length, piece.size())), got = 0;
        // The position travels with each read, split into two halves: an offset of 5 GiB gives
        // OffsetHigh 1 and Offset 0x40000000.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (!ReadFile(file, piece.data(), want, &got, &at)) return GetLastError();
        // A read of nothing would leave `length` as it is, and the loop would not end.
        if (got == 0) return ERROR_HANDLE_EOF;
        size_t out = 0;
        DWORD error = sendAll(sockets, s, piece.data(), got, stallMs, wanted, &out);
        // Added before the error is looked at, so that a piece sent in part is counted too.
        if (sent) *sent += out;
        if (error) return error;
        offset += got;
        length -= got;
    }
    return 0;
}

DWORD receiveSome(Sockets& sockets, SOCKET s, char* buffer, size_t length, DWORD timeoutMs,
                  Wanted& wanted, size_t& got) {
    got = 0;
    if (s == INVALID_SOCKET) return WSAENOTCONN;
    uint64_t deadline = now() + timeoutMs;
    for (;;) {
        // `length` must be above 0: a receive of no bytes returns 0, which is taken below for the
        // end of the stream.
        int n = sockets.recv(s, buffer, static_cast<int>(std::min(length, kLargestCall)), 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) return kClosedCode;
        DWORD error = lastError(sockets);
        if (error != WSAEWOULDBLOCK) return error;
        if (DWORD waited = waitUntil(sockets, s, false, deadline, wanted)) return waited;
    }
}

DWORD waitAcknowledged(Sockets& sockets, SOCKET s, DWORD stallMs, Wanted& wanted) {
    if (s == INVALID_SOCKET) return WSAENOTCONN;
    uint64_t deadline = now() + stallMs, lastLook = now();
    // The highest value makes the first count look like progress. Counts of 8000, 8000 and 3000
    // then renew the deadline at the first and third look, not at the second.
    ULONG before = std::numeric_limits<ULONG>::max();
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    for (DWORD pause = kDrainFirstPauseMs;; pause = std::min(pause * 2, kDrainLongestPauseMs)) {
        ULONG unacknowledged = 0;
        if (sockets.ioctlsocket(s, SIOCOUTQ, &unacknowledged) != 0) return lastError(sockets);
        // Every byte arrived: what the peer does after that is its answer's business (a reset
        // then is read by whoever waits for the answer).
        if (unacknowledged == 0) return 0;
        // A reset before that: the peer does not have all of it.
        if (DWORD error = pendingError(sockets, s)) return error;
        if (unacknowledged < before) deadline = now() + stallMs;
        before = unacknowledged;
        if (now() >= deadline) return whyStalled(sockets, s);
        // The pauses are shorter than a slice, so the caller is asked by the clock and not on
        // every pass.
        if (now() - lastLook >= kWantedSliceMs) {
            lastLook = now();
            if (!wanted.wanted()) return kNotWantedCode;
        }
        Sleep(pause);  // the peer's TCP acknowledges at its own pace; nothing to wait on
    }
}

DWORD awaitClose(Sockets& sockets, SOCKET s, DWORD timeoutMs, Wanted& wanted) {
    if (s == INVALID_SOCKET) return WSAENOTCONN;
    // Set once: bytes that arrive do not push it back, unlike the deadline in sendAll.
    uint64_t deadline = now() + timeoutMs;
    for (;;) {
        char drop[256];
        int n = sockets.recv(s, drop, sizeof drop, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        DWORD error = lastError(sockets);
        if (error != WSAEWOULDBLOCK) return error;
        if (DWORD waited = waitUntil(sockets, s, false, deadline, wanted)) return waited;
    }
}

bool bytesWaiting(Sockets& sockets, SOCKET s) {
    // Without this, the peek on a quiet blocking socket would wait for data. The socket stays
    // non-blocking afterwards.
    setNonBlocking(sockets, s);
    char peek[1];
    return sockets.recv(s, peek, sizeof peek, MSG_PEEK) > 0;
}

Liveness probe(Sockets& sockets, SOCKET s) {
    ULONG nonBlocking = 1;
    // A failure here concerns the call and not the peer, so it is kept apart from Gone.
    if (sockets.ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0)
        return Liveness::ProbeFailed;
    pendingError(sockets, s);  // a reset the system holds is reported by the peek below
    char peek[10];
    int n = sockets.recv(s, peek, sizeof peek, MSG_PEEK);
    // Unread bytes count as alive even if the peer has closed behind them; the end shows once they
    // are read.
    if (n > 0) return Liveness::Alive;
    if (n == 0) return Liveness::Gone;  // the peer closed its side: nothing more will come
    switch (sockets.lastError()) {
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

// Linger acts when the socket is closed, so it can be switched until then: connectTo turns it on,
// and the normal ends turn it off just before they close.
void resetOnClose(Sockets& sockets, SOCKET s, bool on) {
    struct {
        int onoff, seconds;
    } linger{on ? 1 : 0, 0};
    sockets.setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger),
                       sizeof linger);
}

// The handle comes by value, so the caller's copy still holds the old number and must not be used
// again. The same goes for closeGracefully and abortConnection.
void closeNormally(Sockets& sockets, SOCKET s) {
    if (s == INVALID_SOCKET) return;
    resetOnClose(sockets, s, false);
    char drop[256];
    // Drops at most 64 reads of 256 bytes, 16384 in all. It counts on a non-blocking socket, where
    // an empty queue ends the loop at once.
    for (int n = 0; n < kMaxDrainedReads && sockets.recv(s, drop, sizeof drop, 0) > 0; ++n) {
    }
    sockets.shutdown(s, SD_BOTH);
    sockets.closesocket(s);
}

void closeGracefully(Sockets& sockets, SOCKET s, Wanted& wanted) {
    if (s == INVALID_SOCKET) return;
    resetOnClose(sockets, s, false);
    // Must come before the wait: a peer that reads until the end of the stream closes only after
    // it sees this end.
    sockets.shutdown(s, SD_SEND);
    // The result is not needed, since the socket is closed next whether the peer closed, failed or
    // ran out of time.
    awaitClose(sockets, s, kCloseWaitMs, wanted);
    closeNormally(sockets, s);
}

void abortConnection(Sockets& sockets, SOCKET s) {
    if (s == INVALID_SOCKET) return;
    // Turned on again in case a step before switched it off; bytes not yet sent are then
    // discarded.
    resetOnClose(sockets, s, true);
    sockets.closesocket(s);
}

}  // namespace tcp
