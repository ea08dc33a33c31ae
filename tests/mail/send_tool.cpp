// A second process for the mail tests: sends one mail through the mail sender to a loopback SMTP
// port and waits until it is finished. Usage: mail_send_tool PORT RECIPIENT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mailout/mailout.h"
#include "win/windows.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    HMODULE module = LoadLibraryA("mailout.dll");
    auto send = reinterpret_cast<PFN_TarSendMail>(GetProcAddress(module, "TarSendMail"));
    auto active =
        reinterpret_cast<PFN_IsSendMailActive>(GetProcAddress(module, "IsSendMailActive"));
    if (!send || !active) return 3;
    MailSettings s{};
    s.enableMail = 1;
    std::snprintf(s.sendTo, sizeof s.sendTo, "%s", argv[2]);
    std::snprintf(s.smtpServer, sizeof s.smtpServer, "127.0.0.1");
    s.smtpPort = static_cast<DWORD>(std::atoi(argv[1]));
    s.timeout = 20;
    if (send(&s, "from another process", "Print error", "Port monitor") != 1) return 4;
    std::puts("accepted");
    std::fflush(stdout);
    // Bounded: the mail's own waits end within its time-out.
    for (int i = 0; i < 600 && active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return active() ? 5 : 0;
}
