// The credentials dialog against real peers: a Digest front (lighttpd) to an IPP printer asks
// for the server's credentials (dialog 106), a proxy (tinyproxy) for its own (dialog 107). The
// test is a UI process: a scripted user sits at it and answers the dialogs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "httpcli/credentials_dialog.h"
#include "httpcli/httpcli.h"
#include "ipp_request.h"
#include "ippeve_peer.h"
#include "needs.h"
#include "test_home.h"
#include "ui/model.h"
#include "ui/scripted_user.h"
#include "win/dpapi.h"
#include "win/log.h"

namespace {

using namespace ipp_request;

using winui::ScriptedUser;

constexpr const char* kUser = "printer-user";
constexpr const char* kPassword = "Digest-s3cret-71";
constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "Proxy-s3cret-72";
// The name the test's callback seals a kept password under, as a port's settings would.
constexpr const char* kSealName = "IppPasswd";

// What the caller's callback stored: the user name and the sealed password.
struct Kept {
    int calls = 0;
    std::string user, sealedPassword, proxyUser, sealedProxyPassword;
};
Kept kept;

void keepSealed(HttpRequestIdentifier* request, DWORD) {
    AuthInfo typed{};
    ++kept.calls;
    ASSERT_TRUE(HttpRequestCredentials(request, &typed));
    kept.user = typed.userName;
    kept.proxyUser = typed.proxyUserName;
    if (typed.password[0]) {
        ASSERT_TRUE(winplat::sealNamed(typed.password, kSealName, kept.sealedPassword));
    }
    if (typed.proxyPassword[0]) {
        ASSERT_TRUE(winplat::sealNamed(typed.proxyPassword, kSealName, kept.sealedProxyPassword));
    }
}

std::string opened(const std::string& sealed) {
    std::string clear;
    return winplat::unsealNamed(sealed, kSealName, clear) ? clear : "(does not open)";
}

ServerInfo serverInfo(int port, const char* path) {
    ServerInfo server{};
    std::snprintf(server.host, sizeof server.host, "127.0.0.1");
    server.port = static_cast<USHORT>(port);
    std::snprintf(server.path, sizeof server.path, "%s", path);
    return server;
}

// A Get-Printer-Attributes request with no credentials of the caller's; 1 when it was answered
// with success and its whole body came.
int askPrinter(const ServerInfo& server, const std::string& printerUri, bool withCallback,
               HttpStatus& status, ServerInfo* proxy = nullptr) {
    const std::string body = ippRequest(kGetPrinterAttributes, printerUri, "", 1);
    AuthInfo none{};
    CredentialCallback callback{7, keepSealed};
    HttpRequestIdentifier* request = nullptr;
    status = HttpStatus{};
    int ok = HttpClientStartRequest(server, static_cast<unsigned>(body.size()), body.data(),
                                    HTTP_MODE_CONTENT_LENGTH, "HTTP/1.1", &none,
                                    static_cast<unsigned>(body.size()), proxy,
                                    withCallback ? &callback : nullptr, &request, &status) &&
             HttpClientEndRequest(request, &status);
    char buffer[HTTP_RECEIVE_MAX];
    for (int result = HTTP_RECEIVE_MORE; ok && result == HTTP_RECEIVE_MORE;) {
        unsigned got = 0;
        result = HttpClientReceiveData(request, {sizeof buffer, buffer}, &got, &status);
        ok = result != HTTP_RECEIVE_FAILED;
    }
    HttpCloseConnection(request);
    return ok;
}

const winui::ControlView* control(const winui::DialogView& view, int id) {
    for (const auto& c : view.controls)
        if (c.id == id) return &c;
    return nullptr;
}

// The dialog as it opens: a password edit, and the keep box offered (ticked) only with a callback.
void expectFreshDialog(const winui::DialogView& view, UINT templateId, bool keepOffered) {
    EXPECT_EQ(view.templateId, templateId);
    const winui::ControlView* password = control(view, 1001);
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->style & ES_PASSWORD);
    const winui::ControlView* keep = control(view, 1005);
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->enabled, keepOffered);
    EXPECT_EQ(keep->check, keepOffered ? BST_CHECKED : BST_UNCHECKED);
}

// A request that succeeds with the user at the process shown no dialog (one would be left
// waiting, and be a problem of the user's).
void expectAnsweredAskingNobody(const std::function<int()>& request) {
    ScriptedUser user;
    user.setPatience(std::chrono::milliseconds(200));
    EXPECT_TRUE(request());
    EXPECT_TRUE(user.problems().empty()) << user.problems().front();
}

class CredentialsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        kept = Kept{};
        if (!printer.error().empty()) SKIP_OUTSIDE_CI(printer.error());
        HttpUseCredentialsDialog();  // a UI process: its user is asked through the dialog
    }
    void TearDown() override {
        // No password went to the log.
        std::string log = std::filesystem::exists(winplat::logFile())
                              ? testing_support::readFile(winplat::logFile())
                              : std::string();
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        EXPECT_EQ(log.find(kProxyPassword), std::string::npos);
    }

    testing_support::TempHome home;
    IppEvePeer printer;
    HttpStatus status{};
};

}  // namespace

