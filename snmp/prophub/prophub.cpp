// prophub: the library's start and stop, handler objects and the exports; update requests are in
// requests.cpp.
#include "snmp/prophub/prophub.h"

#include <algorithm>

#include "snmp/propchan/propchan.h"
#include "snmp/prophub/internal.h"
#include "snmp/prophub/requests.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "win/module.h"

namespace prophub {
namespace {

constexpr const char* kSettingsFile = "prophub.ini";
constexpr const char* kSettingsSection = "ovph";

// Local printer ports have no SNMP agent.
bool isLocalPort(const Ovaddr& printer) {
    switch (printer.family) {
        case AUSRVC_AF_LOCALPORT:
        case 0x9807:
        case 0x9808:
        case 0x9809:
            return true;
        default:
            return false;
    }
}

// The SNMP time-out and retries of "prophub.ini", for every printer opened from now on.
void configureSnmp() {
    // Read again for each OvPhCreate, so an edited file applies to the next printer without a
    // restart.
    std::string file = pluginFolder() + "/" + kSettingsFile;
    OvMibConfigRecord config{};
    config.timeout =
        AuSrvcGetPrivateProfileInt(kSettingsSection, "time", kDefaultTimeout, file.c_str());
    config.retries = static_cast<WORD>(
        AuSrvcGetPrivateProfileInt(kSettingsSection, "retry", kDefaultRetries, file.c_str()));
    OvMibConfig(&config);
}

// Runs backwards through the list, so the priority channel's context, kept at the front, is
// destroyed last.
void destroyContexts(OvPhObject& o) {
    for (auto it = o.contexts.rbegin(); it != o.contexts.rend(); ++it)
        it->channel->destroy()(it->context);
    o.contexts.clear();
}

// Frees an object that is in no table: its requests, channel contexts and SNMP session.
void release(OvPhObject* o) {
    // Pending requests are dropped without their completion callbacks. Their timers are stopped
    // first, so that none is left running for a freed request.
    for (OvPhRequest*& r : o->requests)
        if (r) {
            stopTimers(*r);
            delete r;
            r = nullptr;
        }
    delete o->priorRequest;
    o->priorRequest = nullptr;
    o->entries.clear();
    // Contexts go before the session closes, because each was created with this SNMP handle.
    destroyContexts(*o);
    if (o->snmpOpen) OvMibClose(o->snmp);
    delete o;
}

// Creates the context of one channel; a second priority channel is refused.
LONG addContext(OvPhObject& o, const Channel& c, DWORD option) {
    if (o.contexts.size() == kMaxChannelContexts) return OVPH_E_INVALID;
    // A priorityChannel of 0 means that none has been added yet.
    if (c.priority && o.priorityChannel) return OVPH_E_INVALID;
    void* context = nullptr;
    // The object is not in the handle table yet, so an update callback made from inside create
    // finds no object and is ignored. On failure no context is stored, and release will not call
    // destroy for this channel.
    LONG result = c.create()(&o, o.snmp, option, &context);
    if (result < 0) return result;
    if (c.priority) {
        o.priorityChannel = c.id;
        // The front position matters: updates and reads ask the channels in this order, and
        // OvPhReqUpdatePriorCHProperties takes contexts.front() as the priority channel. If 300
        // was added before priority channel 256, the list becomes 256, 300.
        o.contexts.insert(o.contexts.begin(), OvPhChannelContext{&c, context});
    } else {
        o.contexts.push_back(OvPhChannelContext{&c, context});
    }
    return 0;
}

LONG create(const Ovaddr& printer, DWORD option, std::vector<WORD> ids, OVPH_HANDLE* handle) {
    Library& l = library();
    // Duplicates are dropped so that no channel gets two contexts for one printer: 7, 3, 7 becomes
    // 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Must precede OvMibOpen for this printer to get the current settings.
    configureSnmp();
    if (isLocalPort(printer)) return OVPH_E_FAIL;
    auto* o = new OvPhObject;
    if (OvMibOpen(0, kOpenWindow, &printer, &o->snmp) != 0) {
        delete o;
        return OVPH_E_FAIL;
    }
    // Tells release that there is a session to close; the failed open above therefore deletes the
    // object directly.
    o->snmpOpen = true;
    LONG result = 0;
    for (WORD id : ids) {
        const Channel* c = findChannel(l, id);
        result = c ? addContext(*o, *c, option) : OVPH_E_FAIL;
        if (result < 0) break;
    }
    // An empty id list ends up with the default channel alone. If a listed channel was already a
    // priority channel, nothing is added, since addContext would refuse a second one.
    if (result == 0 && !o->priorityChannel) {
        const Channel* c = findChannel(l, kOvPhDefaultChannel);
        result = c && c->priority ? addContext(*o, *c, option) : OVPH_E_FAIL;
    }
    // The slot is taken last, so objectOf finds only fully built objects. When all 256 slots are
    // in use, the finished object is released again.
    auto slot = std::find(l.handles.begin(), l.handles.end(), nullptr);
    if (result == 0 && slot == l.handles.end()) result = OVPH_E_FAIL;
    if (result < 0) {
        release(o);
        return result;
    }
    *slot = o;
    *handle = o;
    return 0;
}

// Lets functions of different signatures share one table; a caller has to cast the address back to
// the real type.
template <typename F>
FARPROC proc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

const winplat::ExportEntry kExports[] = {
    {"OvPhInitialize", 100, proc(&OvPhInitialize)},
    {"OvPhShutdown", 110, proc(&OvPhShutdown)},
    {"OvPhCreate", 120, proc(&OvPhCreate)},
    {"OvPhDestroy", 130, proc(&OvPhDestroy)},
    {"OvPhSetCommunity", 140, proc(&OvPhSetCommunity)},
    {"OvPhReqUpdateProperties", 150, proc(&OvPhReqUpdateProperties)},
    {"OvPhReqUpdatePriorCHProperties", 160, proc(&OvPhReqUpdatePriorCHProperties)},
    {"OvPhStopUpdateProperties", 170, proc(&OvPhStopUpdateProperties)},
    {"OvPhReadProperty", 180, proc(&OvPhReadProperty)},
    {"OvPhReqWriteProperties", 200, proc(&OvPhReqWriteProperties)},
    {"OvPhStopWriteProperties", 210, proc(&OvPhStopWriteProperties)},
    {"OvPhRegisterCommunity", 220, proc(&OvPhRegisterCommunity)},
    {"OvPhGetCommunityName", 230, proc(&OvPhGetCommunityName)},
    {"OvPhReqFileWriteAllProperties", 260, proc(&OvPhReqFileWriteAllProperties)},
    {"OvPhStopFileWriteAllProperties", 270, proc(&OvPhStopFileWriteAllProperties)},
    {"OvCmUpdateCallback", 500, proc(&OvCmUpdateCallback)},
    {"OvCmWriteCallback", 510, proc(&OvCmWriteCallback)},
    {"OvCmUpdateCompleteCallback", 520, proc(&OvCmUpdateCompleteCallback)},
    {"OvCmTimerCallback", 600, proc(&OvCmTimerCallback)},
    {"OvCmTimerCallbackForUpdateCompleteCallback", 610,
     proc(&OvCmTimerCallbackForUpdateCompleteCallback)},
    {"OvCmTimerCallbackForWriteCompleteCallback", 620,
     proc(&OvCmTimerCallbackForWriteCompleteCallback)},
};
// Compares only the number of entries. Names and ordinals must be kept the same in both tables by
// hand.
static_assert(sizeof kExports / sizeof kExports[0] ==
              sizeof kOvPhOrdinals / sizeof kOvPhOrdinals[0]);

struct ErrorText {
    LONG code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {0, "success"},
    {1, "answered from the channels' stored values"},
    {OVPH_E_FAIL, "no channel, no SNMP session, a local port, or called from a property callback"},
    {OVPH_E_NO_MEMORY, "out of memory"},
    {OVPH_E_INVALID, "invalid handle, count, mode or request, or a property no channel serves"},
    {OVPH_E_TOO_MANY_REQUESTS, "8 update requests are already active on the printer"},
};

}  // namespace

// Compares the pointer with the table before anything reads through it, so a handle that is no
// longer listed gives null. Channel and timer callbacks depend on this when they arrive after
// OvPhDestroy.
OvPhObject* objectOf(OVPH_HANDLE handle) {
    if (!handle) return nullptr;
    const Library& l = library();
    return std::find(l.handles.begin(), l.handles.end(), handle) != l.handles.end() ? handle
                                                                                    : nullptr;
}

const char* errorText(LONG result) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == result) return e.text;
    // Codes not in prophub's own table are passed to the default channel's table, which yields
    // null for those it does not know.
    const char* channel = propchan::errorText(result);
    return channel ? channel : "unknown result";
}

