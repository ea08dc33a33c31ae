// An IPP port is named by its printer's URL: the rules a typed URL must meet, the form it is
// stored in, and its parts.
#pragma once

#include <cstdint>
#include <string>

namespace ipp {

struct UrlParts {
    std::string scheme;  // as typed
    std::string host;
    uint32_t port = 0;   // as given; else 80 for "http", 631 for "ipp", 0 for other schemes
    bool portGiven = false;
    std::string path;    // normalised: "/a%20b/queue", or empty
};

// Splits a URL: the scheme and host are the first two tokens between ":" and "/", the port the
// digits after a second ":", the path what follows, normalised (pieces trimmed, empty ones
// dropped, inner spaces as "%20").
UrlParts splitUrl(const std::string& url);

// Checks a typed URL and rebuilds it as "scheme://host[:port]path" into `stored`. Empty when it
// is usable; else why not, for people. `maxChars` is what the caller can keep.
std::string checkUrl(const std::string& typed, std::string& stored, size_t maxChars = 1023);

// `url` is in the stored form checkUrl makes (a URL whose path was only "/" is stored without
// one, so it would not pass the rules as typed).
bool isStoredUrl(const std::string& url);

// The scheme is one a job can be sent to ("ipp" or "http", any case).
bool printableScheme(const std::string& scheme);

}  // namespace ipp
