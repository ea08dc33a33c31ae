// propchan: channel contexts (one per printer), update groups and their SNMP reads, and the
// channel's exports.
//
// An update group holds the properties of one update request still to be answered: the scalars
// (each read in a GetRequest of its own, so that an answer refused as a whole fails only its own
// property) and the columns (walked one after another). snmpmgr walks one column at a time per
// session, so the walks of all groups of a printer take turns in the context's walk queue. Each
// SNMP request carries a token naming the context, the group, the group's generation and, for a
// scalar, its property: an answer for a group that was released meanwhile (stopped, or its
// printer's context destroyed) is recognised and dropped, and so are the rows of a walk whose
// property was stopped while the rest of its group goes on.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "snmp/propchan/store.h"
#include "win/module.h"

namespace propchan {
namespace {

struct Group {
    DWORD generation = 0;
    ULONG_PTR user = 0;
    std::vector<DWORD> scalars;  // properties, each read on its own
    std::vector<DWORD> columns;  // properties, the front one walked or waiting for its walk
    bool free() const { return scalars.empty() && columns.empty(); }
};

struct Context {
    uint64_t serial = 0;
    OVPH_HANDLE owner = nullptr;
    DWORD snmp = 0;
    WORD community = 0;
    std::array<Group, kPropChanGroups> groups;
    Store store;
    bool walking = false;                            // a column walk of this printer is out
    DWORD walked = 0;                                // the property of that walk
    std::deque<std::pair<size_t, DWORD>> walkQueue;  // (group, generation)
};

struct Channel {
    OVCM_UPDATE_CALLBACK update = nullptr;
    uint64_t nextSerial = 1;
    std::map<uint64_t, std::unique_ptr<Context>> contexts;
};

Channel& channel() {
    static Channel c;  // goes when prophub unloads the channel
    return c;
}

// token: serial (40 bits), generation (16 bits), a scalar's position in kProperties plus one
// (4 bits, 0 for a column walk), group (4 bits).
ULONG_PTR tokenOf(const Context& c, size_t group, int scalar = -1) {
    return static_cast<ULONG_PTR>((c.serial << 24) | ((c.groups[group].generation & 0xFFFF) << 8) |
                                  (static_cast<uint64_t>(scalar + 1) << 4) | group);
}
static_assert(kPropChanGroups <= 16 && kPropertyCount < 16);

struct Target {
    Context* context = nullptr;
    size_t group = 0;
    int scalar = -1;       // the scalar read's position in kProperties
    bool current = false;  // the group is the one the request was made for
};

Target targetOf(ULONG_PTR token) {
    Target t;
    auto it = channel().contexts.find(static_cast<uint64_t>(token) >> 24);
    if (it == channel().contexts.end()) return t;
    t.context = it->second.get();
    t.group = token & 0xF;
    t.scalar = static_cast<int>((token >> 4) & 0xF) - 1;
    t.current = t.group < kPropChanGroups &&
                (t.context->groups[t.group].generation & 0xFFFF) == ((token >> 8) & 0xFFFF);
    return t;
}

Context* contextOf(void* context) {
    for (auto& [serial, c] : channel().contexts)
        if (c.get() == context) return c.get();
    return nullptr;
}

void releaseGroup(Group& g) {
    g.scalars.clear();
    g.columns.clear();
    ++g.generation;
}

// Tells prophub about one property; the context may be gone when this returns.
void deliver(Context& c, const Group& g, DWORD property, LONG status, bool changed) {
    if (channel().update) channel().update(c.owner, &c, property, status, changed, g.user);
}

bool isPending(const Context& c, DWORD property) {
    for (const Group& g : c.groups)
        if (std::count(g.scalars.begin(), g.scalars.end(), property) ||
            std::count(g.columns.begin(), g.columns.end(), property))
            return true;
    return false;
}

void onScalars(const Ovaddr*, DWORD, LONG, WORD, WORD, void*, ULONG_PTR);
void onColumn(const Ovaddr*, DWORD, LONG, WORD, WORD, void*, ULONG_PTR);

LONG readScalars(Context& c, size_t group) {
    for (DWORD property : c.groups[group].scalars) {
        int position = positionOf(property);
        DWORD object = kProperties[position].object;
        LONG result = OvMibReadObjects(c.snmp, c.community, 1, &object, onScalars,
                                       tokenOf(c, group, position));
        if (result != 0) return result;
    }
    return 0;
}

LONG walk(Context& c, size_t group) {
    DWORD property = c.groups[group].columns.front();
    LONG result = OvMibReadTableColumn(
        c.snmp, c.community, kProperties[positionOf(property)].object, onColumn, tokenOf(c, group));
    c.walking = result == 0;
    if (c.walking) c.walked = property;
    return result;
}

// Starts the next walk waiting for the printer, if none is out; a walk that cannot start fails
// its property. Returns false when the context went away meanwhile.
bool nextWalk(uint64_t serial) {
    for (;;) {
        auto it = channel().contexts.find(serial);
        if (it == channel().contexts.end()) return false;
        Context& c = *it->second;
        if (c.walking || c.walkQueue.empty()) return true;
        auto [group, generation] = c.walkQueue.front();
        c.walkQueue.pop_front();
        Group& g = c.groups[group];
        if (g.generation != generation || g.columns.empty()) continue;
        LONG result = walk(c, group);
        if (result == 0) return true;
        DWORD property = g.columns.front();
        g.columns.erase(g.columns.begin());
        if (!g.columns.empty()) c.walkQueue.emplace_back(group, g.generation);
        Group copy = g;
        if (g.free()) releaseGroup(g);
        deliver(c, copy, property, result, false);
    }
}

void onScalars(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results,
               ULONG_PTR token) {
    Target t = targetOf(token);
    if (!t.current || t.scalar < 0 || t.scalar >= static_cast<int>(kPropertyCount)) return;
    Context& c = *t.context;
    Group& g = c.groups[t.group];
    const PropertyInfo& info = kProperties[t.scalar];
    auto it = std::find(g.scalars.begin(), g.scalars.end(), info.property);
    if (it == g.scalars.end()) return;  // stopped meanwhile
    auto* objects = static_cast<OvMibObjectValue*>(results);
    const OvMibObjectValue* answer = nullptr;
    for (WORD i = 0; objects && i < count && !answer; ++i)
        if (objects[i].object == info.object) answer = &objects[i];
    // A message failed as a whole (or without this object) fails this scalar alone.
    LONG result = status < 0 ? status : OVCH_E_UNEXPECTED;
    bool changed = false;
    if (answer && status == 0)
        result = answer->value ? storeScalar(c.store, info.property, *answer->value, changed)
                               : OVCH_E_UNEXPECTED;
    g.scalars.erase(it);
    Group copy = g;
    if (g.free()) releaseGroup(g);
    deliver(c, copy, info.property, result, changed);
}

void onColumn(const Ovaddr*, DWORD, LONG status, WORD, WORD count, void* results, ULONG_PTR token) {
    Target t = targetOf(token);
    if (!t.context) return;
    Context& c = *t.context;
    uint64_t serial = c.serial;
    c.walking = false;
    if (!t.current) {
        nextWalk(serial);
        return;
    }
    Group& g = c.groups[t.group];
    if (g.columns.empty() || g.columns.front() != c.walked) {
        // The walked property was stopped meanwhile: its rows are nobody's, and the group's
        // next column still needs its own walk.
        if (!g.columns.empty()) c.walkQueue.emplace_front(t.group, g.generation);
        nextWalk(serial);
        return;
    }
    DWORD property = g.columns.front();
    g.columns.erase(g.columns.begin());
    bool changed = false;
    if (status == 0 && count == 0) status = OVCH_E_NO_ROWS;
    if (status == 0)
        status =
            storeColumn(c.store, property, count, static_cast<OvMibTableItem*>(results), changed);
    // This group's next column goes first, before other groups' walks.
    if (!g.columns.empty()) c.walkQueue.emplace_front(t.group, g.generation);
    Group copy = g;
    if (g.free()) releaseGroup(g);
    deliver(c, copy, property, status, changed);
    nextWalk(serial);
}

// The properties of a request: what this channel serves and nobody claimed yet.
struct Plan {
    std::vector<size_t> cached;  // item positions answered from the store
    std::vector<size_t> reads;   // item positions to read
};

LONG update(Context& c, DWORD mode, WORD count, OvPhRequestItem* items, ULONG_PTR user) {
    if (count == 0 || !items) return OVCH_E_INVALID;
    auto free = std::find_if(c.groups.begin(), c.groups.end(), [](auto& g) { return g.free(); });
    if (free == c.groups.end()) return OVCH_E_GROUPS_BUSY;
    size_t group = static_cast<size_t>(free - c.groups.begin());
    Plan plan;
    for (WORD i = 0; i < count; ++i) {
        if (items[i].claimed || positionOf(items[i].property) < 0) continue;
        if (c.store.held(items[i].property) && !(mode & OVPH_MODE_FORCE_READ)) {
            plan.cached.push_back(i);
        } else {
            if (isPending(c, items[i].property)) return OVCH_E_INVALID;
            plan.reads.push_back(i);
        }
    }
    Group& g = c.groups[group];
    g.user = user;
    for (size_t i : plan.reads) {
        DWORD property = items[i].property;
        bool scalar = kProperties[positionOf(property)].kind == ReadKind::Scalar;
        auto& list = scalar ? g.scalars : g.columns;
        if (!std::count(list.begin(), list.end(), property)) list.push_back(property);
    }
    if (!g.scalars.empty()) {
        LONG result = readScalars(c, group);
        if (result != 0) {
            releaseGroup(g);
            return result;
        }
    }
    if (!g.columns.empty()) {
        if (!c.walking) {
            LONG result = walk(c, group);
            if (result != 0) {
                releaseGroup(g);  // the scalars' answer, if one comes, is dropped
                return result;
            }
        } else {
            c.walkQueue.emplace_back(group, g.generation);
        }
    }
    for (size_t i : plan.reads) items[i].claimed = 1;
    // Answers from the store come last, once the reads are under way: prophub may end the
    // request's round on them.
    uint64_t serial = c.serial;
    Group answering;
    answering.user = user;
    for (size_t i : plan.cached) {
        items[i].claimed = 1;
        if (!channel().contexts.count(serial)) break;
        deliver(c, answering, items[i].property, 1, false);
    }
    return plan.reads.empty() ? 1 : 0;
}

// Releases the items this channel serves; their reads still out are forgotten.
LONG stop(Context& c, WORD count, OvPhRequestItem* items) {
    if (count == 0 || !items) return OVCH_E_INVALID;
    for (WORD i = 0; i < count; ++i) {
        DWORD property = items[i].property;
        if (positionOf(property) < 0) continue;
        items[i].claimed = 1;
        for (Group& g : c.groups) {
            bool pending = !g.free();
            std::erase(g.scalars, property);
            std::erase(g.columns, property);  // a walk out for it finds it gone and passes
            if (pending && g.free()) releaseGroup(g);
        }
    }
    return 0;
}

LONG read(Context& c, OvPhRequestItem* item, WORD* count, const void** data) {
    if (!item || !count || !data) return OVCH_E_INVALID;
    if (item->claimed) return 0;
    if (positionOf(item->property) < 0) return OVCH_E_NOT_SERVED;
    item->claimed = 1;
    if (!c.store.held(item->property)) return OVCH_E_NO_VALUE;
    storedValue(c.store, item->property, *count, *data);
    return 0;
}

template <typename F>
FARPROC proc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

}  // namespace
}  // namespace propchan

