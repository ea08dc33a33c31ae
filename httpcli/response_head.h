// Reads a response's status line and header block from the bytes received so far (no I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpcli {

// A status line and its header block must fit this many bytes.
constexpr size_t kResponseHeadLimit = 4096;

enum class HeadResult {
    NeedMore,   // no decision yet: receive more bytes and look again
    Interim,    // a 1xx response of `consumed` bytes; the next response follows it
    Final,      // the head of `consumed` bytes is parsed; the body follows it
    RawBody,    // the bytes are not an HTTP response: they are body bytes as they stand
    TooLarge,   // no end of the head within kResponseHeadLimit bytes
    Malformed,  // a header the body framing depends on cannot be read
};

// What the head of a response says, as far as the client acts on it.
struct ResponseHead {
    int status = 0;
    std::string version;  // "HTTP/1.0" or "HTTP/1.1" as the server wrote it
    bool connectionClose = false;
    bool chunked = false;
    bool contentLengthSeen = false;
    uint64_t contentLength = 0;
    bool retryAfterSeen = false;
    int retryAfter = 0;
    bool ippContentType = false;
    bool emptyContentEncoding = false;
    bool proxyAuthenticate = false;
    bool wwwAuthenticate = false;
    std::vector<std::string> challenges;  // the WWW-Authenticate values, in order
};

// Looks at `data`, which starts where a response starts. On Interim and Final, `consumed` is
// the length of the head (status line, headers and the empty line) and `head` holds what it said.
HeadResult parseResponseHead(std::string_view data, ResponseHead& head, size_t& consumed);

// Decodes "HTTP/1.x NNN ..." (the line without its CRLF); false when it is not a status line.
bool decodeStatusLine(std::string_view line, std::string& version, int& status);

}  // namespace httpcli
