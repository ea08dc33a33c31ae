// The response head parser, the chunk coder and the request header block, fed byte by byte and
// split at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peer.h"
#include "httpcli/auth.h"
#include "httpcli/chunked.h"
#include "httpcli/request_head.h"
#include "httpcli/response_head.h"

using namespace httpcli;

namespace {

// Feeds `input` as the client does: bytes arrive in two pieces cut at `cut`; the parser looks
// at everything at hand after each piece, and consumed heads leave the buffer.
struct HeadOutcome {
    std::vector<HeadResult> results;  // Interim / Final / RawBody / ... in order, no NeedMore
    // Gets one entry for each entry in results, rejected input included, so heads.back() is valid
    // as soon as results is not empty.
    std::vector<ResponseHead> heads;
    // Only a Final or Interim head is cut off. After RawBody, Malformed or TooLarge the refused
    // bytes are still in here.
    std::string rest;  // bytes left after the last head
};

// A cut of 0 or of input.size() leaves one piece empty. With cut 0 the parser is therefore first
// asked about an empty buffer and has to answer NeedMore for the expected results to hold.
HeadOutcome feedHead(const std::string& input, size_t cut) {
    HeadOutcome outcome;
    std::string pending;
    const std::string pieces[] = {input.substr(0, cut), input.substr(cut)};
    for (int p = 0; p < 2; ++p) {
        pending += pieces[p];
        for (;;) {
            // A fresh head for each attempt: after NeedMore the parser starts again from the first
            // pending byte, and nothing from a partial or interim head may show up in the next
            // one.
            ResponseHead head;
            size_t consumed = 0;
            HeadResult r = parseResponseHead(pending, head, consumed);
            // Nothing is erased here, so the next piece is joined to the unfinished head. After
            // the second piece the outer loop ends and the outcome carries whatever was found so
            // far.
            if (r == HeadResult::NeedMore) break;
            outcome.results.push_back(r);
            outcome.heads.push_back(head);
            // The final head may already be in the buffer behind the interim one, so parsing goes
            // on at once instead of waiting for the next piece.
            if (r == HeadResult::Interim) {
                pending.erase(0, consumed);
                continue;
            }
            if (r == HeadResult::Final) pending.erase(0, consumed);
            // When the first piece already settles the matter, the second has not been joined yet.
            // Adding it makes rest independent of the cut: "sized" has a 38-byte head, so cut at
            // 40 leaves "he" pending, and "llo" from the second piece completes "hello".
            outcome.rest = pending + (p == 0 ? pieces[1] : "");
            return outcome;
        }
    }
    outcome.rest = pending;
    return outcome;
}

}  // namespace

// Checks that the position of a read boundary has no influence: whichever byte the input is cut
// at, the same sequence of results, the same status and the same remaining body must come out.
TEST(ResponseHead, StatusLinesAndHeadersSplitAnywhere) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<HeadResult> results;
        // 0 for refused input, even where the status line itself was good: the "length not a
        // number" case starts with a valid 200 and still expects 0.
        int status;        // of the last head
        // Compared only when the last result is Final; in the refused cases it merely documents
        // that nothing is consumed.
        std::string rest;  // body bytes left after it
    };
    // Makes a head of 4224 bytes: 17 for the status line, 3 for "X: ", 4200 of filler and 4 for
    // the two line ends. The parser's limit has to lie below that, and it must apply to a head
    // that arrives complete as well as to one still growing.
    const std::string big(4200, 'x');
    const Case cases[] = {
        {"sized",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         {HeadResult::Final},
         200,
         "hello"},
        {"interim then final in one read",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         {HeadResult::Interim, HeadResult::Final},
         200,
         "0\r\n"},
        {"interim with headers",
         "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.0 404 NF\r\n\r\n",
         {HeadResult::Interim, HeadResult::Final},
         404,
         ""},
        {"version in any case",
         "http/1.0 500 Internal Error\r\nConnection: close\r\n\r\n",
         {HeadResult::Final},
         500,
         ""},
        {"not http at all", "%!PS-Adobe-3.0\n", {HeadResult::RawBody}, 0, "%!PS-Adobe-3.0\n"},
        {"bad status number",
         "HTTP/1.1 20x OK\r\n\r\n",
         {HeadResult::RawBody},
         0,
         "HTTP/1.1 20x OK\r\n\r\n"},
        {"unknown version",
         "HTTP/2.0 200 OK\r\n\r\n",
         {HeadResult::RawBody},
         0,
         "HTTP/2.0 200 OK\r\n\r\n"},
        {"length not a number",
         "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
         {HeadResult::Malformed},
         0,
         "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n"},
        {"head too large",
         "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n",
         {HeadResult::TooLarge},
         0,
         "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // The upper bound is inclusive so that the whole input in the first piece is tried too.
        // The 43 bytes of "sized" give 44 runs.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            HeadOutcome outcome = feedHead(c.input, cut);
            // Has to be an ASSERT: the next line calls heads.back(), which is undefined on an
            // empty vector. Equality with the non-empty expected list rules that out.
            ASSERT_EQ(outcome.results, c.results);
            EXPECT_EQ(outcome.heads.back().status, c.status);
            if (c.results.back() == HeadResult::Final) {
                EXPECT_EQ(outcome.rest, c.rest);
            }
        }
    }
}

