// The caller's "still wanted?" check, which every wait of the connection core consults at least
// every kWantedSliceMs: a job that went away ends the waits of its connection within that time.
#pragma once

#include <cstdint>

namespace tcp {

// Longest single wait on a socket before the core asks the caller again.
constexpr uint64_t kWantedSliceMs = 250;

class Wanted {
public:
    virtual ~Wanted() = default;
    // False once the caller no longer wants the connection's steps to go on.
    virtual bool wanted() = 0;
};

// For callers that never take a step back.
class AlwaysWanted final : public Wanted {
public:
    bool wanted() override { return true; }
};

}  // namespace tcp
