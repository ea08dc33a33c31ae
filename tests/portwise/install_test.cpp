// The suite installed as a package installs it: one folder with the programs, libraries, plug-ins
// and texts, links in bin, the systemd unit; the installed portwise registers the monitor it sits
// beside, prints through it, and takes it away again only when no printer uses its ports. The
// Debian packages themselves are tested in tests/packaging.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "test_home.h"

namespace {

using testing_support::binFolder;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;
using testing_support::writeFile;

std::string buildFolder() {
    return std::filesystem::canonical(binFolder() + "/..").string();
}

TEST(Install, TheInstalledSuitePrintsAndLeavesOnlyWhenUnused) {
    TempHome home;
    std::string prefix = home.path() + "/prefix";
    RunResult installed =
        runProgram("/usr/bin/cmake", {"--install", buildFolder(), "--prefix", prefix});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    std::string folder = prefix + "/lib/portwise";
    for (const char* file : {"libportmux.so", "lprport.mon", "rawport.mon", "libportkit.so",
                             "CLpr0409.dll", "CRaw0409.dll", "ws2_32.dll", "spoold", "portwise"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
    EXPECT_TRUE(std::filesystem::exists(prefix + "/lib/systemd/system/portwise-spoold.service"));
    EXPECT_TRUE(std::filesystem::is_symlink(prefix + "/bin/portwise"));
    // Installed into a folder, the configuration stays in it too (only the prefix /usr has /etc).
    EXPECT_TRUE(std::filesystem::exists(prefix + "/etc/logrotate.d/portwise"));

    auto portwise = [&](const std::vector<std::string>& args) {
        return runProgram(prefix + "/bin/portwise", args);
    };
    RunResult registered = portwise({"install"});
    ASSERT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_EQ(portwise({"reg", "get",
                        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel "
                        "Portwise 2.0",
                        "Driver"})
                  .out,
              folder + "/libportmux.so\n");
    ASSERT_EQ(portwise({"spooler", "start"}).exitCode, 0);
    // The monitor came from the installed folder: its ports can be made.
    EXPECT_EQ(portwise({"port", "add", "raw", "127.0.0.1", "--port", "9"}).exitCode, 0);
    EXPECT_EQ(portwise({"printer", "add", "raw", "127.0.0.1_RAW"}).exitCode, 0);
    std::string document = home.path() + "/doc.txt", out = home.path() + "/out.prn";
    writeFile(document, "installed\n");
    EXPECT_EQ(portwise({"printer", "add", "file", out}).exitCode, 0);
    RunResult printed = portwise({"print", "file", document, "--wait"});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(readFile(out), "installed\n");

    RunResult refused = portwise({"uninstall"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("printers still use ports"), std::string::npos) << refused.err;
    EXPECT_EQ(portwise({"printer", "delete", "raw"}).exitCode, 0);
    EXPECT_EQ(portwise({"uninstall"}).exitCode, 0);
    EXPECT_EQ(portwise({"reg", "list", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors"})
                  .out.find("Tarel Portwise"),
              std::string::npos);
    EXPECT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
}

}  // namespace