TEST(ResponseHead, HeadersTheClientActsOn) {
    // Wraps header lines in a status line and the closing empty line, so each header passed in
    // must bring its own CRLF. The check inside is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    auto parse = [](const std::string& headers) {
        ResponseHead head;
        size_t consumed = 0;
        EXPECT_EQ(parseResponseHead("HTTP/1.1 401 U\r\n" + headers + "\r\n", head, consumed),
                  HeadResult::Final);
        return head;
    };
    EXPECT_TRUE(parse("Transfer-Encoding: Chunked\r\n").chunked);
    // The last coding in the list decides: chunk framing marks the end of the body only if it was
    // applied last, so "gzip, chunked" counts and "chunked, gzip" does not.
    EXPECT_TRUE(parse("Transfer-Encoding: gzip, chunked\r\n").chunked);
    EXPECT_FALSE(parse("Transfer-Encoding: chunked, gzip\r\n").chunked);
    EXPECT_TRUE(parse("connection: CLOSE\r\n").connectionClose);
    EXPECT_FALSE(parse("Connection: keep-alive\r\n").connectionClose);
    // The seen flag tells an explicit length of 0 from a missing header, which the number alone
    // could not. The double blank before the value must be skipped.
    ResponseHead sized = parse("Content-Length:  0\r\n");
    EXPECT_TRUE(sized.contentLengthSeen);
    EXPECT_EQ(sized.contentLength, 0u);
    // Too big for 32 bits, so this fails if the length is narrowed anywhere on its way.
    EXPECT_EQ(parse("Content-Length: 18446744073709551\r\n").contentLength, 18446744073709551u);
    ResponseHead retry = parse("Retry-After: 30\r\n");
    EXPECT_TRUE(retry.retryAfterSeen);
    EXPECT_EQ(retry.retryAfter, 30);
    EXPECT_TRUE(parse("Content-Type: Application/IPP\r\n").ippContentType);
    EXPECT_TRUE(parse("Content-Encoding:\r\n").emptyContentEncoding);
    // Repeated challenge headers stay separate entries in the order received, with the header name
    // and leading blank removed. That is the form readChallenge takes them in.
    ResponseHead challenge = parse(
        "WWW-Authenticate: Digest realm=\"IPP\", nonce=\"n\"\r\nWWW-Authenticate: Basic "
        "realm=\"IPP\"\r\n");
    EXPECT_TRUE(challenge.wwwAuthenticate);
    EXPECT_EQ(challenge.challenges, (std::vector<std::string>{"Digest realm=\"IPP\", nonce=\"n\"",
                                                              "Basic realm=\"IPP\""}));
    EXPECT_TRUE(parse("Proxy-Authenticate: Basic\r\n").proxyAuthenticate);
    // A Status-Code header overrides the status line: the lambda sends 401, yet 503 is reported.
    EXPECT_EQ(parse("Status-Code: 503\r\n").status, 503);

    ResponseHead head;
    size_t consumed = 0;
    // Twenty digits, above the 64-bit maximum of 18446744073709551615. The parser must notice the
    // overflow rather than wrap round to a smaller, plausible length.
    EXPECT_EQ(parseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                                head, consumed),
              HeadResult::Malformed);
    // Two different lengths leave the end of the body undecided, so the head is refused instead of
    // letting the first or the last one win.
    EXPECT_EQ(parseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                                head, consumed),
              HeadResult::Malformed);
}

