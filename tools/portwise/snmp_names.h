// Object names for "portwise snmp": the objects of our MIB descriptions by the names people know.
#pragma once

#include <string>

#include "win/types.h"

namespace portwise {

struct SnmpName {
    const char* name;
    DWORD handle;
};

// Null when the name (exact case) is not one of ours.
const SnmpName* snmpNameByText(const std::string& text);
const SnmpName* snmpNameByHandle(DWORD handle);

}  // namespace portwise
