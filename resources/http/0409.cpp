// English texts of the HTTP client library (tag "Http"): the credentials dialogs and their
// messages, the HTTP statuses a failed request reports, and the library's own codes.
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
#define HTTPCLI_CODE(number, name, text) {number, text},
#include "httpcli/errors.def"
#undef HTTPCLI_CODE
    {300, "HTTP 300: Multiple Choices"},
    {301, "HTTP 301: Moved Permanently"},
    {302, "HTTP 302: Found"},
    {303, "HTTP 303: See Other"},
    {304, "HTTP 304: Not Modified"},
    {305, "HTTP 305: Use Proxy"},
    {307, "HTTP 307: Temporary Redirect"},
    {400, "HTTP 400: Bad Request"},
    {401, "HTTP 401: Unauthorized"},
    {402, "HTTP 402: Payment Required"},
    {403, "HTTP 403: Forbidden"},
    {404, "HTTP 404: Not Found. Check the printer's path."},
    {405, "HTTP 405: Method Not Allowed"},
    {406, "HTTP 406: Not Acceptable"},
    {407, "HTTP 407: Proxy Authentication Required"},
    {408, "HTTP 408: Request Timeout"},
    {409, "HTTP 409: Conflict"},
    {410, "HTTP 410: Gone"},
    {411, "HTTP 411: Length Required"},
    {412, "HTTP 412: Precondition Failed"},
    {413, "HTTP 413: Request Entity Too Large"},
    {414, "HTTP 414: Request-URI Too Long"},
    {415, "HTTP 415: Unsupported Media Type"},
    {416, "HTTP 416: Range Not Satisfiable"},
    {417, "HTTP 417: Expectation Failed"},
    {426, "HTTP 426: Upgrade Required"},
    {428, "HTTP 428: Precondition Required"},
    {429, "HTTP 429: Too Many Requests. The printer is busy; try again later."},
    {431, "HTTP 431: Request Header Fields Too Large"},
    {451, "HTTP 451: Unavailable For Legal Reasons"},
    {500, "HTTP 500: Internal Server Error"},
    {501, "HTTP 501: Not Implemented"},
    {502, "HTTP 502: Bad Gateway"},
    {503, "HTTP 503: Service Unavailable"},
    {504, "HTTP 504: Gateway Timeout"},
    {505, "HTTP 505: HTTP Version Not Supported"},
    {511, "HTTP 511: Network Authentication Required"},
    {1000, "Please type a user name."},
    {1001, "Please type a password."},
    // A status with no text of its own gets the text of its class, %d being the status.
    {1300, "HTTP %d: the server sent the request elsewhere."},
    {1400, "HTTP %d: the server refused the request."},
    {1500, "HTTP %d: the server failed to carry out the request."},
    {2000, "User name:"},
    {2001, "Password:"},
    {2002, "Remember these credentials for this printer"},
    {2003, "Remember these credentials for the proxy"},
};

// The credentials dialogs: the printer's (106) and the proxy's (107). Controls 1000 (user
// name), 1001 (password) and 1005 (keep) are the ones the library fills in and reads.
const winplat::ResourceDialog kDialogs[] = {
    {106, R"(
dialog 0 0 232 104 "Printer sign-in" popup caption sysmenu center setforeground
static -1 7 7 218 18 "The printer asks who is sending. Type a user name and a password it knows."
static -1 7 31 60 10 @2000
edit 1000 70 29 155 12 limit=255
static -1 7 47 60 10 @2001
edit 1001 70 45 155 12 password limit=255
checkbox 1005 7 64 218 10 @2002
default ok 121 83 50 14 "OK"
button cancel 175 83 50 14 "Cancel"
)"},
    {107, R"(
dialog 0 0 232 104 "Proxy sign-in" popup caption sysmenu center setforeground
static -1 7 7 218 18 "The proxy server asks who is sending. Type a user name and a password it knows."
static -1 7 31 60 10 @2000
edit 1000 70 29 155 12 limit=255
static -1 7 47 60 10 @2001
edit 1001 70 45 155 12 password limit=255
checkbox 1005 7 64 218 10 @2003
default ok 121 83 50 14 "OK"
button cancel 175 83 50 14 "Cancel"
)"},
};
}  // namespace

PORTWISE_RESOURCES_WITH_DIALOGS(kStrings, nullptr, kDialogs)
