// Windows Sockets over POSIX sockets: Windows error numbers, no SIGPIPE, blocking semantics of
// Winsock, and the event model (WSAEventSelect) emulated with poll.
#include "win/winsock2.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "win/errors.h"
#include "win/files.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/system.h"

namespace winplat {

// Socket calls under their Winsock names run on POSIX sockets here, and winsockExports hands them
// out as one of two lookup tables. A call that fails usually turns errno into a Windows code,
// keeps it per thread for wsGetLastError and returns SOCKET_ERROR or its own failure value.
// Network events have no kernel counterpart, so a table guarded by socketLock remembers what each
// selected socket is waiting for. Connecting, sending and closing update that table, readyEvents
// compares it with poll, and wsWaitForMultipleEvents turns the outcome into signalled event
// objects. wsStartup must succeed before wsSocket or wsTransmitFile will work.
int wsaErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

namespace {

// Longest pause between two looks at the events of a WSAWaitForMultipleEvents.
constexpr int kEventPollSliceMs = 20;

// Kept per thread, so a failure on one thread cannot replace the code another thread is about to
// read. Most successful calls leave the old value in place, so it means something only right after
// a failure.
thread_local int lastWsaError = 0;
std::atomic<int> startups{0};

// Returns SOCKET_ERROR so that int functions can record and return in one expression; those with
// another result type use the comma operator, as in fail(code), FALSE.
int fail(int error) {
    lastWsaError = error;
    return SOCKET_ERROR;
}
// Reads errno at once, so nothing that may change errno should come between the failing system
// call and this one.
int failErrno() {
    return fail(wsaErrorFromErrno(errno));
}
int fd(SOCKET s) {
    return static_cast<int>(s);
}

// Socket state of the event model.
struct EventState {
    // The event object to signal. Several sockets may share one, since the wait looks at each
    // table entry whose event is in the caller's list.
    WSAEVENT event = nullptr;
    // Mask of FD_ bits the caller selected; readyEvents drops whatever is not in it before
    // reporting.
    LONG interest = 0;
    bool writeArmed = false;  // FD_WRITE is due once the socket can take data again
    bool connecting = false;  // FD_CONNECT is due when the connection attempt ends
    // Keeps FD_CLOSE a one-time report: the end of the stream stays visible to every later peek,
    // so without this flag it would be reported again each time.
    bool closeReported = false;
};

// Guards the table and the EventState entries inside it; hold it for as long as a reference or
// iterator into the table is in use.
std::mutex socketLock;
// The map is allocated once and never deleted, so it is not destroyed during static destruction
// and threads still running at exit can go on using it.
std::map<SOCKET, EventState>& sockets() {
    static auto* table = new std::map<SOCKET, EventState>;
    return *table;
}

// Records WSANOTINITIALISED itself, so a caller only has to return its own failure value.
bool started() {
    if (startups.load() > 0) return true;
    lastWsaError = WSANOTINITIALISED;
    return false;
}

// The network events that have happened on a socket, with their error codes; clears the
// one-shot ones when `consume`. Called with socketLock held.
LONG readyEvents(SOCKET s, EventState& state, int errors[FD_MAX_EVENTS], bool consume) {
    pollfd p{fd(s), POLLIN, 0};
    // Room to send is asked for only while something waits on it. An idle connected socket is
    // nearly always writable and would otherwise look ready on every poll.
    if (state.connecting || state.writeArmed) p.events |= POLLOUT;
    // A zero time-out makes this a pure look, which matters because the caller holds socketLock.
    // Errors from poll count as no events.
    if (poll(&p, 1, 0) <= 0) return 0;
    LONG ready = 0;
    if (state.connecting && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &error, &len);
        ready |= FD_CONNECT;
        if (errors) errors[FD_CONNECT_BIT] = wsaErrorFromErrno(error);
        if (consume) {
            state.connecting = false;
            // A successful connection arms FD_WRITE, which the next look can report; a failed one
            // leaves it off.
            state.writeArmed = error == 0;
        }
        // The end of a connection attempt is reported alone; reading, writing and closing are
        // judged from the next look on.
        return ready & state.interest;
    }
    if (state.writeArmed && (p.revents & POLLOUT)) {
        ready |= FD_WRITE;
        // FD_WRITE is reported once and not again until wsSend or wsConnect arms it, or the events
        // are selected anew.
        if (consume) state.writeArmed = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char probe;
        // Peeking leaves the byte in the queue, so the program's own recv still gets it and
        // FD_READ is seen again while data remains unread. MSG_DONTWAIT keeps the probe from
        // blocking under the lock.
        ssize_t n = recv(fd(s), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            ready |= (state.interest & FD_ACCEPT) ? FD_ACCEPT : FD_READ;
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n < 0 && errno == ENOTCONN && (state.interest & FD_ACCEPT)) {
                ready |= FD_ACCEPT;  // a listening socket with a connection waiting
            } else if (!state.closeReported) {
                ready |= FD_CLOSE;
                // A peek of 0 bytes is an orderly close and carries error 0; a failed peek, such
                // as a reset, passes its translated code along with FD_CLOSE.
                if (errors) errors[FD_CLOSE_BIT] = n == 0 ? 0 : wsaErrorFromErrno(errno);
                if (consume) state.closeReported = true;
            }
        }
    }
    return ready & state.interest;
}

