// The IPP port's configuration: the URL rules, the three transceive commands, the registry
// values and their defaults, and passwords at rest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.h"
#include "ipp_fixture.h"
#include "spooler/server.h"
#include "plugins/ipp/ipp_url.h"

namespace {

using namespace ipp_testing;

// Three functions are held to one set of rules: checkUrl turns what was typed into the stored form
// or gives a reason, isStoredUrl recognises that form, and splitUrl takes it apart.
TEST(IppUrl, TypedUrlsAreCheckedAndStoredInOneForm) {
    struct Case {
        const char* typed;
        const char* stored;  // null: refused
        const char* why;     // part of the reason when refused
    };
    // The first case shows the tidying: spaces around a path segment go, the one inside becomes
    // %20, the doubled slash collapses and the last slash is dropped, so "/ a b //queue/" is
    // stored as "/a%20b/queue". A lone "/" is accepted and dropped, while a URL typed with no
    // slash after the host is refused. The scheme keeps its letter case.
    const Case cases[] = {
        {"http://192.0.2.7/ a b //queue/", "http://192.0.2.7/a%20b/queue", nullptr},
        {"ipp://192.0.2.7:631/x", "ipp://192.0.2.7:631/x", nullptr},
        {"http://192.0.2.7/", "http://192.0.2.7", nullptr},
        {"IPP://Printer.example/ipp/print", "IPP://Printer.example/ipp/print", nullptr},
        {"ipp://h:8631/ipp/print", "ipp://h:8631/ipp/print", nullptr},
        {"http://192.0.2.7", nullptr, "no path"},
        {"http://192.0.2.7 /x", nullptr, "space"},
        {"ipp:/h/x", nullptr, "scheme://"},
        {"ipp:///x", nullptr, "scheme://"},
        {"ipp://h:63a/x", nullptr, "port"},
        {"ipp://h:70000/x", nullptr, "above 65535"},
        {"ipp://h:1:2/x", nullptr, "scheme://"},
        {"ipp://h/x\ty", nullptr, "control"},
        {"ipp://h/x\x7f", nullptr, "control"},
        {"printer", nullptr, "scheme://"},
        {"/x:ipp://h/p", nullptr, "scheme://"},
        {"ipp://h", nullptr, "no path"},
        {"ipp://:631/x", nullptr, "no host"},
        {"ipp://h/x:12/y", "ipp://h/x:12/y", nullptr},  // a colon in the path is no port
        {"ipp://h/x:ab/y", nullptr, "path"},
        {"ipp://h:631/x:1/y", nullptr, "scheme://"},
        {"ipps://h/x", nullptr, "IPP over TLS is not supported yet"},
        {"HTTPS://h/x", nullptr, "IPP over TLS is not supported yet"},
        {"ftp://h/x", nullptr, "scheme 'ftp'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string stored;
        // An empty reason means accepted. On a refusal `stored` has to stay empty, so a caller
        // cannot pick up a half-built URL.
        std::string why = ipp::checkUrl(c.typed, stored);
        if (c.stored) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(stored, c.stored);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_EQ(stored, "");
        }
    }
    std::string stored;
    // 8 characters of scheme and host plus 1100 of path, 1108 in all: refused for its length, as
    // each character is fine by itself.
    EXPECT_NE(ipp::checkUrl("ipp://h/" + std::string(1100, 'q'), stored), "");
    // Stored forms are known as such, also one whose path was only "/".
    EXPECT_TRUE(ipp::isStoredUrl("http://192.0.2.7"));
    EXPECT_TRUE(ipp::isStoredUrl("ipp://h:631/x"));
    // A space that is not escaped and a doubled slash are both things checkUrl would have tidied,
    // so neither URL can be a stored one.
    EXPECT_FALSE(ipp::isStoredUrl("ipp://h/a b"));
    EXPECT_FALSE(ipp::isStoredUrl("ipp://h//x"));

    struct Split {
        const char* url;
        const char* scheme;
        const char* host;
        uint32_t port;
        const char* path;
    };
    // Without a port in the URL the scheme decides, in either letter case: 631 for ipp, 80 for
    // http. For ipps, which checkUrl refuses, the port is 0. The path keeps its leading slash and
    // its %20 escapes, and is empty for a stored URL that has none.
    const Split splits[] = {
        {"ipp://h/ipp/print", "ipp", "h", 631, "/ipp/print"},
        {"http://h/x", "http", "h", 80, "/x"},
        {"HTTP://h/x", "HTTP", "h", 80, "/x"},
        {"ipp://h:8000/a%20b", "ipp", "h", 8000, "/a%20b"},
        {"ipps://h/x", "ipps", "h", 0, "/x"},
        {"http://192.0.2.7", "http", "192.0.2.7", 80, ""},
        {"ipp://h/x:12/y", "ipp", "h", 631, "/x:12/y"},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(s.url);
        ipp::UrlParts parts = ipp::splitUrl(s.url);
        EXPECT_EQ(parts.scheme, s.scheme);
        EXPECT_EQ(parts.host, s.host);
        EXPECT_EQ(parts.port, s.port);
        EXPECT_EQ(parts.path, s.path);
    }
}

// Runs the spooler and its server inside the test process and talks to the monitor through `xcv`.
// The monitor is installed once in SetUp, while start() and stop() can be repeated within a test
// to act out a restart over the same home folder.
class IppConfig : public ::testing::Test {
protected:
    void SetUp() override {
        installMonitor(home);
        start();
    }
    // A failed ASSERT leaves only this function. Called from SetUp it keeps the test body from
    // running; called from a test body, the test goes on to its next line.
    void start() {
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(xcv.open());
    }
    // The reverse of start(): the client goes first, then the server, then the spooler the server
    // refers to.
    void stop() {
        xcv.close();
        server.stop();
        spooler.stop();
    }
    void TearDown() override { stop(); }
    // The URL itself is the key's name. Its slashes do not split it, since the registry separates
    // keys by backslashes.
    static std::string portKey(const std::string& url) { return kMonitorKey + "\\Ports\\" + url; }

