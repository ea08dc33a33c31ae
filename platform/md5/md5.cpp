// MD5 as RFC 1321 gives it: 512-bit blocks, four rounds of sixteen steps, little-endian words.
#include "md5/md5.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// The sine table: the integer part of 2^32 times |sin(i + 1)|.
const std::array<uint32_t, 64> kSine = [] {
    // Runs once, during static initialization. Entry 0 is sin(1) in radians, 0.84147..., times
    // 2^32, which gives 0xd76aa478.
    std::array<uint32_t, 64> table{};
    for (int i = 0; i < 64; ++i)
        table[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return table;
}();

// The row is the round and the column the step modulo 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, as shifting by 32 is undefined; kShift stays within 4 to 23.
uint32_t rotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    // Assembled byte by byte, so the host's byte order and the block's alignment do not matter.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 |
               uint32_t{block[i * 4 + 2]} << 16 | uint32_t{block[i * 4 + 3]} << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int word;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                word = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // Step 16 reads word 1 and step 17 word 6; each round uses all sixteen words once.
                word = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                word = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                word = (7 * i) % 16;
                break;
        }
        uint32_t next = b + rotateLeft(a + f + kSine[i] + x[word], kShift[round][i % 4]);
        // The order matters: each variable is copied on before it is overwritten.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->length = 0;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
    // length counts all bytes so far, so its remainder is what still waits in buffer.
    size_t used = context->length % 64;
    context->length += length;
    if (used > 0) {
        // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 are kept for the next
        // call.
        size_t take = std::min<size_t>(64 - used, length);
        std::memcpy(context->buffer + used, input, take);
        input += take;
        length -= static_cast<unsigned>(take);
        if (used + take < 64) return;
        transform(context->state, context->buffer);
    }
    for (; length >= 64; input += 64, length -= 64) transform(context->state, input);
    std::memcpy(context->buffer, input, length);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    // Taken before padding, because MD5Update adds the padding to length.
    uint64_t bits = context->length * 8;
    // A 1 bit, zeros up to 56 bytes into the block, then the length in bits.
    unsigned char padding[72] = {0x80};
    size_t used = context->length % 64;
    // 55 bytes used need 1 byte of padding; 56 need 64, which with the 8 length bytes just fills
    // the array.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i)
        padding[padLength + i] = static_cast<unsigned char>(bits >> (8 * i));
    MD5Update(context, padding, static_cast<unsigned>(padLength + 8));
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (8 * (i % 4)));
    // Clears the state, so MD5Init must run before the context is used again.
    std::memset(context, 0, sizeof *context);
}

}  // extern "C"