// ---- the entry points -----------------------------------------------------------------------

int wsStartup(WORD version, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    if (LOBYTE(version) < 1 || (LOBYTE(version) == 1 && HIBYTE(version) < 1))
        return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    WORD supported = MAKEWORD(2, 2);
    // The major version sits in the low byte. A request for 1.1 (0x0101) gets 1.1 back with 2.2
    // (0x0202) as the highest; a request with major version 2 or above gets 2.2.
    data->wVersion = LOBYTE(version) >= 2 ? supported : version;
    data->wHighVersion = supported;
    std::strcpy(data->szDescription, "Portwise Sockets");
    std::strcpy(data->szSystemStatus, "Running");
    ++startups;
    return 0;
}

// Gives back one startup. The compare-exchange reloads current when another thread got in first,
// and the loop stops at zero, so the count never goes negative; a call without a matching startup
// fails.
int wsCleanup() {
    int current = startups.load();
    while (current > 0 && !startups.compare_exchange_weak(current, current - 1)) {
    }
    return current > 0 ? 0 : fail(WSANOTINITIALISED);
}

int wsGetLastError() {
    return lastWsaError;
}

SOCKET wsSocket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        failErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(s);
}

int wsBind(SOCKET s, const sockaddr* name, int len) {
    return ::bind(fd(s), name, static_cast<socklen_t>(len)) == 0 ? 0 : failErrno();
}

int wsConnect(SOCKET s, const sockaddr* name, int len) {
    int rc;
    do rc = ::connect(fd(s), name, static_cast<socklen_t>(len));
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        std::lock_guard guard(socketLock);
        auto it = sockets().find(s);
        // Only sockets already known to wsEventSelect have an entry; for others there is nothing
        // to arm.
        if (it != sockets().end()) it->second.writeArmed = true;
        return 0;
    }
    // The attempt goes on in the background. Marking it lets readyEvents report FD_CONNECT later,
    // while the caller sees WSAEWOULDBLOCK, the translation of EINPROGRESS.
    if (errno == EINPROGRESS) {
        std::lock_guard guard(socketLock);
        auto it = sockets().find(s);
        if (it != sockets().end()) it->second.connecting = true;
    }
    return failErrno();
}

// The entry goes before the descriptor is closed. The kernel may hand the same number to the next
// socket at once, and that one must not inherit old event state.
int wsClosesocket(SOCKET s) {
    {
        std::lock_guard guard(socketLock);
        sockets().erase(s);
    }
    return ::close(fd(s)) == 0 ? 0 : failErrno();
}

int wsShutdown(SOCKET s, int how) {
    int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd(s), mode) == 0 ? 0 : failErrno();
}

