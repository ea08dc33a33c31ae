// The plain utility functions of the common library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "portkit/utility.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::TempHome;

TEST(AddressCheck, IpAddresses) {
    struct Case {
        const char* text;
        const char* normal;  // null when refused
    } cases[] = {
        {"010.001.002.003", "10.1.2.3"},
        {"192.168.0.1", "192.168.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.", nullptr},
        {".1.2.3", nullptr},
        {"1.2.3.4a", nullptr},
        {"1.2.-3.4", nullptr},
        {"99999999999.1.1.1", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        // A writable copy is needed because the function changes its argument; a string literal
        // must not be passed. The longest case has 17 characters.
        char text[32];
        std::strcpy(text, c.text);
        EXPECT_EQ(CmCheckIPAddress(text), c.normal ? TRUE : FALSE) << c.text;
        EXPECT_STREQ(text, c.normal ? c.normal : c.text) << c.text;
    }
}

TEST(AddressCheck, HostNames) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"host-1.example", true},
        {"-a.b", true},
        {"a-.b", false},
        {"a..b", false},
        {"a.b.", false},
        {"a b", false},
        {"300.1.1.1", true},
        {".a", false},
        {"", false},
        {"a_b.c", true},
        {"a._b", true},
        {"a_.b", false},
        {"printer", true},
        {"1.2.3", true},
        {"a-", false},
        {"1234.1.1.1", true},
        {"a.b-", false},
        {"a+b", false},
        {"\xC3\xA4.example", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(CmCheckDNSName(c.text), c.valid ? static_cast<int>(std::strlen(c.text)) : 0)
            << c.text;

    // Half-width katakana are letters on a Japanese system.
    winplat::setAnsiCodePage(CP_SHIFT_JIS);
    // In Shift-JIS 0xB1 and 0xB2 are one letter each, so the length is 2 + 1 + 1 = 4. In UTF-8 the
    // same bytes form no valid character, and the name is refused below.
    EXPECT_EQ(CmCheckDNSName("\xB1\xB2-1"), 4);
    winplat::setAnsiCodePage(CP_UTF8);
    EXPECT_EQ(CmCheckDNSName("\xB1\xB2-1"), 0);
}

// Valid addresses give their length, others 0. Exactly one @ is needed with text on both sides,
// and a plus sign is refused. The longest accepted address has 1018 + 5 = 1023 characters.
TEST(AddressCheck, MailAddresses) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"admin@printer.example", true},
        {"first.last@example", true},
        {"a@b@example", false},
        {"first+tag@example", false},
        {"@example", false},
        {"admin@", false},
        {"admin", false},
        {"admin@.example", false},
        {std::string(1018, 'a') + "@b.cd", true},   // 1023 characters
        {std::string(1019, 'a') + "@b.cd", false},  // 1024 characters
    };
    for (auto& c : cases)
        EXPECT_EQ(CmCheckMailAddr(c.text.c_str()), c.valid ? static_cast<int>(c.text.size()) : 0)
            << c.text.size();
}

// The size counts the terminator. Every started group of 3 input bytes takes 4 characters, so
// "user:pass" with 9 bytes needs 12 + 1 = 13, and 12 is too small. The last case has bytes above
// 0x7F, which must not be sign-extended: their bits split into 63, 63, 59 and 61, written "//79".
TEST(Base64, EncodesWithinTheOutputSize) {
    struct Case {
        const char* input;
        DWORD size;
        const char* expected;  // null when the output does not fit
    } cases[] = {
        {"abc", 5, "YWJj"},
        {"ab", 5, "YWI="},
        {"ab", 4, nullptr},
        {"a", 5, "YQ=="},
        {"", 1, ""},
        {"user:pass", 13, "dXNlcjpwYXNz"},
        {"user:pass", 12, nullptr},
        {"\xFF\xFE\xFD", 5, "//79"},
    };
    for (auto& c : cases) {
        char out[64];
        // A value neither outcome produces, so the checks below prove that the function sets the
        // error itself: 0 on success, ERROR_BUFFER_OVERFLOW when the output doesn't fit.
        SetLastError(12345);
        BOOL ok = CmEncodeBase64(c.input, c.size, out);
        EXPECT_EQ(ok, c.expected ? TRUE : FALSE) << c.input << " in " << c.size;
        if (c.expected) {
            EXPECT_STREQ(out, c.expected);
            EXPECT_EQ(GetLastError(), 0u);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
        }
    }
}