    TempHome home;
    spool::Spooler spooler;
    // Holds a reference to `spooler`, so it has to be declared after it and is destroyed before
    // it.
    spool::SpoolerServer server{spooler};
    Xcv xcv;
};

TEST_F(IppConfig, EveryValueRoundTripsAndSurvivesARestart) {
    const std::string url = "ipp://127.0.0.1:8631/ipp/print";
    // The numbers set below differ from the defaults that DefaultsForValuesNeverWritten expects
    // (proxy port 3128 against 8080, jobs interval 30 against 10, job watch 0 against 1), so a
    // value lost on the way cannot pass for one that was stored.
    IppConfigRecord r = newRecord(url);
    setWide(r.userName, "alice");
    // The last two bytes are one non-ASCII letter in UTF-8; the password has to come back byte for
    // byte.
    setNarrow(r.password, "s3cret-\xC3\xA4");
    setWide(r.proxyServer, "proxy.example");
    setWide(r.proxyUserName, "bob");
    setNarrow(r.proxyPassword, "pr0xy");
    r.proxy = 1;
    r.proxyPortNo = 3128;
    r.transferEncoding = 1;
    r.validJobsWatch = 0;
    r.jobsInterval = 30;
    r.mail.enableMail = 1;
    setNarrow(r.mail.sendTo, "ops@example.org");
    r.secondMethod = 1;
    setNarrow(r.secondPrinter, "ipp://127.0.0.1:8632/ipp/print");
    ASSERT_EQ(xcv.add(r), ERROR_SUCCESS);

    auto same = [&](const IppConfigRecord& got) {
        EXPECT_EQ(wideText(got.portName), url);
        EXPECT_EQ(wideText(got.userName), "alice");
        EXPECT_STREQ(got.password, "s3cret-\xC3\xA4");
        EXPECT_EQ(wideText(got.proxyServer), "proxy.example");
        EXPECT_EQ(wideText(got.proxyUserName), "bob");
        EXPECT_STREQ(got.proxyPassword, "pr0xy");
        EXPECT_EQ(got.proxy, 1u);
        EXPECT_EQ(got.proxyPortNo, 3128u);
        EXPECT_EQ(got.transferEncoding, 1u);
        EXPECT_EQ(got.validJobsWatch, 0u);
        EXPECT_EQ(got.jobsInterval, 30u);
        EXPECT_EQ(got.mail.enableMail, 1u);
        EXPECT_STREQ(got.mail.sendTo, "ops@example.org");
        EXPECT_EQ(got.secondMethod, 1u);
        EXPECT_STREQ(got.secondPrinter, "ipp://127.0.0.1:8632/ipp/print");
    };
    IppConfigRecord got{};
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    same(got);

    // The URL's parts, the protocol, and the passwords sealed: never their clear text.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, portKey(url).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    auto dword = [&](const char* name) {
        // A value that is missing leaves 0xDEAD here, so it cannot be mistaken for a stored 0.
        DWORD v = 0xDEAD, size = 4;
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        return v;
    };
    auto text = [&](const char* name) {
        char v[256] = {};
        // One byte of the zeroed buffer is held back, so the text ends in a null even if the
        // stored value has none.
        DWORD size = sizeof v - 1;
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size);
        return std::string(v);
    };
    EXPECT_EQ(dword("Protocol"), 2u);
    EXPECT_EQ(dword("PortNr"), 8631u);
    // The value's name is spelled this way in the registry; with the spelling changed, the lookup
    // would miss it.
    EXPECT_EQ(dword("TransferEncording"), 1u);
    EXPECT_EQ(text("Schema Name"), "ipp");
    EXPECT_EQ(text("Server Name"), "127.0.0.1");
    EXPECT_EQ(text("Directory Name"), "/ipp/print");
    RegCloseKey(key);
    for (const char* value : {"IppPasswd", "ProxyPasswd"}) {
        std::string stored = regBytes(portKey(url), value);
        // Longer than either clear text, which are 9 and 5 bytes. Both values are then searched
        // for both passwords, which would also catch one stored under the other's name.
        EXPECT_GT(stored.size(), 16u) << value;
        EXPECT_EQ(stored.find("s3cret"), std::string::npos);
        EXPECT_EQ(stored.find("pr0xy"), std::string::npos);
    }
    struct stat st{};
    ASSERT_EQ(stat(winplat::machineKeyFile().c_str(), &st), 0);
    // Masked to the permission bits: the owner may read and write the key file, group and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Changed values are written; the port comes back with them after a restart.
    r.transferEncoding = 0;
    // An emptied password has to replace the old one, while the proxy's, unchanged in the record,
    // has to stay.
    setNarrow(r.password, "");
    ASSERT_EQ(xcv.set(r), ERROR_SUCCESS);
    stop();
    start();
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    EXPECT_EQ(got.transferEncoding, 0u);
    EXPECT_STREQ(got.password, "");
    EXPECT_STREQ(got.proxyPassword, "pr0xy");
    std::u16string name = winplat::utf8ToWide(url);
    // The size is in bytes and counts the terminator: 30 characters give (30 + 1) * 2 = 62.
    // ERROR_DUP_NAME is this command's way of saying that the port exists.
    EXPECT_EQ(xcv.call(u"IsPortExist", name.c_str(), (name.size() + 1) * 2, nullptr, 0),
              static_cast<DWORD>(ERROR_DUP_NAME));
}

