// The stored values of one printer's properties, and how answers of the printer become them.
#pragma once

#include <array>

#include "snmp/propchan/propchan.h"
#include "snmp/snmpmgr/snmpmgr.h"

namespace propchan {

enum class ReadKind { Scalar, Column };

struct PropertyInfo {
    DWORD property;
    DWORD object;  // the MIB description's handle
    ReadKind kind;
};
inline constexpr PropertyInfo kProperties[] = {
    {OVPH_PROP_PRODUCT_TYPE, 0x10000002, ReadKind::Scalar},
    {OVPH_PROP_QUEUE_NAME, 0x1000005B, ReadKind::Scalar},
    {OVPH_PROP_QUEUE_LIST, 0x10000336, ReadKind::Column},
    {OVPH_PROP_DEVICE_STATUS, 0x00020015, ReadKind::Column},   // hrDeviceStatus
    {OVPH_PROP_PRINTER_STATUS, 0x0002001D, ReadKind::Column},  // hrPrinterStatus
    {OVPH_PROP_ERROR_STATE, 0x0002001E, ReadKind::Column},     // hrPrinterDetectedErrorState
    {OVPH_PROP_IPP_PATH, 0x1000043D, ReadKind::Column},
};
constexpr size_t kPropertyCount = sizeof kProperties / sizeof kProperties[0];

// The position of a property in kProperties, or -1.
int positionOf(DWORD property);

// Rows are handed out as arrays of packed records; they start aligned for their 32-bit fields,
// so that callers may read them in place.
template <typename Row>
struct Rows {
    alignas(8) std::array<Row, kOvPhMaxRows> rows{};
    WORD count = 0;
};

struct Store {
    LONG productType = 0;
    std::array<char, kPropChanTextMax + 1> queueName{};
    alignas(8) std::array<OvPhTextEntry64, kPropChanQueueRows> queues{};
    Rows<OvPhIntegerRow> deviceStatus;
    Rows<OvPhIntegerRow> printerStatus;
    Rows<OvPhOctetRow> errorState;
    alignas(8) std::array<OvPhTextEntry256, kPropChanIppPaths> ippPaths{};
    // Per property (kProperties order): bit 0, a value is held; bit 1 (properties 3 and 513,
    // whose bit 0 follows their entries), a value came once.
    std::array<WORD, kPropertyCount> flags{};

    bool held(DWORD property) const { return flags[positionOf(property)] & 1; }
};

// Stores a scalar's value; 0 or OVCH_E_UNEXPECTED. `changed` when it differs from the value
// held, or no value was held.
LONG storeScalar(Store& store, DWORD property, const OvMibValue& value, bool& changed);
// Stores the rows of a column walk; 0 or OVCH_E_UNEXPECTED (nothing stored then).
LONG storeColumn(Store& store, DWORD property, WORD count, const OvMibTableItem* rows,
                 bool& changed);
// The element count and stored value of a property held.
void storedValue(const Store& store, DWORD property, WORD& count, const void*& data);

}  // namespace propchan