TEST(Base64, DecodesGroupsIntoThreeBytesEach) {
    char out[16];
    ASSERT_TRUE(CmDecodeBase64("dXNlcjpwYXNz", 11, out));  // 3 groups need more than 10 bytes
    EXPECT_STREQ(out, "user:pass");
    // The size is judged by whole groups and not by the text that comes out, so 10 is refused
    // although "user:pass" and its terminator take just 10 bytes.
    EXPECT_FALSE(CmDecodeBase64("dXNlcjpwYXNz", 10, out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));

    // Filled with a visible character so that the zero bytes expected below must have been written
    // by the call.
    std::memset(out, 'x', sizeof out);
    ASSERT_TRUE(CmDecodeBase64("YWI=", 5, out));  // padding decodes to zero bytes
    // Four bytes are compared: 'a', 'b', the zero that stands for the padding, and the terminator.
    // The result has no length of its own, so a caller can't tell padding from real zero bytes.
    EXPECT_EQ(std::string(out, 4), std::string("ab\0\0", 4));
    ASSERT_TRUE(CmDecodeBase64("YWI", 5, out));  // a short group is completed with zeros
    EXPECT_EQ(std::string(out, 3), std::string("ab\0", 3));
    ASSERT_TRUE(CmDecodeBase64("", 1 + 1, out));
    EXPECT_EQ(out[0], 0);
}

// The maximum is in bytes, and a character that would be cut by it is left out whole. The
// terminator is written only if there is room after the text, as with strncpy, so a caller whose
// text may fill the buffer must add it. With "a" and a three-byte character in UTF-8, a maximum of
// 3 copies just "a" and no terminator, while 4 copies both characters, again without one.
TEST(Text, CopyCutsAtCharacterBoundaries) {
    struct Case {
        UINT page;
        const char* source;
        size_t max;
        std::string copied;
        bool terminated;
    } cases[] = {
        {CP_SHIFT_JIS, "a\x82\xA0", 3, "a\x82\xA0", false},
        {CP_SHIFT_JIS, "a\x82\xA0", 2, "a", false},
        {CP_SHIFT_JIS, "a\x82\xA0", 4, "a\x82\xA0", true},
        {CP_SHIFT_JIS, "\xB1\xB2", 1, "\xB1", false},
        {CP_UTF8, "a\xE3\x81\x82", 3, "a", false},
        {CP_UTF8, "a\xE3\x81\x82", 4, "a\xE3\x81\x82", false},
        {CP_UTF8, "\xC3\xBC\xC3\xBC", 3, "\xC3\xBC", false},
        {CP_UTF8, "abc", 10, "abc", true},
        {CP_UTF8, "abc", 0, "", false},
    };
    for (auto& c : cases) {
        winplat::setAnsiCodePage(c.page);
        char out[16];
        // The filler shows whether a terminator was written: the byte after the copied text is
        // either 0 or still '#'.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(mbsncpyNBytes(out, c.source, c.max), out);
        EXPECT_EQ(std::string(out, c.copied.size()), c.copied) << c.source << " max " << c.max;
        EXPECT_EQ(out[c.copied.size()], c.terminated ? '\0' : '#') << c.source << " max " << c.max;
    }
    // The code page outlives this test, so it is set back for the ones that follow.
    winplat::setAnsiCodePage(CP_UTF8);
}

TEST(Text, LogAppendsAndCutsLongLines) {
    TempHome home;
    std::string log = home.path() + "/port.log";
    ASSERT_TRUE(LogOutString(log.c_str(), "job %d sent\n", 7));
    ASSERT_TRUE(LogOutString(log.c_str(), "%s", std::string(600, 'x').c_str()));
    std::string content = readFile(log);
    // The second call adds to the file and doesn't replace it. Its 600 characters are cut to 511,
    // and no line end is added: a caller that wants one puts it in the format, as the first call
    // does.
    EXPECT_EQ(content, "job 7 sent\n" + std::string(511, 'x'));
    // A missing folder is not created; the call reports failure.
    EXPECT_FALSE(LogOutString((home.path() + "/missing/port.log").c_str(), "x"));
}

