// The status line and header block of an HTTP response, parsed from bytes at hand.
#include "httpcli/response_head.h"

#include <cctype>

#include "httpcli/text.h"

namespace httpcli {
namespace {

// Turns the bytes received so far into a parsed response head, or tells the caller to read more,
// to treat them as a bare body, or to give up. parseResponseHead checks the prefix, has the status
// line decoded, waits for the empty line and then applies the headers one by one. It keeps no
// state between calls, so each call needs the data from the first byte of the head again.
constexpr std::string_view kCrlf = "\r\n";

// A decimal number that fits 64 bits; false for anything else.
bool parseDecimal(std::string_view text, uint64_t& value) {
    // Nineteen digits at most, because 9999999999999999999 still fits 64 bits while some
    // twenty-digit numbers do not; the loop therefore needs no overflow check. Signs and inner
    // spaces fail as non-digits.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// True when the last transfer coding of the list is "chunked".
bool lastCodingIsChunked(std::string_view value) {
    // Only the final coding decides where the body ends: "gzip, chunked" gives true, "chunked,
    // gzip" false. Parameters after a semicolon are cut off before comparing.
    size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    size_t semicolon = last.find(';');
    if (semicolon != std::string_view::npos) last = last.substr(0, semicolon);
    return equalsNoCase(trim(last), "chunked");
}

bool isVersion(std::string_view text) {
    return equalsNoCase(text, "HTTP/1.0") || equalsNoCase(text, "HTTP/1.1");
}

// Applies one header line; false when the line makes the body's framing unreadable.
bool applyHeader(std::string_view line, ResponseHead& head) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;  // not a header we know: ignored
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Connection")) {
        if (equalsNoCase(value, "close")) head.connectionClose = true;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
        head.chunked = lastCodingIsChunked(value);
    } else if (equalsNoCase(name, "Content-Length")) {
        uint64_t length = 0;
        if (!parseDecimal(value, length)) return false;
        // A repeated Content-Length is accepted when it agrees with the first; two different
        // lengths leave the end of the body undecidable, so the head is rejected.
        if (head.contentLengthSeen && length != head.contentLength) return false;
        head.contentLengthSeen = true;
        head.contentLength = length;
    } else if (equalsNoCase(name, "Retry-After")) {
        uint64_t seconds = 0;
        // The bound keeps the cast to int from overflowing. A value that is not a plain number,
        // such as an HTTP date, is ignored and does not fail the head.
        if (parseDecimal(value, seconds) && seconds <= 0x7fffffff) {
            head.retryAfterSeen = true;
            head.retryAfter = static_cast<int>(seconds);
        }
    } else if (equalsNoCase(name, "Content-Type")) {
        if (equalsNoCase(value, "application/ipp")) head.ippContentType = true;
    } else if (equalsNoCase(name, "Content-Encoding")) {
        if (value.empty()) head.emptyContentEncoding = true;
    } else if (equalsNoCase(name, "Proxy-Authenticate")) {
        head.proxyAuthenticate = true;
    } else if (equalsNoCase(name, "WWW-Authenticate")) {
        // Each WWW-Authenticate line is kept as its own entry, in the order received, so a server
        // may offer several schemes.
        head.challenges.emplace_back(value);
        head.wwwAuthenticate = true;
    } else if (equalsNoCase(name, "Protocol-Version")) {
        if (isVersion(value)) head.version.assign(value);
    } else if (equalsNoCase(name, "Status-Code")) {
        uint64_t status = 0;
        // A valid value here replaces the status line's code, and so can change whether the head
        // counts as interim or final.
        if (parseDecimal(value, status) && status >= 100 && status <= 599)
            head.status = static_cast<int>(status);
    }
    return true;
}

}  // namespace

bool decodeStatusLine(std::string_view line, std::string& version, int& status) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || !isVersion(line.substr(0, space))) return false;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a reason phrase find returns npos and substr takes the whole rest, so "HTTP/1.1 200"
    // decodes as well as "HTTP/1.1 200 OK".
    std::string_view code = rest.substr(0, rest.find(' '));
    uint64_t value = 0;
    if (code.size() != 3 || !parseDecimal(code, value) || value < 100 || value > 599) return false;
    version.assign(line.substr(0, space));
    status = static_cast<int>(value);
    return true;
}

HeadResult parseResponseHead(std::string_view data, ResponseHead& head, size_t& consumed) {
    consumed = 0;
    // Bytes that cannot begin "HTTP/" are a bare body: no need to wait for a line end.
    constexpr std::string_view kPrefix = "HTTP/";
    // Compares only the bytes that are there: "HT" passes and waits for more, "HX" is a raw body
    // at once.
    for (size_t i = 0; i < data.size() && i < kPrefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(data[i])) != kPrefix[i])
            return HeadResult::RawBody;

    size_t lineEnd = data.find(kCrlf);
    if (lineEnd == std::string_view::npos)
        return data.size() >= kResponseHeadLimit ? HeadResult::RawBody : HeadResult::NeedMore;
    ResponseHead parsed;
    if (!decodeStatusLine(data.substr(0, lineEnd), parsed.version, parsed.status))
        return HeadResult::RawBody;

    // The search starts at the status line's own CRLF, so a head without headers, "HTTP/1.1 100
    // Continue\r\n\r\n", is found complete; the loop below then runs zero times.
    size_t headEnd = data.find("\r\n\r\n", lineEnd);
    if (headEnd == std::string_view::npos || headEnd + 4 > kResponseHeadLimit)
        return data.size() >= kResponseHeadLimit ? HeadResult::TooLarge : HeadResult::NeedMore;

    for (size_t at = lineEnd + 2; at < headEnd + 2;) {
        size_t end = data.find(kCrlf, at);
        if (!applyHeader(data.substr(at, end - at), parsed)) return HeadResult::Malformed;
        at = end + 2;
    }
    consumed = headEnd + 4;
    // The caller's head is replaced only once every line was accepted; with any other result it
    // stays as it was and consumed is 0.
    head = std::move(parsed);
    return head.status < 200 ? HeadResult::Interim : HeadResult::Final;
}

}  // namespace httpcli
