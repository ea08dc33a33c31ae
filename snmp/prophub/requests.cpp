// Update requests: property entries shared by the requests that wait for a property, the offer
// of new properties to the channels, value delivery, round completion and the periodic repeat.
//
// A property has an entry only while a read of it is under way; every request that wants it
// meanwhile attaches to that entry instead of reading again. Each delivered value detaches all
// requests from the entry and frees it. A round ends when every property of the request was
// delivered; its end is deferred to a timer of its own (kDeferMs), or, when that timer cannot
// start, comes as the call that ended it returns to its caller (never while prophub still uses
// the object further up the stack). A periodic request's repeat timer starts the next round only
// when the last one has ended, and otherwise waits another interval, so slow printers never have
// rounds piled up.
#include <algorithm>

#include "snmp/prophub/requests.h"

namespace prophub {
namespace {

OvPhPropertyEntry* findEntry(OvPhObject& o, DWORD property) {
    for (OvPhPropertyEntry& e : o.entries)
        if (e.property == property) return &e;
    return nullptr;
}

void detach(OvPhObject& o, OvPhRequest* r) {
    for (OvPhPropertyEntry& e : o.entries) std::erase(e.requests, r);
}

// Attaches the request to the entries of its properties; the properties that had no entry get
// one and are returned as items to offer to the channels.
LONG attach(OvPhObject& o, OvPhRequest* r, std::vector<OvPhRequestItem>& fresh) {
    for (DWORD property : r->properties) {
        OvPhPropertyEntry* e = findEntry(o, property);
        if (!e) {
            if (o.entries.size() == kMaxPropertyEntries) return OVPH_E_NO_MEMORY;
            o.entries.push_back(OvPhPropertyEntry{property, {}});
            e = &o.entries.back();
            fresh.push_back(OvPhRequestItem{property, 0, 0});
        }
        if (std::find(e->requests.begin(), e->requests.end(), r) == e->requests.end())
            e->requests.push_back(r);
    }
    return 0;
}

struct OfferResult {
    bool allCached = true;
    LONG firstError = 0;
};

// Offers the items to every channel of the object, the priority channel first; each claims the
// items it serves.
OfferResult offer(OvPhObject& o, DWORD mode, std::vector<OvPhRequestItem>& items, ULONG_PTR user) {
    OfferResult result;
    // Nothing new to offer: the request waits for reads other requests started.
    if (items.empty()) return OfferResult{false, 0};
    o.calling = true;
    for (const OvPhChannelContext& c : o.contexts) {
        if (std::all_of(items.begin(), items.end(), [](auto& i) { return i.claimed; })) break;
        LONG answer = c.channel->reqUpdate()(c.context, mode, static_cast<WORD>(items.size()),
                                             items.data(), user);
        if (answer < 0 && result.firstError == 0) result.firstError = answer;
        if (answer != 1) result.allCached = false;
    }
    o.calling = false;
    return result;
}

// Hands properties nobody waits for any more back to the channels; false when one was served by
// no channel.
bool release(OvPhObject& o, std::vector<OvPhRequestItem>& items) {
    if (items.empty()) return true;
    for (OvPhRequestItem& i : items) i.claimed = 0;
    for (const OvPhChannelContext& c : o.contexts)
        c.channel->stopUpdate()(c.context, static_cast<WORD>(items.size()), items.data());
    return std::all_of(items.begin(), items.end(), [](auto& i) { return i.claimed; });
}

// Detaches a request from its entries; the entries left without requests are freed and their
// properties released at the channels.
bool detachAndRelease(OvPhObject& o, OvPhRequest* r) {
    detach(o, r);
    std::vector<OvPhRequestItem> orphans;
    for (const OvPhPropertyEntry& e : o.entries)
        if (e.requests.empty()) orphans.push_back(OvPhRequestItem{e.property, 0, 0});
    std::erase_if(o.entries, [](const OvPhPropertyEntry& e) { return e.requests.empty(); });
    return release(o, orphans);
}

OvPhRequest** slotOf(OvPhObject& o, const OvPhRequest* r) {
    auto it = std::find(o.requests.begin(), o.requests.end(), r);
    return it == o.requests.end() ? nullptr : &*it;
}

void unregister(OvPhObject& o, OvPhRequest* r) {
    if (OvPhRequest** slot = slotOf(o, r)) *slot = nullptr;
}

// Removes a request that could not start (or was stopped) and frees it.
bool discard(OvPhObject& o, OvPhRequest* r) {
    stopTimers(*r);
    bool released = detachAndRelease(o, r);
    unregister(o, r);
    delete r;
    return released;
}

void startRepeat(OvPhRequest& r, DWORD milliseconds) {
    AuSrvcTimerStart(&r.repeatTimer, milliseconds, OvCmTimerCallback,
                     reinterpret_cast<ULONG_PTR>(r.owner));
}

void finishRound(OvPhObject& o, OvPhRequest* r);

// Every property of the round delivered: its end comes on a timer of its own, or, when that
// cannot start, from endDueRounds.
void deferRoundEnd(OvPhObject& o, OvPhRequest* r) {
    if (AuSrvcTimerStart(&r->completeTimer, kDeferMs, OvCmTimerCallbackForUpdateCompleteCallback,
                         reinterpret_cast<ULONG_PTR>(&o)) != 0) {
        r->completeTimer = 0;
        r->endDue = true;
    }
}

// Ends the rounds whose end could not be deferred. Called only where nothing up the stack uses
// the object or its requests any more: a completion callback may destroy the one or stop the
// others.
void endDueRounds(OVPH_HANDLE handle) {
    for (;;) {
        OvPhObject* o = objectOf(handle);
        if (!o || o->calling) return;
        auto due = std::find_if(o->requests.begin(), o->requests.end(),
                                [](const OvPhRequest* r) { return r && r->endDue; });
        if (due == o->requests.end()) return;
        (*due)->endDue = false;
        finishRound(*o, *due);
    }
}

void finishRound(OvPhObject& o, OvPhRequest* r) {
    r->completeTimer = 0;
    if (r->periodic()) {
        r->roundComplete = true;  // before the callback, which may stop the request
        if (r->completeCallback) r->completeCallback(&o, r->allSucceeded, r->user);
        return;
    }
    unregister(o, r);
    if (r->completeCallback) r->completeCallback(&o, r->allSucceeded, r->user);
    delete r;
}

// The properties no channel took this round fail, so that the round still ends.
void failUnclaimed(OvPhObject& o, const std::vector<OvPhRequestItem>& items) {
    o.calling = true;
    for (const OvPhRequestItem& i : items)
        if (!i.claimed) OvCmUpdateCallback(&o, nullptr, i.property, OVPH_E_INVALID, FALSE, 0);
    o.calling = false;
}

OvPhRequest* requestWithTimer(OvPhObject& o, UINT_PTR timer, UINT_PTR OvPhRequest::*which) {
    for (OvPhRequest* r : o.requests)
        if (r && r->*which == timer) return r;
    return nullptr;
}

LONG startRequest(OvPhObject& o, DWORD mode, WORD count, const DWORD* properties, DWORD interval,
                  OVPH_PROPERTY_CALLBACK propertyCallback, OVPH_COMPLETE_CALLBACK completeCallback,
                  ULONG_PTR user, OVPH_REQUEST* request) {
    OvPhRequest** slot = slotOf(o, nullptr);
    if (!slot) return OVPH_E_TOO_MANY_REQUESTS;
    if (count == 0 || count > kOvPhMaxPropertiesPerRequest || !properties || mode > 3 || !request ||
        ((mode & OVPH_MODE_PERIODIC) && interval == 0))
        return OVPH_E_INVALID;
    auto* r = new OvPhRequest;
    r->owner = &o;
    r->mode = mode;
    r->user = user;
    r->properties.assign(properties, properties + count);
    r->done.assign(count, false);
    r->interval = interval;
    r->propertyCallback = propertyCallback;
    r->completeCallback = completeCallback;
    *slot = r;
    std::vector<OvPhRequestItem> fresh;
    LONG attached = attach(o, r, fresh);
    if (attached < 0) {
        discard(o, r);
        return attached;
    }
    OfferResult offered = offer(o, mode, fresh, user);
    if (!std::all_of(fresh.begin(), fresh.end(), [](auto& i) { return i.claimed; })) {
        discard(o, r);
        endDueRounds(&o);
        return offered.firstError ? offered.firstError : OVPH_E_INVALID;
    }
    // Every property was claimed: the request stands, even where a channel refused some of them
    // that another one took. It was answered from the stores only when none of its properties
    // still waits for a read, its own or another request's.
    bool cached =
        offered.allCached && std::all_of(r->done.begin(), r->done.end(), [](bool d) { return d; });
    if (r->periodic()) startRepeat(*r, cached ? kDeferMs : interval);
    *request = r;
    endDueRounds(&o);
    return cached ? 1 : 0;
}

}  // namespace

void stopTimers(OvPhRequest& r) {
    if (r.completeTimer) AuSrvcTimerStop(r.completeTimer);
    if (r.repeatTimer) AuSrvcTimerStop(r.repeatTimer);
    r.completeTimer = r.repeatTimer = 0;
}

}  // namespace prophub

