// The request operations: start a request (connect or reuse, header block, first block), send
// the body's further blocks, end the request and read the final response, deliver the body.
//
// A request is a state machine (HttpRequestIdentifier::Step, documented where it is declared):
// every step below does one thing and returns the next step, and run() drives them, checking
// each step named against the table of allowed transitions, until the request rests where the
// calling operation needs it. The server may answer at any point after the header block; the
// steps that send look for such an early answer.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "httpcli/auth.h"
#include "httpcli/connection.h"
#include "httpcli/credential_store.h"
#include "httpcli/httpcli.h"
#include "httpcli/request.h"
#include "httpcli/request_head.h"
#include "win/windows.h"

using Request = HttpRequestIdentifier;

namespace {

using namespace httpcli;

// A sized body larger than this announces "Expect: 100-continue" (HTTP/1.1): a challenge or a
// refusal then costs none of its bytes. A server that ignores the expectation is waited for at
// most kContinueWaitMs before the body goes anyway (the replay copy covers a late challenge).
constexpr uint64_t kExpectContinueAbove = 1u << 20;
constexpr DWORD kContinueWaitMs = 1000;
// Blocks up to this size go out in one send together with their chunk lines. They are also
// too small to be worth a pause: a refusal costs nothing when it is read after one of them.
constexpr size_t kSmallBlock = 16 * 1024;

int failWith(HttpStatus& status, int code) {
    status.code = failureCode(code);
    return 0;
}

template <size_t N>
void terminate(char (&text)[N]) {
    text[N - 1] = '\0';
}

template <size_t N>
void copyText(char (&to)[N], const char (&from)[N]) {
    std::memcpy(to, from, N);
    terminate(to);
}

bool sameTextNoCase(const char* a, const char* b) {
    return lstrcmpiA(a, b) == 0;
}

// How the log names a server: its URL (never a credential: the server record holds none).
std::string urlOf(const ServerInfo& server) {
    return std::string("http://") + server.host + ":" + std::to_string(server.port) + "/" +
           server.path;
}

// Servers (host and port; the proxy's when one is used) that let an "Expect: 100-continue" go
// unanswered for the whole wait, or refused it (417). They are not asked again in this process:
// each of their large requests would pause as long once more, and they send no early refusal to
// wait for anyway.
class ExpectIgnorers {
public:
    bool has(const std::string& server) {
        std::lock_guard guard(lock_);
        return servers_.count(server) != 0;
    }
    void add(const std::string& server) {
        std::lock_guard guard(lock_);
        servers_.insert(server);
    }

private:
    std::mutex lock_;
    std::set<std::string> servers_;
};

// Destroyed when the library is unloaded: the IPP plug-in loads and frees it with its port
// monitor, and a set left behind would be lost memory every time.
ExpectIgnorers& expectIgnorers() {
    static ExpectIgnorers ignorers;
    return ignorers;
}

std::string expectKey(const Request& r) {
    const ServerInfo& s = r.viaProxy ? r.proxy : r.server;
    return std::string(s.host) + ":" + std::to_string(s.port);
}

// Takes the connection out of the request, for closing or aborting.
SOCKET takeSocket(Request& r) {
    SOCKET s = r.socket;
    r.socket = INVALID_SOCKET;
    return s;
}

void dropConnection(Request& r) {
    SOCKET s = takeSocket(r);
    if (s != INVALID_SOCKET) closeConnection(s);
}

void clearResponse(Request& r) {
    r.head = ResponseHead{};
    r.rawBody = false;
    r.body = Request::Body::NotYet;
    r.bodyLeft = 0;
    r.chunks = ChunkDecoder{};
    r.pendingCount = 0;
    r.owesChunkEnd = false;
}

// Connects to the server, or to the proxy when the request goes through one.
bool connectRequest(Request& r, HttpStatus& status) {
    const ServerInfo& target = r.viaProxy ? r.proxy : r.server;
    SOCKET s = INVALID_SOCKET;
    int code = openConnectionTo(target.host, target.port, s);
    if (code != 0) return failWith(status, code);
    r.socket = s;
    r.link = Request::Link::Opened;
    return 1;
}

// Every string whose flag is set must be there, and a recorded type must be one we know.
bool authUsable(const AuthInfo& a) {
    const struct {
        DWORD flag;
        const char* text;
    } strings[] = {{AUTH_SERVER_USER, a.userName},
                   {AUTH_SERVER_PASSWORD, a.password},
                   {AUTH_PROXY_USER, a.proxyUserName},
                   {AUTH_PROXY_PASSWORD, a.proxyPassword},
                   {AUTH_REALM, a.realm},
                   {AUTH_NONCE, a.nonce},
                   {AUTH_OPAQUE, a.opaque},
                   {AUTH_QOP, a.qop}};
    for (const auto& s : strings)
        if ((a.flags & s.flag) && s.text[0] == '\0') return false;
    return !(a.flags & AUTH_TYPE) || a.type == AUTH_TYPE_BASIC || a.type == AUTH_TYPE_DIGEST;
}

// ---- the response head ------------------------------------------------------------------

enum class HeadRead { Interim, Final, Failed };

void frameBody(Request& r) {
    const ResponseHead& h = r.head;
    if (h.status == 204 || h.status == 304)
        r.body = Request::Body::Complete;
    else if (h.chunked)
        r.body = Request::Body::Chunked;
    else if (h.contentLengthSeen)
        r.body = h.contentLength == 0 ? Request::Body::Complete : Request::Body::Sized;
    else
        r.body = Request::Body::UntilClose;
    r.bodyLeft = h.contentLength;
}

// Reads the next response head from the pending bytes and the connection, and records its
// status. The bytes after the head stay pending.
HeadRead readHead(Request& r, HttpStatus& status) {
    for (;;) {
        ResponseHead head;
        size_t consumed = 0;
        HeadResult result = parseResponseHead({r.pending.data(), r.pendingCount}, head, consumed);
        if (result == HeadResult::NeedMore) {
            if (waitReadable(r.socket, kResponseWaitMs) != 1) break;
            int n = receiveSome(r.socket, r.pending.data() + r.pendingCount,
                                r.pending.size() - r.pendingCount);
            if (n <= 0) break;  // an error, or the server closed before its answer was whole
            r.pendingCount += static_cast<size_t>(n);
            continue;
        }
        if (result == HeadResult::RawBody) {
            // No status line: whatever came is body, ended by the server closing.
            r.rawBody = true;
            r.body = Request::Body::UntilClose;
            return HeadRead::Final;
        }
        if (result != HeadResult::Interim && result != HeadResult::Final) break;
        std::memmove(r.pending.data(), r.pending.data() + consumed, r.pendingCount - consumed);
        r.pendingCount -= consumed;
        r.head = std::move(head);
        status.code = r.head.status;
        if (r.head.retryAfterSeen) status.retryAfter = r.head.retryAfter;
        if (result == HeadResult::Interim) return HeadRead::Interim;
        if ((r.head.status == 401 && !r.head.wwwAuthenticate) ||
            (r.head.status == 407 && !r.head.proxyAuthenticate)) {
            failWith(status, HTTP_ERR_NO_CHALLENGE);
            return HeadRead::Failed;
        }
        // A 401's challenges go into the request's record; a stale nonce or a digest other
        // than MD5 takes the place of the status.
        for (size_t i = 0; r.head.status == 401 && i < r.head.challenges.size(); ++i) {
            int code = readChallenge(r.head.challenges[i], r.auth);
            if (code != 0) status.code = code;
            if (code == HTTP_ERR_ALGORITHM) break;
        }
        frameBody(r);
        return HeadRead::Final;
    }
    failWith(status, HTTP_ERR_RECEIVE);
    return HeadRead::Failed;
}

// The key under which the credentials for the request's server are kept.
ServerInfo serverKey(const Request& r) {
    ServerInfo key{};
    std::memcpy(key.host, r.server.host, sizeof key.host);
    key.port = r.server.port;
    std::memcpy(key.path, r.server.path, sizeof key.path);
    return key;
}

// Credentials the user typed and asked to keep are kept once the server (or the proxy) took
// them, never before: the process's store has them for its next requests, and the caller's
// callback stores them for good. Wrong ones typed with the box ticked are kept nowhere.
void keepAcceptedTyped(Request& r) {
    if (!r.typedToKeep.server && !r.typedToKeep.proxy) return;
    if (r.typedToKeep.server) {
        keepCredentials(serverKey(r), r.auth.userName, r.auth.password);
        setKeepingTypedCredentials(true);
    }
    if (r.typedToKeep.proxy)
        keepCredentials(proxyKey(), r.auth.proxyUserName, r.auth.proxyPassword);
    r.typedToKeep = {};
    if (r.hasCallback && r.callback.function) r.callback.function(&r, r.callback.userData);
}

// The final head has been read (the body's framing is decided then).
bool finalHeadRead(const Request& r) {
    return r.body != Request::Body::NotYet;
}

// The head asked "Expect: 100-continue".
bool expectAsked(const Request& r) {
    return r.moment == Request::Moment::Expect || r.moment == Request::Moment::Continued;
}

// What an answer means for the request: interim and 200-206 answers (and a body without a
// status line) let it go on, a 401, a 407 or a stale nonce is answered, anything else refuses it.
enum class Verdict { GoOn, Challenge, ExpectRefused, Refused };

Verdict judge(Request& r, const HttpStatus& status) {
    if (r.rawBody) return Verdict::GoOn;
    int code = status.code;
    if (code == 401 || code == 407 || code == HTTP_ERR_STALE) return Verdict::Challenge;
    if (code == 417 && expectAsked(r)) return Verdict::ExpectRefused;
    bool accepted = code >= 200 && code <= 206;
    if (accepted) keepAcceptedTyped(r);
    // Once the user chose to keep what he types, the credentials of every accepted request
    // are kept for its server.
    if (accepted && keepingTypedCredentials() && r.auth.userName[0])
        keepCredentials(serverKey(r), r.auth.userName, r.auth.password);
    return accepted || (code >= 100 && code < 200) ? Verdict::GoOn : Verdict::Refused;
}

bool answerWaiting(const Request& r, DWORD milliseconds) {
    return !finalHeadRead(r) && waitReadable(r.socket, milliseconds) == 1;
}

// ---- the request body ---------------------------------------------------------------------

// Where a block sits in the replay copy: a request's first block opens it; kNotKept for a block
// that is not in it.
constexpr uint64_t kFirstBlockAt = 0;
constexpr uint64_t kNotKept = UINT64_MAX;

// Sends one block as it stands (sized body) or as one chunk. A chunk's closing CRLF goes out
// with the next chunk's size line, or with the last chunk. A large block that is kept in the
// replay copy goes from the copy to the socket, so the process touches its bytes only once.
bool sendBlock(Request& r, const char* data, size_t length, uint64_t keptAt) {
    if (length == 0) return true;  // an empty chunk would end the body
    bool chunked = r.transferMode == HTTP_MODE_CHUNKED;
    char prefix[2 + kChunkSizeLineMax];
    size_t prefixLength = 0;
    if (chunked && r.owesChunkEnd) {
        prefix[prefixLength++] = '\r';
        prefix[prefixLength++] = '\n';
    }
    if (chunked) prefixLength += encodeChunkSizeLine(length, prefix + prefixLength);
    if (!data) {  // the block stays in the caller's file
        r.owesChunkEnd = chunked;
        return sendFromFile(r.socket, r.blockFile, r.blockFileAt, length, prefix, prefixLength);
    }
    if (length <= kSmallBlock) {
        if (!chunked) return sendAll(r.socket, data, length);
        thread_local char joined[sizeof prefix + kSmallBlock + 2];
        std::memcpy(joined, prefix, prefixLength);
        std::memcpy(joined + prefixLength, data, length);
        std::memcpy(joined + prefixLength + length, "\r\n", 2);
        r.owesChunkEnd = false;
        return sendAll(r.socket, joined, prefixLength + length + 2);
    }
    r.owesChunkEnd = chunked;
    if (keptAt != kNotKept)
        return sendFromFile(r.socket, r.replay.file(), keptAt, length, prefix, prefixLength);
    return sendAll(r.socket, prefix, prefixLength) && sendAll(r.socket, data, length);
}

// An identifier's connection for its next request: a live one, drained of what is left of the
// previous response, or a new one.
bool prepareConnection(Request& r, HttpStatus& status) {
    if (r.socket != INVALID_SOCKET && probeConnection(r.socket) != Liveness::Alive)
        dropConnection(r);
    if (r.socket == INVALID_SOCKET) return connectRequest(r, status);
    r.link = Request::Link::Kept;
    bool drained = true;
    for (;;) {
        int readable = waitReadable(r.socket, kAnswerWaitMs);
        if (readable == 0) break;
        int n = readable < 0
                    ? -1
                    : receiveSome(r.socket, r.receiveBuffer.data(), r.receiveBuffer.size());
        if (n < 0) drained = false;
        if (n <= 0) break;
    }
    if (!drained) {
        if (r.transferMode != HTTP_MODE_CHUNKED) return false;
        dropConnection(r);
    }
    if (r.socket != INVALID_SOCKET && probeConnection(r.socket) != Liveness::Alive)
        dropConnection(r);
    return r.socket != INVALID_SOCKET || connectRequest(r, status);
}

// Takes the caller's credentials into the identifier when it has none of its own yet; they
// are sent once a challenge asks for them.
void takeCredentials(Request& r, const AuthInfo& given) {
    if (&given == &r.auth) return;
    copyText(r.given.userName, given.userName);
    copyText(r.given.password, given.password);
    copyText(r.given.proxyUserName, given.proxyUserName);
    copyText(r.given.proxyPassword, given.proxyPassword);
    if (!r.auth.userName[0] && r.given.userName[0]) {
        copyText(r.auth.userName, r.given.userName);
        copyText(r.auth.password, r.given.password);
    }
    if (!r.auth.proxyUserName[0] && r.given.proxyUserName[0]) {
        copyText(r.auth.proxyUserName, r.given.proxyUserName);
        copyText(r.auth.proxyPassword, r.given.proxyPassword);
    }
}

// Puts credentials into the request's record, each with its flag when it is there.
void useCredentials(AuthInfo& auth, bool forProxy, const char* user, const char* password) {
    char* userField = forProxy ? auth.proxyUserName : auth.userName;
    char* passwordField = forProxy ? auth.proxyPassword : auth.password;
    std::snprintf(userField, sizeof auth.userName, "%s", user);
    std::snprintf(passwordField, sizeof auth.password, "%s", password);
    DWORD userFlag = forProxy ? AUTH_PROXY_USER : AUTH_SERVER_USER;
    DWORD passwordFlag = forProxy ? AUTH_PROXY_PASSWORD : AUTH_SERVER_PASSWORD;
    auth.flags &= ~(userFlag | passwordFlag);
    if (userField[0]) auth.flags |= userFlag;
    if (passwordField[0]) auth.flags |= passwordFlag;
}

std::atomic<HttpCredentialPrompt> credentialPrompt{nullptr};

// The process's prompt, when it has one (a UI process with the credentials dialog). In the
// spooler there is nobody to ask: the challenge is refused, as when the user cancels.
bool askUser(Request& r, bool forProxy) {
    HttpCredentialPrompt prompt = credentialPrompt.load();
    if (!prompt) return false;
    char user[sizeof r.auth.userName], password[sizeof r.auth.password];
    std::snprintf(user, sizeof user, "%s", forProxy ? r.auth.proxyUserName : r.auth.userName);
    std::snprintf(password, sizeof password, "%s",
                  forProxy ? r.auth.proxyPassword : r.auth.password);
    int keep = 0;
    bool given = prompt(forProxy, r.hasCallback, user, password, sizeof user, &keep) != 0;
    user[sizeof user - 1] = password[sizeof password - 1] = '\0';
    if (given) {
        useCredentials(r.auth, forProxy, user, password);
        (forProxy ? r.typedToKeep.proxy : r.typedToKeep.server) = keep != 0;
    }
    // The typed password does not stay behind on the stack.
    std::memset(password, 0, sizeof password);
    return given;
}

// Chooses the credentials for a 401 or 407: the kept ones first, then those the caller gave (or
// the user types); false when nothing is left to try.
bool chooseCredentials(Request& r, bool forProxy) {
    bool& lookedUp = forProxy ? r.attempts.proxyLookedUp : r.attempts.serverLookedUp;
    bool& answered = forProxy ? r.attempts.proxyAnswered : r.attempts.serverAnswered;
    if (answered) return false;
    if (!lookedUp) {
        lookedUp = true;
        std::string user, password;
        if (findCredentials(forProxy ? proxyKey() : serverKey(r), user, password) &&
            !user.empty()) {
            useCredentials(r.auth, forProxy, user.c_str(), password.c_str());
            return true;
        }
    }
    answered = true;
    const char* user = forProxy ? r.given.proxyUserName : r.given.userName;
    const char* password = forProxy ? r.given.proxyPassword : r.given.password;
    if (!user[0]) return askUser(r, forProxy);
    useCredentials(r.auth, forProxy, user, password);
    return true;
}

// ---- the steps ------------------------------------------------------------------------------

using Step = Request::Step;
using Link = Request::Link;
using Moment = Request::Moment;

// After the header block, a server that refuses the request at once (an authentication
// challenge, an error) or drops a kept connection has done so within this time; the wait ends
// as soon as anything arrives. It is spent only where it can spare something: on a kept
// connection, and before a first block worth sparing. A request that starts with a small block
// goes on at once; the moment for a refusal comes before its first large block, if any
// (SendBlock), and an answer that came meanwhile is read after every block anyway.
constexpr DWORD kAfterHeadWaitMs = 15;
// How many bytes of the replay copy go out per block when the request is sent again.
constexpr size_t kReplayFirstBlock = 4096;
constexpr size_t kReplayBlock = 64 * 1024;

Step failed(HttpStatus& status, int code) {
    status.code = failureCode(code);
    return Step::Failed;
}

// Looks for an answer after a send: when one is arriving, `reader` (the Answer* step of that
// place) reads it; else the request goes on at `then`.
Step lookForAnswer(Request& r, DWORD waitMs, Step reader, Step then) {
    return answerWaiting(r, waitMs) ? reader : then;
}

// The connection cannot carry this request any further (a send of it failed): it is reset, so
// that neither this request nor, by mistake, the next one goes on with it.
Step broken(Request& r, HttpStatus& status, int code) {
    SOCKET s = takeSocket(r);
    if (s != INVALID_SOCKET) abortConnection(s);
    status.code = failureCode(code);
    return Step::Failed;
}

Step sendHead(Request& r, HttpStatus& status) {
    resetOnClose(r.socket, true);
    if (!sendAll(r.socket, r.headBlock.data(), r.headBlock.size()))
        return failed(status, HTTP_ERR_SEND);
    return Step::HeadSent;
}

Step headSent(Request& r, HttpStatus& status) {
    if (r.moment == Moment::Owed && (r.link == Link::Kept || r.blockLength > kSmallBlock)) {
        waitReadable(r.socket, kAfterHeadWaitMs);
        r.moment = Moment::Given;
    }
    Liveness liveness = probeConnection(r.socket);
    if (liveness == Liveness::ProbeFailed) return failed(status, HTTP_ERR_PROBE_OR_FILE);
    if (liveness == Liveness::Gone)
        return r.link == Link::Reopened ? failed(status, HTTP_ERR_SEND) : Step::Reconnect;
    // A server that honours "Expect: 100-continue" answers before it takes the body; one that
    // ignores it is given kContinueWaitMs. Otherwise the pause above was the wait: what came
    // in it is read.
    if (!expectAsked(r)) return lookForAnswer(r, 0, Step::AnswerAfterHead, Step::SendFirst);
    Step next = lookForAnswer(r, kContinueWaitMs, Step::AnswerAfterHead, Step::SendFirst);
    if (next == Step::SendFirst) expectIgnorers().add(expectKey(r));  // nothing came in time
    return next;
}

// The server dropped the connection (a kept one timed out): the same head on a new one.
Step reconnect(Request& r, HttpStatus& status) {
    bool expect = expectAsked(r);
    winplat::logLine("httpcli", "the server " + urlOf(r.server) +
                                    " dropped the connection as the request began; "
                                    "sending it once more on a new connection");
    dropConnection(r);
    clearResponse(r);
    if (!connectRequest(r, status)) return Step::Failed;
    r.link = Link::Reopened;
    // The new connection's server has not had its moment to refuse yet.
    r.moment = expect ? Moment::Expect : Moment::Owed;
    r.bodySent = 0;
    return Step::SendHead;
}

// A send failed. A server that answered and closed (a challenge, a refusal) has said why: its
// answer is read, and only a challenge lets the request go on (sent again anew). Otherwise a
// request that may still be tried anew is, once.
Step sendFailed(Request& r, HttpStatus& status, bool mayReconnect) {
    bool answered = !finalHeadRead(r) && bytesWaiting(r.socket);
    if (answered) return Step::AnswerOnBroken;
    if (mayReconnect && r.link != Link::Reopened) return Step::Reconnect;
    return broken(r, status, HTTP_ERR_SEND);
}

// Hands one block to the connection; it counts as sent whether or not the send succeeds, as
// the server may have some of it.
bool sendCounted(Request& r) {
    r.bodySent += r.blockLength;
    return sendBlock(r, r.block, r.blockLength, r.blockKeptAt);
}

// After the first block the connection is probed: a server that dropped it during the head is
// found here, and the request tried once more anew. Only an answer already here is read: a
// refusal is waited for before the first block worth sparing (SendBlock), not before blocks
// that cost nothing.
Step sendFirst(Request& r, HttpStatus& status) {
    if (!sendCounted(r)) return sendFailed(r, status, true);
    Liveness liveness = probeConnection(r.socket);
    if (liveness == Liveness::ProbeFailed) return failed(status, HTTP_ERR_PROBE_OR_FILE);
    if (liveness == Liveness::Gone)
        return r.link == Link::Reopened ? failed(status, HTTP_ERR_SEND) : Step::Reconnect;
    status.code = HTTP_BLOCK_SENT;
    return lookForAnswer(r, 0, Step::AnswerAfterBlock, Step::NextBlock);
}

Step sendFurther(Request& r, HttpStatus& status) {
    if (r.socket == INVALID_SOCKET) return failed(status, HTTP_ERR_SEND);
    // The first block worth sparing: a server that refuses the request at once is given a
    // moment to do so before it goes.
    if (r.moment == Moment::Owed && r.blockLength > kSmallBlock) {
        r.moment = Moment::Given;
        Step next = lookForAnswer(r, kAnswerWaitMs, Step::AnswerBeforeBlock, Step::SendBlock);
        if (next != Step::SendBlock) return next;
    }
    if (!sendCounted(r)) return sendFailed(r, status, false);
    // Only an answer that is already here is read: waiting after every block would cost the
    // whole transfer that wait once per block.
    status.code = HTTP_BLOCK_SENT;
    return lookForAnswer(r, 0, Step::AnswerAfterBlock, Step::NextBlock);
}

// After a block: while the request is sent again, the replay copy's next block; else it rests.
Step nextBlock(Request& r, HttpStatus& status) {
    uint64_t size = r.replay.size();
    if (r.bodySent >= size) return Step::Sending;
    size_t length = static_cast<size_t>(std::min<uint64_t>(size - r.bodySent, kReplayBlock));
    if (!r.replay.readAt(r.bodySent, r.replayBlock.data(), length))
        return failed(status, HTTP_ERR_PROBE_OR_FILE);
    r.block = r.replayBlock.data();
    r.blockLength = length;
    r.blockKeptAt = r.replay.hasExternal() ? kNotKept : r.bodySent;
    return Step::SendBlock;
}

// The server gave up on the request before any of its body went, on a head that asked
// "Expect: 100-continue" and got no answer to it: a server (or a proxy in front of it) that
// waits for the body and never says to send it, then closes or answers with a server error.
// Sending it again without the expectation costs nothing. Once body bytes went, the server may
// have read some, and the failure stands; a client error (4xx) judges the request itself, and
// the caller's own end of it (no longer wanted, out of time) is no failure of the server's.
bool gaveUpOnUnansweredExpect(const Request& r, const HttpStatus& status) {
    bool gaveUp = status.code == HTTP_ERR_RECEIVE || (status.code >= 500 && status.code <= 599);
    return gaveUp && r.moment == Moment::Expect && r.bodySent == 0;
}

// Reads an answer that came while the request was sent, and goes on at `then` when it lets
// the request on.
Step readAnswer(Request& r, HttpStatus& status, Step then) {
    HeadRead read = readHead(r, status);
    if (read == HeadRead::Failed)
        return gaveUpOnUnansweredExpect(r, status) ? Step::WithoutExpect : Step::Failed;
    if (read == HeadRead::Interim && r.moment == Moment::Expect) r.moment = Moment::Continued;
    switch (judge(r, status)) {
        case Verdict::GoOn: return then;
        case Verdict::Challenge: return Step::Challenged;
        case Verdict::ExpectRefused: return Step::WithoutExpect;
        case Verdict::Refused: break;
    }
    // The status that came is the reason.
    return gaveUpOnUnansweredExpect(r, status) ? Step::WithoutExpect : Step::Failed;
}

// A send failed with an answer waiting. Behind an interim answer the final one may wait,
// saying why. Only a challenge lets the request go on (sent again anew, on a new connection);
// the broken connection serves nothing more.
Step answerOnBroken(Request& r, HttpStatus& status) {
    HeadRead read = readHead(r, status);
    if (read == HeadRead::Interim && (r.pendingCount > 0 || bytesWaiting(r.socket)))
        return Step::AnswerOnBroken;
    Verdict verdict = read == HeadRead::Final ? judge(r, status) : Verdict::Refused;
    int code = status.code;
    if (read == HeadRead::Interim || verdict == Verdict::GoOn) code = HTTP_ERR_SEND;
    broken(r, status, code);
    if (verdict == Verdict::Challenge) return Step::Challenged;
    if (verdict == Verdict::ExpectRefused) return Step::WithoutExpect;
    return Step::Failed;
}

// A challenge is answered once per kind: a second 401 or 407 after credentials were sent, or
// a second stale nonce in a row, refuses the request.
Step challenged(Request& r, HttpStatus& status) {
    int code = status.code;
    if (code == HTTP_ERR_STALE) {
        // The new nonce is in the record already.
        if (r.attempts.staleAnswered) return failed(status, HTTP_ERR_STALE_AGAIN);
        r.attempts.staleAnswered = true;
    } else if (!chooseCredentials(r, code == 407)) {
        // What was typed for this kind was refused: it is not to be kept.
        (code == 407 ? r.typedToKeep.proxy : r.typedToKeep.server) = false;
        return failed(status, code == 407 ? HTTP_ERR_PROXY_AUTH : HTTP_ERR_SERVER_AUTH);
    }
    status.challenge = code;
    return Step::Replay;
}

// The server refused the expectation (417), or failed the request before its body without
// answering it: the whole request again without it, and the server is not asked again.
Step withoutExpect(Request& r, HttpStatus& status) {
    expectIgnorers().add(expectKey(r));
    std::string what = status.code == 417 ? "refused" : "left unanswered";
    winplat::logLine("httpcli", "the server " + urlOf(r.server) + " " + what +
                                    " \"Expect: 100-continue\"; sending the request again "
                                    "without it");
    status.code = 0;
    return Step::Replay;
}

// Clears what the previous answer left and builds the request's header block.
bool composeRequest(Request& r, HttpStatus& status) {
    clearResponse(r);
    // Each Digest answer with a quality of protection counts one more request with the nonce.
    bool digestAnswer = r.auth.type == AUTH_TYPE_DIGEST && r.http11 && (r.auth.flags & AUTH_QOP) &&
                        (r.auth.flags & (AUTH_SERVER_USER | AUTH_SERVER_PASSWORD));
    if (digestAnswer) ++r.auth.nonceCount;
    RequestHeadInput input{&r.server,        r.http11, r.transferMode, r.contentLength,
                           r.viaProxy ? &r.proxy : nullptr, &r.auth};
    input.expectContinue = r.http11 && r.transferMode == HTTP_MODE_CONTENT_LENGTH &&
                           r.contentLength > kExpectContinueAbove &&
                           !expectIgnorers().has(expectKey(r));
    // An announced expectation is the moment for a refusal: the server answers it before the
    // body, or has been waited for.
    r.moment = input.expectContinue ? Moment::Expect : Moment::Owed;
    r.bodySent = 0;
    return buildRequestHead(input, r.headBlock) || failWith(status, HTTP_ERR_BUILD_HEADERS);
}

// The whole request again, with the credentials chosen, on a new connection: the server cannot
// tell where an unfinished body ends and the next request begins. The body comes from the
// replay copy, which is not written meanwhile.
Step replay(Request& r, HttpStatus& status) {
    r.replayBlock.resize(kReplayBlock);
    size_t first = static_cast<size_t>(std::min<uint64_t>(r.replay.size(), kReplayFirstBlock));
    if (!r.replay.readAt(0, r.replayBlock.data(), first))
        return failed(status, HTTP_ERR_PROBE_OR_FILE);
    dropConnection(r);
    status.code = 0;
    if (!authUsable(r.auth)) return failed(status, HTTP_ERR_BUILD_HEADERS);
    if (!connectRequest(r, status) || !composeRequest(r, status)) return Step::Failed;
    r.block = r.replayBlock.data();
    r.blockLength = first;
    r.blockKeptAt = r.replay.hasExternal() ? kNotKept : kFirstBlockAt;
    return Step::SendHead;
}

// The caller ends the body: an answer already here is read first; the final answer is waited
// for after the end anyway, so waiting here would only delay it.
Step ending(Request& r, HttpStatus& status) {
    if (r.socket == INVALID_SOCKET) return failed(status, HTTP_ERR_SEND);
    return lookForAnswer(r, 0, Step::AnswerBeforeEnd, Step::SendEnd);
}

Step sendEnd(Request& r, HttpStatus& status) {
    if (r.transferMode == HTTP_MODE_CHUNKED) {
        const char* end = r.owesChunkEnd ? "\r\n0\r\n\r\n" : kLastChunk;
        if (!sendAll(r.socket, end, std::strlen(end))) return sendFailed(r, status, false);
        r.owesChunkEnd = false;
    }
    resetOnClose(r.socket, false);
    return Step::ReadFinal;
}

Step readFinal(Request& r, HttpStatus& status) {
    if (!finalHeadRead(r)) {
        HeadRead read = readHead(r, status);
        if (read == HeadRead::Failed) return Step::Failed;
        if (read == HeadRead::Interim) return Step::ReadFinal;  // a 100 Continue is skipped
        switch (judge(r, status)) {
            case Verdict::GoOn: break;
            case Verdict::Challenge: return Step::Challenged;
            case Verdict::ExpectRefused: return Step::WithoutExpect;
            case Verdict::Refused: return Step::Failed;
        }
    }
    if (!r.rawBody) status.code = r.head.status;
    return Step::Answered;
}

Step step(Request& r, HttpStatus& status) {
    switch (r.step) {
        case Step::SendHead: return sendHead(r, status);
        case Step::HeadSent: return headSent(r, status);
        case Step::Reconnect: return reconnect(r, status);
        case Step::SendFirst: return sendFirst(r, status);
        case Step::NextBlock: return nextBlock(r, status);
        case Step::SendBlock: return sendFurther(r, status);
        case Step::AnswerAfterHead: return readAnswer(r, status, Step::SendFirst);
        case Step::AnswerBeforeBlock: return readAnswer(r, status, Step::SendBlock);
        case Step::AnswerAfterBlock: return readAnswer(r, status, Step::NextBlock);
        case Step::AnswerBeforeEnd: return readAnswer(r, status, Step::SendEnd);
        case Step::AnswerOnBroken: return answerOnBroken(r, status);
        case Step::Challenged: return challenged(r, status);
        case Step::WithoutExpect: return withoutExpect(r, status);
        case Step::Replay: return replay(r, status);
        case Step::Ending: return ending(r, status);
        case Step::SendEnd: return sendEnd(r, status);
        case Step::ReadFinal: return readFinal(r, status);
        case Step::Idle:
        case Step::Sending:
        case Step::Answered:
        case Step::Failed: break;
    }
    return r.step;
}

// ---- the driver -----------------------------------------------------------------------------

// The steps that may follow each step; a step that names any other is a fault of this library,
// and the request fails with HTTP_ERR_INTERNAL instead of going on in a state nobody planned.
// The resting steps are left by the operations only (a new request, a block, the end).
using StepSet = uint32_t;
constexpr StepSet bit(Step s) {
    return StepSet{1} << static_cast<unsigned>(s);
}
template <typename... Steps>
constexpr StepSet steps(Steps... s) {
    return (bit(s) | ...);
}
constexpr size_t kStepCount = static_cast<size_t>(Step::Failed) + 1;
static_assert(kStepCount <= 32, "a step set is one 32-bit mask");

constexpr StepSet allowedAfter(Step s) {
    // Every answer may refuse the request, challenge it, or end its expectation.
    constexpr StepSet judged = steps(Step::Challenged, Step::WithoutExpect, Step::Failed);
    switch (s) {
        case Step::SendHead: return steps(Step::HeadSent, Step::Failed);
        case Step::HeadSent:
            return steps(Step::Reconnect, Step::SendFirst, Step::AnswerAfterHead, Step::Failed);
        case Step::Reconnect: return steps(Step::SendHead, Step::Failed);
        case Step::SendFirst:
            return steps(Step::NextBlock, Step::AnswerAfterBlock, Step::AnswerOnBroken,
                         Step::Reconnect, Step::Failed);
        case Step::NextBlock: return steps(Step::SendBlock, Step::Sending, Step::Failed);
        case Step::Sending: return steps(Step::Ending);  // when the operation ends the body
        case Step::SendBlock:
            return steps(Step::AnswerBeforeBlock, Step::AnswerAfterBlock, Step::AnswerOnBroken,
                         Step::NextBlock, Step::Failed);
        case Step::AnswerAfterHead: return judged | steps(Step::SendFirst);
        case Step::AnswerBeforeBlock: return judged | steps(Step::SendBlock);
        case Step::AnswerAfterBlock: return judged | steps(Step::NextBlock);
        case Step::AnswerBeforeEnd: return judged | steps(Step::SendEnd);
        case Step::AnswerOnBroken: return judged | steps(Step::AnswerOnBroken);
        case Step::Challenged: return steps(Step::Replay, Step::Failed);
        case Step::WithoutExpect: return steps(Step::Replay);
        case Step::Replay: return steps(Step::SendHead, Step::Failed);
        case Step::Ending: return steps(Step::AnswerBeforeEnd, Step::SendEnd, Step::Failed);
        case Step::SendEnd: return steps(Step::ReadFinal, Step::AnswerOnBroken, Step::Failed);
        case Step::ReadFinal: return judged | steps(Step::ReadFinal, Step::Answered);
        case Step::Idle:
        case Step::Answered:
        case Step::Failed: break;
    }
    return 0;
}

// The table has no dead end: from every step the request can come to rest (between blocks,
// answered or failed), so a step added without its successors does not build.
constexpr bool everyStepComesToRest() {
    constexpr StepSet rests = steps(Step::Sending, Step::Answered, Step::Failed);
    for (size_t from = 0; from < kStepCount; ++from) {
        if (static_cast<Step>(from) == Step::Idle) continue;
        StepSet reached = bit(static_cast<Step>(from));
        for (size_t round = 0; round < kStepCount; ++round)
            for (size_t s = 0; s < kStepCount; ++s)
                if (reached & bit(static_cast<Step>(s)))
                    reached |= allowedAfter(static_cast<Step>(s));
        if (!(reached & rests)) return false;
    }
    return true;
}
static_assert(everyStepComesToRest());

// Where a calling operation needs the request to rest: between blocks (starting it, sending a
// block) or answered (ending it).
enum class Until { Sending, Answered };

// Runs the request's steps from r.step until it rests where `until` asks, or fails: 1 or 0.
// The driver decides nothing about the request: it dispatches, and checks each transition.
int run(Request& r, HttpStatus& status, Until until) {
    for (;;) {
        switch (r.step) {
            case Step::Failed: return 0;
            case Step::Answered: return 1;
            case Step::Sending:
                if (until == Until::Sending) return 1;
                break;
            case Step::Idle: return failWith(status, HTTP_ERR_INTERNAL);  // no request started
            default: break;
        }
        Step from = r.step;
        Step next = from == Step::Sending ? Step::Ending : step(r, status);
        if (!(allowedAfter(from) & bit(next))) {
            winplat::logLine("httpcli", "step " + std::to_string(static_cast<int>(from)) +
                                            " named step " +
                                            std::to_string(static_cast<int>(next)) +
                                            ", which may not follow it");
            r.why = "a step the request may not take";
            status.code = HTTP_ERR_INTERNAL;
            next = Step::Failed;
        }
        r.step = next;
    }
}

// ---- the operations -------------------------------------------------------------------------

int startRequest(ServerInfo& server, size_t firstLength, const char* first, int mode,
                 const char* version, AuthInfo& credentials, unsigned contentLength,
                 ServerInfo* proxy, CredentialCallback* callback, Request*& handle,
                 HttpStatus& status) {
    terminate(server.host);
    terminate(server.path);
    if (!server.host[0]) return failWith(status, HTTP_ERR_NO_SERVER);
    if (server.port == 0) return failWith(status, HTTP_ERR_PORT_ZERO);
    // A transfer mode that is neither is a caller's mistake, like a missing argument: the code
    // stays as it was.
    if (mode != HTTP_MODE_CHUNKED && mode != HTTP_MODE_CONTENT_LENGTH) return 0;
    // Credentials the identifier cannot write into a header.
    if (handle && !authUsable(handle->auth)) return failWith(status, HTTP_ERR_BUILD_HEADERS);
    bool http11 = version && sameTextNoCase(version, "HTTP/1.1");
    if (!http11 && !(version && sameTextNoCase(version, "HTTP/1.0")))
        return failWith(status, HTTP_ERR_VERSION);

    if (!handle) {
        auto fresh = std::make_unique<Request>();
        fresh->viaProxy = proxy != nullptr;
        if (proxy) {
            fresh->proxy = *proxy;
            terminate(fresh->proxy.host);
        }
        fresh->server = server;
        handle = fresh.release();
        if (!connectRequest(*handle, status)) return 0;
        if (!handle->replay.choosePath()) return failWith(status, HTTP_ERR_PROBE_OR_FILE);
        if (callback) handle->callback = *callback, handle->hasCallback = true;
    } else {
        if (callback) handle->callback = *callback, handle->hasCallback = true;
        handle->server = server;
        if (!prepareConnection(*handle, status)) return 0;
    }
    Request& r = *handle;
    r.transferMode = mode;
    r.http11 = http11;
    r.server = server;
    takeCredentials(r, credentials);
    r.contentLength = contentLength;
    if (!composeRequest(r, status)) return 0;
    // A new request's replay copy starts empty: it never carries an earlier request's body.
    if (!r.replay.clear() || !r.replay.append(first, firstLength))
        return failWith(status, HTTP_ERR_PROBE_OR_FILE);
    r.block = first;
    r.blockLength = firstLength;
    r.blockKeptAt = kFirstBlockAt;
    r.step = Step::SendHead;
    return run(r, status, Until::Sending);
}

// Whether the caller may hand the request a further block now: 0 with the reason when not.
int blockWanted(Request& r, HttpStatus& status) {
    // After the end of the body (the last chunk, or the whole sized body, went with the end of
    // the request) a block belongs to no request: on the wire it would start a new one.
    if (r.step == Step::Answered) return failWith(status, HTTP_ERR_CHUNK_SIZE);
    if (r.step == Step::Idle) return failWith(status, HTTP_ERR_INTERNAL);
    if (r.socket == INVALID_SOCKET) return failWith(status, HTTP_ERR_SEND);
    // Nothing more goes for a request its caller no longer wants.
    if (!stillWanted()) return failWith(status, HTTP_ERR_NOT_WANTED);
    // A request that failed while it was sent again does not go on with the copy: the
    // caller's block follows what went.
    r.bodySent = r.replay.size();
    return 1;
}

int sendChunk(Request& r, const char* data, size_t length, HttpStatus& status) {
    if (!blockWanted(r, status)) return 0;
    uint64_t keptAt = r.replay.ownSize();
    if (!r.replay.append(data, length)) {
        r.bodySent = r.replay.size();  // what part of the block was kept never went
        return failWith(status, HTTP_ERR_PROBE_OR_FILE);
    }
    r.block = data;
    r.blockLength = length;
    r.blockKeptAt = keptAt;
    r.step = Step::SendBlock;
    return run(r, status, Until::Sending);
}

// A block that stays in the caller's file: sent from there (or from `bytes`, the same bytes in
// memory), and noted (not copied) for a re-send.
int sendFileBlock(Request& r, HANDLE file, uint64_t offset, size_t length, const char* bytes,
                  HttpStatus& status) {
    if (!blockWanted(r, status)) return 0;
    r.replay.appendExternal(file, offset, length);
    r.block = bytes;
    r.blockFile = file;
    r.blockFileAt = offset;
    r.blockLength = length;
    r.blockKeptAt = kNotKept;
    r.step = Step::SendBlock;
    return run(r, status, Until::Sending);
}

// Ends the body and reads the final answer. A request already answered is not ended twice; a
// refused one may still be ended, so that its connection can serve the next request.
int endRequest(Request& r, HttpStatus& status) {
    if (r.step == Step::Answered) {
        if (!r.rawBody) status.code = r.head.status;
        return 1;
    }
    // A body that did not all go out is never ended as if it had: its connection was reset
    // when the send failed (Ending finds none), and whatever the server answered is not an
    // answer to the whole request.
    if (r.step == Step::Idle) return failWith(status, HTTP_ERR_INTERNAL);
    r.step = Step::Ending;
    return run(r, status, Until::Answered);
}

// ---- the response body --------------------------------------------------------------------

int deliverBody(Request& r, char* out, size_t room, unsigned& delivered, HttpStatus& status) {
    if (r.body == Request::Body::Complete || r.body == Request::Body::NotYet)
        return r.body == Request::Body::Complete ? HTTP_RECEIVE_DONE : HTTP_RECEIVE_FAILED;
    bool chunked = r.body == Request::Body::Chunked;
    // The piece: bytes that came with the head, or one receive from the connection.
    const char* piece;
    size_t pieceLength;
    bool fromPending = r.pendingCount > 0;
    if (fromPending) {
        piece = r.pending.data();
        pieceLength = chunked ? r.pendingCount : std::min(r.pendingCount, room);
    } else {
        if (waitReadable(r.socket, kResponseWaitMs) != 1) return failWith(status, HTTP_ERR_RECEIVE);
        char* into = chunked ? r.receiveBuffer.data() : out;
        int n = receiveSome(r.socket, into, room);
        if (n < 0) return failWith(status, HTTP_ERR_RECEIVE);
        piece = into;
        pieceLength = static_cast<size_t>(n);
    }

    size_t used = pieceLength;
    int result = HTTP_RECEIVE_MORE;
    if (pieceLength == 0) {
        // The server closed: the body is whole only if it was framed by the close.
        if (r.body != Request::Body::UntilClose) return failWith(status, HTTP_ERR_LENGTH);
        r.body = Request::Body::Complete;
        return HTTP_RECEIVE_DONE;
    } else if (chunked) {
        size_t written = 0;
        ChunkDecoder::Result decoded =
            r.chunks.decode(piece, pieceLength, used, out, room, written);
        if (decoded == ChunkDecoder::Result::Error) {
            r.why = describe(r.chunks.fault());
            return failWith(status, HTTP_ERR_CHUNK_DECODE);
        }
        delivered = static_cast<unsigned>(written);
        if (decoded == ChunkDecoder::Result::Done) {
            r.body = Request::Body::Complete;
            used = pieceLength;  // nothing after the last chunk belongs to this response
            result = HTTP_RECEIVE_DONE;
        }
    } else {
        if (fromPending) std::memcpy(out, piece, pieceLength);
        delivered = static_cast<unsigned>(pieceLength);
        if (r.body == Request::Body::Sized) {
            if (pieceLength > r.bodyLeft) {
                r.bodyLeft = 0;
                r.body = Request::Body::Complete;
                failWith(status, HTTP_ERR_LENGTH);
                result = HTTP_RECEIVE_FAILED;
            } else if ((r.bodyLeft -= pieceLength) == 0) {
                r.body = Request::Body::Complete;
                result = HTTP_RECEIVE_DONE;
            }
        }
    }
    // Input the decoder could not take yet (the caller's buffer was full) stays pending.
    const char* rest = piece + used;
    size_t restLength = pieceLength - used;
    if (fromPending) {
        std::memmove(r.pending.data(), r.pending.data() + used, r.pendingCount - used);
        r.pendingCount -= used;
    } else if (restLength > 0) {
        std::memcpy(r.pending.data(), rest, restLength);
        r.pendingCount = restLength;
    }
    return result;
}

// A step of a request that failed leaves one line in the spooler's log: the server, the step,
// the reason and what comes of it (never a credential: the server record holds none).
int logged(int result, const ServerInfo& server, const char* step, const HttpStatus& status,
           const Request* r) {
    if (result != 0) return result;
    char text[256] = {};
    HttpErrorToString(status.code, text, sizeof text);
    std::string why = r && r->why ? std::string(" (") + r->why + ")" : std::string();
    winplat::logLine("httpcli", std::string(step) + " " + urlOf(server) + " failed: " +
                                    (text[0] ? text : "no answer") + why + " (" +
                                    std::to_string(status.code) +
                                    "); the request ends, and its caller decides what follows");
    return result;
}

}  // namespace

