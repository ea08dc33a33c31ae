// Fuzz target: an HTTP response (head and chunked body) fed to the client's parsers in pieces
// cut where the input says, into output buffers of the size the input says; the head's
// challenges go through the challenge reader and the Digest and Basic answers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "httpcli/auth.h"
#include "httpcli/chunked.h"
#include "httpcli/response_head.h"
#include "win/base64.h"

namespace {

template <size_t N>
void mustEndInside(const char (&field)[N]) {
    if (strnlen(field, N) >= N) __builtin_trap();
}

// The challenges as the client reads them: every field stays terminated in its slot, and an
// answer never carries a line break.
void readChallenges(const std::vector<std::string>& challenges) {
    AuthInfo auth{};
    std::strcpy(auth.userName, "user");
    std::strcpy(auth.password, "pass");
    for (const std::string& challenge : challenges) {
        httpcli::readChallenge(challenge, auth);
        mustEndInside(auth.realm);
        mustEndInside(auth.nonce);
        mustEndInside(auth.opaque);
        mustEndInside(auth.qop);
        std::string answer;
        if (httpcli::digestCredentials(auth, "POST", "/ipp/print", "cnonce", answer) &&
            answer.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
        // A Basic answer from what the server sent: one line, and it decodes to what it says.
        std::string basic;
        if (httpcli::basicCredentials(auth.realm, auth.nonce, basic)) {
            if (basic.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            std::string plain = std::string(auth.realm) + ":" + auth.nonce;
            if (winplat::decodeBase64(basic.substr(6)).compare(0, plain.size(), plain) != 0)
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t piece = 1 + data[0] % 64;   // receive size
    size_t room = 1 + data[1] % 4096;  // the caller's buffer
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    // The head: bytes arrive piece by piece into a pending buffer of the client's size.
    std::string pending;
    size_t fed = 0;
    httpcli::ResponseHead head;
    bool body = false;
    while (fed < input.size() || !pending.empty()) {
        size_t take = std::min(piece, input.size() - fed);
        take = std::min(take, httpcli::kResponseHeadLimit - pending.size());
        pending.append(input, fed, take);
        fed += take;
        size_t consumed = 0;
        httpcli::HeadResult r = httpcli::parseResponseHead(pending, head, consumed);
        if (r == httpcli::HeadResult::NeedMore) {
            if (take == 0) return 0;
            continue;
        }
        if (r == httpcli::HeadResult::Interim) {
            if (consumed == 0 || consumed > pending.size()) __builtin_trap();
            pending.erase(0, consumed);
            continue;
        }
        if (r != httpcli::HeadResult::Final) return 0;
        if (consumed == 0 || consumed > pending.size() || consumed > httpcli::kResponseHeadLimit)
            __builtin_trap();
        pending.erase(0, consumed);
        readChallenges(head.challenges);
        body = true;
        break;
    }
    if (!body) return 0;

    // The body through the chunk decoder, never writing past the caller's buffer.
    pending.append(input, fed, std::string::npos);
    httpcli::ChunkDecoder decoder;
    std::vector<char> out(room + 16, '\x5a');
    size_t at = 0;
    while (at < pending.size()) {
        size_t length = std::min(piece, pending.size() - at);
        size_t used = 0, written = 0;
        auto r = decoder.decode(pending.data() + at, length, used, out.data(), room, written);
        if (used > length || written > room) __builtin_trap();
        for (size_t i = room; i < out.size(); ++i)
            if (out[i] != '\x5a') __builtin_trap();
        if (r != httpcli::ChunkDecoder::Result::More) break;
        if (used == 0 && written == 0) __builtin_trap();  // no progress
        at += used;
    }
    return 0;
}
