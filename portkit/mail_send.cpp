// The error report by mail: the mail sender library, loaded on the first mail and kept until the
// common library is unloaded.
#include <atomic>
#include <cstring>
#include <mutex>

#include "mailout/mailout.h"
#include "portkit/internal.h"
#include "portkit/mail_settings.h"
#include "win/windows.h"

namespace {

constexpr const char* kMailSenderFile = "mailout.dll";
// The mail's subject and the sender's name in the library's language resources.
constexpr UINT kTextSubject = 403, kTextSenderName = 404;
constexpr size_t kMaxHeaderText = 127;
constexpr WORD kMailSenderFault = 0xFFFF;

struct MailSender {
    HMODULE module = nullptr;
    PFN_TarSendMail send = nullptr;
    PFN_IsSendMailActive active = nullptr;
    PFN_SendMailStop stop = nullptr;
};

// Loading is serialised: two first mails at once load the library once. `loaded` is set last,
// so that a caller that sees it sees the entry points as well.
std::mutex loadLock;
MailSender sender;
std::atomic<bool> loaded{false};

const MailSender* mailSender() {
    if (loaded.load(std::memory_order_acquire)) return &sender;
    std::lock_guard<std::mutex> hold(loadLock);
    if (loaded.load(std::memory_order_relaxed)) return &sender;
    HMODULE module = LoadLibraryA(kMailSenderFile);
    if (!module) return nullptr;
    MailSender found{
        module, reinterpret_cast<PFN_TarSendMail>(GetProcAddress(module, "TarSendMail")),
        reinterpret_cast<PFN_IsSendMailActive>(GetProcAddress(module, "IsSendMailActive")),
        reinterpret_cast<PFN_SendMailStop>(GetProcAddress(module, "SendMailStop"))};
    if (!found.send || !found.active || !found.stop) {
        FreeLibrary(module);  // the next mail tries again
        return nullptr;
    }
    sender = found;
    loaded.store(true, std::memory_order_release);
    return &sender;
}

// A text of the library's resources for a mail header: at most 127 bytes, always terminated.
void headerText(UINT id, char (&text)[kMaxHeaderText + 1]) {
    text[0] = 0;
    LoadStringA(portkit::resourceModule(), id, text, sizeof text);
    text[kMaxHeaderText] = 0;
}

}  // namespace

namespace portkit {

void unloadMailSender() {
    std::lock_guard<std::mutex> hold(loadLock);
    if (!loaded.load(std::memory_order_relaxed)) return;
    try {
        if (sender.active()) sender.stop();  // waits for the mails still on their way
    } catch (...) {
    }
    FreeLibrary(sender.module);
    sender = MailSender{};
    loaded.store(false, std::memory_order_release);
}

}  // namespace portkit

extern "C" WORD CmMailSend(const MailSettings* settings, LPCSTR text) {
    if (!settings || !text || !settings->enableMail) return 0;
    try {
        const MailSender* mail = mailSender();
        if (!mail) return 0;
        char subject[kMaxHeaderText + 1], senderName[kMaxHeaderText + 1];
        headerText(kTextSubject, subject);
        headerText(kTextSenderName, senderName);
        return static_cast<WORD>(mail->send(settings, text, subject, senderName));
    } catch (...) {
        // Whatever goes wrong in the mail sender never reaches the job that failed.
        return kMailSenderFault;
    }
}
