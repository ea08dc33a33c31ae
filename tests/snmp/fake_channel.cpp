// A property channel for prophub's tests: channel 256, priority, properties 1 to 200 with values
// the test sets, read after a delay the test sets, and counters of what prophub asked for.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fake_channel.h"
#include "snmp/prophub/channel.h"

namespace {

struct Batch {
    void* context;
    ULONG_PTR user;
    std::vector<DWORD> properties;
};

struct Context {
    OVPH_HANDLE owner;
    std::map<DWORD, LONG> held;  // values delivered so far
};

// One instance is shared by the test's setters and the channel's entries. A read request files a
// batch under its timer, and `answer` takes it out again when that timer fires.
struct Fake {
    OVCM_UPDATE_CALLBACK update = nullptr;
    DWORD delay = 50;
    std::map<DWORD, LONG> values;
    // Lets `answer` and `OvChDestroy` check a pointer by its value alone, before they follow it.
    std::set<Context*> contexts;
    std::map<UINT_PTR, Batch> batches;  // by timer
    FakeChannelStats stats{};
    std::vector<DWORD> readTicks;
};

Fake& fake() {
    static Fake f;  // goes with the library
    return f;
}

bool serves(DWORD property) {
    return property >= kFakeFirstProperty && property <= kFakeLastProperty;
}

// Timer callback. The batch is copied and erased before any update goes out, so a callback that
// starts another request can change `batches` freely.
void answer(UINT_PTR timer, ULONG_PTR) {
    Fake& f = fake();
    auto it = f.batches.find(timer);
    if (it == f.batches.end()) return;
    Batch b = it->second;
    f.batches.erase(it);
    --f.stats.outstanding;
    auto* c = static_cast<Context*>(b.context);
    for (DWORD property : b.properties) {
        // Checked for each property, because the update callback may destroy the context midway;
        // the rest of the batch is then dropped.
        if (!f.contexts.count(c)) return;
        // Read now and not at the request, so a value set during the delay is the one delivered. A
        // property never set reads as 0.
        LONG value = f.values[property];
        auto held = c->held.find(property);
        // The first delivery counts as a change: values 5, 5, 7 in turn give true, false, true.
        bool changed = held == c->held.end() || held->second != value;
        // Stored before the callback runs, so `OvChReadProperty` called from inside it finds the
        // new value.
        c->held[property] = value;
        f.update(c->owner, c, property, 0, changed, b.user);
    }
}

}  // namespace

#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API void FakeChannelSetDelay(DWORD milliseconds) {
    fake().delay = milliseconds;
}

FAKE_API void FakeChannelSetValue(DWORD property, LONG value) {
    fake().values[property] = value;
}

FAKE_API void FakeChannelGetStats(FakeChannelStats* stats) {
    *stats = fake().stats;
}

FAKE_API DWORD FakeChannelGetReadTicks(DWORD* ticks, DWORD max) {
    DWORD n = std::min<DWORD>(max, static_cast<DWORD>(fake().readTicks.size()));
    std::copy_n(fake().readTicks.begin(), n, ticks);
    return n;
}

FAKE_API LONG OvChInitialize(OVCM_UPDATE_CALLBACK update, OVCM_WRITE_CALLBACK,
                             OVCM_UPDATE_COMPLETE_CALLBACK, WORD* id, BOOL* priority) {
    fake().update = update;
    // Counters and ticks start afresh, but the delay and the values set earlier stay.
    fake().stats = {};
    fake().readTicks.clear();
    *id = kOvPhDefaultChannel;
    *priority = TRUE;
    return 0;
}

FAKE_API LONG OvChShutdown() {
    return 0;
}

FAKE_API LONG OvChCreate(OVPH_HANDLE owner, DWORD, DWORD, void** context) {
    auto* c = new Context{owner, {}};
    fake().contexts.insert(c);
    ++fake().stats.liveContexts;
    *context = c;
    return 0;
}

FAKE_API LONG OvChDestroy(void* context) {
    auto* c = static_cast<Context*>(context);
    // A null, unknown or already destroyed pointer erases nothing and is refused before it is
    // followed.
    if (!fake().contexts.erase(c)) return -1;
    --fake().stats.liveContexts;
    delete c;
    return 0;
}

FAKE_API LONG OvChSetCommunity(void*, WORD) {
    return 0;
}

FAKE_API LONG OvChReqUpdateProperties(void* context, DWORD mode, WORD count, OvPhRequestItem* items,
                                      ULONG_PTR user) {
    Fake& f = fake();
    auto* c = static_cast<Context*>(context);
    Batch batch{context, user, {}};
    std::vector<DWORD> cached;
    for (WORD i = 0; i < count; ++i) {
        if (items[i].claimed || !serves(items[i].property)) continue;
        items[i].claimed = 1;
        // Bit 0 of `mode` forces a read even of a held value. With 5 held and mode 0, a request
        // for 5, 6 and 300 caches 5, batches 6 and leaves 300 unclaimed; with mode 1 both 5 and 6
        // are batched.
        if (!(mode & 1) && c->held.count(items[i].property))
            cached.push_back(items[i].property);
        else
            batch.properties.push_back(items[i].property);
    }
    if (!batch.properties.empty()) {
        UINT_PTR timer = 0;
        if (AuSrvcTimerStart(&timer, f.delay, answer, 0) != 0) return -1;
        f.batches[timer] = batch;
        ++f.stats.reads;
        f.readTicks.push_back(AuSrvcGetTickCount());
        // Incremented first, so the new batch counts itself: two overlapping requests give a
        // maximum of 2.
        f.stats.maxOutstanding = std::max(f.stats.maxOutstanding, ++f.stats.outstanding);
    }
    // Held values are reported before this call returns, with 1 as the fourth argument where
    // `answer` passes 0.
    for (DWORD property : cached) f.update(c->owner, c, property, 1, FALSE, user);
    // 1 means no timer was started, also when no item was taken; 0 means `answer` will follow.
    return batch.properties.empty() ? 1 : 0;
}

FAKE_API LONG OvChReqUpdateAllProperties(void*, ULONG_PTR) {
    return 0;
}

FAKE_API LONG OvChStopUpdateProperties(void*, WORD count, OvPhRequestItem* items) {
    // Only claims the items; a batch already started keeps its timer.
    for (WORD i = 0; i < count; ++i)
        if (serves(items[i].property)) items[i].claimed = 1;
    return 0;
}

FAKE_API LONG OvChStopUpdateAllProperties(void*) {
    return 0;
}

// Built once more without this required entry (lackingchan.cch): a channel prophub must not use.
#ifndef FAKE_WITHOUT_READ
FAKE_API LONG OvChReadProperty(void* context, OvPhRequestItem* item, WORD* count,
                               const void** data) {
    auto* c = static_cast<Context*>(context);
    if (!serves(item->property)) return -1;
    item->claimed = 1;
    auto held = c->held.find(item->property);
    // Served but not yet delivered: the item stays claimed, unlike with -1. On success `data`
    // points into the map, whose entries don't move, so a later delivery changes the value in
    // place.
    if (held == c->held.end()) return -2;
    *count = 0;
    *data = &held->second;
    return 0;
}
#endif

FAKE_API LONG OvChReqWriteProperties(void*, DWORD, WORD, const void*, ULONG_PTR) {
    return 0;
}

FAKE_API LONG OvChStopWriteProperties(void*) {
    return 0;
}

FAKE_API void ClChClPhOnlyPriorCh() {}