extern "C" {

int HttpClientStartRequest(ServerInfo server, unsigned firstLength, const char* first,
                           int transferMode, const char* httpVersion, AuthInfo* credentials,
                           unsigned contentLength, ServerInfo* proxy, CredentialCallback* callback,
                           HttpRequestIdentifier** request, HttpStatus* status) {
    if (!request || !status || !credentials || (!first && firstLength)) return 0;
    status->challenge = 0;
    if (*request) (*request)->why = nullptr;
    int result = 0;
    try {
        result = startRequest(server, firstLength, first, transferMode, httpVersion, *credentials,
                              contentLength, proxy, callback, *request, *status);
    } catch (...) {
        status->code = HTTP_ERR_PROBE_OR_FILE;  // out of memory: the request cannot be kept
    }
    if (result == 0 && *request) (*request)->step = Step::Failed;
    return logged(result, server, "the request", *status, *request);
}

int HttpClientSendChunk(unsigned length, const char* data, HttpRequestIdentifier* request,
                        HttpStatus* status) {
    if (!request || !status || (!data && length)) return 0;
    request->why = nullptr;
    int result = 0;
    try {
        result = sendChunk(*request, data, length, *status);
    } catch (...) {
        status->code = HTTP_ERR_PROBE_OR_FILE;
    }
    return logged(result, request->server, "sending the body of",
                  *status, request);
}

HttpCredentialPrompt HttpSetCredentialPrompt(HttpCredentialPrompt prompt) {
    return credentialPrompt.exchange(prompt);
}

int HttpClientEndRequest(HttpRequestIdentifier* request, HttpStatus* status) {
    if (!request || !status) return 0;
    request->why = nullptr;
    int result = 0;
    try {
        result = endRequest(*request, *status);
    } catch (...) {
        status->code = HTTP_ERR_PROBE_OR_FILE;
    }
    return logged(result, request->server, "the answer to", *status,
                  request);
}

int HttpClientReceiveData(HttpRequestIdentifier* request, HttpDataBuffer buffer, unsigned* received,
                          HttpStatus* status) {
    if (!request || !received || !status || !buffer.data || buffer.length == 0) return 0;
    *received = 0;
    request->why = nullptr;
    size_t room = std::min<size_t>(buffer.length, HTTP_RECEIVE_MAX);
    int result = HTTP_RECEIVE_FAILED;
    try {
        result = deliverBody(*request, buffer.data, room, *received, *status);
    } catch (...) {
        status->code = HTTP_ERR_PROBE_OR_FILE;
    }
    return logged(result, request->server, "the answer's body from",
                  *status, request);
}

int HttpCloseConnection(HttpRequestIdentifier* request) {
    if (!request) return 0;
    if (request->step != Step::Idle && request->step != Step::Answered) {
        SOCKET s = takeSocket(*request);
        if (s != INVALID_SOCKET) abortConnection(s);
    }
    dropConnection(*request);
    delete request;
    return 1;
}

int HttpClientSendFile(HANDLE file, ULONGLONG offset, unsigned length, const char* bytes,
                       HttpRequestIdentifier* request, HttpStatus* status) {
    if (!request || !status || (!file && length)) return 0;
    request->why = nullptr;
    int result = 0;
    try {
        result = sendFileBlock(*request, file, offset, length, bytes, *status);
    } catch (...) {
        status->code = HTTP_ERR_PROBE_OR_FILE;
    }
    return logged(result, request->server, "sending the body of",
                  *status, request);
}

int HttpRequestCredentials(const HttpRequestIdentifier* request, AuthInfo* credentials) {
    if (!request || !credentials) return 0;
    *credentials = request->auth;
    return 1;
}

}  // extern "C"
