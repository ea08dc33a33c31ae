// English texts of the common port-monitor library (tag "CLib").
#include "win/module.h"

namespace {
// Supplies the shared library's English texts and its two dialog templates, both handed to the
// resource macro at the end. The texts from 10004 up are numbered by the Windows Sockets error
// codes themselves, so a code serves directly as the string number: a connect that times out gives
// 10060, which is the text about the connection timing out. Renumbering one of these would break
// that match. The numbers 401 and 404 hold the same words for different uses, the message box
// caption and the mail's sender name, so either can change alone.
const winplat::ResourceString kStrings[] = {
    {401, "Portwise Port Monitor"},
    {402, "Printer details:"},
    // The error mail's subject and sender name.
    {403, "Print job error"},
    {404, "Portwise Port Monitor"},
    // The printer's own error state, one text per condition it reports.
    {500, "The printer asks for service."},
    {501, "The printer is offline."},
    {502, "Paper is jammed in the printer."},
    {503, "A door of the printer is open."},
    {504, "The printer is out of toner."},
    {505, "The printer is low on toner."},
    {506, "The printer is out of paper."},
    {507, "The printer is low on paper."},
    {508, "The printer reports an error."},
    // Windows Sockets errors.
    {10004, "The network call was interrupted."},
    {10009, "The socket handle is not valid."},
    {10013, "Access to the network was denied."},
    {10014, "A network address or buffer is not valid."},
    {10022, "A network argument is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The network operation would block."},
    {10036, "A network operation is in progress."},
    {10037, "The network operation is already in progress."},
    {10038, "The handle is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The message is too long for the network."},
    {10041, "The protocol is the wrong type for the socket."},
    {10042, "The network option is not known."},
    {10043, "The protocol is not supported."},
    {10044, "The socket type is not supported."},
    {10045, "The operation is not supported on the socket."},
    {10046, "The protocol family is not supported."},
    {10047, "The address family is not supported."},
    {10048, "The network address is already in use."},
    {10049, "The network address is not available."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10052, "The network connection was reset."},
    {10053, "The connection was aborted by this computer."},
    {10054, "The connection was reset by the printer."},
    {10055, "No buffer space is available for the network."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down."},
    {10059, "Too many references to a network object."},
    {10060, "The connection to the printer timed out."},
    {10061, "The printer refused the connection."},
    {10062, "A network name could not be translated."},
    {10063, "A network name is too long."},
    {10064, "The printer is down."},
    {10065, "There is no route to the printer."},
    {10066, "The directory is not empty."},
    {10067, "Too many processes use the network."},
    {10068, "Too many users."},
    {10069, "The disk quota is exceeded."},
    {10070, "The file handle is stale."},
    {10071, "The item is not available locally."},
    {10091, "The network subsystem is not ready."},
    {10092, "This version of Windows Sockets is not supported."},
    {10093, "Windows Sockets has not been started."},
    {10101, "The printer is shutting the connection down."},
};
}

namespace {
// The wait-progress window: shown while a long request runs; the bar is control 1000.
const winplat::ResourceDialog kDialogs[] = {
    // Never shown: the printer's error state is waited for in it.
    {103, R"(
dialog 0 0 120 24 "Printer" popup hidden
static -1 4 8 112 10 "Asking the printer..."
)"},
    {102, R"(
dialog 0 0 186 52 "Please wait" popup caption hidden
static -1 8 8 170 10 "Waiting for the printer to answer..."
progress 1000 8 24 170 10
)"},
};
}  // namespace

// Dialog 102 is created hidden because CRespWait::OnTimeOut shows it after the first second, and
// only over a visible parent; a request that ends sooner never flashes a window. Its bar must keep
// the control number that CRespWait sends its range and position messages to, or the bar would
// stand still. The template has no button, so the user cannot end the wait from it with a click.
PORTWISE_RESOURCES_WITH_DIALOGS(kStrings, nullptr, kDialogs)
