// What "portwise snmp" and "portwise status" share: the agent from the command line, the user's
// community, and objects, values and results as people read them.
#pragma once

#include <string>

#include "snmp/snmpmgr/snmpmgr.h"

namespace portwise {

// HOST or HOST:PORT ([v6]:PORT for IPv6) as an agent address and a port (161 unless given).
bool snmpAgentAddress(const std::string& text, Ovaddr& agent, WORD& port);
// The user's community, or "public" when none is set; empty when the stored one does not open.
std::string storedSnmpCommunity();
// The name of an object of our descriptions, else its handle in hex.
std::string snmpObjectName(DWORD handle);
// A value: numbers, dotted OIDs and addresses, quoted printable text, else hex bytes.
std::string snmpValueText(const OvMibValue* value);
// An engine result in words with its code.
std::string snmpStatusText(LONG status);

}  // namespace portwise
