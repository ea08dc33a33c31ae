// The URL rules of IPP ports.
#include "plugins/ipp/ipp_url.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>
#include <vector>

namespace ipp {

namespace {

std::string trimmed(const std::string& text) {
    // Only spaces are trimmed, and a text of nothing but spaces becomes empty.
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Each piece between slashes is trimmed and written with a "/" before it, and empty pieces vanish.
// So "/a b//queue/" becomes "/a%20b/queue", and "/" alone becomes an empty path.
std::string normalisedPath(const std::string& path) {
    std::string out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string piece = trimmed(path.substr(at, slash - at));
        if (!piece.empty()) {
            out += '/';
            for (char c : piece) {
                if (c == ' ')
                    out += "%20";
                else
                    out += c;
            }
        }
        at = slash + 1;
    }
    return out;
}

}  // namespace

bool printableScheme(const std::string& scheme) {
    return strcasecmp(scheme.c_str(), "ipp") == 0 || strcasecmp(scheme.c_str(), "http") == 0;
}

// Splits without judging: a malformed URL yields empty or odd parts, so checkUrl tests the URL's
// shape before it relies on them.
UrlParts splitUrl(const std::string& url) {
    UrlParts parts;
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < url.size() && tokens.size() < 2) {
        size_t end = url.find_first_of(":/", at);
        if (end == std::string::npos) end = url.size();
        if (end > at) tokens.push_back(url.substr(at, end - at));
        at = end + 1;
    }
    if (!tokens.empty()) parts.scheme = tokens[0];
    if (tokens.size() > 1) parts.host = tokens[1];
    // The rest starts after the host: a port after a second ":", then the path.
    size_t hostAt = url.find("://");
    // The search starts behind the three characters of "://", so it finds the end of the host.
    // Without a "://" nothing is left over, and the path stays empty.
    size_t afterHost = hostAt == std::string::npos
                           ? url.size()
                           : url.find_first_of(":/", hostAt + 3);
    std::string rest = afterHost == std::string::npos ? std::string() : url.substr(afterHost);
    if (!rest.empty() && rest[0] == ':') {
        size_t digits = rest.find_first_not_of("0123456789", 1);
        if (digits == std::string::npos) digits = rest.size();
        std::string number = rest.substr(1, digits - 1);
        parts.portGiven = true;
        // More than nine digits are not converted but set to UINT32_MAX, which cannot overflow and
        // which checkUrl then refuses as above 65535.
        parts.port = number.empty() || number.size() > 9
                         ? (number.empty() ? 0 : UINT32_MAX)
                         : static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
        rest = rest.substr(digits);
    } else if (strcasecmp(parts.scheme.c_str(), "http") == 0) {
        parts.port = 80;
    } else if (strcasecmp(parts.scheme.c_str(), "ipp") == 0) {
        parts.port = 631;
    }
    parts.path = normalisedPath(rest);
    return parts;
}

// The checks build on one another: the positions found by the earlier ones are used by the later
// ones. `stored` is filled only on success and is empty after every refusal.
std::string checkUrl(const std::string& typed, std::string& stored, size_t maxChars) {
    stored.clear();
    if (std::any_of(typed.begin(), typed.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return "the URL holds a control character";
    size_t colons = std::count(typed.begin(), typed.end(), ':');
    size_t first = typed.find(':');
    // One ":" belongs to the scheme and at most one more may follow. A third "/" directly after
    // "://" would mean an empty host.
    if (colons < 1 || colons > 2 || typed.compare(first, 3, "://") != 0 ||
        (typed.size() > first + 3 && typed[first + 3] == '/'))
        return "a URL is scheme://host[:port]/path, for example ipp://printer:631/ipp/print";
    // A "/" or a space in front of the first ":" would otherwise end up inside the scheme.
    if (first == 0 || typed.find_first_of("/ ") < first)
        return "a URL is scheme://host[:port]/path, for example ipp://printer:631/ipp/print";
    std::string scheme = typed.substr(0, first);
    if (strcasecmp(scheme.c_str(), "ipps") == 0 || strcasecmp(scheme.c_str(), "https") == 0)
        return "IPP over TLS is not supported yet: give an ipp:// or http:// URL";
    if (!printableScheme(scheme))
        return "the URL's scheme '" + scheme + "' is not one a job can be sent to: give an ipp:// or "
               "http:// URL";
    size_t third = typed.find('/', first + 3);
    if (third == std::string::npos)
        return "the URL names no path after its host (ipp://host/path)";
    if (typed.substr(0, third).find(' ') != std::string::npos)
        return "the URL holds a space before its path";
    UrlParts parts = splitUrl(typed);
    size_t hostEnd = typed.find_first_of(":/", first + 3);
    if (parts.scheme.empty() || parts.host.empty() || hostEnd == first + 3)
        return "the URL names no host";
    if (colons == 2) {
        // A second ":" is the port's before the path, and part of the path after its first "/";
        // either way digits and a "/" follow it.
        size_t second = typed.find(':', first + 1);
        size_t digitsEnd = typed.find_first_not_of("0123456789", second + 1);
        bool inPath = second > third;
        if (digitsEnd == std::string::npos || typed[digitsEnd] != '/')
            return inPath ? "a \":\" in the URL's path must be followed by digits and \"/\""
                          : "the URL's port must be digits followed by \"/\"";
        if (!inPath && parts.port > 65535) return "the URL's port is above 65535";
    }
    stored = parts.scheme + "://" + parts.host +
             (parts.portGiven ? ":" + std::to_string(parts.port) : std::string()) + parts.path;
    // The limit applies to the rebuilt URL, which can be longer than the typed one because each
    // inner space grows to three characters.
    if (stored.size() > maxChars) {
        stored.clear();
        return "the URL is longer than " + std::to_string(maxChars) + " characters";
    }
    return {};
}

bool isStoredUrl(const std::string& url) {
    std::string stored;
    if (checkUrl(url, stored).empty()) return stored == url;
    return checkUrl(url + "/", stored).empty() && stored == url;
}

}  // namespace ipp
