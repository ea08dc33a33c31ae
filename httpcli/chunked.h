// Chunked transfer coding: the decoder of a response body and the encoder of request chunks
// (no I/O: both work on bytes they are given).
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpcli {

// A chunk-size line (size, extensions and CRLF) longer than this is refused.
constexpr size_t kChunkSizeLineLimit = 4096;

// Decodes a chunked body fed in pieces of any size, split anywhere.
class ChunkDecoder {
public:
    enum class Result {
        More,   // the body goes on
        Done,   // the last chunk and its CRLF have been read
        Error,  // the bytes are not a chunked body this decoder accepts: fault() says why
    };
    // Why a body was refused.
    enum class Fault {
        None,
        NoSize,           // a size line without hexadecimal digits
        SizeTooLarge,     // a size beyond 64 bits
        SizeLineTooLong,  // a size line longer than kChunkSizeLineLimit
        BareLineFeed,     // a size line ended by LF alone
        NoDataEnd,        // a chunk's data not followed by CRLF (a malformed chunk end)
        Trailer,          // fields after the last chunk, which are not taken
    };

    // Decodes from `in`, appending at most `outRoom` bytes to `out`. `inUsed` is how many input
    // bytes were taken: when the output is full first, the rest must be offered again.
    Result decode(const char* in, size_t inLength, size_t& inUsed, char* out, size_t outRoom,
                  size_t& outLength);

    bool done() const { return state_ == State::Done; }
    Fault fault() const { return fault_; }

private:
    enum class State {
        SizeDigits,     // hexadecimal digits of the size
        SizeExtension,  // anything after the digits up to the line's CR
        SizeLf,         // the LF ending the size line
        Data,           // chunk data: chunkLeft_ bytes still to come
        DataCr,         // the CR after a chunk's data
        DataLf,         // the LF after it
        LastCr,         // the CR after the last chunk's size line (no trailers are taken)
        LastLf,         // its LF
        Done,           // the body is complete
        Failed,         // an error was seen; every further call fails
    };

    State state_ = State::SizeDigits;
    Fault fault_ = Fault::None;
    uint64_t size_ = 0;  // of the chunk whose size line is being read
    size_t digits_ = 0;
    size_t lineLength_ = 0;
    uint64_t chunkLeft_ = 0;
};

// A short English description of a fault, for the log.
const char* describe(ChunkDecoder::Fault fault);

// Longest size line the encoder writes: 16 hexadecimal digits and CRLF.
constexpr size_t kChunkSizeLineMax = 18;

// Writes "<length in lower-case hex>\r\n" to `out` (kChunkSizeLineMax bytes); its length.
size_t encodeChunkSizeLine(uint64_t length, char* out);

// The end of a chunked body: the last chunk and an empty trailer.
constexpr char kLastChunk[] = "0\r\n\r\n";

}  // namespace httpcli
