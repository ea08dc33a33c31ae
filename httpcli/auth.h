// Authentication without I/O: reading a server's challenge into the request's credentials
// record, and the Authorization values that answer it (Basic, and Digest with MD5).
#pragma once

#include <string>
#include <string_view>

#include "httpcli/httpcli.h"

namespace httpcli {

// Reads one WWW-Authenticate value into `auth`: a Digest challenge sets the type to Digest and
// records realm, nonce, opaque and quality of protection; any other scheme sets Basic unless a
// Digest challenge was recorded. Returns 0, HTTP_ERR_STALE when the server says the nonce went
// stale, or HTTP_ERR_ALGORITHM when it asks for a digest other than MD5.
int readChallenge(std::string_view value, AuthInfo& auth);

// "Basic " and the Base64 of user ":" password; false when it does not fit.
bool basicCredentials(const char* user, const char* password, std::string& out);

// The Digest answer to the recorded challenge for `method` on `uri`, counted as
// `auth.nonceCount`, with `clientNonce` when the challenge asked for a quality of protection.
// False when the record lacks what the answer needs (realm; nonce) or a value cannot be quoted.
bool digestCredentials(const AuthInfo& auth, const char* method, const std::string& uri,
                       const std::string& clientNonce, std::string& out);

// A new client nonce: 16 bytes from the system's random source, in hexadecimal.
std::string makeClientNonce();

// The MD5 digest of `text` in lower-case hexadecimal.
std::string md5Hex(std::string_view text);

}  // namespace httpcli
