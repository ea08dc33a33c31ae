// Connection steps over the sockets library bound at load, made by the connection core.
#include "httpcli/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "tcpcore/library_sockets.h"
#include "tcpcore/stream.h"
#include "win/windows.h"

namespace httpcli {
namespace {

// The core's code for an answer that did not come whole within the answer time; like the
// core's own codes, outside the sockets' and the system's numbers.
constexpr DWORD kAnswerTimeCode = 0x20010101;

// The sockets library as the connection core calls it: "ws2_32.dll", else "wsock32.dll".
// Made at the first use and never destroyed: the library's attach binds the sockets before its
// static objects are made, and its detach stops them after they are gone.
tcp::LibrarySockets& ws() {
    alignas(tcp::LibrarySockets) static unsigned char storage[sizeof(tcp::LibrarySockets)];
    static auto* bound = new (storage) tcp::LibrarySockets;
    return *bound;
}

bool bindLibrary(const char* file) {
    WSADATA data;
    if (ws().load(file, true) && ws().start(MAKEWORD(1, 1), data)) return true;
    ws().unload();
    return false;
}

// What the calling thread set: its check, its time-outs, and the core's code of its last step
// that failed (0 after one that did not).
struct Caller {
    HttpStillWanted check{nullptr, nullptr};
    HttpTimeouts timeouts{kResponseWaitMs, kAnswerTimeMs};
    DWORD lastCode = 0;
};
thread_local Caller caller;

class CallerWanted final : public tcp::Wanted {
public:
    bool wanted() override {
        return !caller.check.wanted || caller.check.wanted(caller.check.context) != FALSE;
    }
};
CallerWanted callerWanted;

DWORD noted(DWORD code) {
    caller.lastCode = code;
    return code;
}

uint64_t now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Per connection: when its answer's time runs out (0 while it is being sent, before the first
// wait for its answer).
class AnswerClocks {
public:
    void sending(SOCKET s) {
        std::lock_guard guard(lock_);
        deadlines_[s] = 0;
    }
    // The wait left for the answer, starting its clock at the first wait after a send.
    DWORD left(SOCKET s, DWORD answerMs) {
        std::lock_guard guard(lock_);
        uint64_t& deadline = deadlines_[s];
        uint64_t at = now();
        if (deadline == 0) deadline = at + answerMs;
        return deadline > at ? static_cast<DWORD>(deadline - at) : 0;
    }
    void forget(SOCKET s) {
        std::lock_guard guard(lock_);
        deadlines_.erase(s);
    }

private:
    std::mutex lock_;
    std::map<SOCKET, uint64_t> deadlines_;
};
AnswerClocks clocks;
AnswerClocks& answerClocks() {
    return clocks;
}

// How long a wait given `milliseconds` may wait, and the code it ends with when that runs out.
DWORD waitFor(SOCKET s, DWORD milliseconds, DWORD& ranOut) {
    ranOut = tcp::kTimedOutCode;
    if (milliseconds != kResponseWaitMs) return milliseconds;
    DWORD stall = caller.timeouts.stallMs;
    DWORD left = answerClocks().left(s, caller.timeouts.answerMs);
    if (left > stall) return stall;
    ranOut = kAnswerTimeCode;
    return left;
}

}  // namespace

bool startSockets() {
    return bindLibrary("ws2_32.dll") || bindLibrary("wsock32.dll");
}

void stopSockets() {
    ws().unload();
}

HttpStillWanted setStillWanted(HttpStillWanted check) {
    HttpStillWanted before = caller.check;
    caller.check = check;
    return before;
}

HttpTimeouts setTimeouts(HttpTimeouts timeouts) {
    HttpTimeouts before = caller.timeouts;
    if (timeouts.stallMs) caller.timeouts.stallMs = timeouts.stallMs;
    if (timeouts.answerMs) caller.timeouts.answerMs = timeouts.answerMs;
    return before;
}

int failureCode(int code) {
    if (code != HTTP_ERR_SEND && code != HTTP_ERR_RECEIVE && code != HTTP_ERR_CONNECT &&
        code != HTTP_ERR_PROBE_OR_FILE)
        return code;
    switch (caller.lastCode) {
        case tcp::kNotWantedCode:
            return HTTP_ERR_NOT_WANTED;
        case tcp::kStoppedReadingCode:
            return HTTP_ERR_STOPPED_READING;
        case kAnswerTimeCode:
            return HTTP_ERR_ANSWER_TIME;
        case tcp::kTimedOutCode:  // the last wait ran out, which only a read or connect fails on
            return code == HTTP_ERR_RECEIVE || code == HTTP_ERR_CONNECT ? HTTP_ERR_NO_ANSWER : code;
        default:
            return code;
    }
}

bool stillWanted() {
    return callerWanted.wanted();
}

int openConnectionTo(const char* host, USHORT port, SOCKET& out) {
    if (!ws().loaded()) return HTTP_ERR_SOCKET;
    if (!callerWanted.wanted()) return noted(tcp::kNotWantedCode), HTTP_ERR_NOT_WANTED;
    tcp::Connected made;
    DWORD error =
        noted(tcp::connectTo(ws(), host, port, caller.timeouts.stallMs, callerWanted, made));
    switch (error) {
        case 0:
            break;
        case tcp::kNotWantedCode:
            return HTTP_ERR_NOT_WANTED;
        case WSAHOST_NOT_FOUND:
        case WSATRY_AGAIN:
        case WSANO_RECOVERY:
        case WSANO_DATA:
            return HTTP_ERR_RESOLVE;
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSAEAFNOSUPPORT:
            return HTTP_ERR_SOCKET;
        default:
            return HTTP_ERR_CONNECT;
    }
    // Short header blocks, chunk lines and the last chunk go out at once instead of waiting
    // for the acknowledgement of earlier data.
    int noDelay = 1;
    ws().setsockopt(made.socket, IPPROTO_TCP, TCP_NODELAY,
                  reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    answerClocks().sending(made.socket);
    out = made.socket;
    return 0;
}

int openConnection(DWORD address, USHORT port, SOCKET& out) {
    in_addr to{};
    to.s_addr = address;
    const char* text = ws().loaded() ? ws().inet_ntoa(to) : nullptr;  // dotted: never looked up
    return text ? openConnectionTo(std::string(text).c_str(), port, out) : HTTP_ERR_SOCKET;
}

void closeConnection(SOCKET socket) {
    answerClocks().forget(socket);
    ws().shutdown(socket, SD_SEND);
    ws().closesocket(socket);
}

void resetOnClose(SOCKET socket, bool on) {
    tcp::resetOnClose(ws(), socket, on);
}

void abortConnection(SOCKET socket) {
    answerClocks().forget(socket);
    tcp::abortConnection(ws(), socket);
}

bool sendAll(SOCKET socket, const char* data, size_t length) {
    answerClocks().sending(socket);
    return noted(tcp::sendAll(ws(), socket, data, length, caller.timeouts.stallMs,
                              callerWanted)) == 0;
}

bool sendFromFile(SOCKET socket, HANDLE file, uint64_t offset, size_t length, const char* head,
                  size_t headLength) {
    if (headLength && !sendAll(socket, head, headLength)) return false;
    answerClocks().sending(socket);
    return noted(tcp::sendFile(ws(), socket, file, offset, length, caller.timeouts.stallMs,
                               callerWanted)) == 0;
}

int waitReadable(SOCKET socket, DWORD milliseconds) {
    DWORD ranOut;
    DWORD wait = waitFor(socket, milliseconds, ranOut);
    if (milliseconds == kResponseWaitMs && wait == 0) return noted(ranOut), -1;
    DWORD error = tcp::waitReady(ws(), socket, false, wait, callerWanted);
    if (error == tcp::kTimedOutCode) {
        noted(ranOut);
        return ranOut == kAnswerTimeCode ? -1 : 0;
    }
    return noted(error) == 0 ? 1 : -1;
}

int receiveSome(SOCKET socket, char* buffer, size_t length) {
    DWORD ranOut;
    // What is there already is read even when the answer's time is out: the waits for it are
    // what that time bounds.
    DWORD wait = waitFor(socket, kResponseWaitMs, ranOut);
    size_t got = 0;
    DWORD error = tcp::receiveSome(ws(), socket, buffer, length, wait, callerWanted, got);
    if (error == tcp::kTimedOutCode) error = ranOut;
    if (noted(error == tcp::kClosedCode ? 0 : error) != 0) return -1;
    return static_cast<int>(got);
}

bool bytesWaiting(SOCKET socket) {
    return tcp::bytesWaiting(ws(), socket);
}

Liveness probeConnection(SOCKET socket) {
    switch (tcp::probe(ws(), socket)) {
        case tcp::Liveness::Alive:
            return Liveness::Alive;
        case tcp::Liveness::Gone:
            return Liveness::Gone;
        case tcp::Liveness::ProbeFailed:
            break;
    }
    return Liveness::ProbeFailed;
}

int resolveName(const char* name, DWORD* address) {
    if (!name || !address || !ws().loaded()) return WSAEFAULT;
    ULONG dotted = ws().inet_addr(name);
    if (dotted != INADDR_NONE || std::strcmp(name, "255.255.255.255") == 0) {
        *address = dotted;
        return 1;
    }
    hostent* entry = ws().gethostbyname(name);  // the answer lives in this thread's storage
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0]) {
        int error = ws().lastError();
        return error != 0 && error != 1 ? error : WSAHOST_NOT_FOUND;
    }
    std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    return 1;
}

}  // namespace httpcli
