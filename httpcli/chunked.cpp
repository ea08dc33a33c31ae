// Chunked transfer coding, decoded as a byte-driven state machine and encoded line by line.
#include "httpcli/chunked.h"

#include <algorithm>
#include <cstring>

namespace httpcli {
namespace {

// Returns -1 for a character that is no hexadecimal digit, which is how the size line's digits are
// told from its extension.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Position in the body lives in the members, so a call may stop between two bytes and the next
// resumes there. Framing is taken byte by byte, chunk data in block copies. Once Done or Failed, a
// further call takes no input and reports the same result again.
ChunkDecoder::Result ChunkDecoder::decode(const char* in, size_t inLength, size_t& inUsed,
                                          char* out, size_t outRoom, size_t& outLength) {
    size_t at = 0;
    outLength = 0;
    // The offending byte is already counted in inUsed, and outLength keeps the data decoded before
    // it.
    auto fail = [&](Fault why) {
        state_ = State::Failed;
        fault_ = why;
        inUsed = at;
        return Result::Error;
    };
    while (at < inLength && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Data) {
            size_t room = outRoom - outLength;
            // Only data needs room: with the output full, the CRLF and size line after a chunk are
            // still consumed, and decoding stops at the next data byte.
            if (room == 0) break;
            // chunkLeft_ is 64 bits wide, so the minimum is taken in uint64_t; the result fits
            // size_t because the other two bounds do.
            size_t take = static_cast<size_t>(
                std::min<uint64_t>({chunkLeft_, inLength - at, static_cast<uint64_t>(room)}));
            std::memcpy(out + outLength, in + at, take);
            outLength += take;
            at += take;
            chunkLeft_ -= take;
            if (chunkLeft_ == 0) state_ = State::DataCr;
            continue;
        }
        char c = in[at++];
        switch (state_) {
            case State::SizeDigits:
            case State::SizeExtension:
                if (++lineLength_ > kChunkSizeLineLimit) return fail(Fault::SizeLineTooLong);
                if (c == '\r') {
                    // Extension text cannot stand in for a size: a line needs at least one digit
                    // before its CR.
                    if (digits_ == 0) return fail(Fault::NoSize);
                    state_ = State::SizeLf;
                } else if (state_ == State::SizeDigits && hexValue(c) >= 0) {
                    if (size_ >> 60) return fail(Fault::SizeTooLarge);  // one more digit would overflow
                    // For "1a" size_ goes from 0 to 1, then 1 * 16 + 10 = 26.
                    size_ = size_ * 16 + static_cast<uint64_t>(hexValue(c));
                    ++digits_;
                } else if (c == '\n') {
                    return fail(Fault::BareLineFeed);
                } else if (state_ == State::SizeDigits && digits_ == 0) {
                    return fail(Fault::NoSize);
                } else {
                    state_ = State::SizeExtension;  // extensions are ignored
                }
                break;
            case State::SizeLf:
                if (c != '\n') return fail(Fault::BareLineFeed);
                // The per-line counters are cleared here because the next size line starts from
                // them. Size 0 marks the last chunk, so Data is entered only with chunkLeft_ above
                // 0.
                chunkLeft_ = size_;
                state_ = size_ == 0 ? State::LastCr : State::Data;
                size_ = 0;
                digits_ = 0;
                lineLength_ = 0;
                break;
            case State::DataCr:
                if (c != '\r') return fail(Fault::NoDataEnd);
                state_ = State::DataLf;
                break;
            case State::DataLf:
                if (c != '\n') return fail(Fault::NoDataEnd);
                state_ = State::SizeDigits;
                break;
            case State::LastCr:
                if (c != '\r') return fail(Fault::Trailer);
                state_ = State::LastLf;
                break;
            case State::LastLf:
                if (c != '\n') return fail(Fault::Trailer);
                state_ = State::Done;
                break;
            default:
                break;
        }
    }
    inUsed = at;
    if (state_ == State::Failed) return Result::Error;
    return state_ == State::Done ? Result::Done : Result::More;
}

const char* describe(ChunkDecoder::Fault fault) {
    using F = ChunkDecoder::Fault;
    switch (fault) {
        case F::None: return "no fault";
        case F::NoSize: return "a chunk size line without a size";
        case F::SizeTooLarge: return "a chunk size beyond 64 bits";
        case F::SizeLineTooLong: return "a chunk size line too long";
        case F::BareLineFeed: return "a chunk size line not ended by CRLF";
        case F::NoDataEnd: return "chunk data not followed by CRLF";
        case F::Trailer: return "trailer fields after the last chunk";
    }
    return "an unknown fault";
}

// Digits come out lowest first and are then reversed: 26 gives 'a', '1' and is written as
// "1a\r\n", returning 4. No terminating NUL is written.
size_t encodeChunkSizeLine(uint64_t length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    char reversed[16];
    size_t count = 0;
    // The body runs at least once, so a length of 0 still yields the digit "0".
    do {
        reversed[count++] = kDigits[length & 0xf];
        length >>= 4;
    } while (length != 0);
    for (size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    out[count] = '\r';
    out[count + 1] = '\n';
    return count + 2;
}

}  // namespace httpcli
