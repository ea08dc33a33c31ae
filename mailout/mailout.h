// The mail sender's exports: one background thread per mail, sent one at a time across processes.
#pragma once

#include "portkit/mail_settings.h"
#include "win/types.h"

#define MAILOUT_API __attribute__((visibility("default")))

extern "C" {
// Accepts a mail (texts in the active code page; the caller's buffers are copied) and sends it on
// a thread of its own. 1 when accepted; 0 when memory ran out, or (ERROR_INVALID_PARAMETER) for a
// missing text or a recipient or header text that holds a line break or another control.
MAILOUT_API int TarSendMail(const MailSettings* settings, LPCSTR body, LPCSTR subject,
                            LPCSTR senderName);
// What TarSendMailTranscript hands its caller: one line of the exchanges at a time.
typedef void (*PFN_MailTranscriptLine)(void* context, LPCSTR line);
// Sends a mail as TarSendMail does, but on the caller's thread, and tells `line` what each step
// sent and what the server answered (a password masked, the message by its size), then how the
// mail ended. 1 when the server took the mail, else 0.
MAILOUT_API int TarSendMailTranscript(const MailSettings* settings, LPCSTR body, LPCSTR subject,
                                      LPCSTR senderName, PFN_MailTranscriptLine line,
                                      void* context);
// 1 while accepted mails are not finished, else 0.
MAILOUT_API int IsSendMailActive();
// Asks every mail of this process to stop (a connect still being retried gives up, a connected
// exchange runs to its end) and returns 0 once all have finished.
MAILOUT_API int SendMailStop();
}

typedef int (*PFN_TarSendMail)(const MailSettings*, LPCSTR, LPCSTR, LPCSTR);
typedef int (*PFN_IsSendMailActive)();
typedef int (*PFN_SendMailStop)();
typedef int (*PFN_TarSendMailTranscript)(const MailSettings*, LPCSTR, LPCSTR, LPCSTR,
                                         PFN_MailTranscriptLine, void*);
