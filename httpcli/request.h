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
    // HttpAbandonRequest comes from another thread while a call of the request's own thread may
    // wait on the socket: the socket is opened into and dropped from `socket` under this lock.
    std::mutex socketLock;
    std::atomic<bool> abandoned{false};  // set once; every call fails from then on
    // The whole request has been handed to the connection: only the answer is awaited now.
    std::atomic<bool> requestOut{false};
    int transferMode = 0;

    // ---- where the request stands -------------------------------------------------------------
    // The steps a request is made of. Each is one function in client.cpp that does its work and
    // names the step that comes next; a call of the library runs steps until the request rests
    // (Sending, Answered or Failed) where that call needs it.
    //
    //   SendHead -> HeadSent -> SendFirst -> Sending <-> SendBlock      (the caller's blocks)
    //                  |            |         |
    //                  +-> Reconnect (once) --+-> SendHead              (the server dropped us)
    //   Sending -> Ending -> SendEnd -> ReadFinal -> Answered           (the caller ends it)
    //
    // After the head and after every block an answer that has come is read at once (Early),
    // which goes back to where it was called from, or on to Challenged or Failed. Challenged
    // goes to Replay, which sends the whole request again from the replay copy on a new
    // connection: SendHead ... Sending, the copy's blocks through SendBlock, then Sending again.
    enum class Step {
        Idle,        // no request has started on this identifier
        SendHead,    // send the header block
        HeadSent,    // the head is out: has the server dropped the connection, or answered?
        Reconnect,   // the server dropped the connection: a new one, and the head again (once)
        SendFirst,   // send the first block of the body, then look for an answer
        Sending,     // between blocks: rests here until the caller sends more or ends the body
        SendBlock,   // send one further block (the caller's, or the replay copy's next one)
        Early,       // an answer arrived while the request was being sent: read and judge it
        Challenged,  // a 401, a 407 or a stale nonce: choose the credentials to answer with
        ExpectRefused,  // a 417 to "Expect: 100-continue": the request again, without it
        Replay,      // start the request again, its body coming from the replay copy
        Ending,      // the caller ends the body: one more look for an answer before the end
        SendEnd,     // the last chunk (chunked bodies), then the final answer is awaited
        ReadFinal,   // read response heads until the final one, and judge it
        Answered,    // rests here: the final head is read and the body may be received
        Failed,      // rests here: the step that failed put the reason in the status code
    };
    Step step = Step::Idle;
    Step afterEarly = Step::Sending;  // where Early goes on when the answer lets the request on
    bool reconnected = false;         // Reconnect ran for this request (it runs at most once)
    // The connection served an earlier request: the server may drop it as the head arrives.
    bool keptConnection = false;
    // The server has not yet been given a moment to refuse the request: the first block worth
    // sparing waits for it.
    bool refusalMomentOwed = false;
    // A send of the request failed (and it is not being sent anew): an answer waiting on the
    // connection is still read (a challenge sends the request again anew), but nothing else lets
    // this request go on, and it cannot be ended as if its body were whole.
    bool sendBroken = false;
    // The block SendFirst or SendBlock sends, and where it sits in the replay copy.
    const char* block = nullptr;  // null: the block stays in blockFile at blockFileAt
    size_t blockLength = 0;
    uint64_t blockKeptAt = UINT64_MAX;
    HANDLE blockFile = nullptr;
    uint64_t blockFileAt = 0;
    // While the request is sent again: the copy's bytes up to replayAt have gone.
    bool replaying = false;
    uint64_t replayAt = 0;
    std::vector<char> replayBlock;
    const char* why = nullptr;  // a detail of the last failure, for the log

    // ---- the response -------------------------------------------------------------------
    // How the response body is framed, decided when its head has been read.
    enum class Body {
        NotYet,      // no final head read yet
        Sized,       // bodyLeft bytes (Content-Length)
        Chunked,     // chunked transfer coding
        UntilClose,  // neither length nor chunks: the body ends when the server closes
        Complete,    // nothing more to deliver
    };
    httpcli::ResponseHead head;
    bool finalReceived = false;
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
    std::string headBlock;        // the header block last sent, sent again on a new connection
    bool expectContinue = false;  // the header block asks the server to answer before the body
    bool owesChunkEnd = false;    // the CRLF after the last chunk's data is still to be sent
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
    // The user typed credentials for the server (the proxy) and asked to keep them: they are
    // kept once a response shows they were taken.
    bool keepTypedServer = false;
    bool keepTypedProxy = false;
    bool keeping = true;  // body blocks go into the replay copy (not while it is sent again)
};
