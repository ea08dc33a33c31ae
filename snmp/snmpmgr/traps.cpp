// Traps: the listener on the trap port, and each trap whose enterprise the descriptions know
// handed to every subscriber on the main context.
#include "oimhost/oimhost.h"
#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {
namespace {

// A trap's varbind as a table item: a column's instance with its index decoded, or a scalar
// (its ".0" instance) or any other object of the descriptions; column 0 for names they lack.
OvMibTableItem trapItem(Delivery& d, const DecodedVarbind& vb) {
    OvMibTableItem item{};
    const auto* ids = reinterpret_cast<const DWORD*>(vb.oid);
    UINT length = vb.oidCount, columnLength = 0;
    if (OimTableFromOid(length, ids, &columnLength)) {
        item.column = OimHandleFromOid(columnLength, ids);
        decodeIndex(d, item, std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount));
    } else {
        if (length > 1 && vb.oid[length - 1] == 0) --length;
        item.column = OimHandleFromOid(length, ids);
    }
    item.value = newBlock(d, vb.type, vb.value, vb.valueLength);
    return item;
}

// The subscribers of when the trap came are called in their order; each is looked up again
// just before its call, so that one closed meanwhile (by an earlier callback or another thread)
// is not called with a user value its owner may have freed.
void deliverTrapOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Delivery> d(reinterpret_cast<Delivery*>(record));
    Engine& e = engine();
    std::vector<std::pair<size_t, uint64_t>> subscribers;  // place and serial
    {
        std::lock_guard guard(e.lock);
        for (size_t i = 0; i < kMaxAlertSubscribers; ++i)
            if (e.alerts[i].used()) subscribers.emplace_back(i, e.alerts[i].serial);
    }
    WORD count = static_cast<WORD>(d->items.size());
    std::vector<OvMibIndexElement> elements;
    std::vector<OvMibObject> objects;
    for (auto [place, serial] : subscribers) {
        AlertSubscriber a;
        {
            std::lock_guard guard(e.lock);
            a = e.alerts[place];
        }
        if (!a.used() || a.serial != serial) continue;
        if (isCode(reinterpret_cast<const void*>(a.callback)))
            a.callback(&d->agent, d->status, d->community, d->enterprise, d->genericTrap,
                       d->specificTrap, d->timeStamp, count, count ? d->items.data() : nullptr,
                       a.user);
        if (!isCode(reinterpret_cast<const void*>(a.auCallback))) continue;
        // Each subscriber gets objects of its own: one may not change what the next one reads.
        objects = internalObjects(d->items, elements);
        a.auCallback(&d->auAgent, d->status, d->community, d->enterprise, d->genericTrap,
                     d->specificTrap, d->timeStamp, count, count ? objects.data() : nullptr,
                     a.user);
    }
}

// A datagram on the trap listener (worker): a version 1 trap whose enterprise the descriptions
// know goes to every subscriber; anything else is dropped.
void onTrap(DWORD, const Auaddr* source, const BYTE* buffer, LONG status, ULONG_PTR) {
    static thread_local DecodedMessage trap;
    const uint8_t* bytes;
    uint64_t length;
    if (!buffer || !messageInTransportBuffer(buffer, kTransportHeaderSize + 0xFFFF, bytes, length))
        return;
    if (decodeTrap(bytes, length, trap) != DecodeResult::Ok) return;
    DWORD enterprise = OimHandleFromOid(trap.enterpriseCount(),
                                        reinterpret_cast<const DWORD*>(trap.enterprise()));
    if (!enterprise) return;
    traceTrap();
    auto d = std::make_unique<Delivery>();
    if (!source || AuSrvcAuaddrToOvaddr(source, &d->agent) != 0) return;
    d->auAgent = *source;
    d->status = status;
    d->community = communityIndexOf(trap.community());
    d->enterprise = enterprise;
    d->genericTrap = trap.genericTrap;
    d->specificTrap = trap.specificTrap;
    d->timeStamp = trap.timeStamp;
    d->form = ResultForm::Table;
    for (const DecodedVarbind& vb : trap.varbinds()) d->items.push_back(trapItem(*d, vb));
    if (AuSrvcYieldToMain(deliverTrapOnMain, reinterpret_cast<ULONG_PTR>(d.get()), 0) == 0)
        d.release();
}

void onListenerOpened(DWORD endpoint, ULONG_PTR, LONG status, LPVOID) {
    Engine& e = engine();
    if (endpoint != e.trapEndpoint || !e.alertOpenJob || status != NT_STATUS_OPENED) return;
    SetEvent(e.alertOpenJob->opened);
    e.alertOpenJob.reset();
}

}  // namespace

// Opens the trap listener unless it is open: on every local address, the trap port.
LONG openListener(const std::shared_ptr<Job>& job) {
    Engine& e = engine();
    if (e.trapEndpoint) {
        job->handle = e.trapEndpoint;
        SetEvent(job->opened);
        return 0;
    }
    Auaddr local{};
    local.protocol = AUSRVC_PROTO_UDP;
    local.in.family = AUSRVC_AF_INET;
    {
        std::lock_guard guard(e.lock);
        local.in.port = AuSrvcChgWordH2N(e.trapPort);
    }
    DWORD endpoint = 0;
    if (NtListen(e.workerWindow, &local, onTrap, onListenerOpened, &endpoint, nullptr) < 0)
        return OVMIB_E_TRAP_PORT;
    e.trapEndpoint = endpoint;
    job->handle = endpoint;
    e.alertOpenJob = job;
    return 0;
}

void closeListener() {
    Engine& e = engine();
    if (!e.trapEndpoint) return;
    NtClose(e.trapEndpoint);
    e.trapEndpoint = 0;
    if (e.alertOpenJob) SetEvent(e.alertOpenJob->opened);
    e.alertOpenJob.reset();
}

}  // namespace snmpmgr