using namespace propchan;

extern "C" {

__attribute__((visibility("default"))) LONG OvChInitialize(OVCM_UPDATE_CALLBACK update,
                                                           OVCM_WRITE_CALLBACK,
                                                           OVCM_UPDATE_COMPLETE_CALLBACK,
                                                           WORD* channelId, BOOL* priority) {
    if (!channelId || !priority) return OVCH_E_INVALID;
    channel().update = update;
    *channelId = kPropChanId;
    *priority = TRUE;
    return 0;
}

__attribute__((visibility("default"))) LONG OvChShutdown() {
    channel().contexts.clear();
    channel().update = nullptr;
    return 0;
}

__attribute__((visibility("default"))) LONG OvChCreate(OVPH_HANDLE owner, DWORD snmp, DWORD option,
                                                       void** context) {
    if (!context) return OVCH_E_INVALID;
    try {
        auto c = std::make_unique<Context>();
        Channel& ch = channel();
        c->serial = ch.nextSerial++;
        c->owner = owner;
        c->snmp = snmp;
        c->community = option < kPropChanCommunities ? static_cast<WORD>(option) : 0;
        *context = c.get();
        ch.contexts[c->serial] = std::move(c);
        return 0;
    } catch (...) {
        return OVCH_E_NO_MEMORY;
    }
}

__attribute__((visibility("default"))) LONG OvChDestroy(void* context) {
    Context* c = contextOf(context);
    if (!c) return OVCH_E_INVALID;
    channel().contexts.erase(c->serial);
    return 0;
}

__attribute__((visibility("default"))) LONG OvChSetCommunity(void* context, WORD community) {
    Context* c = contextOf(context);
    if (!c || community >= kPropChanCommunities) return OVCH_E_INVALID;
    c->community = community;
    return 0;
}

__attribute__((visibility("default"))) LONG OvChReqUpdateProperties(void* context, DWORD mode,
                                                                    WORD count,
                                                                    OvPhRequestItem* items,
                                                                    ULONG_PTR user) {
    Context* c = contextOf(context);
    if (!c) return OVCH_E_INVALID;
    try {
        return update(*c, mode, count, items, user);
    } catch (...) {
        return OVCH_E_NO_MEMORY;
    }
}

__attribute__((visibility("default"))) LONG OvChReqUpdateAllProperties(void*, ULONG_PTR) {
    return OVCH_E_UNSUPPORTED;
}

__attribute__((visibility("default"))) LONG OvChStopUpdateProperties(void* context, WORD count,
                                                                     OvPhRequestItem* items) {
    Context* c = contextOf(context);
    return c ? stop(*c, count, items) : OVCH_E_INVALID;
}

__attribute__((visibility("default"))) LONG OvChStopUpdateAllProperties(void*) {
    return 0;
}

__attribute__((visibility("default"))) LONG OvChReadProperty(void* context, OvPhRequestItem* item,
                                                             WORD* count, const void** data) {
    Context* c = contextOf(context);
    return c ? read(*c, item, count, data) : OVCH_E_INVALID;
}

__attribute__((visibility("default"))) LONG OvChReqWriteProperties(void*, DWORD, WORD, const void*,
                                                                   ULONG_PTR) {
    return 0;
}

__attribute__((visibility("default"))) LONG OvChStopWriteProperties(void*) {
    return 0;
}

__attribute__((visibility("default"))) void ClChClPhOnlyPriorCh() {}

}  // extern "C"

namespace {

const winplat::ExportEntry kExports[] = {
    {"OvChInitialize", 100, proc(&OvChInitialize)},
    {"OvChShutdown", 110, proc(&OvChShutdown)},
    {"OvChCreate", 120, proc(&OvChCreate)},
    {"OvChDestroy", 130, proc(&OvChDestroy)},
    {"OvChSetCommunity", 140, proc(&OvChSetCommunity)},
    {"OvChReqUpdateProperties", 150, proc(&OvChReqUpdateProperties)},
    {"OvChReqUpdateAllProperties", 160, proc(&OvChReqUpdateAllProperties)},
    {"OvChStopUpdateProperties", 170, proc(&OvChStopUpdateProperties)},
    {"OvChStopUpdateAllProperties", 180, proc(&OvChStopUpdateAllProperties)},
    {"OvChReadProperty", 190, proc(&OvChReadProperty)},
    {"OvChReqWriteProperties", 200, proc(&OvChReqWriteProperties)},
    {"OvChStopWriteProperties", 210, proc(&OvChStopWriteProperties)},
    {"ClChClPhOnlyPriorCh", 220, proc(&ClChClPhOnlyPriorCh)},
};

}  // namespace

PORTWISE_EXPORTS(kExports)
