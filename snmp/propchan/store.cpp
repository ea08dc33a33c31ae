// Answers of the printer into the stored values: checks, cuts and the changed flag.
#include "snmp/propchan/store.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace propchan {
namespace {

constexpr WORD kTypeInteger = 0x02;
constexpr WORD kTypeOctetString = 0x04;
constexpr WORD kEntryPresent = 1;
constexpr WORD kValueCame = 2;  // in a property's flags

bool integerOf(const OvMibValue* value, LONG& out) {
    if (!value || value->type != kTypeInteger || value->length != 4) return false;
    std::memcpy(&out, ovMibValueBytes(value), 4);
    return true;
}

// A zero-terminated copy of an OCTET STRING, cut to `max` characters.
template <size_t N>
void copyText(char (&to)[N], const OvMibValue& value, size_t max) {
    std::memset(to, 0, N);
    size_t length = std::min<size_t>(value.length, max);
    std::memcpy(to, ovMibValueBytes(&value), length);
}

// The row number of a walked row: its first INTEGER index component (0 when it has none).
DWORD rowIndex(const OvMibTableItem& row) {
    for (WORD k = 0; k < row.indexCount && k < kOvMibMaxIndex; ++k) {
        LONG v = 0;
        if (integerOf(row.index[k], v)) return static_cast<DWORD>(v);
    }
    return 0;
}

bool textValue(const OvMibTableItem& row) {
    return row.value && row.value->type == kTypeOctetString;
}

template <typename Entries>
bool anyPresent(const Entries& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const auto& e) { return e.flags & kEntryPresent; });
}

// hrDeviceStatus and hrPrinterStatus: one INTEGER per row, in the order the rows came. Agents
// number their devices as they like (a host's start at 196608), so a row's number is not a place.
LONG integerRows(WORD count, const OvMibTableItem* rows, Rows<OvPhIntegerRow>& out) {
    if (count > kOvPhMaxRows) return OVCH_E_UNEXPECTED;
    for (WORD i = 0; i < count; ++i) {
        LONG value = 0;
        if (!integerOf(rows[i].value, value)) return OVCH_E_UNEXPECTED;
        out.rows[i] = OvPhIntegerRow{1, value};
    }
    out.count = count;
    return 0;
}

// hrPrinterDetectedErrorState: the first octet of each row's bit string.
LONG octetRows(WORD count, const OvMibTableItem* rows, Rows<OvPhOctetRow>& out) {
    if (count > kOvPhMaxRows) return OVCH_E_UNEXPECTED;
    for (WORD i = 0; i < count; ++i) {
        if (!textValue(rows[i])) return OVCH_E_UNEXPECTED;
        WORD octet = rows[i].value->length ? ovMibValueBytes(rows[i].value)[0] : 0;
        out.rows[i] = OvPhOctetRow{1, octet};
    }
    out.count = count;
    return 0;
}

// The maker's queue column: the first 8 rows in the order they came.
LONG queueRows(WORD count, const OvMibTableItem* rows,
               std::array<OvPhTextEntry64, kPropChanQueueRows>& out) {
    for (WORD i = 0; i < count && i < kPropChanQueueRows; ++i) {
        if (!textValue(rows[i])) return OVCH_E_UNEXPECTED;
        out[i].flags = rowIndex(rows[i]) != 0 ? kEntryPresent : 0;
        copyText(out[i].text, *rows[i].value, kPropChanTextMax);
    }
    return 0;
}

// The IPP paths: entry n for row n (1 to 3).
LONG pathRows(WORD count, const OvMibTableItem* rows,
              std::array<OvPhTextEntry256, kPropChanIppPaths>& out) {
    for (WORD i = 0; i < count; ++i) {
        DWORD index = rowIndex(rows[i]);
        if (index < 1 || index > kPropChanIppPaths || !textValue(rows[i])) return OVCH_E_UNEXPECTED;
        out[index - 1].flags = kEntryPresent;
        copyText(out[index - 1].text, *rows[i].value, kPropChanPathMax);
    }
    return 0;
}

// Values without padding compare by their bytes; rows by their count and the rows counted.
template <typename T>
bool differs(const T& a, const T& b) {
    static_assert(std::has_unique_object_representations_v<T>);
    return std::memcmp(&a, &b, sizeof(T)) != 0;
}
template <typename Row>
bool differs(const Rows<Row>& a, const Rows<Row>& b) {
    return a.count != b.count || std::memcmp(a.rows.data(), b.rows.data(), a.count * sizeof(Row));
}

