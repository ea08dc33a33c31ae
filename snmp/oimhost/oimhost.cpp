// The MIB description service: the loaded descriptions and the lookups between object handles
// and OIDs, table columns and index components.
#include "oimhost/oimhost.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "snmp/taskrt/taskrt.h"
#include "win/module.h"

namespace {

constexpr DWORD kMibDescriptionKind = 200;  // the runtime's plug-in kind, files "*.mom"
constexpr size_t kMaxPrefixLength = 32;
constexpr DWORD kMaxRecords = 65536;

using Oid = std::vector<DWORD>;

struct Object {
    const MibObjectRecord* record;
    Oid oid;
    const MibObjectRecord* table = nullptr;  // the table a column belongs to
};

struct Service {
    std::shared_mutex lock;
    unsigned starts = 0;
    std::vector<HMODULE> modules;
    std::map<DWORD, Object> byHandle;
    std::map<Oid, DWORD> byOid;
    size_t longestOid = 0;
};

Service& service() {
    static auto* s = new Service;
    return *s;
}

bool isTable(const MibObjectRecord& r) {
    return r.syntax == kMibSyntaxNone && r.sizeOrIndexCount > 0;
}

size_t prefixLength(const WORD* prefix) {
    size_t n = 0;
    while (n <= kMaxPrefixLength && prefix[n]) ++n;
    return n;
}

// A description is served only when all of it can be read safely: the format, the pointers,
// every record's suffix and a table's index list within their limits.
bool isUsable(const MibDescription* d) {
    if (!d || d->format != kMibDescriptionFormat || !d->prefix || !d->objects || !d->handles ||
        d->handleCount == 0 || d->handleCount > kMaxRecords)
        return false;
    size_t prefix = prefixLength(d->prefix);
    if (prefix == 0 || prefix > kMaxPrefixLength) return false;
    for (DWORD k = 0; k < d->handleCount; ++k) {
        const MibObjectRecord& r = d->objects[k];
        if (!r.suffix || r.suffixLength == 0 || prefix + r.suffixLength > kOimMaxOidLength)
            return false;
        if (isTable(r) && (r.sizeOrIndexCount > kMibMaxIndexComponents || !r.indexList))
            return false;
    }
    return true;
}

// Enters the description's records; a handle or OID already served by an earlier record keeps
// its first meaning.
void enter(Service& s, const MibDescription* d) {
    Oid prefix(d->prefix, d->prefix + prefixLength(d->prefix));
    for (DWORD k = 0; k < d->handleCount; ++k) {
        const MibObjectRecord& r = d->objects[k];
        DWORD handle = mibHandle(d->handles[k].mibId, d->handles[k].objectNumber);
        if (handle == 0) continue;
        Oid oid = prefix;
        oid.insert(oid.end(), r.suffix, r.suffix + r.suffixLength);
        if (s.byHandle.count(handle) || s.byOid.count(oid)) continue;
        s.byOid.emplace(oid, handle);
        s.longestOid = std::max(s.longestOid, oid.size());
        s.byHandle.emplace(handle, Object{&r, std::move(oid)});
    }
}

// A scalar or column whose OID is the table's, then 1 (the entry), then one arc is the table's
// column.
void linkColumns(Service& s) {
    for (auto& [handle, object] : s.byHandle) {
        if (object.record->syntax == kMibSyntaxNone || object.oid.size() < 3) continue;
        const Oid& oid = object.oid;
        if (oid[oid.size() - 2] != 1) continue;
        auto table = s.byOid.find(Oid(oid.begin(), oid.end() - 2));
        if (table == s.byOid.end()) continue;
        const MibObjectRecord* record = s.byHandle.at(table->second).record;
        if (isTable(*record)) object.table = record;
    }
}

void load(Service& s) {
    AUSRVC_FINDPLUGIN find{};
    find.kindId = kMibDescriptionKind;
    // Full paths in the library folder: descriptions are loaded from there and nowhere else.
    while (AuSrvcFindPlugInEx(&find, nullptr) == 0) {
        HMODULE module = LoadLibraryA(find.path);
        if (!module) continue;
        auto entry = reinterpret_cast<OvGetMIBInfoProc>(GetProcAddress(module, "OvGetMIBInfo"));
        const MibDescription* d = entry ? entry() : nullptr;
        if (!isUsable(d)) {
            FreeLibrary(module);
            continue;
        }
        s.modules.push_back(module);
        enter(s, d);
    }
    AuSrvcFindPlugInClose(&find);
    linkColumns(s);
}

void unload(Service& s) {
    s.byHandle.clear();
    s.byOid.clear();
    s.longestOid = 0;
    for (HMODULE module : s.modules) FreeLibrary(module);
    s.modules.clear();
}

}  // namespace

