// A printer's SNMP values in words, for "portwise status".
#pragma once

#include <string>

#include "win/types.h"

namespace portwise {

// hrDeviceStatus and hrPrinterStatus: the word and the number, "running (2)".
std::string deviceStatusText(LONG status);
std::string printerStatusText(LONG status);
// The bits set in the first octet of hrPrinterDetectedErrorState, highest first ("none").
std::string errorStateText(BYTE octet);
// The printer's state in one phrase as the status monitor puts it: from the device status, the
// printer status and, where the device warns or is down, the lowest error bit set.
std::string summaryText(LONG device, LONG printer, BYTE octet);
// prtAlertSeverityLevel.
std::string severityText(LONG severity);
// prtMarkerSuppliesLevel against prtMarkerSuppliesMaxCapacity (when the printer gave one).
std::string levelText(LONG level, LONG capacity, bool hasCapacity);

}  // namespace portwise