using namespace prophub;

extern "C" {

LONG OvPhReqUpdateProperties(OVPH_HANDLE handle, DWORD mode, WORD count, const DWORD* properties,
                             DWORD interval, OVPH_PROPERTY_CALLBACK propertyCallback,
                             OVPH_COMPLETE_CALLBACK completeCallback, ULONG_PTR user,
                             OVPH_REQUEST* request) {
    try {
        OvPhObject* o = objectOf(handle);
        if (!o) return OVPH_E_INVALID;
        if (o->busy) return OVPH_E_FAIL;
        return startRequest(*o, mode, count, properties, interval, propertyCallback,
                            completeCallback, user, request);
    } catch (...) {
        return OVPH_E_NO_MEMORY;
    }
}

LONG OvPhReqUpdatePriorCHProperties(OVPH_HANDLE handle,
                                    OVPH_PRIOR_COMPLETE_CALLBACK completeCallback, ULONG_PTR user,
                                    OVPH_REQUEST* request) {
    try {
        OvPhObject* o = objectOf(handle);
        if (!o || !request) return OVPH_E_INVALID;
        if (o->busy) return OVPH_E_FAIL;
        if (o->priorRequest || o->contexts.empty()) return OVPH_E_INVALID;
        auto* r = new OvPhRequest;
        r->owner = o;
        r->prior = true;
        r->user = user;
        r->priorCallback = completeCallback;
        const OvPhChannelContext& priority = o->contexts.front();
        o->priorRequest = r;
        LONG result =
            priority.channel->reqUpdateAll()(priority.context, reinterpret_cast<ULONG_PTR>(r));
        if (result < 0) {
            if (o->priorRequest == r) o->priorRequest = nullptr;
            delete r;
            return result;
        }
        *request = r;
        return result;
    } catch (...) {
        return OVPH_E_NO_MEMORY;
    }
}

LONG OvPhStopUpdateProperties(OVPH_HANDLE handle, OVPH_REQUEST request) {
    try {
        OvPhObject* o = objectOf(handle);
        if (!o) return OVPH_E_INVALID;
        if (o->busy) return OVPH_E_FAIL;
        if (request && request == o->priorRequest) {
            const OvPhChannelContext& priority = o->contexts.front();
            priority.channel->stopUpdateAll()(priority.context);
            o->priorRequest = nullptr;
            delete request;
            return 0;
        }
        if (!request || !slotOf(*o, request)) return OVPH_E_INVALID;
        return discard(*o, request) ? 0 : OVPH_E_INVALID;
    } catch (...) {
        return OVPH_E_NO_MEMORY;
    }
}

void OvCmUpdateCallback(OVPH_HANDLE object, void*, DWORD property, LONG status, BOOL changed,
                        ULONG_PTR) {
    OvPhObject* o = objectOf(object);
    if (!o) return;
    OvPhPropertyEntry* entry = findEntry(*o, property);
    if (!entry) return;  // nobody waits for it any more
    // Callbacks can neither start nor stop requests of this object, so the list holds.
    std::vector<OvPhRequest*> waiting = entry->requests;
    LONG delivered = status < 0 ? status : (changed ? 1 : 0);
    for (OvPhRequest* r : waiting) {
        if (r->completing()) continue;
        if (r->propertyCallback) {
            o->busy = true;
            r->propertyCallback(o, property, delivered, r->user);
            o->busy = false;
        }
        for (size_t i = 0; i < r->properties.size(); ++i)
            if (r->properties[i] == property) r->done[i] = true;
        if (status < 0) r->allSucceeded = false;
        if (std::all_of(r->done.begin(), r->done.end(), [](bool d) { return d; }))
            deferRoundEnd(*o, r);
    }
    std::erase_if(o->entries, [&](const OvPhPropertyEntry& e) { return e.property == property; });
    endDueRounds(object);
}

void OvCmUpdateCompleteCallback(OVPH_HANDLE object, void*, LONG status, ULONG_PTR user) {
    OvPhObject* o = objectOf(object);
    if (!o || !o->priorRequest || reinterpret_cast<ULONG_PTR>(o->priorRequest) != user) return;
    OvPhRequest* r = o->priorRequest;
    o->priorRequest = nullptr;
    if (r->priorCallback) r->priorCallback(r, o, status >= 0, r->user);
    delete r;
}

void OvCmTimerCallbackForUpdateCompleteCallback(UINT_PTR timerId, ULONG_PTR object) {
    OvPhObject* o = objectOf(reinterpret_cast<OVPH_HANDLE>(object));
    if (!o) return;
    if (OvPhRequest* r = requestWithTimer(*o, timerId, &OvPhRequest::completeTimer))
        finishRound(*o, r);
}

void OvCmTimerCallback(UINT_PTR timerId, ULONG_PTR object) {
    OvPhObject* o = objectOf(reinterpret_cast<OVPH_HANDLE>(object));
    if (!o) return;
    OvPhRequest* r = requestWithTimer(*o, timerId, &OvPhRequest::repeatTimer);
    if (!r) return;
    r->repeatTimer = 0;
    if (!r->roundComplete) {  // the last round is still out: wait another interval
        startRepeat(*r, r->interval);
        return;
    }
    r->roundComplete = false;
    r->allSucceeded = true;
    std::fill(r->done.begin(), r->done.end(), false);
    std::vector<OvPhRequestItem> fresh;
    LONG attached = OVPH_E_NO_MEMORY;
    try {
        attached = attach(*o, r, fresh);
    } catch (...) {
    }
    startRepeat(*r, r->interval);
    if (attached < 0) {  // no room for its entries: this round fails as a whole
        detachAndRelease(*o, r);
        std::fill(r->done.begin(), r->done.end(), true);
        r->allSucceeded = false;
        deferRoundEnd(*o, r);
        endDueRounds(reinterpret_cast<OVPH_HANDLE>(object));
        return;
    }
    offer(*o, OVPH_MODE_FORCE_READ, fresh, r->user);
    // A channel may have answered synchronously and ended the request's round or more; the
    // object and request still stand (nothing here runs a caller's stop).
    if (objectOf(reinterpret_cast<OVPH_HANDLE>(object)) && slotOf(*o, r)) failUnclaimed(*o, fresh);
    endDueRounds(reinterpret_cast<OVPH_HANDLE>(object));
}

}  // extern "C"
