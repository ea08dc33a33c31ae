// prophub's own records: the channel table, handler objects, property entries and update
// requests. Everything here lives on the SNMP side's main context and is not locked.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "snmp/prophub/channel.h"

namespace prophub {

constexpr size_t kMaxChannels = 8;
constexpr size_t kHandleSlots = 256;
constexpr size_t kMaxChannelContexts = 48;
constexpr size_t kMaxPropertyEntries = 1024;
constexpr WORD kOpenWindow = 3;  // messages in flight per printer
constexpr DWORD kDefaultTimeout = 1000;
constexpr DWORD kDefaultRetries = 1;
// Round completion is deferred to a timer of its own so that it never runs inside a channel's
// call: the shortest one-shot delay.
constexpr DWORD kDeferMs = 1;

// One loaded channel library and its entries (kOvChEntryNames order).
struct Channel {
    DWORD slot = 0;  // the runtime's plug-in slot
    WORD id = 0;
    BOOL priority = FALSE;
    std::array<FARPROC, kOvChEntryCount> entries{};

    template <typename F>
    F entry(size_t position) const {
        return reinterpret_cast<F>(entries[position]);
    }
    OVCH_INITIALIZE initialize() const { return entry<OVCH_INITIALIZE>(0); }
    OVCH_SHUTDOWN shutdown() const { return entry<OVCH_SHUTDOWN>(1); }
    OVCH_CREATE create() const { return entry<OVCH_CREATE>(2); }
    OVCH_DESTROY destroy() const { return entry<OVCH_DESTROY>(3); }
    OVCH_SET_COMMUNITY setCommunity() const { return entry<OVCH_SET_COMMUNITY>(4); }
    OVCH_REQ_UPDATE_PROPERTIES reqUpdate() const { return entry<OVCH_REQ_UPDATE_PROPERTIES>(5); }
    OVCH_REQ_UPDATE_ALL_PROPERTIES reqUpdateAll() const {
        return entry<OVCH_REQ_UPDATE_ALL_PROPERTIES>(6);
    }
    OVCH_STOP_UPDATE_PROPERTIES stopUpdate() const { return entry<OVCH_STOP_UPDATE_PROPERTIES>(7); }
    OVCH_STOP_UPDATE_ALL_PROPERTIES stopUpdateAll() const {
        return entry<OVCH_STOP_UPDATE_ALL_PROPERTIES>(8);
    }
    OVCH_READ_PROPERTY read() const { return entry<OVCH_READ_PROPERTY>(9); }
};

// The loaded channels and the live handler objects of the process.
struct Library {
    int starts = 0;
    std::vector<Channel> channels;
    std::array<OvPhObject*, kHandleSlots> handles{};
    std::string folder;  // where channels and prophub.ini are taken from; empty: prophub's own
};
Library& library();

// The folder channels and "prophub.ini" are taken from.
std::string pluginFolder();
// Loads the channel libraries of the folder and initialises them; 0 or the failure.
LONG loadChannels(Library& l);
// Shuts every channel down and unloads it.
void unloadChannels(Library& l);
const Channel* findChannel(const Library& l, WORD id);

}  // namespace prophub

// A channel's context for one handler object.
struct OvPhChannelContext {
    const prophub::Channel* channel = nullptr;
    void* context = nullptr;
};

// An update request: one round (one-shot) or a round every interval (periodic).
struct OvPhRequest {
    OvPhObject* owner = nullptr;
    DWORD mode = 0;
    ULONG_PTR user = 0;
    bool allSucceeded = true;
    std::vector<DWORD> properties;  // at most 128
    std::vector<bool> done;         // per property, this round
    UINT_PTR completeTimer = 0;     // the deferred end of the round, while it runs
    UINT_PTR repeatTimer = 0;       // the next round of a periodic request
    DWORD interval = 0;
    OVPH_PROPERTY_CALLBACK propertyCallback = nullptr;
    OVPH_COMPLETE_CALLBACK completeCallback = nullptr;
    bool roundComplete = false;
    // The round ended but the timer for its end could not start: ended as soon as nothing up
    // the stack uses the object any more.
    bool endDue = false;
    // The all-properties request of the priority channel.
    bool prior = false;
    OVPH_PRIOR_COMPLETE_CALLBACK priorCallback = nullptr;

    bool periodic() const { return mode & OVPH_MODE_PERIODIC; }
    bool completing() const { return completeTimer != 0 || endDue; }
};

// A property with reads under way and the requests waiting for it.
struct OvPhPropertyEntry {
    DWORD property = 0;
    std::vector<OvPhRequest*> requests;  // at most 8
};

// A handler object: one printer.
struct OvPhObject {
    bool busy = false;     // a property callback runs
    bool calling = false;  // prophub is asking its channels for values of this object
    DWORD snmp = 0;
    bool snmpOpen = false;
    WORD priorityChannel = 0;
    std::vector<OvPhChannelContext> contexts;  // the priority channel's first
    std::array<OvPhRequest*, kOvPhMaxRequestsPerHandle> requests{};
    OvPhRequest* priorRequest = nullptr;
    std::vector<OvPhPropertyEntry> entries;
};
