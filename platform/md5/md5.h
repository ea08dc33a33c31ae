// "md5lib": the MD5 message digest (RFC 1321) in its three classic calls. The suite's Digest
// authentication hashes with it.
#pragma once

#include <cstdint>

#define MD5LIB_API __attribute__((visibility("default")))

struct MD5_CTX {
    uint32_t state[4];
    uint64_t length;  // bytes hashed so far
    unsigned char buffer[64];
};

extern "C" {
MD5LIB_API void MD5Init(MD5_CTX* context);
MD5LIB_API void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
// Writes the 16-byte digest and clears the context.
MD5LIB_API void MD5Final(unsigned char digest[16], MD5_CTX* context);
}