TEST(Resources, HelpPathSitsInTheSystemFolder) {
    TempHome home;
    std::string expected = winplat::toWindowsPath(home.path() + "/system") + "\\PORTWISE.HLP";
    char buffer[MAX_PATH];
    ASSERT_TRUE(CmHelpFilePath(buffer, sizeof buffer));
    EXPECT_EQ(buffer, expected);
    // The size must have room for the terminator: the length plus 1 is just enough, the bare
    // length is refused.
    EXPECT_TRUE(CmHelpFilePath(buffer, static_cast<DWORD>(expected.size() + 1)));
    EXPECT_FALSE(CmHelpFilePath(buffer, static_cast<DWORD>(expected.size())));
}

TEST(Resources, LanguageLibraryFallbackOrder) {
    char text[64];
    // The default language first, then English.
    setenv("PORTWISE_INSTALL_DIR", (binFolder() + "/testres").c_str(), 1);
    // 0x0411 is Japanese and 0x0407 below is German. The testres folder has only the Japanese
    // library.
    winplat::setDefaultLangId(0x0411);
    HMODULE japanese = LoadResourceLibrary("CLib");
    ASSERT_NE(japanese, nullptr);
    LoadStringA(japanese, 401, text, sizeof text);
    EXPECT_STREQ(text, "ポートモニタ");
    FreeLibrary(japanese);
    winplat::setDefaultLangId(0x0407);
    EXPECT_EQ(LoadResourceLibrary("CLib"), nullptr);  // neither German nor English there

    unsetenv("PORTWISE_INSTALL_DIR");
    // The default language is still German here, so getting the English library proves the
    // fallback and not a direct match.
    HMODULE english = LoadResourceLibrary("CLib");
    ASSERT_NE(english, nullptr);
    LoadStringA(english, 401, text, sizeof text);
    EXPECT_STREQ(text, "Portwise Port Monitor");
    FreeLibrary(english);
    winplat::setDefaultLangId(0);

    // The caption comes from the language library, else from the library's own texts.
    struct Case {
        std::vector<std::string> env;
        std::string caption;
    } cases[] = {
        {{}, "Portwise Port Monitor\n"},
        {{"PORTWISE_INSTALL_DIR=" + binFolder() + "/testres", "PORTWISE_LANGID=0411"},
         "ポートモニタ\n"},
        {{"PORTWISE_INSTALL_DIR=" + binFolder() + "/testres", "PORTWISE_LANGID=0407"},
         "Portwise\n"},
    };
    for (auto& c : cases) {
        // The caption is read in a child process, which the language set in this one doesn't
        // reach; the folder and language go through its environment instead. The line end in the
        // expected texts comes from the probe's printf.
        auto run = runProgram("portkit_probe", {}, c.env);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.caption);
    }
}

// The list keeps only pointers to the data, here to local variables, and finds entries by address
// and not by value. The nodes come from new and belong to the list once added.
TEST(NodeList, AppendFindDeleteAndRemoveAll) {
    int a = 1, b = 2, c = 3;
    // An empty list is a null head. AddList takes the address of head so that it can set it for
    // the first node; later nodes go to the end, and the added node is returned.
    CNodeList* head = nullptr;
    (new CNodeList(&a))->AddList(&head);
    (new CNodeList(&b))->AddList(&head);
    CNodeList* last = (new CNodeList(&c))->AddList(&head);
    EXPECT_EQ(head->GetInfo(), &a);
    EXPECT_EQ(head->GetLast(), last);
    EXPECT_EQ(head->FindData(&b)->GetInfo(), &b);
    EXPECT_EQ(head->GetNextNode()->FindData(&a), nullptr);  // only from the node onwards

    EXPECT_TRUE(head->DeleteData(&head, &b));  // a middle node
    EXPECT_EQ(head->GetNextNode(), last);
    // The call deletes the very node it is made on, so head is passed by address and updated.
    // Another pointer to the old first node would be invalid afterwards.
    EXPECT_TRUE(head->DeleteData(&head, &a));  // the head moves on
    EXPECT_EQ(head, last);
    // The entry was removed above, so the result is FALSE and the list stays as it is.
    EXPECT_FALSE(head->DeleteData(&head, &b));
    (new CNodeList(&a))->AddList(&head);
    // Frees the node it is called on too, so head must not be used after this.
    head->RemoveAll();  // the leak checker sees anything left behind
}

}  // namespace
