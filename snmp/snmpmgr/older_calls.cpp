// The older AuSnmp calls: the same engine and checks as the OvMib calls, with agents in their
// Auaddr form and objects in the engine's own form (index elements for table instances).
#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {
namespace {

// An object of the engine's form as a request: its instance (a table column's from its index
// elements, a scalar's ".0") and, for writes, its value.
LONG internalObject(const OvMibObject& in, bool withValue, RequestObject& o) {
    if (in.indexCount > kOvMibMaxIndex || (in.indexCount && !in.index)) return OVMIB_E_INVALID;
    if (in.indexCount) {
        IndexValue index[kOvMibMaxIndex];
        for (WORD k = 0; k < in.indexCount; ++k)
            index[k] = IndexValue{in.index[k].type, in.index[k].length, in.index[k].bytes};
        if (LONG bad = instanceObject(in.object, index, in.indexCount, o)) return bad;
    } else if (LONG bad = requestObject(in.object, o)) {
        return bad;
    }
    return withValue ? requestValue(in.type, in.length, in.value, o) : 0;
}

LONG runObjects(UINT message, DWORD handle, WORD split, WORD community, WORD count,
                const OvMibObject* objects, AUSNMP_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, objects, callback != nullptr)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i)
        if (LONG bad = internalObject(objects[i], message == kMsgWrite, list[i])) return bad;
    auto job = requestJob(message, handle, community, std::move(list), user);
    job->auCallback = callback;
    job->form = ResultForm::Internal;
    job->split = split != 0;
    return post(job);
}

}  // namespace
}  // namespace snmpmgr

using namespace snmpmgr;

extern "C" {

LONG AuSnmpOpen(DWORD flags, WORD window, const Auaddr* agent, DWORD* handle,
                AUSNMP_OPEN_CALLBACK callback, ULONG_PTR user) {
    if (handle) *handle = 0;
    if (!agent || !handle || !callback) return OVMIB_E_INVALID;
    Ovaddr known{};
    if (AuSrvcAuaddrToOvaddr(agent, &known) != 0) return OVMIB_E_INVALID;  // a family we carry
    auto job = std::make_shared<Job>();
    job->flags = flags;
    job->window = window;
    job->agent = *agent;
    job->openCallback = callback;
    job->user = user;
    return openAgent(job, handle);
}

LONG AuSnmpClose(DWORD handle) {
    return OvMibClose(handle);
}

LONG AuSnmpReadSingleObjs(DWORD handle, WORD split, WORD community, WORD count,
                          const OvMibObject* objects, AUSNMP_CALLBACK callback, ULONG_PTR user) {
    return runObjects(kMsgRead, handle, split, community, count, objects, callback, user);
}

LONG AuSnmpWriteSingleObjs(DWORD handle, WORD split, WORD community, WORD count,
                           const OvMibObject* objects, AUSNMP_CALLBACK callback, ULONG_PTR user) {
    LONG result = runObjects(kMsgWrite, handle, split, community, count, objects, callback, user);
    return result < 0 ? result : 0;
}

LONG AuSnmpReadMultiObjs(DWORD handle, WORD community, WORD count, const OvMibObject* objects,
                         AUSNMP_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, objects, callback != nullptr)) return bad;
    // Each column is walked from its start; index elements are not looked at.
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i) {
        OIM_OID* oid = OimOidFromHandle(objects[i].object);
        if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
        list[i].handle = objects[i].object;
        list[i].oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
        AuSrvcMemFree(oid);
    }
    auto job = requestJob(kMsgReadColumn, handle, community, std::move(list), user);
    job->auCallback = callback;
    job->form = ResultForm::Internal;
    return post(job);
}

LONG AuSnmpRegisterCommunity(const char* name, WORD* index) {
    return OvMibRegisterCommunity(name, index);
}

LONG AuSnmpGetCommunityName(WORD index, DWORD size, char* buffer) {
    if (OvMibGetCommunityName(index, size, buffer) != 0 && buffer && size) buffer[0] = '\0';
    return 0;
}

}  // extern "C"