extern "C" {

LONG OimInitialize() {
    try {
        Service& s = service();
        std::unique_lock guard(s.lock);
        if (s.starts++ == 0) load(s);
        return static_cast<LONG>(s.modules.size());
    } catch (...) {
        return 0;  // what was entered before the failure stays served
    }
}

LONG OimShutdown() {
    Service& s = service();
    std::unique_lock guard(s.lock);
    if (s.starts == 0) return -1;
    if (--s.starts == 0) unload(s);
    return 0;
}

OIM_OID* OimOidFromHandle(DWORD handle) {
    Service& s = service();
    std::shared_lock guard(s.lock);
    auto it = s.byHandle.find(handle);
    if (it == s.byHandle.end()) return nullptr;
    const Oid& oid = it->second.oid;
    auto* record =
        static_cast<OIM_OID*>(AuSrvcMemAlloc(0, sizeof(OIM_OID) + oid.size() * sizeof(DWORD)));
    if (!record) return nullptr;
    record->count = static_cast<WORD>(oid.size());
    std::memcpy(oimOidIds(record), oid.data(), oid.size() * sizeof(DWORD));
    return record;
}

DWORD OimHandleFromOid(UINT length, const DWORD* ids) {
    if (!ids || length == 0 || length > kOimMaxOidLength) return 0;
    try {
        Service& s = service();
        std::shared_lock guard(s.lock);
        auto it = s.byOid.find(Oid(ids, ids + length));
        return it == s.byOid.end() ? 0 : it->second;
    } catch (...) {
        return 0;
    }
}

const MibObjectRecord* OimTableFromOid(UINT length, const DWORD* ids, UINT* columnLength) {
    if (columnLength) *columnLength = 0;
    if (!ids || !columnLength || length == 0 || length > kOimMaxOidLength) return nullptr;
    try {
        Service& s = service();
        std::shared_lock guard(s.lock);
        // The longest column OID the given one starts with.
        for (size_t n = std::min<size_t>(length, s.longestOid); n >= 3; --n) {
            auto it = s.byOid.find(Oid(ids, ids + n));
            if (it == s.byOid.end()) continue;
            const Object& object = s.byHandle.at(it->second);
            if (!object.table) return nullptr;  // a scalar, table or identity node
            *columnLength = static_cast<UINT>(n);
            return object.table;
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

LONG OimIndexInfo(DWORD index, OIM_INDEX_INFO* info) {
    if (!info) return -1;
    Service& s = service();
    std::shared_lock guard(s.lock);
    auto it = s.byHandle.find(index);
    if (it == s.byHandle.end() || it->second.record->syntax == kMibSyntaxNone) return -1;
    info->fixedLength = it->second.record->sizeOrIndexCount;
    info->type = it->second.record->syntax;
    return 0;
}

}  // extern "C"

namespace {
const winplat::ExportEntry kOimExports[] = {
    {"OimInitialize", kOimOrdinalInitialize, reinterpret_cast<FARPROC>(&OimInitialize)},
    {"OimShutdown", kOimOrdinalShutdown, reinterpret_cast<FARPROC>(&OimShutdown)},
    {"OimOidFromHandle", kOimOrdinalOidFromHandle, reinterpret_cast<FARPROC>(&OimOidFromHandle)},
    {"OimHandleFromOid", kOimOrdinalHandleFromOid, reinterpret_cast<FARPROC>(&OimHandleFromOid)},
    {"OimTableFromOid", kOimOrdinalTableFromOid, reinterpret_cast<FARPROC>(&OimTableFromOid)},
    {"OimIndexInfo", kOimOrdinalIndexInfo, reinterpret_cast<FARPROC>(&OimIndexInfo)},
};
}  // namespace

PORTWISE_EXPORTS(kOimExports)
