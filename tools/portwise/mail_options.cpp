// The error-mail options of "portwise port set" and the mail lines of "portwise port show".
#include "mail_options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "option_ranges.h"
#include "portkit/utility.h"

namespace portwise {

namespace {

// Turns mail options into a MailSettings record, checks that the record is complete and prints it.
// takeMailOptions changes only the fields whose options are given, so it can work on settings
// already stored, and it passes arguments that are not its own on to `rest`. checkMailComplete
// belongs after it, because options may come in any order and a missing partner shows only once
// they are all applied. Text enters the fixed-size fields through setText and leaves them through
// text, which both keep to the field's bounds.
constexpr DWORD kSmtpDefaultPort = 25, kPop3DefaultPort = 110;

// Clears the whole field first, so a shorter value leaves nothing of a longer old one behind. At
// most N - 1 bytes are copied to keep a terminating zero; callers check the length beforehand, as
// the excess would be cut without a word.
template <size_t N>
void setText(CHAR (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// strnlen stops at the field's end, so a field filled to its last byte without a zero is still
// read within its bounds.
template <size_t N>
std::string text(const CHAR (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Printable ASCII only: a line break or another control would end a command or a header.
bool printable(const std::string& s) {
    // The space is refused too, and so is a byte from 0x80 up, whether char is signed or not. An
    // empty string passes.
    return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// One recipient: local@domain, nothing that could close the address or start another.
bool validAddress(const std::string& a) {
    // An empty string fails because it has no '@'. The ';' has to be refused because the stored
    // list uses it between addresses.
    size_t at = a.find('@');
    return printable(a) && at != std::string::npos && at > 0 && at + 1 < a.size() &&
           a.find('@', at + 1) == std::string::npos &&
           a.find_first_of("<>;,\"()[]\\") == std::string::npos;
}

// A mail server: a host name or a dotted IPv4 address, with an optional ":PORT".
std::string parseServer(const std::string& option, const std::string& value, size_t maxChars,
                        std::string& host, DWORD& port) {
    const std::string why = "bad server '" + value + "' for " + option +
                            ": give HOST[:PORT], a host name or a dotted IPv4 address of up to " +
                            std::to_string(maxChars) + " characters and a TCP port 1 to 65535";
    // "mail:2525" has its last colon at index 4, which gives the host "mail" and port 2525.
    // Without a colon substr takes the whole value and `port` keeps the default the caller put in.
    size_t colon = value.rfind(':');
    host = value.substr(0, colon);
    if (colon != std::string::npos) {
        std::string digits = value.substr(colon + 1);
        // The order of these tests matters: only one to five digits reach stoul, which would throw
        // on an empty string or on a number too large for it.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 5 || std::stoul(digits) < 1 || std::stoul(digits) > 65535)
            return why;
        port = static_cast<DWORD>(std::stoul(digits));
    }
    if (host.empty() || host.size() > maxChars || !printable(host)) return why;
    // CmCheckIPAddress takes a writable buffer, hence the copy. A value of digits and dots alone
    // must pass as an IPv4 address, so "1.2.3" is not tried as a host name.
    std::string copy = host;
    bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric ? !CmCheckIPAddress(copy.data()) : !CmCheckDNSName(host.c_str())) return why;
    return {};
}

}  // namespace

std::string takeMailOptions(const Args& args, size_t from, MailSettings& mail, Args& rest) {
    static const char* const kMailOptions[] = {"--mail-to", "--smtp", "--pop3", "--pop3-user",
                                               "--pop3-password-file", "--mail", "--mail-from"};
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(std::begin(kMailOptions), std::end(kMailOptions), a) ==
            std::end(kMailOptions)) {
            // A name that is not a mail option is no error here; it goes to `rest` in its order,
            // for the caller to judge.
            rest.push_back(a);
            // The value of another option stays with it, even when it reads like one of ours.
            if (i + 1 < args.size() && !looksLikeOption(args[i + 1]) && a.rfind("--", 0) == 0)
                rest.push_back(args[++i]);
            continue;
        }
        // Refused before a value is asked for, so that the reason shows even when --mail-from
        // stands last.
        if (a == "--mail-from")
            return "--mail-from is not supported: a port's mail settings hold no sender address, "
                   "and its mails go out with an empty sender";
        if (i + 1 >= args.size()) return "option " + a + " needs a value";
        const std::string& v = args[++i];
        if (a == "--mail") {
            if (v != "on" && v != "off") return "bad value '" + v + "' for --mail: give on or off";
            mail.enableMail = v == "on" ? 1 : 0;
        } else if (a == "--mail-to") {
            std::string list;
            // The <= gives a trailing comma or an empty value one more round with an empty
            // address, which validAddress refuses. For "a@b,c@d" `comma` is 3, then 7 (the end),
            // so `at` goes 0, 4, 8 and the list becomes "a@b;c@d".
            for (size_t at = 0; at <= v.size();) {
                size_t comma = std::min(v.find(',', at), v.size());
                std::string address = v.substr(at, comma - at);
                if (!validAddress(address))
                    return "bad address '" + address + "' for --mail-to: give NAME@DOMAIN[,...] "
                           "without spaces, line breaks or <>;\"";
                list += (list.empty() ? "" : ";") + address;
                at = comma + 1;
            }
            // The field is written only after the whole list has passed; >= leaves a byte for the
            // terminating zero.
            if (list.size() >= sizeof mail.sendTo)
                return "too many addresses for --mail-to: at most " +
                       std::to_string(sizeof mail.sendTo - 1) + " characters in all";
            setText(mail.sendTo, list);
        } else if (a == "--smtp" || a == "--pop3") {
            if (a == "--pop3" && v == "none") {  // the log-in goes with its server
                setText(mail.popServer, "");
                setText(mail.popUser, "");
                setText(mail.popPassword, "");
                mail.popPort = kPop3DefaultPort;
                continue;
            }
            std::string host;
            // Starts from the protocol's default and not from the stored port: "--smtp mail" sets
            // port 25 even if 2525 was set before.
            DWORD port = a == "--smtp" ? kSmtpDefaultPort : kPop3DefaultPort;
            std::string error = parseServer(a, v, sizeof mail.smtpServer - 1, host, port);
            if (!error.empty()) return error;
            // Both server fields must have the same size, or this conditional would not bind to
            // setText's array reference. The smtpServer limit given to parseServer therefore holds
            // for popServer too.
            setText(a == "--smtp" ? mail.smtpServer : mail.popServer, host);
            (a == "--smtp" ? mail.smtpPort : mail.popPort) = port;
        } else if (a == "--pop3-user") {
            if (v.size() >= sizeof mail.popUser || !printable(v))
                return "bad user for --pop3-user: up to " + std::to_string(sizeof mail.popUser - 1) +
                       " characters without spaces or line breaks";
            setText(mail.popUser, v);
        } else {  // --pop3-password-file
            std::string error;
            std::string password = readPassword(v, "POP3", error);
            // Both verdicts are kept in flags so that the string can be overwritten before the
            // returns below.
            bool fits = password.size() < sizeof mail.popPassword;
            bool clean = std::all_of(password.begin(), password.end(),
                                     [](char c) { return c >= ' ' && c != 0x7F; });
            if (fits && clean) setText(mail.popPassword, password);
            std::fill(password.begin(), password.end(), '\0');
            if (!error.empty()) return error;
            if (!fits)
                return "the POP3 password is longer than " +
                       std::to_string(sizeof mail.popPassword - 1) + " bytes";
            if (!clean) return "the POP3 password holds a line break or another control";
        }
    }
    return {};
}

std::string checkMailComplete(const MailSettings& mail) {
    // Checked even with mail off; the tests after the next line apply only when mail is on, so a
    // port can be set up step by step and switched on last.
    if (!mail.popServer[0] && (mail.popUser[0] || mail.popPassword[0]))
        return "a POP3 user or password needs a POP3 server: give --pop3 HOST[:PORT]";
    if (!mail.enableMail) return {};
    if (!mail.sendTo[0]) return "mail on needs recipients: give --mail-to ADDR[,ADDR]";
    if (!mail.smtpServer[0]) return "mail on needs a mail server: give --smtp HOST[:PORT]";
    // A password is not asked for: a server with a user alone passes.
    if (mail.popServer[0] && !mail.popUser[0])
        return "a POP3 log-in needs a user: give --pop3-user U, or --pop3 none";
    return {};
}

void printMailSettings(const MailSettings& mail) {
    std::string to = text(mail.sendTo);
    // Shows the stored list with commas, the form --mail-to takes, so the line can be given back
    // to it.
    std::replace(to.begin(), to.end(), ';', ',');
    std::string smtp = mail.smtpServer[0]
                           ? text(mail.smtpServer) + ":" + std::to_string(mail.smtpPort)
                           : std::string("none");
    std::string pop3 = mail.popServer[0]
                           ? text(mail.popServer) + ":" + std::to_string(mail.popPort)
                           : std::string("none");
    std::printf("mail: %s\nmail to: %s\nsmtp: %s\npop3: %s\npop3 user: %s\npop3 password: %s\n"
                "mail timeout: %u\n",
                mail.enableMail ? "on" : "off", to.empty() ? "none" : to.c_str(), smtp.c_str(),
                pop3.c_str(), mail.popUser[0] ? text(mail.popUser).c_str() : "none",
                mail.popPassword[0] ? "set" : "not set", mail.timeout);
}

}  // namespace portwise
