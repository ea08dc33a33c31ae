// The exported calls: arguments checked and copied into requests before they are posted to the
// worker; the exports by name and ordinal.
#include <algorithm>
#include <cstring>

#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/engine_internal.h"
#include "win/module.h"

namespace snmpmgr {

// The OID asked for an object: a scalar gets its ".0" instance.
LONG requestObject(DWORD handle, RequestObject& o) {
    // The looked-up OIM_OID belongs to this function and is freed below, so its ids are copied
    // into o.oid first and the request never points at the freed block.
    OIM_OID* oid = OimOidFromHandle(handle);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    o.handle = handle;
    o.oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    UINT columnLength = 0;
    // A non-zero result means the OID lies in a table and is left as it is; zero means a scalar.
    // For example 1.3.6.1.2.1.1.3 has 8 ids and goes out as 1.3.6.1.2.1.1.3.0 with 9. The length
    // written to columnLength is not used.
    if (!OimTableFromOid(static_cast<UINT>(o.oid.size()),
                         reinterpret_cast<const DWORD*>(o.oid.data()), &columnLength))
        o.oid.push_back(0);
    return 0;
}

// The arguments of a request, then whether the engine runs: before OvMibInitialize there are no
// tables to serve it (and no MIB descriptions to look its objects up in).
LONG checkRequest(DWORD handle, WORD count, const void* items, bool callback) {
    // The callback arrives as a bool because a function pointer converts to one, so a null
    // callback reads as false here whatever its type.
    if (!items || !callback) return OVMIB_E_INVALID;
    if (!handle) return OVMIB_E_NULL_HANDLE;
    if (!count) return OVMIB_E_COUNT_ZERO;
    Engine& e = engine();
    // The start count changes under this lock in OvMibInitialize and OvMibShutdown. A caller that
    // comes in during a first start waits here until that start has succeeded or put the count
    // back to 0.
    std::lock_guard guard(e.lock);
    return e.starts == 0 ? OVMIB_E_NOT_READY : 0;
}

// A value to write, in memory form; an OBJECT IDENTIFIER is given as an object handle.
LONG requestValue(WORD type, WORD length, const BYTE* bytes, RequestObject& o) {
    // A null pointer is accepted with length 0, which gives an empty value. For an object
    // identifier the length test further down still refuses it.
    if (length && !bytes) return OVMIB_E_INVALID;
    o.type = static_cast<uint8_t>(type);
    if (type != ber::kObjectIdentifier) {
        o.value.assign(bytes, bytes + length);
        return 0;
    }
    DWORD valueHandle;
    if (length != 4) return OVMIB_E_INVALID;
    // Copied bytewise because the caller's value bytes need not be aligned for a DWORD.
    std::memcpy(&valueHandle, bytes, 4);
    OIM_OID* oid = OimOidFromHandle(valueHandle);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    // The value becomes the raw 32-bit ids in host byte order, 4 bytes each, so an OID of 9 ids is
    // stored as 36 bytes. It is not BER at this stage.
    const BYTE* ids = reinterpret_cast<const BYTE*>(oimOidIds(oid));
    o.value.assign(ids, ids + 4 * oid->count);
    AuSrvcMemFree(oid);
    return 0;
}

// Fills the fields that requests share; the caller still has to set the callback and the result
// form before posting.
std::shared_ptr<Job> requestJob(UINT message, DWORD handle, WORD community,
                                std::vector<RequestObject> objects, ULONG_PTR user) {
    auto job = std::make_shared<Job>();
    job->message = message;
    job->handle = handle;
    job->community = community;
    job->objects = std::move(objects);
    job->user = user;
    return job;
}

// Opens an endpoint to the agent (its SNMP port set here). An open with a callback returns with
// the handle at once; one without waits for the transport to confirm it, and an endpoint that
// did not open is closed rather than left behind.
LONG openAgent(const std::shared_ptr<Job>& job, DWORD* handle) {
    *handle = 0;
    job->message = kMsgOpen;
    // Manual-reset and initially unset: once signalled it stays signalled, so a confirmation that
    // comes before the wait below begins is not lost.
    job->opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The port is written before the job is posted, in network byte order: port 161, 0x00A1, is
    // stored as the bytes 00 A1. Addresses of other families go on unchanged.
    if (job->agent.family == AUSRVC_AF_INET || job->agent.family == AUSRVC_AF_INET6) {
        std::lock_guard guard(engine().lock);
        job->agent.in.port = AuSrvcChgWordH2N(engine().agentPort);  // same place in both forms
    }
    if (LONG result = post(job)) return result;
    // With a callback there is no wait and openResult is not looked at, so job->handle must be set
    // by the time post returns.
    if (!job->openCallback) {
        if (WaitForSingleObject(job->opened, kOpenWaitMs) != WAIT_OBJECT_0) {
            OvMibClose(job->handle);
            return OVMIB_E_NOT_READY;
        }
        // The caller's handle is still 0 on this path, as it is on the earlier error returns.
        if (job->openResult) return job->openResult;
    }
    *handle = job->handle;
    return 0;
}

namespace {

// Last step of the read and write calls below. The return value is that of post; results reach the
// caller through the callback, in the table form if tableForm is set.
LONG runRequest(UINT message, DWORD handle, WORD community, std::vector<RequestObject> objects,
                OVMIB_CALLBACK callback, ULONG_PTR user, bool tableForm = false) {
    auto job = requestJob(message, handle, community, std::move(objects), user);
    job->callback = callback;
    job->form = tableForm ? ResultForm::Table : ResultForm::Objects;
    return post(job);
}

// The index values of a table item.
LONG itemIndex(const OvMibTableItem& item, IndexValue (&index)[kOvMibMaxIndex]) {
    // The destination array has room for exactly kOvMibMaxIndex values, so a larger count has to
    // be refused before the loop writes anything.
    if (item.indexCount > kOvMibMaxIndex) return OVMIB_E_INVALID;
    for (WORD k = 0; k < item.indexCount; ++k) {
        if (!item.index[k]) return OVMIB_E_INVALID;
        index[k] = IndexValue{item.index[k]->type, item.index[k]->length,
                              ovMibValueBytes(item.index[k])};
    }
    return 0;
}

// Unlike requestObject this adds no ".0": the instance part of the OID comes from the item's index
// values.
LONG instanceOfItem(const OvMibTableItem& item, RequestObject& o) {
    IndexValue index[kOvMibMaxIndex];
    if (LONG bad = itemIndex(item, index)) return bad;
    return instanceObject(item.column, index, item.indexCount, o);
}

// The null test here serves OvMibWriteTableObjects, which passes item values on unchecked.
LONG valueOfBlock(const OvMibValue* v, RequestObject& o) {
    if (!v) return OVMIB_E_INVALID;
    return requestValue(v->type, v->length, ovMibValueBytes(v), o);
}

// FARPROC drops the signature, so whoever fetches an export must cast it back to the function's
// real type before calling it.
template <typename F>
FARPROC proc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

// Every call by name and by its ordinal; the older initialise, shut-down and configure calls are
// the same functions under their old names.
const winplat::ExportEntry kExports[] = {
    {"OvMibInitialize", 100, proc(&OvMibInitialize)},
    {"OvMibShutdown", 101, proc(&OvMibShutdown)},
    {"OvMibConfig", 102, proc(&OvMibConfig)},
    {"OvMibOpenAlert", 103, proc(&OvMibOpenAlert)},
    {"OvMibCloseAlert", 104, proc(&OvMibCloseAlert)},
    {"OvMibOpen", 105, proc(&OvMibOpen)},
    {"OvMibClose", 106, proc(&OvMibClose)},
    {"AuSnmpMgrRespProc", 107, proc(&AuSnmpMgrRespProc)},
    {"AuSnmpMgrTimerProc", 108, proc(&AuSnmpMgrTimerProc)},
    {"OvMibReadObjects", 110, proc(&OvMibReadObjects)},
    {"OvMibWriteObjects", 111, proc(&OvMibWriteObjects)},
    {"OvMibReadTableColumn", 112, proc(&OvMibReadTableColumn)},
    {"OvMibReadTableObjects", 113, proc(&OvMibReadTableObjects)},
    {"OvMibWriteTableObjects", 114, proc(&OvMibWriteTableObjects)},
    {"OvMibRegisterCommunity", 115, proc(&OvMibRegisterCommunity)},
    {"OvMibGetCommunityName", 116, proc(&OvMibGetCommunityName)},
    {"AuSnmpInitialize", 117, proc(&OvMibInitialize)},
    {"AuSnmpShutdown", 118, proc(&OvMibShutdown)},
    {"AuSnmpConfig", 119, proc(&OvMibConfig)},
    {"AuSnmpOpenAlert", 120, proc(&AuSnmpOpenAlert)},
    {"AuSnmpCloseAlert", 121, proc(&AuSnmpCloseAlert)},
    {"AuSnmpOpen", 122, proc(&AuSnmpOpen)},
    {"AuSnmpClose", 123, proc(&AuSnmpClose)},
    {"AuSnmpReadSingleObjs", 124, proc(&AuSnmpReadSingleObjs)},
    {"AuSnmpWriteSingleObjs", 125, proc(&AuSnmpWriteSingleObjs)},
    {"AuSnmpReadMultiObjs", 126, proc(&AuSnmpReadMultiObjs)},
    {"AuSnmpRegisterCommunity", 127, proc(&AuSnmpRegisterCommunity)},
    {"AuSnmpGetCommunityName", 128, proc(&AuSnmpGetCommunityName)},
};

}  // namespace
}  // namespace snmpmgr