namespace {

// Decodes `input` fed in pieces of `pieceSize` into an output buffer of `room` bytes per call,
// re-offering what the decoder could not take, as the client does.
struct DecodeOutcome {
    // The answer of the last decode call. It stays More if the input ends before the body does.
    ChunkDecoder::Result result = ChunkDecoder::Result::More;
    std::string output;
    ChunkDecoder::Fault fault = ChunkDecoder::Fault::None;
};

// Two pieces are fed: the first of firstPiece bytes, the second with everything else. The loop
// ends on Done, on Error, or when both pieces are used up.
DecodeOutcome decodeAll(const std::string& input, size_t firstPiece, size_t room) {
    ChunkDecoder decoder;
    DecodeOutcome outcome;
    std::string pending;
    size_t fed = 0;
    int piecesFed = 0;
    // The bound turns a decoder that takes no input and writes no output into a failed test
    // instead of an endless loop.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        // New input is fetched only once the old is used up. A decoder that swallowed data it had
        // no room for would lose it here, because no further call follows after the last piece is
        // consumed.
        if (pending.empty()) {
            if (piecesFed == 2) break;
            // The post-increment both picks the piece and counts it: 0 selects firstPiece, 1
            // selects the remaining input.
            size_t take = piecesFed++ == 0 ? firstPiece : input.size() - fed;
            pending = input.substr(fed, take);
            fed += take;
            // An empty piece, from a cut at either end, is skipped, so the decoder is not called
            // without input.
            if (pending.empty()) continue;
        }
        std::vector<char> out(room);
        size_t used = 0, written = 0;
        outcome.result =
            decoder.decode(pending.data(), pending.size(), used, out.data(), room, written);
        EXPECT_LE(written, room);
        outcome.output.append(out.data(), written);
        // Drops just what the decoder reports as used; the unread tail is offered again with an
        // empty output buffer.
        pending.erase(0, used);
        if (outcome.result != ChunkDecoder::Result::More) break;
    }
    outcome.fault = decoder.fault();
    return outcome;
}

}  // namespace

// Runs every case with each cut and three output sizes, so that size lines, data and line ends are
// interrupted at each byte and the decoder has to keep its state between calls.
TEST(ChunkDecoder, BodiesSplitAnywhereAndIntoSmallBuffers) {
    using R = ChunkDecoder::Result;
    using F = ChunkDecoder::Fault;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char* name;
        std::string input;
        R result;
        std::string output;
        // Defaults to None, so the cases that leave it out also assert that no fault is reported.
        F fault = F::None;  // why an error is one
    };
    // Data decoded before a fault still counts as output, hence "hello" in the trailer case.
    // Overflow is judged by value and not by digit count: the zero-padded 5 is longer than 16
    // digits and valid, while 1 followed by sixteen zeros is 2^64 and one too many for 64 bits.
    const Case cases[] = {
        {"size 1a is 26", "1a\r\n" + alphabet + "\r\n0\r\n\r\n", R::Done, alphabet},
        {"upper-case size and extensions", "5;name=value\r\nhello\r\nA \r\n0123456789\r\n0\r\n\r\n",
         R::Done, "hello0123456789"},
        {"leading zeros", "0000000000000000005\r\nhello\r\n0\r\n\r\n", R::Done, "hello"},
        {"unfinished", "5\r\nhello\r\n3\r\nab", R::More, "helloab"},
        {"trailer fields", "5\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n", R::Error, "hello",
         F::Trailer},
        {"no CRLF after the data", "5\r\nhelloXY3\r\nabc\r\n0\r\n\r\n", R::Error, "hello",
         F::NoDataEnd},
        {"empty size line", "\r\nhello", R::Error, "", F::NoSize},
        {"size not hexadecimal", "zz\r\nhello", R::Error, "", F::NoSize},
        {"size over 64 bits", "10000000000000000\r\n", R::Error, "", F::SizeTooLarge},
        {"size line too long", "5;" + std::string(5000, 'e') + "\r\nhello", R::Error, "",
         F::SizeLineTooLong},
        {"bare LF ends nothing", "5\nhello", R::Error, "", F::BareLineFeed},
    };
    for (const Case& c : cases) {
        // Room 1 forces a separate call for each output byte, room 3 breaks "hello" into "hel" and
        // "lo", and 4096 holds any output here at once.
        for (size_t room : {size_t{1}, size_t{3}, size_t{4096}}) {
            for (size_t cut = 0; cut <= c.input.size(); ++cut) {
                SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(room) + " cut " +
                             std::to_string(cut));
                DecodeOutcome outcome = decodeAll(c.input, cut, room);
                // ASSERT leaves the test at the first mismatch; the longest case alone runs over
                // 5000 cuts for each room and would otherwise flood the log.
                ASSERT_EQ(outcome.result, c.result);
                ASSERT_EQ(outcome.output, c.output);
                ASSERT_EQ(outcome.fault, c.fault) << describe(outcome.fault);
            }
        }
    }
}