// The count argument is ignored, as in Winsock, so the highest descriptor that POSIX select needs
// is worked out from the sets themselves. The sets are changed in place to hold the ready sockets.
int wsSelect(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    // The highest descriptor in the sets, found a word of the set at a time.
    int highest = -1;
    constexpr int kBitsPerWord = 8 * sizeof(__fd_mask);
    for (fd_set* set : {readfds, writefds, exceptfds}) {
        if (!set) continue;
        for (int word = FD_SETSIZE / kBitsPerWord - 1; word >= 0; --word) {
            auto bits = static_cast<unsigned long>(__FDS_BITS(set)[word]);
            if (bits == 0) continue;
            // With 64-bit words, bit 2 of word 1 has 61 leading zeros, giving 64 + 63 - 61 = 66,
            // so select is told 67. Scanning from the top word down lets the first non-zero word
            // settle a set.
            highest =
                std::max(highest, word * kBitsPerWord + kBitsPerWord - 1 - __builtin_clzl(bits));
            break;
        }
    }
    timeval copy, *wait = nullptr;
    // Linux select writes the remaining time back into its time-out, so it gets a copy and the
    // caller's const value stays as it was. A null time-out still means waiting without limit.
    if (timeout) copy = *timeout, wait = &copy;
    int n = ::select(highest + 1, readfds, writefds, exceptfds, wait);
    return n >= 0 ? n : failErrno();
}

// A socket in blocking mode: its sends wait on their own, up to the socket's send time-out.
bool isBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// May send fewer bytes than asked and returns that count. MSG_NOSIGNAL turns a connection closed
// by the peer into EPIPE, reported as WSAECONNRESET, in place of a SIGPIPE that would end the
// process by default.
int wsSend(SOCKET s, const char* buf, int len, int flags) {
    ssize_t n;
    do n = ::send(fd(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A blocking send that found no room within SO_SNDTIMEO has timed out.
        if (isBlocking(fd(s))) return fail(WSAETIMEDOUT);
        std::lock_guard guard(socketLock);
        auto it = sockets().find(s);
        if (it != sockets().end()) it->second.writeArmed = true;  // FD_WRITE once there is room
    }
    return failErrno();
}

// After a send found no room: waits until the socket can take more data. A socket in blocking
// mode has already waited its send time-out in the kernel; a non-blocking one waits here for as
// long as the socket's send time-out (SO_SNDTIMEO; without one, without limit). False with errno
// ETIMEDOUT when the time ran out.
bool waitWritable(int socket) {
    if (isBlocking(socket)) {
        errno = ETIMEDOUT;
        return false;
    }
    timeval limit{};
    socklen_t length = sizeof limit;
    int ms = -1;
    if (getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0 &&
        (limit.tv_sec > 0 || limit.tv_usec > 0))
        ms = static_cast<int>(std::max<long>(1, limit.tv_sec * 1000 + limit.tv_usec / 1000));
    pollfd p{socket, POLLOUT, 0};
    int n;
    do n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) errno = ETIMEDOUT;
    // An error or hang-up on the socket also counts as ready; the caller's next send then fails
    // with the actual reason.
    return n > 0;
}

