// "portwise port add|show|set ipp": IPP ports, named by their printer's URL. Passwords never
// come from the command line: from a file, from standard input ("-"), or typed at a terminal.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "commands.h"
#include "mail_options.h"
#include "option_ranges.h"
#include "plugins/ipp/ipp_records.h"
#include "plugins/ipp/ipp_url.h"
#include "port_transceiver.h"
#include "win/windows.h"

namespace portwise {

namespace {

// Builds an IPP port's settings record from command-line options and exchanges it with the port
// monitor. addIpp fills an IppConfigRecord with defaults, lets applyIppOptions overwrite fields
// from args[3] on, and sends the record with IPP:AddPort; showIpp fetches such a record by port
// name with IPP:GetConfigPort and prints it. Errors travel as strings, where an empty one means
// success, so a caller must test the string before it uses the record or a password.
template <size_t N>
void setNarrow(CHAR (&out)[N], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// A password from FILE (its first line), from standard input for "-", or typed at the terminal
// when FILE is "prompt".
std::string readPassword(const std::string& source, const std::string& what, std::string& error) {
    // Failure shows in `error` alone: an overlong line is still returned, and an empty first line
    // gives an empty password without an error. `error` is not cleared here, so it must come in
    // empty.
    std::string line;
    if (source == "prompt") {
        if (!isatty(STDIN_FILENO)) {
            error = "no terminal to type the " + what + " password at";
            return {};
        }
        // The prompt goes to standard error, so that standard output keeps only the command's own
        // result, such as the URL addIpp prints.
        std::fprintf(stderr, "%s password: ", what.c_str());
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        // Only ECHO is cleared, so getline still gets a whole edited line. The old settings go
        // back right after the read; without that the terminal would stay silent after the program
        // ends.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::getline(std::cin, line);
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fprintf(stderr, "\n");
    } else if (source == "-") {
        std::getline(std::cin, line);
    } else {
        std::ifstream file(source);
        if (!file) {
            error = "cannot read the " + what + " password file " + source;
            return {};
        }
        std::getline(file, line);
    }
    // getline drops the '\n' only, so a file with CR LF line ends would leave a '\r' as the
    // password's last byte.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 257) error = "the " + what + " password is longer than 257 bytes";
    return line;
}

// Applies the IPP options from args[from] on to a record; empty, or why not.
std::string applyIppOptions(const Args& args, size_t from, IppConfigRecord& r) {
    // Options apply in order, so a later one overrides an earlier one. The first bad one ends the
    // loop with the fields before it already changed, so the caller must drop the record on a
    // non-empty result.
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--streaming" || a == "--spooled") {
            r.transferEncoding = a == "--streaming" ? kIppStreamed : kIppSpooled;
            continue;
        }
        // The name is checked before a value is asked for, so a mistyped last option is reported
        // as unknown and not as lacking a value.
        static const char* const kWithValue[] = {
            "--user",         "--password-file", "--proxy",       "--proxy-user",
            "--proxy-password-file", "--second", "--second-method", "--watch-jobs",
            "--jobs-interval"};
        if (std::find(std::begin(kWithValue), std::end(kWithValue), a) == std::end(kWithValue))
            return "unknown option '" + a + "'";
        if (i + 1 >= args.size()) return "option " + a + " needs a value";
        // The next argument is taken whatever it looks like, which lets "-" through as the value
        // of --password-file.
        const std::string& v = args[++i];
        std::string error;
        if (a == "--user") {
            if (v.size() > 128) return "the user name is longer than 128 characters";
            setWide(r.userName, v);
        } else if (a == "--password-file") {
            std::string password = readPassword(v, "printer", error);
            if (!error.empty()) return error;
            setNarrow(r.password, password);
        } else if (a == "--proxy") {
            // The last colon splits host from port: "proxy.local:8080" has it at index 11, which
            // gives the host "proxy.local" and port 8080. A value with no colon, or with one at
            // index 0, lacks the port or the host and is refused.
            size_t colon = v.rfind(':');
            DWORD port = 0;
            if (v == "none") {
                // Only the switch goes off; server and port keep what they held, and showIpp
                // prints "none" whenever `proxy` is 0.
                r.proxy = 0;
                continue;
            }
            if (colon == std::string::npos || colon == 0 || colon > 255 ||
                !checkedNumber("proxy port", v.substr(colon + 1), port).empty())
                return "bad proxy '" + v + "' for --proxy: give HOST:PORT (PORT 1 to 65535) or none";
            setWide(r.proxyServer, v.substr(0, colon));
            r.proxyPortNo = port;
            r.proxy = 1;
        } else if (a == "--proxy-user") {
            if (v.size() > 128) return "the proxy user name is longer than 128 characters";
            setWide(r.proxyUserName, v);
        } else if (a == "--proxy-password-file") {
            std::string password = readPassword(v, "proxy", error);
            if (!error.empty()) return error;
            setNarrow(r.proxyPassword, password);
        } else if (a == "--second") {
            std::string stored;
            // For "none" `stored` stays empty, so setNarrow clears the field and showIpp prints
            // "none" for it.
            if (v != "none") {
                std::string why = ipp::checkUrl(v, stored);
                if (!why.empty()) return "bad second printer '" + v + "': " + why;
            }
            setNarrow(r.secondPrinter, stored);
        } else if (a == "--second-method") {
            if (!(error = checkedNumber(a, v, r.secondMethod)).empty()) return error;
        } else if (a == "--watch-jobs") {
            if (!(error = checkedNumber(a, v, r.validJobsWatch)).empty()) return error;
        } else if (a == "--jobs-interval") {
            if (!(error = checkedNumber(a, v, r.jobsInterval)).empty()) return error;
        } else {
            return "unknown option '" + a + "'";
        }
    }
    return {};
}

int addIpp(const Args& args) {
    std::string url;
    // args[2] is read without a size check, so the caller must have made sure that a URL was
    // given. The port is named by what checkUrl leaves in `url`, not by the typed text.
    std::string why = ipp::checkUrl(args[2], url);
    if (!why.empty()) return fail(kExitUsage, "bad URL '" + args[2] + "': " + why);
    IppConfigRecord record{};
    // Defaults go in before the options, so that an option wins over them. The mail ports and
    // time-out can only come from here, since applyIppOptions refuses mail options as unknown.
    record.proxyPortNo = kIppDefaultProxyPort;
    record.validJobsWatch = 1;
    record.jobsInterval = kIppDefaultJobsInterval;
    record.mail.smtpPort = 25, record.mail.popPort = 110, record.mail.timeout = 60;
    std::string error = applyIppOptions(args, 3, record);
    if (!error.empty()) return optionError(error, "port add ipp");
    setWide(record.portName, url);
    Transceiver xcv;
    if (!xcv.open())
        return fail(kExitFailed, failure("cannot reach the port monitor", GetLastError()));
    DWORD status = xcv.call(u"IPP:AddPort", &record, sizeof record, nullptr, 0);
    std::memset(&record, 0, sizeof record);
    if (status == ERROR_DUP_NAME) return fail(kExitFailed, "port " + url + " exists already");
    if (status != ERROR_SUCCESS)
        return fail(kExitFailed, failure("cannot add port " + url, status, onPort(url)));
    std::printf("%s\n", url.c_str());
    return kExitOk;
}

int showIpp(Transceiver& xcv, const std::string& port) {
    IppConfigRecord r{};
    std::u16string name = winplat::utf8ToWide(port);
    // The input length is in bytes and counts the terminating zero: a name of 20 UTF-16 units is
    // sent as 42 bytes.
    if (DWORD status = xcv.call(u"IPP:GetConfigPort", name.c_str(), (name.size() + 1) * 2, &r,
                                sizeof r))
        return fail(kExitFailed, failure("cannot read port " + port, status, onPort(port)));
    // Looks at the first byte only and yields a fixed word, so the password itself does not reach
    // the output; an empty one counts as not set.
    auto set = [](const CHAR* password) { return password[0] ? "set" : "not set"; };
    // The strings behind these c_str() calls are temporaries that last until the printf call ends,
    // so the pointers may be used inside it but not kept.
    std::printf(
        "port: %s\ntransfer: %s\nuser: %s\npassword: %s\nproxy: %s\nproxy user: %s\n"
        "proxy password: %s\nsecond printer: %s\nsecond method: %u\nwatch jobs: %u\n"
        "jobs interval: %u\n",
        wideText(r.portName).c_str(), r.transferEncoding == kIppStreamed ? "streaming" : "spooled",
        wideText(r.userName).c_str(), set(r.password),
        r.proxy ? (wideText(r.proxyServer) + ":" + std::to_string(r.proxyPortNo)).c_str() : "none",
        wideText(r.proxyUserName).c_str(), set(r.proxyPassword),
        r.secondPrinter[0] ? r.secondPrinter : "none", r.secondMethod, r.validJobsWatch,
        r.jobsInterval);
    printMailSettings(r.mail);
    std::memset(&r, 0, sizeof r);
    return kExitOk;
}

}  // namespace portwise