void setPluginFolder(const char* folder) {
    // Null is stored as empty, which pluginFolder takes as prophub's own folder. Channels are
    // searched for only at the first OvPhInitialize, but the settings file follows a change at the
    // next OvPhCreate.
    library().folder = folder ? folder : "";
}

}  // namespace prophub

using namespace prophub;

PORTWISE_EXPORTS(kExports)

extern "C" {

LONG OvPhInitialize() {
    Library& l = library();
    // Only the step from 0 to 1 does any work. After two calls the count is 2, and the first
    // OvPhShutdown merely lowers it to 1.
    if (l.starts++ > 0) return 0;
    LONG result = OvMibInitialize();
    if (result == 0) {
        result = loadChannels(l);
        // Undoes the SNMP start when the channels fail; with the count back at 0, a later call
        // tries everything again.
        if (result != 0) OvMibShutdown();
    }
    if (result != 0) l.starts = 0;
    return result;
}

LONG OvPhShutdown() {
    Library& l = library();
    if (l.starts == 0) return OVPH_E_FAIL;
    // Only the last shutdown frees objects, so only that one is refused. The count stays at 1
    // then, and the call can be repeated once the callback has returned.
    if (l.starts == 1 && std::any_of(l.handles.begin(), l.handles.end(),
                                     [](const OvPhObject* o) { return o && o->busy; }))
        return OVPH_E_FAIL;  // a property callback is running on the stack below
    if (--l.starts > 0) return 0;
    for (OvPhObject*& o : l.handles)
        if (o) {
            OvPhObject* left = o;
            // The slot is cleared before the release, so a channel that calls back while its
            // context is destroyed no longer finds the object.
            o = nullptr;
            release(left);
        }
    // Channels are unloaded only after all objects are gone, because destroying a context calls
    // into its library; snmpmgr stops last.
    unloadChannels(l);
    OvMibShutdown();
    return 0;
}

LONG OvPhCreate(const Ovaddr* printer, DWORD option, WORD channelCount, const WORD* channelIds,
                OVPH_HANDLE* handle) {
    try {
        // A null id list is accepted when the count is 0. Once these checks pass, the handle is
        // null unless creation succeeds.
        if (!printer || !handle || (channelCount && !channelIds)) return OVPH_E_INVALID;
        *handle = nullptr;
        if (library().starts == 0) return OVPH_E_FAIL;
        return create(*printer, option, std::vector<WORD>(channelIds, channelIds + channelCount),
                      handle);
    } catch (...) {
        // No exception may leave a C export, so whatever was thrown is reported as lack of memory.
        return OVPH_E_NO_MEMORY;
    }
}

LONG OvPhDestroy(OVPH_HANDLE handle) {
    OvPhObject* o = objectOf(handle);
    if (!o) return OVPH_E_INVALID;
    // busy is set only around property callbacks, so a completion callback may destroy its own
    // object.
    if (o->busy) return OVPH_E_FAIL;  // its callback is running on the stack below
    Library& l = library();
    *std::find(l.handles.begin(), l.handles.end(), o) = nullptr;
    release(o);
    return 0;
}

LONG OvPhSetCommunity(OVPH_HANDLE handle, WORD community) {
    OvPhObject* o = objectOf(handle);
    if (!o) return OVPH_E_INVALID;
    LONG first = 0;
    // An error does not end the loop: every channel is given the community, and the first error is
    // returned. Channels that accepted it keep it even then.
    for (const OvPhChannelContext& c : o->contexts) {
        LONG result = c.channel->setCommunity()(c.context, community);
        if (result < 0 && first == 0) first = result;
    }
    return first;
}

LONG OvPhReadProperty(OVPH_HANDLE handle, OvPhRequestItem* item, WORD* count, const void** data) {
    OvPhObject* o = objectOf(handle);
    if (!o || !item || !count || !data) return OVPH_E_INVALID;
    // Cleared here because the loop uses it to tell whether a channel serves the property.
    item->claimed = 0;
    for (const OvPhChannelContext& c : o->contexts) {
        LONG result = c.channel->read()(c.context, item, count, data);
        // The first channel to claim the property decides the result, even if that is an error.
        // The result of a channel that does not claim it is ignored.
        if (item->claimed) return result;
    }
    return OVPH_E_INVALID;
}

// The request pointer is not written, so the caller has no request to use despite the 0.
LONG OvPhReqWriteProperties(OVPH_HANDLE, DWORD, WORD, const void*, void*, ULONG_PTR,
                            OVPH_REQUEST*) {
    return 0;
}

LONG OvPhStopWriteProperties(OVPH_HANDLE) {
    return 0;
}

LONG OvPhReqFileWriteAllProperties(OVPH_HANDLE, const char*, void*, ULONG_PTR) {
    return 0;
}

LONG OvPhStopFileWriteAllProperties(OVPH_HANDLE) {
    return 0;
}

LONG OvPhRegisterCommunity(const char* name, WORD* index) {
    return OvMibRegisterCommunity(name, index);
}

LONG OvPhGetCommunityName(WORD index, DWORD size, char* buffer) {
    return OvMibGetCommunityName(index, size, buffer);
}

// Has to exist although prophub starts no writes: every channel receives its address at
// initialisation.
void OvCmWriteCallback(OVPH_HANDLE, void*, DWORD, LONG, ULONG_PTR, ULONG_PTR, ULONG_PTR) {}

// Present for its entry in the export table, ordinal 620; no timer in prophub uses it.
void OvCmTimerCallbackForWriteCompleteCallback(UINT_PTR, ULONG_PTR) {}

}  // extern "C"