// Loops over partial sends until everything is accepted. On false, errno holds the reason for the
// caller's failErrno, and part of the data may already have gone out.
bool sendWhole(int socket, const void* data, size_t length, int flags = 0) {
    auto* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(socket, next, length, MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(socket)) continue;
        if (n < 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// sendfile() cannot be told not to raise SIGPIPE: the signal is held back for the calling thread
// while it runs, and one that it raised is taken before the thread's mask is restored.
class QuietPipe {
public:
    QuietPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Remembers a SIGPIPE that was pending beforehand, so that the destructor does not swallow
        // a signal that belongs to someone else.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~QuietPipe() {
        if (broke && !wasPending_) {
            // The zero time-out makes this take the pending signal, if there is one, without
            // waiting. It has to happen before the mask is restored, or the signal would be
            // delivered then.
            timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;
    bool broke = false;  // a send met a connection closed by the peer (EPIPE)

private:
    sigset_t pipe_, saved_;
    bool wasPending_ = false;
};

// Sends what a send with MSG_MORE left waiting for more.
void pushPending(int socket) {
    int on = 1, off = 0;
    // Setting and then clearing TCP_CORK makes the kernel send a partial segment at once. If the
    // option cannot be set, as on a socket that is not TCP, nothing more is done.
    if (setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0)
        setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// Sends head, file and tail in that order before returning, even when an OVERLAPPED is passed;
// that only supplies the file offset. On failure some of the data may already have been sent.
BOOL wsTransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD, LPOVERLAPPED overlapped,
                    LPTRANSMIT_FILE_BUFFERS buffers, DWORD) {
    if (!started()) return FALSE;
    int source = fileDescriptor(file);
    if (source < 0) return fail(WSAEINVAL), FALSE;
    off_t offset = 0;
    off_t* from = nullptr;  // null: from the file's position, which moves on
    if (overlapped) {
        offset = overlappedOffset(*overlapped);
        from = &offset;
    }
    int out = fd(s);
    // The head waits for the file's first bytes, so that they leave in full segments.
    bool headWaits = buffers && buffers->HeadLength;
    if (headWaits && !sendWhole(out, buffers->Head, buffers->HeadLength, MSG_MORE))
        return failErrno(), FALSE;
    {
        QuietPipe quiet;
        // 0 asks for the rest of the file.
        size_t left = bytesToWrite ? bytesToWrite : SIZE_MAX;
        while (left > 0) {
            // Each call is capped at 1 GiB. A request for 3000000000 bytes takes at least three
            // calls: two of up to 1073741824 and one for the remaining 852516352.
            ssize_t n = sendfile(out, source, from, std::min<size_t>(left, 1u << 30));
            if (n == 0) break;  // the end of the file
            if (n > 0) {
                left -= static_cast<size_t>(n);
                // File bytes sent without MSG_MORE carry the held-back head along, so no separate
                // push is needed.
                headWaits = false;
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(out)) continue;
            // Must be set before quiet goes out of scope, because its destructor decides by this
            // flag whether there is a SIGPIPE to take.
            quiet.broke = errno == EPIPE;
            int error = errno;
            return fail(wsaErrorFromErrno(error)), FALSE;
        }
    }
    // The tail goes without MSG_MORE, which also releases a head still waiting when the file gave
    // no bytes.
    if (buffers && buffers->TailLength)
        return sendWhole(out, buffers->Tail, buffers->TailLength) ? TRUE : (failErrno(), FALSE);
    if (headWaits) pushPending(out);  // no file bytes followed the head
    return TRUE;
}

// A result of 0 means that the peer has closed its side, or that len was 0. Interrupted calls are
// repeated and never reach the caller as errors.
int wsRecv(SOCKET s, char* buf, int len, int flags) {
    ssize_t n;
    do n = ::recv(fd(s), buf, static_cast<size_t>(len), flags);
    while (n < 0 && errno == EINTR);
    return n >= 0 ? static_cast<int>(n) : failErrno();
}

// Time-outs are milliseconds in a DWORD, as Windows Sockets takes them.
bool isTimeout(int level, int name) {
    return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}

int wsSetsockopt(SOCKET s, int level, int name, const char* value, int len) {
    if (isTimeout(level, name) && len == sizeof(DWORD)) {
        DWORD ms;
        std::memcpy(&ms, value, sizeof ms);
        // Splits milliseconds into the timeval that POSIX expects: 1500 becomes 1 s and 500000 µs.
        // Zero stays zero, which means no time-out on both sides.
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        return ::setsockopt(fd(s), level, name, &tv, sizeof tv) == 0 ? 0 : failErrno();
    }
    return ::setsockopt(fd(s), level, name, value, static_cast<socklen_t>(len)) == 0 ? 0
                                                                                     : failErrno();
}

int wsGetsockopt(SOCKET s, int level, int name, char* value, int* len) {
    if (!len) return fail(WSAEFAULT);
    if (isTimeout(level, name) && *len >= static_cast<int>(sizeof(DWORD))) {
        timeval tv{};
        socklen_t tlen = sizeof tv;
        if (::getsockopt(fd(s), level, name, &tv, &tlen) != 0) return failErrno();
        // The reverse of wsSetsockopt: 2 s and 500000 µs come back as 2500. The kernel may round
        // to its own clock tick, so a value read can differ slightly from the one set.
        DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(value, &ms, sizeof ms);
        *len = sizeof ms;
        return 0;
    }
    socklen_t l = static_cast<socklen_t>(*len);
    if (::getsockopt(fd(s), level, name, value, &l) != 0) return failErrno();
    // The value of SO_ERROR is itself an errno, so it is translated too; callers compare it with
    // WSAE codes.
    if (level == SOL_SOCKET && name == SO_ERROR) {
        int e;
        std::memcpy(&e, value, sizeof e);
        e = wsaErrorFromErrno(e);
        std::memcpy(value, &e, sizeof e);
    }
    *len = static_cast<int>(l);
    return 0;
}

// Host lookups answer in a buffer of the calling thread, as Windows Sockets does.
struct HostBuffer {
    hostent host;
    char data[8192];
};
// Shared by both host lookups: the next lookup on the same thread overwrites the earlier result,
// so callers must copy what they want to keep.
thread_local HostBuffer hostBuffer;

hostent* wsGethostbyname(const char* name) {
    if (!name) return fail(WSAEFAULT), nullptr;
    hostent* result = nullptr;
    int herr = 0;
    if (gethostbyname_r(name, &hostBuffer.host, hostBuffer.data, sizeof hostBuffer.data, &result,
                        &herr) != 0 ||
        !result) {
        // Any other failure, including an answer too large for the 8192-byte buffer, is reported
        // as WSAHOST_NOT_FOUND.
        fail(herr == TRY_AGAIN     ? WSATRY_AGAIN
             : herr == NO_DATA     ? WSANO_DATA
             : herr == NO_RECOVERY ? WSANO_RECOVERY
                                   : WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return result;
}

hostent* wsGethostbyaddr(const char* addr, int len, int type) {
    if (!addr) return fail(WSAEFAULT), nullptr;
    hostent* result = nullptr;
    int herr = 0;
    if (gethostbyaddr_r(addr, static_cast<socklen_t>(len), type, &hostBuffer.host, hostBuffer.data,
                        sizeof hostBuffer.data, &result, &herr) != 0 ||
        !result) {
        fail(herr == TRY_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return result;
}

int wsGethostname(char* name, int len) {
    if (!name || len <= 0) return fail(WSAEFAULT);
    // The buffer starts zeroed and its last byte is never offered to the call, so the name is
    // terminated even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return failErrno();
    // The terminator counts: a six-letter name needs len of at least 7. A shorter buffer is left
    // untouched.
    if (std::strlen(host) + 1 > static_cast<size_t>(len)) return fail(WSAEFAULT);
    std::strcpy(name, host);
    return 0;
}

int wsGetpeername(SOCKET s, sockaddr* name, int* len) {
    if (!len) return fail(WSAEFAULT);
    socklen_t l = static_cast<socklen_t>(*len);
    if (::getpeername(fd(s), name, &l) != 0) return failErrno();
    *len = static_cast<int>(l);
    return 0;
}

// Swaps the bytes unconditionally, which is network order on a little-endian machine: 0x01020304
// becomes 0x04030201. Swapping twice restores the value, so the export table uses this function
// for ntohl as well.
ULONG wsHtonl(ULONG v) {
    return __builtin_bswap32(v);
}
USHORT wsHtons(USHORT v) {
    return static_cast<USHORT>(__builtin_bswap16(v));
}

ULONG wsInetAddr(const char* text) {
    in_addr a{};
    return text && inet_aton(text, &a) ? a.s_addr : INADDR_NONE;
}

char* wsInetNtoa(in_addr in) {
    // One buffer per thread: a second call overwrites the text of the first, so two results cannot
    // be used in one expression.
    static thread_local char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof text) ? text : nullptr;
}

int wsIoctlsocket(SOCKET s, long cmd, ULONG* arg) {
    if (!arg) return fail(WSAEFAULT);
    if (static_cast<unsigned long>(cmd) == FIONBIO) {
        int flags = fcntl(fd(s), F_GETFL);
        if (flags < 0) return failErrno();
        // Changes only the blocking bit and keeps the other status flags, since F_SETFL replaces
        // them as a group.
        flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return fcntl(fd(s), F_SETFL, flags) == 0 ? 0 : failErrno();
    }
    if (static_cast<unsigned long>(cmd) == FIONREAD || static_cast<unsigned long>(cmd) == SIOCOUTQ) {
        // The kernel writes an int here, so the count passes through one before it is widened into
        // the caller's ULONG.
        int n = 0;
        if (::ioctl(fd(s), static_cast<unsigned long>(cmd), &n) != 0) return failErrno();
        *arg = static_cast<ULONG>(n);
        return 0;
    }
    return fail(WSAEINVAL);
}

// getaddrinfo's failures as Windows Sockets reports them.
int wsGetaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (!result) return WSAEFAULT;
    int rc = ::getaddrinfo(node, service, hints, result);
    int error = rc == 0                                  ? 0
                : rc == EAI_AGAIN                        ? WSATRY_AGAIN
                : rc == EAI_FAIL                         ? WSANO_RECOVERY
                : rc == EAI_FAMILY                       ? WSAEAFNOSUPPORT
                : rc == EAI_MEMORY                       ? WSAENOBUFS
                : rc == EAI_NONAME || rc == EAI_NODATA   ? WSAHOST_NOT_FOUND
                : rc == EAI_SERVICE || rc == EAI_SOCKTYPE ? WSAEINVAL
                : rc == EAI_SYSTEM                       ? wsaErrorFromErrno(errno)
                                                         : WSANO_RECOVERY;
    // Unlike most calls here, this one also stores success, setting the thread's last error to 0,
    // and returns the code itself in place of SOCKET_ERROR.
    lastWsaError = error;
    return error;
}

void wsFreeaddrinfo(addrinfo* info) {
    if (info) ::freeaddrinfo(info);
}

const char* wsInetNtop(int family, const void* address, char* buffer, size_t size) {
    const char* text = ::inet_ntop(family, address, buffer, static_cast<socklen_t>(size));
    if (!text) failErrno();
    return text;
}

WSAEVENT wsCreateEvent() {
    // Manual reset and initially unsignalled: a wait does not clear the event, so it stays set
    // until something resets it, as wsEnumNetworkEvents does.
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

BOOL wsCloseEvent(WSAEVENT event) {
    return CloseHandle(event);
}

int wsEventSelect(SOCKET s, WSAEVENT event, LONG events) {
    // As on Windows, a socket with events selected does not block.
    int flags = fcntl(fd(s), F_GETFL);
    if (flags < 0 || fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) != 0) return failErrno();
    std::lock_guard guard(socketLock);
    // Creates the entry on first use; selecting again replaces event and mask and allows FD_WRITE
    // and FD_CLOSE to be reported anew. A connection attempt already marked as running stays
    // marked.
    EventState& state = sockets()[s];
    state.event = event;
    state.interest = events;
    state.writeArmed = true;  // a connected socket can take data
    state.closeReported = false;
    return 0;
}

int wsEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS out) {
    if (!out) return fail(WSAEFAULT);
    std::memset(out, 0, sizeof *out);
    std::lock_guard guard(socketLock);
    auto it = sockets().find(s);
    if (it == sockets().end()) return fail(WSAENOTSOCK);
    // Consumes what it reports: one-shot events are cleared here, while unread data shows up again
    // next time. Error codes stay 0 from the memset unless an event fills them in.
    out->lNetworkEvents = readyEvents(s, it->second, out->iErrorCode, true);
    // Reset while socketLock is still held. The waiting loop sets events under the same lock, so
    // its signal falls wholly before or wholly after this look.
    if (event) ResetEvent(event);
    return 0;
}

DWORD wsWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout,
                              BOOL) {
    if (!count || count > WSA_MAXIMUM_WAIT_EVENTS || !events) {
        lastWsaError = WSAEINVAL;
        return WSA_WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        std::vector<pollfd> watched;
        {
            std::lock_guard guard(socketLock);
            for (auto& [s, state] : sockets()) {
                if (std::find(events, events + count, state.event) == events + count) continue;
                // Looks without consuming, so the events are still there when the caller asks
                // wsEnumNetworkEvents for them.
                if (readyEvents(s, state, nullptr, false)) SetEvent(state.event);
                short interest = POLLIN;
                if (state.connecting || state.writeArmed) interest |= POLLOUT;
                watched.push_back(pollfd{fd(s), interest, 0});
            }
        }
        // Only tests the objects, without waiting; the real pause is the poll below, which can
        // also watch the sockets. Events set directly by other threads are noticed here too.
        DWORD r = WaitForMultipleObjects(count, events, waitAll, 0);
        if (r == WAIT_FAILED) {
            lastWsaError = WSAEINVAL;
            return WSA_WAIT_FAILED;
        }
        if (r != WAIT_TIMEOUT) return WSA_WAIT_EVENT_0 + (r - WAIT_OBJECT_0);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after the test above, so a time-out of 0 still gets one full look at sockets and
        // events.
        if (timeout != WSA_INFINITE && left.count() <= 0) return WSA_WAIT_TIMEOUT;
        // Never sleeps past the deadline: with 50 ms and nothing happening, the pauses are about
        // 20, 20 and 10 ms.
        int slice = timeout == WSA_INFINITE
                        ? kEventPollSliceMs
                        : static_cast<int>(std::min<long long>(left.count(), kEventPollSliceMs));
        // Wakes early when a socket is ready; an event set by another thread is seen next round.
        poll(watched.data(), watched.size(), slice);
    }
}

// Gives functions of different signatures one pointer type for the tables. Whoever looks one up
// must cast it back to its exact signature before calling it.
template <typename F>
FARPROC entry(F function) {
    return reinterpret_cast<FARPROC>(function);
}

// What both libraries export.
const ExportEntry kCommonExports[] = {
    {"WSAStartup", 115, entry(wsStartup)},
    {"WSACleanup", 116, entry(wsCleanup)},
    {"WSAGetLastError", 111, entry(wsGetLastError)},
    {"socket", 23, entry(wsSocket)},
    {"bind", 2, entry(wsBind)},
    {"connect", 4, entry(wsConnect)},
    {"closesocket", 3, entry(wsClosesocket)},
    {"shutdown", 22, entry(wsShutdown)},
    {"select", 18, entry(wsSelect)},
    {"send", 19, entry(wsSend)},
    {"recv", 16, entry(wsRecv)},
    {"setsockopt", 21, entry(wsSetsockopt)},
    {"getsockopt", 7, entry(wsGetsockopt)},
    {"gethostbyaddr", 51, entry(wsGethostbyaddr)},
    {"gethostbyname", 52, entry(wsGethostbyname)},
    {"gethostname", 57, entry(wsGethostname)},
    {"getpeername", 5, entry(wsGetpeername)},
    {"htonl", 8, entry(wsHtonl)},
    {"htons", 9, entry(wsHtons)},
    {"ntohl", 14, entry(wsHtonl)},
    {"ntohs", 15, entry(wsHtons)},
    {"inet_addr", 11, entry(wsInetAddr)},
    {"inet_ntoa", 12, entry(wsInetNtoa)},
    {"ioctlsocket", 10, entry(wsIoctlsocket)},
};
const ExportEntry kWindowsSockets2Exports[] = {
    {"WSACreateEvent", 0, entry(wsCreateEvent)},
    {"WSACloseEvent", 0, entry(wsCloseEvent)},
    {"WSAEventSelect", 0, entry(wsEventSelect)},
    {"WSAEnumNetworkEvents", 0, entry(wsEnumNetworkEvents)},
    {"WSAWaitForMultipleEvents", 0, entry(wsWaitForMultipleEvents)},
    {"getaddrinfo", 0, entry(wsGetaddrinfo)},
    {"freeaddrinfo", 0, entry(wsFreeaddrinfo)},
    {"inet_ntop", 0, entry(wsInetNtop)},
};
const ExportEntry kWindowsSockets1Exports[] = {
    {"TransmitFile", 0, entry(wsTransmitFile)},
};

// The array is taken by reference so that its length N is deduced and std::end works. The shared
// entries come first, followed by the library's own.
template <size_t N>
std::vector<ExportEntry> withCommon(const ExportEntry (&own)[N]) {
    std::vector<ExportEntry> all(std::begin(kCommonExports), std::end(kCommonExports));
    all.insert(all.end(), std::begin(own), std::end(own));
    return all;
}

}  // namespace

const ExportTable* winsockExports(bool windowsSockets2) {
    static const auto entries2 = withCommon(kWindowsSockets2Exports);
    static const auto entries1 = withCommon(kWindowsSockets1Exports);
    // Points into the vector above, so the vectors must be built first and never change. Being
    // static, they are built once, even with several threads calling, and the returned pointer
    // stays valid after the call.
    static const ExportTable version2 = {entries2.data(), entries2.size()};
    static const ExportTable version1 = {entries1.data(), entries1.size()};
    return windowsSockets2 ? &version2 : &version1;
}

}  // namespace winplat
