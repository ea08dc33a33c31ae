// Private-profile files: lookups, defaults, lists and rewrites.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::readFile;
using testing_support::TempHome;
using testing_support::writeFile;

// Reads, lists and rewrites INI files through the private-profile calls. The fixture writes a
// small file into a fresh home before each test, and the tests pass its full path to the calls.
// List results arrive as strings that each end in a zero byte, with one more zero after the last,
// and splitList turns them into a vector for comparison. Rewrites are checked against the raw file
// text or by listing again. The last test uses a bare file name instead and writes from several
// threads.
std::vector<std::string> splitList(const char* buffer) {
    std::vector<std::string> out;
    // The step runs after the body, so out.back() is the entry just copied, and adding 1 skips its
    // terminator. An empty list starts with a zero byte and gives an empty vector. The buffer must
    // end in two zeros, or the loop would run past it.
    for (const char* p = buffer; *p; p += out.back().size() + 1) out.emplace_back(p);
    return out;
}

// The sample text carries the cases the lookups depend on: a comment, spaces around a key and
// value, a quoted value, a hexadecimal number and a blank line between sections. The path can only
// be built in SetUp, once home exists.
class Ini : public ::testing::Test {
protected:
    void SetUp() override {
        path = home.path() + "/LPRPORTM.INI";
        writeFile(path,
                  "; settings\r\n"
                  "[NoByteCount]\r\n"
                  "Server1 = 10.0.0.1 \r\n"
                  "quoted=\"  spaced  \"\r\n"
                  "number=0x1F\r\n"
                  "\r\n"
                  "[Other]\r\n"
                  "a=1\r\n");
    }
    TempHome home;
    std::string path;
};

TEST_F(Ini, LookupsAreCaseInsensitiveWithDefaults) {
    char buf[64];
    struct Case {
        const char* section;
        const char* key;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"nobytecount", "SERVER1", "x", "10.0.0.1"},  // spaces around key and value trimmed
        {"NoByteCount", "quoted", "", "  spaced  "},  // surrounding quotes removed
        {"NoByteCount", "missing", "fallback  ", "fallback"},  // default's trailing spaces go
        {"Missing", "a", "none", "none"},
        {"Other", "a", nullptr, "1"},
        {"Other", "b", nullptr, ""},
    };
    for (auto& c : cases) {
        // The result counts characters without the terminator, so the quoted value gives 2 + 6 + 2
        // = 10. A null fallback behaves like an empty one when the key is missing.
        DWORD n =
            GetPrivateProfileStringA(c.section, c.key, c.fallback, buf, sizeof buf, path.c_str());
        EXPECT_STREQ(buf, c.expected) << c.section << "/" << c.key;
        EXPECT_EQ(n, std::strlen(c.expected));
    }
    // The 0x prefix is honoured: 1 * 16 + 15 = 31.
    EXPECT_EQ(GetPrivateProfileIntA("NoByteCount", "number", 5, path.c_str()), 31u);
    EXPECT_EQ(GetPrivateProfileIntA("NoByteCount", "Server1", 5, path.c_str()),
              10u);  // leading digits
    EXPECT_EQ(GetPrivateProfileIntA("NoByteCount", "none", 5, path.c_str()), 5u);
    // A file that does not exist is treated like a missing key: the default is returned, here
    // empty, so the length is 0.
    EXPECT_EQ(GetPrivateProfileStringA("Other", "a", "", buf, sizeof buf,
                                       (home.path() + "/absent.ini").c_str()),
              0u);

    // A value cut to the buffer reports size - 1.
    EXPECT_EQ(GetPrivateProfileStringA("NoByteCount", "Server1", "", buf, 4, path.c_str()), 3u);
    EXPECT_STREQ(buf, "10.");
}

TEST_F(Ini, SectionAndKeyLists) {
    char buf[64];
    GetPrivateProfileSectionNamesA(buf, sizeof buf, path.c_str());
    EXPECT_EQ(splitList(buf), (std::vector<std::string>{"NoByteCount", "Other"}));
    // A null key asks for the names of the keys in the section instead of a value.
    GetPrivateProfileStringA("NOBYTECOUNT", nullptr, "", buf, sizeof buf, path.c_str());
    EXPECT_EQ(splitList(buf), (std::vector<std::string>{"Server1", "quoted", "number"}));
    GetPrivateProfileSectionA("other", buf, sizeof buf, path.c_str());
    EXPECT_EQ(splitList(buf), (std::vector<std::string>{"a=1"}));

    // A list that does not fit is cut and double-terminated; the result is size - 2.
    char small[10];
    // The whole list would need 8 + 7 + 7 bytes for the names and one closing zero, 23 in all, so
    // 10 bytes cannot hold it.
    EXPECT_EQ(
        GetPrivateProfileStringA("NoByteCount", nullptr, "", small, sizeof small, path.c_str()),
        8u);
    EXPECT_EQ(small[8], 0);
    EXPECT_EQ(small[9], 0);
}

TEST_F(Ini, WritesKeepTheRestOfTheFile) {
    // The four writes cover a new key, a changed key, a new section and, through the null value, a
    // removed key. Section and key names are matched without regard to case.
    ASSERT_TRUE(WritePrivateProfileStringA("nobytecount", "server2", "10.0.0.2", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "A", "2", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("New", "k", "v", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("NoByteCount", "quoted", nullptr, path.c_str()));
    // The text is compared byte for byte, so the comment, the spacing around Server1 and the blank
    // line must all survive. The new key goes after the last key of its section, ahead of that
    // blank line.
    EXPECT_EQ(readFile(path),
              "; settings\r\n"
              "[NoByteCount]\r\n"
              "Server1 = 10.0.0.1 \r\n"
              "number=0x1F\r\n"
              "server2=10.0.0.2\r\n"
              "\r\n"
              "[Other]\r\n"
              "a=2\r\n"  // an existing key keeps its spelling
              "[New]\r\n"
              "k=v\r\n");
    // A null key removes the section with everything in it.
    ASSERT_TRUE(WritePrivateProfileStringA("Other", nullptr, nullptr, path.c_str()));
    char buf[64];
    GetPrivateProfileSectionNamesA(buf, sizeof buf, path.c_str());
    EXPECT_EQ(splitList(buf), (std::vector<std::string>{"NoByteCount", "New"}));

    // The compiler adds a zero byte after the written one, which gives the list its double ending.
    // The write replaces the section's content, so the earlier k=v is gone.
    ASSERT_TRUE(WritePrivateProfileSectionA("New", "x=1\0y=2\0", path.c_str()));
    GetPrivateProfileSectionA("New", buf, sizeof buf, path.c_str());
    EXPECT_EQ(splitList(buf), (std::vector<std::string>{"x=1", "y=2"}));
}

TEST_F(Ini, BareFileNamesLiveInTheStateFolderAndConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                // The thread number in the key keeps the writers apart, as in "k2_7", so the run
                // yields 4 * 25 = 100 different keys, and an update overwritten by another thread
                // shows up as a missing one.
                std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                WritePrivateProfileStringA("Jobs", key.c_str(), "1", "JOBWATCH.INI");
            }
        });
    // The file may only be read once all writers have finished.
    for (auto& w : writers) w.join();
    std::string content = readFile(home.path() + "/state/JOBWATCH.INI");
    // The "=1" in the searched text matters: without it "k1_2" would also be found inside "k1_20".
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_NE(content.find("k" + std::to_string(t) + "_" + std::to_string(i) + "=1"),
                      std::string::npos);
}

}  // namespace
