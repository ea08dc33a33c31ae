// The MD5 library against RFC 1321's test suite, whole and fed in uneven pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "md5/md5.h"

namespace {

// Hashes a text in pieces of a given size and returns the digest as lowercase hex. The test
// compares that with the known digests for several piece sizes, since the way the input is cut
// must not change the result.
std::string md5Hex(const std::string& text, size_t piece) {
    MD5_CTX context;
    MD5Init(&context);
    // The last piece may be shorter: 26 letters in sevens go in as 7, 7, 7 and 5. An empty text
    // makes no update at all.
    for (size_t at = 0; at < text.size(); at += piece)
        MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data() + at),
                  static_cast<unsigned>(std::min(piece, text.size() - at)));
    unsigned char digest[16];
    MD5Final(digest, &context);
    std::string hex;
    char two[3];
    for (unsigned char byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST(Md5, TheRfcTestSuite) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Sizes 63 and 64 lie at the edge of MD5's 64-byte block, and 1000 passes each text whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{1000}})
            EXPECT_EQ(md5Hex(c.text, piece), c.digest);
    }
}
