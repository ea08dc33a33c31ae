// The request identifier: one connection and the state of the request running on it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "httpcli/chunked.h"
#include "httpcli/httpcli.h"
#include "httpcli/replay_copy.h"
#include "httpcli/response_head.h"
#include "win/winsock2.h"

struct HttpRequestIdentifier {
    SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET while no connection is open
    int transferMode = 0;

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
    int resends = 0;      // complete re-sends after challenges, so a step notices that one ran
    bool keeping = true;  // body blocks go into the replay copy (not while it is sent again)
};
