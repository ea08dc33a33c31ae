// The machine's communities (indexes 1 to 3): kept sealed in the settings, opened only by root,
// sent as they are, and never written anywhere in the clear, the trace and the log included.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine_helpers.h"
#include "needs.h"
#include "scripted_agent.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "test_home.h"
#include "win/dpapi.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/log.h"
#include "win/module.h"
#include "win/registry.h"

using namespace snmpmgr;

namespace {

using snmp_peers::communityName;
using snmp_peers::loopbackAgent;

constexpr const char* kSettingsKey = "Software\\Portwise\\Snmp";
constexpr const char* kAdministrator = "adm1n-s3cret";
constexpr DWORD sysName = 0x00040004;
constexpr uid_t kNobody = 65534;

void setValue(const char* name, DWORD type, const std::string& bytes) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size() + (type == REG_SZ ? 1 : 0))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}


// Whether a process of another user opens the administrator's community (0: it does not).
int openedByNobody() {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        std::string clear;
        auto read =
            winplat::readSealedSetting(HKEY_LOCAL_MACHINE, kSettingsKey, "Community1", clear);
        _exit(read == winplat::SealedSetting::kOpened || clear == kAdministrator ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Answer {
    std::mutex lock;
    std::condition_variable came;
    bool done = false;
    LONG status = -1;
};

void onAnswer(const Ovaddr*, DWORD, LONG status, WORD, WORD, void*, ULONG_PTR user) {
    auto* answer = reinterpret_cast<Answer*>(user);
    std::lock_guard guard(answer->lock);
    answer->done = true;
    answer->status = status;
    answer->came.notify_all();
}

// The administrator's community set sealed is sent as it is; one stored in the clear, or sealed
// bytes copied from another setting, are not used. Nothing at rest holds the community in the
// clear (the settings' store, its journal, the log with the trace on), the key that opens it is
// the owner's alone, and a process of another user cannot open it.
TEST(CommunitySettings, SealedAtRestOpenedByRootOnlyAndNeverLogged) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root (a process of another user is started)");
    testing_support::TempHome home;
    std::string sealed;
    ASSERT_TRUE(winplat::sealNamed(kAdministrator, "Community1", sealed));
    setValue("Community1", REG_BINARY, sealed);
    setValue("Community2", REG_SZ, "in-the-clear");
    setValue("Community3", REG_BINARY, sealed);  // bound to the name it was sealed under
    // Before any thread of the engine runs: the child only reads.
    EXPECT_EQ(openedByNobody(), 0) << "another user opened the administrator's community";

    // The trace on: its profile lives beside the module that starts the runtime.
    std::string module = home.path() + "/tracemod.mon";
    std::filesystem::copy_file(testing_support::binFolder() + "/testplugins/testmod.mon", module);
    ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
    ASSERT_EQ(AuSrvcStartup(), 0);
    HMODULE instance = LoadLibraryA(module.c_str());
    ASSERT_TRUE(instance);
    ASSERT_TRUE(AuSrvcInitializeProfile(instance));
    ASSERT_TRUE(AuSrvcWriteProfileInt("Snmp", "Logging", 1));
    ASSERT_EQ(OvMibInitialize(), 0);
    EXPECT_EQ(communityName(1), kAdministrator);
    EXPECT_EQ(communityName(2), "error " + std::to_string(OVMIB_E_COMMUNITY_UNKNOWN));
    EXPECT_EQ(communityName(3), "error " + std::to_string(OVMIB_E_COMMUNITY_UNKNOWN));

    snmp_peers::ScriptedAgent agent;
    setAgentPort(static_cast<WORD>(agent.port()));
    Ovaddr address = loopbackAgent();
    DWORD handle = 0;
    ASSERT_EQ(OvMibOpen(0, 1, &address, &handle), 0);
    Answer answer;
    ASSERT_EQ(
        OvMibReadObjects(handle, 1, 1, &sysName, onAnswer, reinterpret_cast<ULONG_PTR>(&answer)),
        0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    EXPECT_EQ(request.community(), kAdministrator);
    agent.answer(request, "printer");
    {
        std::unique_lock guard(answer.lock);
        ASSERT_TRUE(
            answer.came.wait_for(guard, std::chrono::seconds(20), [&] { return answer.done; }));
        EXPECT_EQ(answer.status, 0);
    }
    EXPECT_EQ(OvMibReadObjects(handle, 2, 1, &sysName, onAnswer, 0), OVMIB_E_COMMUNITY_INDEX);
    EXPECT_EQ(OvMibShutdown(), 0);
    FreeLibrary(instance);
    EXPECT_EQ(AuSrvcShutdown(), 0);
    taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    setAgentPort(0);

    std::string log = testing_support::readFile(winplat::logFile());
    EXPECT_NE(log.find("GET REQ"), std::string::npos) << "the trace was on";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(testing_support::readFile(entry.path()).find(kAdministrator), std::string::npos)
            << entry.path() << " holds the community in the clear";
    }
    struct stat key {};
    ASSERT_EQ(stat(winplat::machineKeyFile().c_str(), &key), 0);
    EXPECT_EQ(key.st_uid, 0u);
    EXPECT_EQ(key.st_mode & 077, 0u) << "the machine key is open to others";
    struct stat state {};
    ASSERT_EQ(stat(winplat::stateFolder().c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 007, 0u) << "others reach the settings' store";
    struct stat store {};
    ASSERT_EQ(stat((winplat::stateFolder() + "/registry.db").c_str(), &store), 0);
    EXPECT_EQ(store.st_uid, 0u);
    EXPECT_EQ(store.st_mode & 007, 0u) << "others read the settings' store";
}

}  // namespace
