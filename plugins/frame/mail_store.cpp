// The "ErrorEnv" values of a port.
#include "plugins/frame/mail_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "plugins/frame/port_commands.h"
#include "portkit/utility.h"

namespace frame {

namespace {

// Moves a port's error-mail settings between the fixed-size char fields of MailSettings and the
// registry values below "ErrorEnv". Reading starts from the defaults and overlays what the key
// holds, so a missing number keeps its default and a missing text becomes empty. Writing stores
// each value in turn and reports whether all of them succeeded. Both directions treat the POP3
// port, user and password as belonging to the POP3 server and handle them only when one is named.
constexpr DWORD kDefaultSmtpPort = 25, kDefaultPopPort = 110, kDefaultMailTimeout = 60;
// Buffer sizes the texts are read with, in bytes of UTF-16 with terminator.
constexpr DWORD kSendToBuffer = 512, kSmtpServerBuffer = 128, kLibraryBuffer = 522,
                kFunctionBuffer = 258, kPopServerBuffer = 128, kPopUserBuffer = 66;
// The POP3 password is kept sealed under this value, never in the clear.
constexpr const char* kPopPasswordValue = "POP Password";

// Copies ANSI text into a fixed field, cut at a character boundary, zero-padded.
template <size_t N>
void setField(CHAR (&field)[N], const std::string& text) {
    // The whole field is zeroed first and only N - 1 bytes are offered to the copy, so the last
    // byte stays a terminator whatever the length of the text.
    std::memset(field, 0, N);
    mbsncpyNBytes(field, text.c_str(), N - 1);
}

// Stops at N, so a field filled to its last byte without a terminator is not read past its end.
template <size_t N>
std::string field(const CHAR (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

}  // namespace

MailSettings defaultMailSettings() {
    MailSettings mail;
    std::memset(&mail, 0, sizeof mail);
    mail.smtpPort = kDefaultSmtpPort;
    mail.popPort = kDefaultPopPort;
    mail.timeout = kDefaultMailTimeout;
    return mail;
}

MailSettings readMailSettings(const MonitorKey& port) {
    // The defaults come first because getDword leaves its target alone when a value is absent or
    // of another type: without "SMTP Port" the port stays 25.
    MailSettings mail = defaultMailSettings();
    MonitorKey env = port.open("ErrorEnv");
    if (!env.valid()) return mail;
    env.getDword("EnableMail", mail.enableMail);
    setField(mail.sendTo, env.getString("Send To", kSendToBuffer));
    setField(mail.smtpServer, env.getString("SMTP Server", kSmtpServerBuffer));
    env.getDword("SMTP Port", mail.smtpPort);
    setField(mail.popServer, env.getString("POP Server", kPopServerBuffer));
    if (mail.popServer[0]) {
        env.getDword("POP Port", mail.popPort);
        setField(mail.popUser, env.getString("POP User", kPopUserBuffer));
        std::string password = readSecret(env, kPopPasswordValue);
        setField(mail.popPassword, password);
        std::fill(password.begin(), password.end(), '\0');
    }
    env.getDword("TimeOut", mail.timeout);
    env.getDword("EnableUser", mail.enableUser);
    setField(mail.libraryPath, env.getString("Library Path", kLibraryBuffer));
    setField(mail.functionName, env.getString("Function Name", kFunctionBuffer));
    return mail;
}

bool writeMailSettings(const MonitorKey& port, const MailSettings& mail) {
    MonitorKey env = port.create("ErrorEnv");
    bool ok = env.valid();
    // The call stands before `&& ok` so that a failed write does not skip the values after it. On
    // an invalid key each setter returns false by itself.
    ok = env.setDword("EnableMail", mail.enableMail) && ok;
    ok = env.setString("Send To", field(mail.sendTo)) && ok;
    ok = env.setString("SMTP Server", field(mail.smtpServer)) && ok;
    ok = env.setDword("SMTP Port", mail.smtpPort) && ok;
    // The log-in is kept only with the server it is for: without one, no password stays behind.
    const bool pop = mail.popServer[0] != 0;
    ok = env.setString("POP Server", field(mail.popServer)) && ok;
    // Without a server the port goes back to 110 and user and password are written as empty texts,
    // replacing what an earlier server left.
    ok = env.setDword("POP Port", pop ? mail.popPort : kDefaultPopPort) && ok;
    ok = env.setString("POP User", pop ? field(mail.popUser) : std::string()) && ok;
    std::string password = pop ? field(mail.popPassword) : std::string();
    ok = writeSecret(env, kPopPasswordValue, password) && ok;
    std::fill(password.begin(), password.end(), '\0');
    ok = env.setDword("TimeOut", mail.timeout) && ok;
    ok = env.setDword("EnableUser", mail.enableUser) && ok;
    ok = env.setString("Library Path", field(mail.libraryPath)) && ok;
    ok = env.setString("Function Name", field(mail.functionName)) && ok;
    return ok;
}

void terminateMailTexts(MailSettings& mail) {
    // The fields are one-byte characters, so sizeof less one is the index of the last character. A
    // full field loses that character; a shorter text is unchanged.
    mail.sendTo[sizeof mail.sendTo - 1] = mail.smtpServer[sizeof mail.smtpServer - 1] = 0;
    mail.popServer[sizeof mail.popServer - 1] = mail.popUser[sizeof mail.popUser - 1] = 0;
    mail.popPassword[sizeof mail.popPassword - 1] = 0;
    mail.libraryPath[sizeof mail.libraryPath - 1] = 0;
    mail.functionName[sizeof mail.functionName - 1] = 0;
}

}  // namespace frame
