// The IPP message codec: requests encoded from an IppRequest, responses decoded into an
// IppReply (no I/O: both work on byte buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ippwire/ippwire.h"

namespace ippwire {

// The whole request message; IPPWIRE_ERR_LOCAL when the record cannot be encoded.
int ippEncodeRequest(const IppRequest& request, uint32_t requestId, std::string_view userName,
                     std::string& out);

enum class IppChecking {
    Response,  // unknown attributes skipped, value lengths tolerated
    Strict,    // request tables: tags and value lengths must match the table
};

// Decodes a whole response for the request `requestId` of `operation` into `reply`: IPPWIRE_OK,
// IPPWIRE_ERR_MALFORMED or IPPWIRE_ERR_ATTRIBUTE. On failure nothing stays allocated in the reply.
int ippDecodeResponse(const uint8_t* data, size_t length, uint32_t requestId, uint16_t operation,
                      IppReply& reply, IppChecking checking = IppChecking::Response);

void ippReleaseReply(IppReply& reply);

}  // namespace ippwire