// Replaces a stored value with a new one; `changed` as for every property.
template <typename T>
void replace(T& stored, const T& fresh, WORD& flags, bool& changed) {
    changed = !(flags & 1) || differs(stored, fresh);
    stored = fresh;
}

}  // namespace

int positionOf(DWORD property) {
    for (size_t i = 0; i < kPropertyCount; ++i)
        if (kProperties[i].property == property) return static_cast<int>(i);
    return -1;
}

LONG storeScalar(Store& store, DWORD property, const OvMibValue& value, bool& changed) {
    WORD& flags = store.flags[positionOf(property)];
    if (property == OVPH_PROP_PRODUCT_TYPE) {
        LONG fresh = 0;
        if (!integerOf(&value, fresh)) return OVCH_E_UNEXPECTED;
        replace(store.productType, fresh, flags, changed);
    } else {
        if (value.type != kTypeOctetString) return OVCH_E_UNEXPECTED;
        char fresh[kPropChanTextMax + 1];
        copyText(fresh, value, kPropChanTextMax);
        std::array<char, kPropChanTextMax + 1> text;
        std::memcpy(text.data(), fresh, sizeof fresh);
        replace(store.queueName, text, flags, changed);
    }
    flags |= 1;
    return 0;
}

LONG storeColumn(Store& store, DWORD property, WORD count, const OvMibTableItem* rows,
                 bool& changed) {
    WORD& flags = store.flags[positionOf(property)];
    LONG result = OVCH_E_UNEXPECTED;
    switch (property) {
        case OVPH_PROP_DEVICE_STATUS:
        case OVPH_PROP_PRINTER_STATUS: {
            Rows<OvPhIntegerRow> fresh;
            result = integerRows(count, rows, fresh);
            if (result == 0)
                replace(
                    property == OVPH_PROP_DEVICE_STATUS ? store.deviceStatus : store.printerStatus,
                    fresh, flags, changed);
            break;
        }
        case OVPH_PROP_ERROR_STATE: {
            Rows<OvPhOctetRow> fresh;
            result = octetRows(count, rows, fresh);
            if (result == 0) replace(store.errorState, fresh, flags, changed);
            break;
        }
        case OVPH_PROP_QUEUE_LIST: {
            std::array<OvPhTextEntry64, kPropChanQueueRows> fresh{};
            result = queueRows(count, rows, fresh);
            if (result == 0) {
                changed = !(flags & kValueCame) || differs(store.queues, fresh);
                store.queues = fresh;
                flags = (anyPresent(fresh) ? flags | 1 : flags & ~1) | kValueCame;
            }
            return result;
        }
        case OVPH_PROP_IPP_PATH: {
            std::array<OvPhTextEntry256, kPropChanIppPaths> fresh{};
            result = pathRows(count, rows, fresh);
            if (result == 0) {
                changed = !(flags & kValueCame) || differs(store.ippPaths, fresh);
                store.ippPaths = fresh;
                flags = (anyPresent(fresh) ? flags | 1 : flags & ~1) | kValueCame;
            }
            return result;
        }
        default:
            return OVCH_E_UNEXPECTED;
    }
    if (result == 0) flags |= 1;
    return result;
}

void storedValue(const Store& store, DWORD property, WORD& count, const void*& data) {
    // The text columns count up to their last entry that holds a row.
    auto lastPresent = [](const auto& entries) {
        WORD n = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].flags & kEntryPresent) n = static_cast<WORD>(i + 1);
        return n;
    };
    count = 0;
    switch (property) {
        case OVPH_PROP_PRODUCT_TYPE:
            data = &store.productType;
            break;
        case OVPH_PROP_QUEUE_NAME:
            data = store.queueName.data();
            break;
        case OVPH_PROP_QUEUE_LIST:
            data = store.queues.data();
            count = lastPresent(store.queues);
            break;
        case OVPH_PROP_DEVICE_STATUS:
            data = store.deviceStatus.rows.data();
            count = store.deviceStatus.count;
            break;
        case OVPH_PROP_PRINTER_STATUS:
            data = store.printerStatus.rows.data();
            count = store.printerStatus.count;
            break;
        case OVPH_PROP_ERROR_STATE:
            data = store.errorState.rows.data();
            count = store.errorState.count;
            break;
        case OVPH_PROP_IPP_PATH:
            data = store.ippPaths.data();
            count = lastPresent(store.ippPaths);
            break;
        default:
            data = nullptr;
    }
}

}  // namespace propchan