TEST_F(CredentialsDialog, TheServerDialogAsksOnceAndKeepsWhatTheServerTook) {
    ScriptPeer front("digest", {std::to_string(printer.port()), kUser, kPassword},
                     "/usr/sbin/lighttpd");
    if (!front.error().empty()) SKIP_OUTSIDE_CI(front.error());
    const ServerInfo server = serverInfo(front.port(), "ipp/print");
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(front.port()) + "/ipp/print";

    // Nobody sits at the process (the spooler): nobody is asked, the challenge is refused.
    EXPECT_FALSE(askPrinter(server, uri, true, status));
    EXPECT_EQ(status.code, HTTP_ERR_SERVER_AUTH);

    {
        // OK with the user name left empty is refused with a message; then the right ones.
        ScriptedUser user;
        user.in(106)
            .look([](const winui::DialogView& v) { expectFreshDialog(v, 106, true); })
            .type(1001, kPassword)
            .ok()
            .in(0)
            .answer(IDOK)
            .in(106)
            .type(1000, kUser)
            .check(1005)
            .ok();
        ASSERT_TRUE(askPrinter(server, uri, true, status)) << status.code;
        EXPECT_EQ(status.code, 200);
        EXPECT_EQ(status.challenge, 401);
        EXPECT_TRUE(user.finished());
        EXPECT_TRUE(user.problems().empty()) << user.problems().front();
        ASSERT_EQ(user.messageBoxes().size(), 1u);
        EXPECT_EQ(user.messageBoxes()[0].caption, "HTTP Error");
        EXPECT_EQ(user.messageBoxes()[0].text, "Please type a user name.");
    }
    // The callback got them once the server had taken them, and stored the password sealed.
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.user, kUser);
    EXPECT_EQ(kept.sealedPassword.find(kPassword), std::string::npos);
    EXPECT_EQ(opened(kept.sealedPassword), kPassword);

    // The process keeps them: the next request to the server asks nobody.
    expectAnsweredAskingNobody([&] { return askPrinter(server, uri, true, status); });

    // Once they are forgotten the user is asked again: wrong ones, though ticked to be kept,
    // end the request with 82 and are kept nowhere; so the next request asks again.
    RemoveAuthInfo(&server);
    {
        ScriptedUser user;
        user.in(106).type(1000, kUser).type(1001, "wrong").check(1005).ok();
        EXPECT_FALSE(askPrinter(server, uri, true, status));
        EXPECT_EQ(status.code, HTTP_ERR_SERVER_AUTH);
        EXPECT_TRUE(user.finished());
    }
    {
        ScriptedUser user;
        user.in(106).cancel();
        EXPECT_FALSE(askPrinter(server, uri, true, status));
        EXPECT_EQ(status.code, HTTP_ERR_SERVER_AUTH);
        EXPECT_TRUE(user.finished());
    }
    EXPECT_EQ(kept.calls, 1);
}

TEST_F(CredentialsDialog, TheProxyDialogAsksForTheProxysCredentials) {
    ScriptPeer proxyPeer("proxy", {kProxyUser, kProxyPassword}, "/usr/bin/tinyproxy");
    if (!proxyPeer.error().empty()) SKIP_OUTSIDE_CI(proxyPeer.error());
    ServerInfo proxy = serverInfo(proxyPeer.port(), "");
    const ServerInfo server = serverInfo(printer.port(), "ipp/print");
    const std::string uri = printer.printerUri();

    {
        // Without a callback there is nothing to keep them for: the box is not offered.
        ScriptedUser user;
        user.in(107)
            .look([](const winui::DialogView& v) { expectFreshDialog(v, 107, false); })
            .type(1000, kProxyUser)
            .type(1001, kProxyPassword)
            .ok();
        ASSERT_TRUE(askPrinter(server, uri, false, status, &proxy)) << status.code;
        EXPECT_EQ(status.challenge, 407);
        EXPECT_TRUE(user.finished());
    }
    EXPECT_EQ(kept.calls, 0);
    {
        // Nothing was kept, so the user is asked again; this time they are kept.
        ScriptedUser user;
        user.in(107)
            .look([](const winui::DialogView& v) { expectFreshDialog(v, 107, true); })
            .type(1000, kProxyUser)
            .type(1001, kProxyPassword)
            .ok();
        ASSERT_TRUE(askPrinter(server, uri, true, status, &proxy)) << status.code;
        EXPECT_TRUE(user.finished());
    }
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.proxyUser, kProxyUser);
    EXPECT_EQ(kept.sealedProxyPassword.find(kProxyPassword), std::string::npos);
    EXPECT_EQ(opened(kept.sealedProxyPassword), kProxyPassword);
    expectAnsweredAskingNobody([&] { return askPrinter(server, uri, true, status, &proxy); });
}
