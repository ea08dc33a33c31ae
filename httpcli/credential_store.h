// The process's remembered credentials: per server (host, port and path), and one entry for the
// proxy. Filled when the user asks to keep credentials typed for a request; every request of
// the process may then use them.
#pragma once

#include <string>

#include "httpcli/httpcli.h"

namespace httpcli {

// The key under which the proxy's credentials are kept.
ServerInfo proxyKey();

// Keeps the user name and password under `key` (replacing what was kept there); when both are
// empty nothing is kept.
void keepCredentials(const ServerInfo& key, const std::string& user, const std::string& password);
// The user name and password kept under `key`; false when there are none.
bool findCredentials(const ServerInfo& key, std::string& user, std::string& password);
// Forgets the credentials kept under `key`.
void forgetCredentials(const ServerInfo& key);

// Whether the user chose, in this process, to keep the credentials he typed: from then on the
// credentials of every request the server accepted are kept for that server.
bool keepingTypedCredentials();
void setKeepingTypedCredentials(bool keep);

}  // namespace httpcli
