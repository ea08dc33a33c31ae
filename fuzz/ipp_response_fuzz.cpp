// Fuzz target: an IPP response decoded for the operation the input names, with the request
// identifier it carries (so that most inputs get past the header), in both checking modes.
#include <cstddef>
#include <cstdint>

#include "ippwire/ipp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint16_t operation = static_cast<uint16_t>((data[0] << 8) | data[1]);
    const uint8_t* message = data + 2;
    size_t length = size - 2;
    uint32_t id = length >= 8 ? (uint32_t{message[4]} << 24) | (uint32_t{message[5]} << 16) |
                                    (uint32_t{message[6]} << 8) | message[7]
                              : 0;
    for (auto checking : {ippwire::IppChecking::Response, ippwire::IppChecking::Strict}) {
        IppReply reply{};
        int result = ippwire::ippDecodeResponse(message, length, id, operation, reply, checking);
        if (result != IPPWIRE_OK &&
            (reply.operation || reply.jobs || reply.printer || reply.subscription || reply.event))
            __builtin_trap();  // a failed decoding keeps nothing
        ippwire::ippReleaseReply(reply);
    }
    return 0;
}