TEST(ChunkEncoder, SizeLinesAreLowerCaseHexWithoutLeadingZeros) {
    // The largest length gives 16 digits plus CRLF, 18 bytes in all, which kChunkSizeLineMax has
    // to cover.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0\r\n"}, {26, "1a\r\n"}, {4096, "1000\r\n"}, {~0ull, "ffffffffffffffff\r\n"}};
    for (const auto& [length, line] : cases) {
        char out[kChunkSizeLineMax];
        // The string is built from the returned length, so the encoder need not write a
        // terminating zero.
        EXPECT_EQ(std::string(out, encodeChunkSizeLine(length, out)), line);
    }
}

TEST(RequestHead, ProxyVersionAndCredentialVariants) {
    ServerInfo printer = serverInfo("printer1", 80, "ipp/print");
    ServerInfo proxy = serverInfo("proxy", 3128, "");
    AuthInfo none{};
    AuthInfo basic{};
    // The flags say which fields of the record are filled in; server and proxy credentials are
    // flagged separately.
    basic.flags = AUTH_SERVER_USER | AUTH_SERVER_PASSWORD | AUTH_PROXY_USER | AUTH_PROXY_PASSWORD;
    basic.type = AUTH_TYPE_BASIC;
    std::snprintf(basic.userName, sizeof basic.userName, "user");
    std::snprintf(basic.password, sizeof basic.password, "pass");
    std::snprintf(basic.proxyUserName, sizeof basic.proxyUserName, "puser");
    std::snprintf(basic.proxyPassword, sizeof basic.proxyPassword, "ppass");
    const std::string agent = std::string("User-Agent: ") + kUserAgent + "\r\n";

    std::string out;
    // Through a proxy the request line carries the absolute URI with the port, while Host has the
    // bare name. The server pair ends up in Authorization and the proxy pair in
    // Proxy-Authorization.
    ASSERT_TRUE(buildRequestHead({&printer, true, HTTP_MODE_CHUNKED, 0, &proxy, &basic}, out));
    EXPECT_EQ(out,
              "POST http://printer1:80/ipp/print HTTP/1.1\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Cache-Control: no-cache\r\nConnection: keep-alive\r\nPragma: no-cache\r\n"
              "Transfer-Encoding: chunked\r\nAccept: application/ipp\r\nAccept-Encoding: \r\n" +
                  agent +
                  "Authorization: Basic dXNlcjpwYXNz\r\n"
                  "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"
                  "Host: printer1\r\nContent-Type: application/ipp\r\n\r\n");

    // HTTP/1.0 still names the host (servers refuse requests without it).
    ASSERT_TRUE(
        buildRequestHead({&printer, false, HTTP_MODE_CONTENT_LENGTH, 77, nullptr, &basic}, out));
    // Without a proxy the request line has the path alone, and the proxy credentials are left out
    // although the record still flags them.
    EXPECT_EQ(out, "POST /ipp/print HTTP/1.0\r\nPragma: no-cache\r\n" + agent +
                       "Authorization: Basic dXNlcjpwYXNz\r\nHost: printer1\r\n"
                       "Content-Type: application/ipp\r\nContent-Length: 77\r\n\r\n");

    // A chunked body cannot go to an HTTP/1.0 server.
    EXPECT_FALSE(buildRequestHead({&printer, false, HTTP_MODE_CHUNKED, 0, nullptr, &none}, out));
}

