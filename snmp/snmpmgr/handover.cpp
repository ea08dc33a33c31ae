// The hand-over of results to the main context: one delivery record per completed message,
// its value blocks freed after the callback returns.
#include <cstring>

#include "snmp/snmpmgr/engine_internal.h"
#include "win/module.h"

namespace snmpmgr {

OvMibValue* newBlock(Delivery& d, uint8_t type, const uint8_t* bytes, size_t length) {
    auto* v = static_cast<OvMibValue*>(AuSrvcMemAlloc(0, sizeof(OvMibValue) + length));
    if (!v) return nullptr;
    v->type = type;
    v->length = static_cast<WORD>(length);
    if (length) std::memcpy(ovMibValueBytes(v), bytes, length);
    d.blocks.push_back(v);
    return v;
}

// Whether a callback can be called: not null, and code of a loaded module or of the program.
bool isCode(const void* callback) {
    return callback && winplat::moduleForAddress(callback);
}

namespace {

void deliverOnMain(ULONG_PTR record, ULONG_PTR) {
    std::unique_ptr<Delivery> d(reinterpret_cast<Delivery*>(record));
    Engine& e = engine();
    {
        std::lock_guard guard(e.lock);
        if (!e.openHandles.count(d->handle)) return;  // closed meanwhile
    }
    if (!isCode(reinterpret_cast<const void*>(d->callback))) return;
    void* results = d->table ? static_cast<void*>(d->items.data()) : d->objects.data();
    WORD count = static_cast<WORD>(d->table ? d->items.size() : d->objects.size());
    d->callback(&d->agent, d->handle, d->status, d->community, count, count ? results : nullptr,
                d->user);
}

}  // namespace

void handOver(std::unique_ptr<Delivery> d) {
    if (AuSrvcYieldToMain(deliverOnMain, reinterpret_cast<ULONG_PTR>(d.get()), 0) == 0) d.release();
}

std::unique_ptr<Delivery> newDelivery(const Session& s, const Slot& slot, LONG status) {
    auto d = std::make_unique<Delivery>();
    d->agent = s.responder;
    d->handle = s.endpoint;
    d->status = status;
    d->community = slot.community;
    d->callback = slot.callback;
    d->user = slot.user;
    d->table = slot.kind == Kind::Column || slot.tableForm;
    return d;
}

}  // namespace snmpmgr
