// The credentials dialog: asks the user at the process for the user name and password a server
// (template 106) or the proxy (template 107) wants, from the "Http" language library.
#pragma once

#include <string>

#include "win/types.h"

// The dialogs' templates and controls in the language library.
#define IDD_HTTP_SERVER_CREDENTIALS 106
#define IDD_HTTP_PROXY_CREDENTIALS 107
#define IDC_HTTP_USER_NAME 1000
#define IDC_HTTP_PASSWORD 1001
#define IDC_HTTP_KEEP 1005
// The messages shown when OK is pressed with a field left empty.
#define IDS_HTTP_TYPE_USER_NAME 1000
#define IDS_HTTP_TYPE_PASSWORD 1001

namespace httpcli {

// What the dialog starts with, and what the user typed.
struct TypedCredentials {
    std::string user;
    std::string password;
    bool keep = false;  // the user asked to keep them
    ~TypedCredentials();  // the password does not stay behind in freed memory
};

// Whether a user sits at the process to answer the dialog (a UI process); in the spooler there
// is none.
bool userPresent();

// Shows the dialog over the foreground window, filled with `typed`, on the calling thread; the
// keep box is offered (and ticked) only when `offerKeep`. True after OK with both fields
// filled in, `typed` then holding what was typed; false when the user cancelled or the dialog
// could not be shown.
bool askForCredentials(bool forProxy, bool offerKeep, TypedCredentials& typed);

// The "Http" language library (the library's own module when there is none).
HMODULE textLibrary();

}  // namespace httpcli
