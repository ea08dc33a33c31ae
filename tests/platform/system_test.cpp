// Identity and time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_home.h"
#include "win/windows.h"

namespace {

// Checks what the process reports about itself and its surroundings: user and computer name,
// Windows version, time, and the answer to a message box nobody sees. Most of these can be
// overridden by a winplat setter, which a test installs, observes through the ordinary Win32 call
// and then takes back. Taking it back matters because the setting outlives the test body and would
// otherwise change what later tests in the same program see.
TEST(Identity, UserOverridePerThreadAndComputerNameCut) {
    char name[UNLEN + 1];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &size));
    std::string processUser = name;
    EXPECT_EQ(size, processUser.size() + 1);

    winplat::setThreadUserName("jobowner");
    // The size is both input and output: the call before left the name's length in it, so it is
    // set to the full buffer again.
    size = sizeof name;
    GetUserNameA(name, &size);
    EXPECT_STREQ(name, "jobowner");
    std::thread([&] {
        char other[UNLEN + 1];
        DWORD n = sizeof other;
        GetUserNameA(other, &n);
        EXPECT_EQ(processUser, other);  // only the job thread acts for the job's owner
    }).join();
    // Too small on purpose. The call fails but reports the room it needs: 8 letters of "jobowner"
    // and the null make 9.
    size = 3;
    EXPECT_FALSE(GetUserNameA(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 9u);
    winplat::setThreadUserName(nullptr);

    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    EXPECT_LE(size, 15u);
    // Unlike GetUserNameA, this size does not count the terminating null.
    EXPECT_EQ(size, std::strlen(computer));
}

TEST(Identity, VersionIsNtUnlessSet) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    // In order: structure size, major version 4, minor 0, build 950, platform.
    OSVERSIONINFOA nineFive{sizeof nineFive, 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS, {}};
    winplat::setVersionInfo(&nineFive);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));
    EXPECT_EQ(info.dwMinorVersion, 0u);
    winplat::setVersionInfo(nullptr);
}

TEST(Time, SystemAndFileTimesConvertBothWays) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ticks;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
        {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ULL},
        {{2026, 12, 2, 15, 23, 59, 59, 999}, 134418527999990000ULL},
    };
    for (auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        // A FILETIME counts 100 ns steps from 1601 in two halves. 1970 lies 11644473600 seconds
        // later, which gives the 116444736000000000 of the second case.
        uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        EXPECT_EQ(ticks, c.ticks) << c.st.wYear;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // SYSTEMTIME is eight 16-bit fields without padding, so comparing bytes is exact. It
        // includes the weekday, which the way back has to work out from the ticks.
        EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0)
            << c.st.wYear << " weekday " << back.wDayOfWeek;
    }
    SYSTEMTIME bad{2026, 13, 0, 1, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Time, TickCountFollowsAnInstalledClock) {
    winplat::ManualTickSource clock(5000);
    winplat::setTickSource(&clock);
    EXPECT_EQ(GetTickCount(), 5000u);
    clock.advance(250);
    EXPECT_EQ(GetTickCount(), 5250u);
    // Back on the real clock. The difference is unsigned and so survives a wrap of the counter,
    // and 15 instead of 20 leaves room for coarse ticks.
    winplat::setTickSource(nullptr);
    DWORD a = GetTickCount();
    Sleep(20);
    EXPECT_GE(GetTickCount() - a, 15u);
}

}  // namespace

namespace {

// With nobody there, a question gets the answer its asker named for that case: its default button.
TEST(Prompts, ConfiguredAnswersElseTheDefaultButton) {
    testing_support::TempHome home;
    const std::pair<UINT, int> unattended[] = {
        {MB_RETRYCANCEL, IDRETRY},
        {MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
        {MB_YESNO | MB_ICONWARNING, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_OK | MB_DEFBUTTON3, IDOK},  // no third button: the first
    };
    for (auto& [type, answer] : unattended)
        EXPECT_EQ(MessageBoxA(nullptr, "Go on?", "Portwise", type), answer) << type;

    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the null: 5 letters and 1.
    RegSetValueExA(key, "Answer", 0, REG_SZ, reinterpret_cast<const BYTE*>("Retry"), 6);
    RegCloseKey(key);
    // The default button here is Cancel, so IDRETRY shows that the configured answer goes first.
    EXPECT_EQ(MessageBoxA(nullptr, "Retry the job?", "Portwise",
                          MB_RETRYCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING),
              IDRETRY);
    EXPECT_EQ(MessageBoxA(nullptr, "Print?", "Portwise", MB_YESNO | MB_DEFBUTTON2),
              IDNO);  // not one of its buttons: the default

    std::vector<std::string> asked;
    auto previous =
        winplat::setPromptHandler([&](const std::string& caption, const std::string& text, UINT) {
            asked.push_back(caption + ": " + text);
            return IDYES;
        });
    // IDYES would also be the default button's answer; it is the recorded question below that
    // proves the handler was asked.
    EXPECT_EQ(MessageBoxA(nullptr, "Print?", "Portwise", MB_YESNO), IDYES);
    EXPECT_EQ(asked, (std::vector<std::string>{"Portwise: Print?"}));
    winplat::setPromptHandler(previous);
}

}  // namespace