TEST_F(IppConfig, DefaultsForValuesNeverWritten) {
    // A port key with nothing but its protocol: what a port written by hand, or by an older
    // version, has.
    const std::string url = "http://127.0.0.1/printers/lab";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, portKey(url).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The same protocol number that the test above reads back from a port added through the
    // monitor.
    DWORD ipp = 2;
    RegSetValueExA(key, "Protocol", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ipp), 4);
    RegCloseKey(key);
    // The key was written past the monitor, so the spooler is started afresh with the key in
    // place.
    stop();
    start();
    IppConfigRecord got{};
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    EXPECT_EQ(got.proxyPortNo, 8080u);
    EXPECT_EQ(got.transferEncoding, 0u);
    EXPECT_EQ(got.validJobsWatch, 1u);
    EXPECT_EQ(got.jobsInterval, 10u);
    EXPECT_EQ(got.proxy, 0u);
    EXPECT_STREQ(got.password, "");
    EXPECT_EQ(got.mail.smtpPort, 25u);
}

TEST_F(IppConfig, RefusalsLeaveEverythingAsItWas) {
    const std::string url = "ipp://127.0.0.1/ipp/print";
    IppConfigRecord r = newRecord(url);
    setWide(r.userName, "first");
    ASSERT_EQ(xcv.add(r), ERROR_SUCCESS);

    // A second add of the same URL: 52, and the first port's values stay.
    setWide(r.userName, "second");
    EXPECT_EQ(xcv.add(r), static_cast<DWORD>(ERROR_DUP_NAME));
    IppConfigRecord got{};
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    EXPECT_EQ(wideText(got.userName), "first");

    // Sizes: a short record 87; a small output 122 with the size needed.
    EXPECT_EQ(xcv.call(u"IPP:AddPort", &r, sizeof r - 1, nullptr, 0),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD needed = 0;
    // The output size given is 4000, less than the 5504 bytes a whole record needs.
    EXPECT_EQ(xcv.get(url, got, 4000, &needed), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 5504u);
    DWORD done = 0;
    // The command's output is one DWORD, so 2 bytes are too few and 4 are asked for.
    EXPECT_EQ(xcv.call(u"IPP:SetConfigPort", &r, sizeof r, &done, 2, &needed),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(xcv.call(u"IPP:SetConfigPort", &r, 100, &done, 4),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A URL that breaks the rules (or is not in its stored form) is no port name: nothing is
    // written.
    for (const char* bad : {"ipp://h /x", "ipp://h:99999/x", "ipp://h/a b", "ipp://h/x\n",
                            "ipp://h/x/"}) {
        SCOPED_TRACE(bad);
        IppConfigRecord badRecord = newRecord(bad);
        EXPECT_EQ(xcv.add(badRecord), static_cast<DWORD>(ERROR_INVALID_NAME));
        HKEY key;
        EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, portKey(bad).c_str(), 0, KEY_READ, &key),
                  ERROR_SUCCESS);
    }
    // Setting a port that does not exist makes none.
    IppConfigRecord other = newRecord("ipp://127.0.0.1/other");
    EXPECT_EQ(xcv.set(other), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Deleting the port removes its key.
    std::u16string name = winplat::utf8ToWide(url);
    // This is the port whose add was refused a second time above, so the delete also shows that it
    // was still there.
    EXPECT_EQ(xcv.call(u"DeletePort", name.c_str(), (name.size() + 1) * 2, nullptr, 0),
              ERROR_SUCCESS);
    HKEY key;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, portKey(url).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
}

}  // namespace

namespace {

using testing_support::runProgram;
using testing_support::RunResult;

// Follows one port through the command-line tool, from add and show to set and delete, and checks
// what was stored through `xcv`. Passwords reach the tool from a file or from standard input.
TEST_F(IppConfig, PortCommandsNeverShowOrTakeAPasswordOnTheCommandLine) {
    const std::string url = "ipp://127.0.0.1:8631/ipp/print";
    std::string passwordFile = home.path() + "/printer-password";
    testing_support::writeFile(passwordFile, "file-secret\n");
    RunResult added = runProgram(
        "portwise",
        {"port", "add", "ipp", "ipp://127.0.0.1:8631/ ipp //print/", "--streaming", "--user",
         "alice", "--password-file", passwordFile, "--proxy", "127.0.0.1:3128", "--proxy-user",
         "bob", "--proxy-password-file", "-", "--second", "ipp://127.0.0.1:8632/ipp/print",
         "--second-method", "1", "--watch-jobs", "0", "--jobs-interval", "30"},
        {}, "stdin-secret\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, "ipp://127.0.0.1:8631/ipp/print\n");  // as it is stored

    IppConfigRecord got{};
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    // Both passwords were given with a line end, which is not part of what is stored.
    EXPECT_STREQ(got.password, "file-secret");
    EXPECT_STREQ(got.proxyPassword, "stdin-secret");
    EXPECT_EQ(got.transferEncoding, 1u);
    EXPECT_EQ(got.proxy, 1u);
    EXPECT_EQ(got.proxyPortNo, 3128u);
    EXPECT_EQ(got.secondMethod, 1u);
    EXPECT_EQ(got.jobsInterval, 30u);

    RunResult shown = runProgram("portwise", {"port", "show", url});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("password: set"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("proxy: 127.0.0.1:3128"), std::string::npos) << shown.out;
    // Both passwords contain "secret", so this one search covers the printer's and the proxy's.
    EXPECT_EQ(shown.out.find("secret"), std::string::npos) << shown.out;

    // Only the two options given may change anything: --spooled turns the transfer encoding from 1
    // to 0 and "none" switches the proxy off.
    RunResult changed = runProgram("portwise", {"port", "set", url, "--spooled", "--proxy", "none"});
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
    ASSERT_EQ(xcv.get(url, got), ERROR_SUCCESS);
    EXPECT_EQ(got.transferEncoding, 0u);
    EXPECT_EQ(got.proxy, 0u);
    EXPECT_STREQ(got.password, "file-secret");  // kept through the change

    // Bad input: a clear error, and nothing written.
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    // Each entry is appended to "port add ipp". The first four break the URL rules; the others
    // have a good URL and fail on an option or its value.
    const Bad bad[] = {
        {{"ipp://h ost/x"}, "space"},
        {{"ipp://h/x\x01"}, "control"},
        {{"ipp:///x"}, "scheme://host"},
        {{"ipp://h:65536/x"}, "above 65535"},
        {{"ipp://h/x", "--password", "p"}, "unknown option"},
        {{"ipp://h/x", "--password-file", home.path() + "/missing"}, "cannot read"},
        {{"ipp://h/x", "--proxy", "nohostport"}, "HOST:PORT"},
        {{"ipp://h/x", "--second", "http://x"}, "second printer"},
        {{"ipp://h/x", "--password-file", "prompt"}, "no terminal"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> args = {"port", "add", "ipp"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        RunResult r = runProgram("portwise", args);
        // Exit code 2 stands for bad input. The second add below is well formed but refused
        // because the port exists, and ends with 1.
        EXPECT_EQ(r.exitCode, 2) << b.args[0];
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    RunResult again = runProgram("portwise", {"port", "add", "ipp", url});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    RunResult list = runProgram("portwise", {"port", "list"});
    EXPECT_EQ(list.out.find("ipp://h"), std::string::npos) << list.out;

    EXPECT_EQ(runProgram("portwise", {"port", "delete", url}).exitCode, 0);
    RunResult gone = runProgram("portwise", {"port", "show", url});
    EXPECT_NE(gone.exitCode, 0);
}

}  // namespace