TEST(Challenges, WhatTheClientRecordsFromThem) {
    struct Case {
        std::vector<std::string> challenges;  // read in this order into one record
        // What the last challenge of the list returned; results of earlier ones are not kept.
        int result;
        int type;
        // Compared for equality, so a flag set for a value that was not recorded fails as well.
        DWORD flags;
        std::string realm, nonce, opaque, qop;
    };
    // The bits each Digest case expects at least; opaque and qop are added only where the
    // challenge supplies a usable one.
    const DWORD digest = AUTH_TYPE | AUTH_REALM | AUTH_NONCE;
    // A Basic challenge records the type but not its realm. A Digest one with an unsupported
    // algorithm or a stale mark still fills in type, realm and nonce, and reports the problem
    // through the result alone.
    const Case cases[] = {
        {{"Basic realm=\"IPP\""}, 0, AUTH_TYPE_BASIC, AUTH_TYPE, "", "", "", ""},
        {{"Digest realm=\"IPP\", nonce=\"n1\", opaque=\"o1\", algorithm=MD5, qop=\"auth\""},
         0,
         AUTH_TYPE_DIGEST,
         digest | AUTH_OPAQUE | AUTH_QOP,
         "IPP",
         "n1",
         "o1",
         "auth"},
        // Commas inside quoted values belong to them; "auth" is picked out of the offers.
        {{"Digest realm=\"a, b\",domain=\"/x, /y\",nonce=n2,qop=\"auth-int, auth\""},
         0,
         AUTH_TYPE_DIGEST,
         digest | AUTH_QOP,
         "a, b",
         "n2",
         "",
         "auth"},
        // Only integrity protection offered: answered without qop.
        {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
         0,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5\""},
         0,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"},
         HTTP_ERR_ALGORITHM,
         AUTH_TYPE_DIGEST,
         AUTH_TYPE | AUTH_REALM | AUTH_NONCE,
         "r",
         "n",
         "",
         ""},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"},
         HTTP_ERR_ALGORITHM,
         AUTH_TYPE_DIGEST,
         AUTH_TYPE | AUTH_REALM | AUTH_NONCE,
         "r",
         "n",
         "",
         ""},
        // Stale, in any spelling and wherever it stands: the new nonce is still read.
        {{"Digest realm=\"r\", stale=TRUE, nonce=\"fresh\""},
         HTTP_ERR_STALE,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "fresh",
         "",
         ""},
        {{"Digest realm=\"r\", nonce=\"n\", stale=\"true\""},
         HTTP_ERR_STALE,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
        {{"Digest realm=\"r\", nonce=\"n\", stale=false"},
         0,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
        // A Basic challenge after a Digest one does not step down to Basic.
        {{"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""},
         0,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
        {{"Basic realm=\"r\"", "digest realm=\"r\", nonce=\"n\""},
         0,
         AUTH_TYPE_DIGEST,
         digest,
         "r",
         "n",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenges.front());
        AuthInfo auth{};
        int result = 0;
        // One record goes through all challenges of the case, so a later one meets what the
        // earlier ones left: Digest replaces Basic, but Basic leaves Digest in place.
        for (const std::string& challenge : c.challenges) result = readChallenge(challenge, auth);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(auth.type, c.type);
        EXPECT_EQ(auth.flags, c.flags);
        EXPECT_EQ(auth.realm, c.realm);
        EXPECT_EQ(auth.nonce, c.nonce);
        EXPECT_EQ(auth.opaque, c.opaque);
        EXPECT_EQ(auth.qop, c.qop);
    }

    // The count of requests sent with a nonce starts again with a new nonce only.
    AuthInfo auth{};
    readChallenge("Digest realm=\"r\", nonce=\"n\", qop=auth", auth);
    // Stands for three requests already sent with nonce "n". Repeating that nonce must keep the 3,
    // since a server may refuse a count it has seen before; "other" has no requests yet and goes
    // back to 0.
    auth.nonceCount = 3;
    readChallenge("Digest realm=\"r\", nonce=\"n\", qop=auth", auth);
    EXPECT_EQ(auth.nonceCount, 3u);
    readChallenge("Digest realm=\"r\", nonce=\"other\", qop=auth", auth);
    EXPECT_EQ(auth.nonceCount, 0u);
}

TEST(Challenges, AnswersToThem) {
    // RFC 2617's example, and RFC 7617's for Basic.
    AuthInfo auth{};
    std::snprintf(auth.userName, sizeof auth.userName, "Mufasa");
    std::snprintf(auth.password, sizeof auth.password, "Circle Of Life");
    ASSERT_EQ(readChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                            auth),
              0);
    // Set by the caller before the answer is made; it comes out as eight digits, nc=00000001, and
    // is part of what the response hashes.
    auth.nonceCount = 1;
    std::string value;
    // The client nonce is passed in rather than generated, which makes the response repeatable and
    // comparable with a fixed string.
    ASSERT_TRUE(digestCredentials(auth, "GET", "/dir/index.html", "0a4f113b", value));
    // algorithm=MD5 is written even though this challenge named none, and "auth" is chosen from
    // the offered "auth,auth-int".
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", algorithm=MD5, "
              "uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
              "cnonce=\"0a4f113b\"");

    // Without qop the response covers the nonce alone (RFC 2069).
    AuthInfo plain{};
    std::snprintf(plain.userName, sizeof plain.userName, "Mufasa");
    std::snprintf(plain.password, sizeof plain.password, "CircleOfLife");
    readChallenge(
        "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", plain);
    ASSERT_TRUE(digestCredentials(plain, "GET", "/dir/index.html", "unused", value));
    // The hash of user, realm and password, then the nonce, then the hash of method and path,
    // joined by colons and hashed again. Neither the count nor the client nonce enters.
    std::string expected =
        md5Hex(md5Hex("Mufasa:testrealm@host.com:CircleOfLife") +
               ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + md5Hex("GET:/dir/index.html"));
    // The exact comparison also proves that "unused" and the qop, nc and opaque fields are absent.
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", algorithm=MD5, "
              "uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "response=\"" +
                  expected + "\"");

    // Quotes in a user name are escaped; a line break can never reach the header block.
    std::snprintf(plain.userName, sizeof plain.userName, "a\"b");
    ASSERT_TRUE(digestCredentials(plain, "POST", "/p", "c", value));
    EXPECT_NE(value.find("username=\"a\\\"b\""), std::string::npos);
    // The name is refused as a whole, not stripped or escaped, so the caller learns that no
    // credentials were made.
    std::snprintf(plain.userName, sizeof plain.userName, "a\r\nX-Injected: 1");
    EXPECT_FALSE(digestCredentials(plain, "POST", "/p", "c", value));
    // A challenge without realm or nonce cannot be answered.
    AuthInfo empty{};
    empty.type = AUTH_TYPE_DIGEST;
    EXPECT_FALSE(digestCredentials(empty, "POST", "/p", "c", value));

    ASSERT_TRUE(basicCredentials("Aladdin", "open sesame", value));
    EXPECT_EQ(value, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    // 32 lower-case hex digits can stand in a quoted value without escaping. Two calls in a row
    // must differ.
    std::string a = makeClientNonce(), b = makeClientNonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(RequestHead, DigestAnswersOnlyOverHttp11) {
    ServerInfo printer = serverInfo("printer1", 631, "ipp/print");
    AuthInfo auth{};
    auth.flags = AUTH_SERVER_USER | AUTH_SERVER_PASSWORD;
    std::snprintf(auth.userName, sizeof auth.userName, "user");
    std::snprintf(auth.password, sizeof auth.password, "pass");
    readChallenge("Digest realm=\"IPP\", nonce=\"abc\", qop=auth", auth);
    auth.nonceCount = 1;
    std::string expected;
    // Built from the same record, path and client nonce that the head will use, so the comparison
    // below tests where the answer is placed rather than its hash. The count must be the same for
    // both calls.
    ASSERT_TRUE(digestCredentials(auth, "POST", "/ipp/print", "cn", expected));
    std::string out;
    RequestHeadInput input{&printer, true, HTTP_MODE_CHUNKED, 0, nullptr, &auth, "cn"};
    ASSERT_TRUE(buildRequestHead(input, out));
    // The leading CRLF ties the match to the start of a header line, so Proxy-Authorization would
    // not satisfy it.
    EXPECT_NE(out.find("\r\nAuthorization: " + expected + "\r\n"), std::string::npos);

    // Mode and version change together, because a chunked body over HTTP/1.0 is refused for its
    // own reason and would hide what is tested. The head is still built, just without credentials.
    input.http11 = false;
    input.transferMode = HTTP_MODE_CONTENT_LENGTH;
    ASSERT_TRUE(buildRequestHead(input, out));
    EXPECT_EQ(out.find("Authorization"), std::string::npos);

    // A Digest record without a realm cannot be answered: the block is not built.
    input.http11 = true;
    // Only the flag is cleared; the realm text stays in the record, so the flag is what decides.
    // The input points to auth and sees the change without being set up again.
    auth.flags &= ~AUTH_REALM;
    EXPECT_FALSE(buildRequestHead(input, out));
}
