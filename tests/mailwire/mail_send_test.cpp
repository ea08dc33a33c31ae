// The common library's mail call: the mail sender loaded by name only when a mail is to go out,
// and one call giving one mail at the aiosmtpd sink.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail_peers.h"
#include "portkit/mail_settings.h"

namespace {

using namespace mailtest;

bool mailSenderMapped() {
    return slurp("/proc/self/maps").find("libmailout.so") != std::string::npos;
}

// The first mail the sink received, decoded; empty when none came within `seconds`.
std::string firstMail(const SmtpSink& sink, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (!sink.events("data").empty()) return sink.decoded(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

TEST(CmMailSend, MailOffSendsNothingAndLeavesTheMailSenderUnloaded) {
    testing_support::TempHome home;
    SmtpSink sink(home.path(), {});
    if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
    MailSettings settings = settingsFor(sink.port(), "ops@example.test");
    settings.enableMail = 0;
    EXPECT_EQ(CmMailSend(&settings, "the printer is out of paper"), 0);
    EXPECT_FALSE(mailSenderMapped());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(sink.events("open").empty());
}

TEST(CmMailSend, OneCallGivesOneMailWithTheReport) {
    testing_support::TempHome home;
    SmtpSink sink(home.path(), {});
    if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
    MailSettings settings = settingsFor(sink.port(), "ops@example.test");
    const char* report = "The printer refused the connection.\r\nPrinter: Laser 2\r\nJob: 7";
    ASSERT_EQ(CmMailSend(&settings, report), 1);
    EXPECT_TRUE(mailSenderMapped());
    std::string mail = firstMail(sink);
    EXPECT_EQ(mail,
              "Print job error\nThe printer refused the connection.\nPrinter: Laser 2\nJob: 7\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.events("data").size(), 1u);
    EXPECT_EQ(sink.events("rcpt"), std::vector<std::string>{"ops@example.test"});
}

// Mails handed over from several threads at once, before the mail sender was loaded: each one
// arrives.
TEST(CmMailSend, FirstCallsFromSeveralThreadsAllGoOut) {
    testing_support::TempHome home;
    SmtpSink sink(home.path(), {});
    if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
    MailSettings settings = settingsFor(sink.port(), "ops@example.test");
    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = CmMailSend(&settings, "report"); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(4, 1));
    for (int i = 0; i < 600 && sink.events("data").size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.events("data").size(), 4u);
}

}  // namespace
