// The request identifier: one connection and the state of the request running on it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "httpcli/chunked.h"
#include "httpcli/httpcli.h"
#include "httpcli/replay_copy.h"
#include "httpcli/response_head.h"
#include "win/winsock2.h"

struct HttpRequestIdentifier {
    SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET while no connection is open
    int transferMode = 0;

    // ---- where the request stands -------------------------------------------------------------
    // The steps a request is made of. Each is one function in client.cpp that does its work and
    // names the step that comes next; the driver checks that the step named may follow the one
    // that ran (a table in client.cpp) and runs steps until the request rests where the calling
    // operation needs it: Sending, Answered or Failed.
    //
    //   SendHead -> HeadSent -> SendFirst -> NextBlock ---> Sending      (rests between blocks)
    //      ^           |            |          |    ^          |
    //      |           v            |          v    |          v
    //      +------- Reconnect <-----+        SendBlock <-------+        (the caller's block,
    //        (once: the server dropped the connection)                   or the copy's next)
    //
    //   Sending -> Ending -> SendEnd -> ReadFinal -> Answered            (the caller ends it)
    //
    // An answer that arrives while the request is sent is read at once by the Answer* step of
    // where it came, which goes on where that step says, or to Challenged (a 401, a 407, a stale
    // nonce), WithoutExpect (the expectation refused, or unanswered and the request failed
    // before any body byte went) or Failed. A send that fails with an answer waiting goes to
    // AnswerOnBroken, where only a challenge lets the request go on. Challenged and
    // WithoutExpect go to Replay, which sends the whole request again on a new connection:
    // SendHead ... NextBlock, which takes the replay copy's blocks until it is all out.
    enum class Step {
        Idle,               // no request has started on this identifier
        SendHead,           // send the header block
        HeadSent,           // the head is out: has the server dropped the connection, or answered?
        Reconnect,          // the server dropped the connection: a new one, and the head again
        SendFirst,          // send the first block of the body, then look for an answer
        NextBlock,          // the replay copy's next block when it is not all out, else rest
        Sending,            // rests here until the caller sends more or ends the body
        SendBlock,          // send one further block (the caller's, or the replay copy's)
        AnswerAfterHead,    // an answer came after the head: read it; SendFirst if it lets on
        AnswerBeforeBlock,  // an answer came in the moment before a large block; SendBlock next
        AnswerAfterBlock,   // an answer came after a block; NextBlock next
        AnswerBeforeEnd,    // an answer came before the end of the body; SendEnd next
        AnswerOnBroken,     // a send failed with an answer waiting: only a challenge goes on
        Challenged,         // a 401, a 407 or a stale nonce: choose the credentials to answer with
        WithoutExpect,      // the expectation failed: the request again, without it (once)
        Replay,             // start the request again, its body coming from the replay copy
        Ending,             // the caller ends the body: one more look for an answer first
        SendEnd,            // the last chunk (chunked bodies), then the final answer is awaited
        ReadFinal,          // read response heads until the final one, and judge it
        Answered,           // rests here: the final head is read and the body may be received
        Failed,             // rests here: the step that failed put the reason in the status code
    };
    Step step = Step::Idle;

    // Where the connection came from; a dropped connection is replaced once per attempt.
    enum class Link {
        Opened,    // opened for this request (or for its re-send)
        Kept,      // kept from the previous request: the server may drop it as the head arrives
        Reopened,  // opened again after the server dropped the connection: not replaced again
    };
    Link link = Link::Opened;
    // How the server gets its moment to refuse the request before the body costs anything.
    enum class Moment {
        Expect,     // the head asks "Expect: 100-continue"; no interim answer has come yet
        Continued,  // the head asked, and the server answered the expectation
        Owed,       // no expectation: a short pause before the first block worth sparing is owed
        Given,      // no expectation: that pause was made
    };
    Moment moment = Moment::Owed;
    // Body bytes handed to the current connection (a failed send counts its block): while they
    // are fewer than the replay copy holds, the request is being sent again from it.
    uint64_t bodySent = 0;
    // The block SendFirst or SendBlock sends, and where it sits in the replay copy.
    const char* block = nullptr;  // null: the block stays in blockFile at blockFileAt
    size_t blockLength = 0;
    uint64_t blockKeptAt = UINT64_MAX;
    HANDLE blockFile = nullptr;
    uint64_t blockFileAt = 0;
    std::vector<char> replayBlock;  // the replay copy's block being sent again
    const char* why = nullptr;      // a detail of the last failure, for the log

    // ---- the response -------------------------------------------------------------------
    // How the response body is framed, decided when its head has been read.
    enum class Body {
        NotYet,      // no final head read yet (only interim ones, if any)
        Sized,       // bodyLeft bytes (Content-Length)
        Chunked,     // chunked transfer coding
        UntilClose,  // neither length nor chunks: the body ends when the server closes
        Complete,    // nothing more to deliver
    };
    httpcli::ResponseHead head;
    bool rawBody = false;  // the server's answer had no status line
    Body body = Body::NotYet;
    uint64_t bodyLeft = 0;
    httpcli::ChunkDecoder chunks;
    // Bytes received but not yet consumed: the rest of a head's read, or body bytes.
    std::array<char, httpcli::kResponseHeadLimit> pending;
    size_t pendingCount = 0;
    std::array<char, HTTP_RECEIVE_MAX> receiveBuffer;

    // ---- the request --------------------------------------------------------------------
    ServerInfo server{};
    bool http11 = true;
    bool viaProxy = false;
    ServerInfo proxy{};
    AuthInfo auth{};
    uint64_t contentLength = 0;
    std::string headBlock;      // the header block last sent, sent again on a new connection
    bool owesChunkEnd = false;  // the CRLF after the last chunk's data is still to be sent
    httpcli::ReplayCopy replay;
    bool hasCallback = false;
    CredentialCallback callback{};  // handed back when typed credentials are to be kept

    // ---- authentication -----------------------------------------------------------------
    AuthInfo given{};  // the credentials the caller passed
    // What has been tried against challenges; never cleared while the identifier lives.
    struct Attempts {
        bool serverAnswered = false;  // a 401 was answered with the given (or typed) credentials
        bool proxyAnswered = false;   // likewise a 407
        bool staleAnswered = false;   // a stale nonce was answered with the new one
        bool serverLookedUp = false;  // the kept credentials for the server were looked up
        bool proxyLookedUp = false;
    } attempts;
    // The user typed credentials and asked to keep them: they are kept once a response shows
    // that the server (the proxy) took them, and forgotten when it refused them.
    struct TypedToKeep {
        bool server = false;
        bool proxy = false;
    } typedToKeep;
};
