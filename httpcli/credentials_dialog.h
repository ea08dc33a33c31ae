// The credentials dialog of processes where a user sits (UI processes): asks for the user name
// and password a server (template 106) or the proxy (template 107) wants, from the "Http"
// language library. The HTTP client itself shows no dialog; a process that has a user makes this
// dialog its credentials prompt.
#pragma once

#include "win/types.h"

#define HTTPCLI_DIALOG_API __attribute__((visibility("default")))

// The dialogs' templates and controls in the language library.
#define IDD_HTTP_SERVER_CREDENTIALS 106
#define IDD_HTTP_PROXY_CREDENTIALS 107
#define IDC_HTTP_USER_NAME 1000
#define IDC_HTTP_PASSWORD 1001
#define IDC_HTTP_KEEP 1005
// The messages shown when OK is pressed with a field left empty.
#define IDS_HTTP_TYPE_USER_NAME 1000
#define IDS_HTTP_TYPE_PASSWORD 1001

extern "C" {
// Makes the dialog this process's credentials prompt (HttpSetCredentialPrompt). It shows while a
// user sits at the process, over the foreground window, on the request's thread; without one it
// answers as a cancel.
HTTPCLI_DIALOG_API void HttpUseCredentialsDialog();
}
