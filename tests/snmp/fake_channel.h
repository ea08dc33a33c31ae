// What the tests' fake property channel ("fakechan.cch") lets a test set and see. It serves the
// properties 1 to 200 as channel 256 (the priority channel), answering reads after a delay on a
// one-shot timer.
#pragma once

#include "win/types.h"

constexpr DWORD kFakeFirstProperty = 1, kFakeLastProperty = 200;

struct FakeChannelStats {
    DWORD liveContexts;  // created and not destroyed
    DWORD reads;         // batches of reads started (a batch: the items of one request)
    DWORD outstanding;   // batches started and not yet answered
    DWORD maxOutstanding;
};

// Resolved by name from the loaded plug-in.
typedef void (*FAKE_SET_DELAY)(DWORD milliseconds);
typedef void (*FAKE_SET_VALUE)(DWORD property, LONG value);
typedef void (*FAKE_GET_STATS)(FakeChannelStats* stats);
// The tick counts (AuSrvcGetTickCount) at which batches of reads started, oldest first: up to
// `max` into `ticks`; the number written.
typedef DWORD (*FAKE_GET_READ_TICKS)(DWORD* ticks, DWORD max);
