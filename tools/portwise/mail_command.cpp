// "portwise mail test PORT": one test report through the port's mail settings, with what was
// sent at each step and what the server answered.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "mail_options.h"
#include "mailout/mailout.h"
#include "messages.h"
#include "win/windows.h"

namespace portwise {

namespace {

// Sends one fixed test report with a port's stored mail settings and shows the exchange as it
// runs. runMail checks the command's form and hands the port name to testMail, which reads the
// settings, makes sure there are recipients and a server, and finds the sender in mailout.dll at
// run time. The sender gets printLine as its callback, which flushes each line so that it shows at
// once even through a pipe.
void printLine(void*, LPCSTR line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int testMail(const std::string& port) {
    MailSettings mail{};
    if (DWORD status = readPortMail(port, mail))
        return fail(kExitFailed, failure("cannot read port " + port, status, onPort(port)));
    // Reads on into the message below: "port P has no mail server: give it with --smtp ...".
    // Recipients are named first when both are missing.
    std::string missing = !mail.sendTo[0]       ? "recipients: give them with --mail-to ADDR"
                          : !mail.smtpServer[0] ? "mail server: give it with --smtp HOST[:PORT]"
                                                : "";
    if (!missing.empty()) {
        std::memset(&mail, 0, sizeof mail);
        return fail(kExitFailed, "port " + port + " has no " + missing + " (portwise port set " +
                                     port + " ...)");
    }
    HMODULE module = LoadLibraryA("mailout.dll");
    // A library that does not load and one without the function both leave `send` null, so one
    // check covers them.
    auto send = module ? reinterpret_cast<PFN_TarSendMailTranscript>(
                             GetProcAddress(module, "TarSendMailTranscript"))
                       : nullptr;
    if (!send) {
        std::memset(&mail, 0, sizeof mail);
        return fail(kExitFailed, lastError("cannot load the mail sender"));
    }
    if (!mail.enableMail)
        std::printf("mail is off for port %s: the test report is sent all the same\n",
                    port.c_str());
    const std::string subject = "Test report from port " + port;
    const std::string body = "This is a test report from portwise.\r\nPort: " + port +
                             "\r\nWhen a job on this port fails, its report comes like this.\r\n";
    int sent = send(&mail, body.c_str(), subject.c_str(), "portwise", printLine, nullptr);
    std::memset(&mail, 0, sizeof mail);
    // Only a result of 1 counts as sent.
    return sent == 1 ? kExitOk : kExitFailed;
}

}  // namespace

int runMail(const Args& args) {
    if (args.size() == 2 && args[0] == "test") return testMail(args[1]);
    for (const std::string& a : args)
        if (looksLikeOption(a)) return unknownOption(a, "mail");
    return fail(kExitUsage, "usage: portwise mail test PORT");
}

}  // namespace portwise
