// Who may read the instance's state: the registry store and its write-ahead log, the log and the
// INI files the system writes are root's and the administrators' group's, or the owner's alone
// when there is no such group; another user opens none of them.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"
#include "win/log.h"
#include "win/windows.h"

namespace {

using testing_support::runProgram;
using testing_support::TempHome;
using testing_support::writeFile;

// A group "nobody" is not in, standing for the administrators; and one that does not exist.
constexpr const char* kAdminGroup = "adm";
constexpr const char* kMissingGroup = "portwise-no-such-group";

struct Expected {
    const char* group;
    mode_t folder, file, sharedMemory;
};
const Expected kSettings[] = {
    {kAdminGroup, 0750, 0640, 0660},
    {kMissingGroup, 0700, 0600, 0600},
};

class StateAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            SKIP_OUTSIDE_CI("needs root to give files to a group and act as another user");
        struct group* admins = getgrnam(kAdminGroup);
        if (!admins) SKIP_OUTSIDE_CI("needs the group " << kAdminGroup);
        adminGid = admins->gr_gid;
    }
    void TearDown() override { unsetenv("PORTWISE_ADMIN_GROUP"); }

    static void writeState() {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Private", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD v = 7;
        ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        winplat::logLine("test", "a line");
    }
    // The mode and group of `path`, as "0640:4".
    static std::string access(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return "missing";
        char text[32];
        std::snprintf(text, sizeof text, "%04o:%u", st.st_mode & 07777, st.st_gid);
        return text;
    }
    std::string expected(mode_t mode, const Expected& e) const {
        char text[32];
        std::snprintf(text, sizeof text, "%04o:%u", mode,
                      e.group == kAdminGroup ? adminGid : static_cast<gid_t>(0));
        return text;
    }
    static std::string nobodyOpens(const std::string& path) {
        return runProgram("winplat_probe", {"--nobody", "open", path}).out;
    }
    gid_t adminGid = 0;
};

TEST_F(StateAccess, StateFilesAreOpenOnlyToRootAndTheAdministrators) {
    for (const Expected& e : kSettings) {
        SCOPED_TRACE(e.group);
        TempHome home;
        chmod(home.path().c_str(), 0755);  // only the state's own modes keep the other user out
        setenv("PORTWISE_ADMIN_GROUP", e.group, 1);
        writeState();
        std::string state = home.path() + "/state", system = winplat::systemFolder();
        ASSERT_TRUE(WritePrivateProfileStringA("Ports", "lp", "1", "PORTS.INI"));
        ASSERT_TRUE(WritePrivateProfileStringA("LprSystem", "LpdPort", "515",
                                               (system + "/LPRPORTM.INI").c_str()));

        EXPECT_EQ(access(state), expected(e.folder, e));
        std::vector<std::string> files = {state + "/registry.db", state + "/registry.db-wal",
                                          state + "/spooler.log", state + "/PORTS.INI",
                                          system + "/LPRPORTM.INI"};
        for (const std::string& f : files) EXPECT_EQ(access(f), expected(e.file, e)) << f;
        files.push_back(state + "/registry.db-shm");
        EXPECT_EQ(access(files.back()), expected(e.sharedMemory, e));

        // Another user opens none of them: not through the folder, nor were it open.
        for (const std::string& f : files) EXPECT_EQ(nobodyOpens(f), "denied 13\n") << f;
        chmod(state.c_str(), 0755);
        for (const std::string& f : files) EXPECT_EQ(nobodyOpens(f), "denied 13\n") << f;
        // The registry says so to a program of that user.
        auto written = runProgram("winplat_probe", {"--nobody", "reg-write"});
        EXPECT_EQ(written.out, "error 5\n");
    }
}

TEST_F(StateAccess, StateLeftOpenByAnOlderInstanceIsTightenedAtTheNextOpen) {
    for (const Expected& e : kSettings) {
        SCOPED_TRACE(e.group);
        TempHome home;
        setenv("PORTWISE_ADMIN_GROUP", e.group, 1);
        // The store as another process left it (its log was folded in as it closed).
        ASSERT_EQ(runProgram("winplat_probe", {"reg-write"}).exitCode, 0);
        std::string state = home.path() + "/state", system = winplat::systemFolder();
        writeFile(state + "/spooler.log", "an old line\n");
        writeFile(system + "/LPRPORTM.INI", "[LprSystem]\r\nLpdPort=515\r\n");
        for (const char* f : {"/registry.db", "/spooler.log"})
            ASSERT_EQ(chmod((state + f).c_str(), 0644), 0);
        ASSERT_EQ(chmod((system + "/LPRPORTM.INI").c_str(), 0666), 0);
        ASSERT_EQ(chmod(state.c_str(), 0755), 0);

        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(access(state), expected(e.folder, e));
        EXPECT_EQ(access(state + "/registry.db"), expected(e.file, e));
        EXPECT_EQ(access(state + "/registry.db-shm"), expected(e.sharedMemory, e));
        winplat::logLine("test", "a new line");
        EXPECT_EQ(access(state + "/spooler.log"), expected(e.file, e));
        EXPECT_EQ(
            GetPrivateProfileIntA("LprSystem", "LpdPort", 0, (system + "/LPRPORTM.INI").c_str()),
            515u);
        EXPECT_EQ(access(system + "/LPRPORTM.INI"), expected(e.file, e));
    }
}

// An instance that belongs to the spooler's own user stays that user's when root looks into it:
// root tightens its files, and takes none away from it.
TEST_F(StateAccess, AnInstanceOfTheSpoolersOwnUserStaysTheirs) {
    for (const Expected& e : kSettings) {
        SCOPED_TRACE(e.group);
        TempHome home;
        ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
        setenv("PORTWISE_ADMIN_GROUP", e.group, 1);
        EXPECT_EQ(runProgram("winplat_probe", {"--nobody", "reg-write"}).out, "created\n");
        std::string store = home.path() + "/state/registry.db";
        ASSERT_EQ(chmod(store.c_str(), 0644), 0);

        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        struct stat st;
        ASSERT_EQ(stat(store.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, e.file);
        EXPECT_EQ(runProgram("winplat_probe", {"--nobody", "reg-write"}).out, "opened\n");
    }
}

}  // namespace