using namespace snmpmgr;

PORTWISE_EXPORTS(kExports)

extern "C" {

LONG OvMibInitialize() {
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    // Starts are counted, and only the first does the work. The count goes up before the work is
    // tried, so the failure path below must set it back to 0.
    if (e.starts++ > 0) return 0;
    NT_FAMILY ip{AUSRVC_AF_INET, 0};
    LONG started = AuSrvcStartup();
    if (started == 0) started = NtStartup(1, &ip);
    // Evaluated left to right, so the worker is created only once the libraries have started and
    // the IP family is usable.
    if (started < 0 || !ip.usable ||
        AuSrvcThreadCreate(&e.worker, &e.workerWindow, workerHandler) != 0) {
        if (ip.usable) NtCleanup(1, &ip);
        AuSrvcShutdown();
        e.starts = 0;
        // A negative start code is passed on as it is. If the start itself gave 0 but the family
        // was unusable or the worker failed, the caller gets OVMIB_E_NOT_READY.
        return started < 0 ? started : OVMIB_E_NOT_READY;
    }
    loadCommunities(e);
    // Set on every first start, so values given to OvMibConfig last only until the final
    // OvMibShutdown.
    e.timeoutMs = kDefaultTimeoutMs;
    e.retries = kDefaultRetries;
    e.trace = AuSrvcGetProfileInt("Snmp", "Logging", 0) != 0;
    e.requestLines = e.answerLines = 0;
    OimInitialize();
    return 0;
}

// Each successful OvMibInitialize needs one call of this; after two starts, the first call only
// lowers the count to 1 and the second tears the engine down.
LONG OvMibShutdown() {
    Engine& e = engine();
    DWORD worker;
    {
        std::lock_guard guard(e.lock);
        if (e.starts == 0) return OVMIB_E_STATE;
        if (--e.starts > 0) return 0;
        // The worker's id is copied out so that the lock can be released before the worker is
        // stopped; holding it would block any worker code that needs it to finish.
        worker = e.worker;
    }
    // The worker goes first because it uses the transport, and the AuSrvc library, started first,
    // is shut down last.
    AuSrvcSendMessage(worker, kMsgStop, 0, 0);
    AuSrvcThreadDestroy(worker);
    NT_FAMILY ip{AUSRVC_AF_INET, 0};
    NtCleanup(1, &ip);
    OimShutdown();
    AuSrvcShutdown();
    // The shared tables are emptied only after the worker has ended. With alertBase at 0,
    // AuSnmpCloseAlert also refuses alert handles from before the stop.
    std::lock_guard guard(e.lock);
    e.worker = 0;
    e.openHandles.clear();
    std::fill(std::begin(e.alerts), std::end(e.alerts), AlertSubscriber{});
    e.alertBase = 0;
    clearCommunities(e);
    return 0;
}

LONG OvMibConfig(const OvMibConfigRecord* config) {
    if (!config) return OVMIB_E_NULL_CONFIG;
    Engine& e = engine();
    std::lock_guard guard(e.lock);
    // A timeout below kMinTimeoutMs is raised to it without an error, while the retry count is
    // taken as given.
    e.timeoutMs = std::max(config->timeout, kMinTimeoutMs);
    e.retries = config->retries;
    return 0;
}

// No open callback is set, so openAgent blocks the caller until the transport confirms or
// kOpenWaitMs runs out.
LONG OvMibOpen(DWORD flags, WORD window, const Ovaddr* agent, DWORD* handle) {
    if (!agent || !handle) return OVMIB_E_INVALID;
    *handle = 0;
    auto job = std::make_shared<Job>();
    job->flags = flags;
    job->window = window;
    if (AuSrvcOvaddrToAuaddr(agent, &job->agent) != 0) return OVMIB_E_INVALID;
    return openAgent(job, handle);
}

// Only a zero handle is refused here; the close itself is left to the worker. openAgent also uses
// this to drop an endpoint whose open timed out.
LONG OvMibClose(DWORD handle) {
    if (!handle) return OVMIB_E_NULL_HANDLE;
    auto job = std::make_shared<Job>();
    job->message = kMsgClose;
    job->handle = handle;
    return post(job);
}

LONG OvMibReadObjects(DWORD handle, WORD community, WORD count, const DWORD* objects,
                      OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, objects, callback)) return bad;
    // All objects are resolved before anything is posted, so one unknown handle refuses the whole
    // call and no partial request goes out.
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i)
        if (LONG bad = requestObject(objects[i], list[i])) return bad;
    return runRequest(kMsgRead, handle, community, std::move(list), callback, user);
}

