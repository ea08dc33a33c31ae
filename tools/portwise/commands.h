// The subcommands of the portwise front end; each returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace portwise {

using Args = std::vector<std::string>;

// Exit codes: 0 done, 1 the operation failed, 2 the command line was wrong, 3 a question could
// not be answered (uninstall-check could not look).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotTell = 3;

int runReg(const Args& args);
int runSpooler(const Args& args);
int runPrinter(const Args& args);
int runPort(const Args& args);
int runPrint(const Args& args);
int runJobs(const Args& args);
int runJob(const Args& args);
int runXcv(const Args& args);
int runWatch(const Args& args);
int listPorts();
int runUninstallCheck(const Args& args);
int runInstall(const Args& args);
int runUninstall(const Args& args);
int runLog(const Args& args);
int runSnmp(const Args& args);
int runStatus(const Args& args);
int runDialog(const Args& args);
int runMail(const Args& args);

// The folder of the running portwise program (links resolved): where the suite is installed.
std::string programFolder();

// Prints "portwise: <message>" on standard error and returns `code`.
int fail(int code, const std::string& message);

// A usage failure naming an option `command` ("print", "port add raw") does not take.
int unknownOption(const std::string& option, const std::string& command);

// "-x" or "--xyz": an option, not a name or a value.
bool looksLikeOption(const std::string& arg);

}  // namespace portwise
