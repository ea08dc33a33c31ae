// Instance folders, path mapping, files and wildcard search.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::TempHome;
using testing_support::writeFile;

// Runs the Win32-style file calls against a real folder tree and checks the outcome with native
// stat where it matters. The fixture holds a TempHome, and the test framework builds a new fixture
// for each test, so a file left by one test is not seen by the next. Paths cross between the two
// worlds through toNativePath and toWindowsPath. Failures are judged by GetLastError, which has to
// be read before another call can change it.
class Files : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(Files, FoldersComeInWindowsFormAndTheTempFolderIsPrivate) {
    char buf[MAX_PATH];
    DWORD n = GetTempPathA(sizeof buf, buf);
    ASSERT_GT(n, 0u);
    // The trailing backslash is part of the contract: the next test appends a bare file name to
    // this folder without adding a separator.
    EXPECT_EQ(buf[n - 1], '\\');
    std::string native = winplat::toNativePath(buf);
    struct stat st;
    ASSERT_EQ(stat(native.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A match at position 0 makes this a prefix test, so the temp folder must lie inside this
    // test's home.
    EXPECT_EQ(native.rfind(home.path(), 0), 0u);

    EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf),
              std::string(winplat::toWindowsPath(home.path() + "/system")).size());
    EXPECT_EQ(winplat::toNativePath(buf), home.path() + "/system");
    // On success the result is the length without the terminator. With a buffer of 3 bytes the
    // path cannot fit, and the result becomes that length plus one for the terminator.
    EXPECT_EQ(GetSystemDirectoryA(buf, 3),
              winplat::toWindowsPath(home.path() + "/system").size() + 1);  // size needed
}

TEST_F(Files, CreateDispositionsAndSpoolFileMode) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string spool = std::string(temp) + "00012.tmp";
    HANDLE f = CreateFileA(spool.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    CloseHandle(f);
    struct stat st;
    ASSERT_EQ(stat(winplat::toNativePath(spool).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file is still there from the first create, and CREATE_NEW refuses to open what exists.
    EXPECT_EQ(CreateFileA(spool.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // OPEN_ALWAYS succeeds on an existing file and still sets the last error, so the next check is
    // no sign of failure. The content is kept, hence the size of 5.
    f = CreateFileA(spool.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                    nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(GetFileSize(f, nullptr), 5u);
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), 5u);
    ASSERT_TRUE(WriteFile(f, "!", 1, &written, nullptr));
    // The write left the pointer at 6, the end of the file, so without this rewind the read would
    // return nothing.
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    char back[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(f, back, sizeof back, &read, nullptr));
    EXPECT_EQ(std::string(back, read), "hello!");

    // At an offset: the bytes there, and the file pointer after them.
    OVERLAPPED at{};
    // Writing two bytes at offset 1 turns "hello!" into "hELlo!" and leaves the pointer at 1 + 2 =
    // 3.
    at.Offset = 1;
    ASSERT_TRUE(WriteFile(f, "EL", 2, &written, &at));
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_CURRENT), 3u);
    at.Offset = 2;
    ASSERT_TRUE(ReadFile(f, back, 3, &read, &at));
    EXPECT_EQ(std::string(back, read), "Llo");
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_CURRENT), 5u);
    // Only two bytes remain after offset 4, so asking for 16 gives a short read that still
    // succeeds. The buffer keeps older bytes behind them, which is why the string is built from
    // the returned count.
    at.Offset = 4;
    ASSERT_TRUE(ReadFile(f, back, sizeof back, &read, &at));
    EXPECT_EQ(std::string(back, read), "o!");
    CloseHandle(f);

    EXPECT_EQ(CreateFileA((home.path() + "\\none\\x").c_str(), GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(DeleteFileA(spool.c_str()));
    EXPECT_FALSE(DeleteFileA(spool.c_str()));
}

TEST_F(Files, FindMatchesWildcardsWithoutRegardToCase) {
    // The names differ in case and in what follows ".mon", so a pattern that ignored the end of
    // the name or compared case would give a different list.
    for (const char* name : {"lprport.mon", "RAWPORT.MON", "ippport.mon.bak", "notes.txt", "x.mo"})
        writeFile(home.path() + "/" + name, "x");
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.MON", {"lprport.mon", "RAWPORT.MON"}},
        {"*port.mon*", {"ippport.mon.bak", "lprport.mon", "RAWPORT.MON"}},
        {"?.mo", {"x.mo"}},
        {"*.*", {".", "..", "ippport.mon.bak", "lprport.mon", "notes.txt", "RAWPORT.MON", "x.mo"}},
    };
    // Lists are compared whole, so the order counts too: names come back sorted without regard to
    // case, with RAWPORT.MON after notes.txt.
    for (auto& c : cases) {
        std::string pattern = winplat::toWindowsPath(home.path()) + "\\" + c.pattern;
        WIN32_FIND_DATAA data;
        std::vector<std::string> found;
        HANDLE search = FindFirstFileA(pattern.c_str(), &data);
        ASSERT_NE(search, INVALID_HANDLE_VALUE) << c.pattern;
        do {
            // The home can also hold folders of its own, which "*.*" would match, so they are left
            // out of the comparison.
            if (std::string(data.cFileName) != "system" && std::string(data.cFileName) != "state" &&
                std::string(data.cFileName).rfind("tmp-", 0) != 0)
                found.push_back(data.cFileName);
        } while (FindNextFileA(search, &data));
        // The loop ends on any failure, and this check tells a normal end from an error. It comes
        // before FindClose, which could change the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(search));
        EXPECT_EQ(found, c.expected) << c.pattern;
    }
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA((home.path() + "/*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A missing folder is reported differently from an existing folder in which nothing matches.
    EXPECT_EQ(FindFirstFileA((home.path() + "/missing/*.mon").c_str(), &data),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
