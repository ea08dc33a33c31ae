// Builds the header block of a request: the request line and the headers, ended by an empty line.
#pragma once

#include <cstdint>
#include <string>

#include "httpcli/httpcli.h"

namespace httpcli {

// The header block must fit this many bytes.
constexpr size_t kRequestHeadLimit = 6339;

extern const char kUserAgent[];

struct RequestHeadInput {
    const ServerInfo* server;
    bool http11;              // else HTTP/1.0
    int transferMode;         // HTTP_MODE_CHUNKED or HTTP_MODE_CONTENT_LENGTH
    uint64_t contentLength;   // sent in HTTP_MODE_CONTENT_LENGTH
    const ServerInfo* proxy;  // null for a direct connection
    const AuthInfo* auth;
    const char* clientNonce = nullptr;  // for a Digest answer; null: a new random one
    // HTTP/1.1: "Expect: 100-continue", so that a refusal or challenge comes before the body.
    bool expectContinue = false;
};

// False when the block cannot be built (it would not fit, or a chunked body over HTTP/1.0).
bool buildRequestHead(const RequestHeadInput& input, std::string& out);

}  // namespace httpcli