LONG OvMibWriteObjects(DWORD handle, WORD community, WORD count, const OvMibObjectValue* items,
                       OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i) {
        // Tested before the object lookup, so an item with no value gives OVMIB_E_INVALID even if
        // its object is unknown too.
        if (!items[i].value) return OVMIB_E_INVALID;
        if (LONG bad = requestObject(items[i].object, list[i])) return bad;
        if (LONG bad = valueOfBlock(items[i].value, list[i])) return bad;
    }
    return runRequest(kMsgWrite, handle, community, std::move(list), callback, user);
}

LONG OvMibReadTableObjects(DWORD handle, WORD community, WORD count, const OvMibTableItem* items,
                           OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i)
        if (LONG bad = instanceOfItem(items[i], list[i])) return bad;
    // The final true selects the table form, which is the only difference from OvMibReadObjects
    // once the list is built.
    return runRequest(kMsgRead, handle, community, std::move(list), callback, user, true);
}

LONG OvMibWriteTableObjects(DWORD handle, WORD community, WORD count, const OvMibTableItem* items,
                            OVMIB_CALLBACK callback, ULONG_PTR user) {
    if (LONG bad = checkRequest(handle, count, items, callback)) return bad;
    std::vector<RequestObject> list(count);
    for (WORD i = 0; i < count; ++i) {
        // The instance is built before the value is checked, so an item with both a bad index and
        // a null value reports the index error.
        if (LONG bad = instanceOfItem(items[i], list[i])) return bad;
        if (LONG bad = valueOfBlock(items[i].value, list[i])) return bad;
    }
    return runRequest(kMsgWrite, handle, community, std::move(list), callback, user, true);
}

LONG OvMibReadTableColumn(DWORD handle, WORD community, DWORD column, OVMIB_CALLBACK callback,
                          ULONG_PTR user) {
    // The count is fixed at 1 and the address of column is never null, so this tests only the
    // callback, the endpoint handle and the engine's state.
    if (LONG bad = checkRequest(handle, 1, &column, callback)) return bad;
    std::vector<RequestObject> list(1);
    OIM_OID* oid = OimOidFromHandle(column);
    if (!oid) return OVMIB_E_UNKNOWN_OBJECT;
    list[0].handle = column;
    // The column's own OID is used with no instance added, which is why this does not go through
    // instanceOfItem.
    list[0].oid.assign(oimOidIds(oid), oimOidIds(oid) + oid->count);
    AuSrvcMemFree(oid);
    return runRequest(kMsgReadColumn, handle, community, std::move(list), callback, user);
}

}  // extern "C"
