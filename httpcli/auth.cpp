// Challenges and the answers to them (RFC 2617): Basic, and Digest with MD5 and qop "auth".
#include "httpcli/auth.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "httpcli/text.h"
#include "md5/md5.h"
#include "win/base64.h"

namespace httpcli {
namespace {

template <size_t N>
void copyField(char (&field)[N], std::string_view value) {
    size_t length = std::min(value.size(), N - 1);
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

// The next name=value pair of a challenge's parameter list, which starts at `at`; a value is a
// token or a quoted string (whose commas do not end it, and whose backslashes quote the next
// character). False when no pair is left.
bool nextParameter(std::string_view text, size_t& at, std::string_view& name, std::string& value) {
    while (at < text.size() && (isBlank(text[at]) || text[at] == ',')) ++at;
    if (at >= text.size()) return false;
    size_t equals = text.find('=', at);
    size_t comma = text.find(',', at);
    if (equals == std::string_view::npos || (comma != std::string_view::npos && comma < equals)) {
        // A parameter without a value: skip it.
        name = trim(text.substr(at, comma == std::string_view::npos ? text.npos : comma - at));
        value.clear();
        at = comma == std::string_view::npos ? text.size() : comma + 1;
        return true;
    }
    name = trim(text.substr(at, equals - at));
    at = equals + 1;
    while (at < text.size() && isBlank(text[at])) ++at;
    value.clear();
    if (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        if (at < text.size()) ++at;  // the closing quote
        while (at < text.size() && text[at] != ',') ++at;
    } else {
        size_t end = text.find(',', at);
        if (end == std::string_view::npos) end = text.size();
        value = std::string(trim(text.substr(at, end - at)));
        at = end;
    }
    return true;
}

// A quoted-string of `text`; false when it holds a character no header value may carry.
bool quoted(std::string_view text, std::string& out) {
    out.assign(1, '"');
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return true;
}

}  // namespace

std::string md5Hex(std::string_view text) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()),
              static_cast<unsigned>(text.size()));
    unsigned char digest[16];
    MD5Final(digest, &context);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

int readChallenge(std::string_view value, AuthInfo& auth) {
    value = trim(value);
    size_t space = value.find(' ');
    std::string_view scheme = value.substr(0, space);
    if (!equalsNoCase(scheme, "Digest")) {
        if (!(auth.flags & AUTH_TYPE) || auth.type != AUTH_TYPE_DIGEST) {
            auth.type = AUTH_TYPE_BASIC;
            auth.flags |= AUTH_TYPE;
        }
        return 0;
    }
    auth.type = AUTH_TYPE_DIGEST;
    auth.flags |= AUTH_TYPE;
    bool stale = false;
    std::string_view parameters = space == std::string_view::npos ? "" : value.substr(space + 1);
    size_t at = 0;
    std::string_view name;
    std::string text;
    while (nextParameter(parameters, at, name, text)) {
        if (equalsNoCase(name, "realm")) {
            copyField(auth.realm, text);
            auth.flags |= AUTH_REALM;
        } else if (equalsNoCase(name, "nonce")) {
            // A new nonce starts a new count of the requests sent with it.
            if (!(auth.flags & AUTH_NONCE) || text != auth.nonce) auth.nonceCount = 0;
            copyField(auth.nonce, text);
            auth.flags |= AUTH_NONCE;
        } else if (equalsNoCase(name, "opaque")) {
            copyField(auth.opaque, text);
            auth.flags |= AUTH_OPAQUE;
        } else if (equalsNoCase(name, "stale")) {
            stale = equalsNoCase(text, "true");
        } else if (equalsNoCase(name, "algorithm")) {
            if (!equalsNoCase(text, "MD5")) return HTTP_ERR_ALGORITHM;
        } else if (equalsNoCase(name, "qop")) {
            // A list of the qualities the server offers; only "auth" is answered.
            auth.flags &= ~AUTH_QOP;
            std::string_view offers = text;
            size_t next = 0;
            while (next != std::string_view::npos) {
                size_t comma = offers.find(',', next);
                std::string_view offer = trim(offers.substr(next, comma - next));
                if (equalsNoCase(offer, "auth")) {
                    copyField(auth.qop, "auth");
                    auth.flags |= AUTH_QOP;
                }
                next = comma == std::string_view::npos ? comma : comma + 1;
            }
        }
    }
    return stale ? HTTP_ERR_STALE : 0;
}

bool basicCredentials(const char* user, const char* password, std::string& out) {
    // Longer credentials than a header line takes are refused, not cut.
    constexpr size_t kMaxEncoded = 1023;
    std::string encoded = winplat::encodeBase64(std::string(user) + ":" + password);
    if (encoded.size() > kMaxEncoded) return false;
    out = "Basic " + encoded;
    return true;
}

bool digestCredentials(const AuthInfo& auth, const char* method, const std::string& uri,
                       const std::string& clientNonce, std::string& out) {
    if (!(auth.flags & AUTH_REALM) || !(auth.flags & AUTH_NONCE)) return false;
    bool withQop = auth.flags & AUTH_QOP;
    char count[9];
    std::snprintf(count, sizeof count, "%08x", static_cast<unsigned>(auth.nonceCount));
    std::string ha1 = md5Hex(std::string(auth.userName) + ":" + auth.realm + ":" + auth.password);
    std::string ha2 = md5Hex(std::string(method) + ":" + uri);
    std::string middle =
        withQop ? std::string(auth.nonce) + ":" + count + ":" + clientNonce + ":" + auth.qop
                : std::string(auth.nonce);
    std::string response = md5Hex(ha1 + ":" + middle + ":" + ha2);

    std::string user, realm, target, nonce, opaque, client;
    if (!quoted(auth.userName, user) || !quoted(auth.realm, realm) || !quoted(uri, target) ||
        !quoted(auth.nonce, nonce) || !quoted(auth.opaque, opaque) || !quoted(clientNonce, client))
        return false;
    out = "Digest username=" + user + ", realm=" + realm + ", algorithm=MD5, uri=" + target +
          ", nonce=" + nonce + ", response=\"" + response + "\"";
    if (auth.flags & AUTH_OPAQUE) out += ", opaque=" + opaque;
    if (withQop) out += std::string(", qop=") + auth.qop + ", nc=" + count + ", cnonce=" + client;
    return true;
}

std::string makeClientNonce() {
    std::random_device source;  // the system's random source, not a generator seeded by the clock
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        uint32_t word = source();
        for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 15];
    }
    return hex;
}

}  // namespace httpcli
