// "portwise log [--follow] [--job N]": the spooler's log, all of it or one job's lines.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "commands.h"
#include "win/windows.h"

namespace portwise {

int runLog(const Args& args) {
    // How often --follow looks for new lines.
    constexpr auto kFollowPause = std::chrono::milliseconds(200);
    bool follow = false;
    std::string job;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--follow") {
            follow = true;
        } else if (args[i] == "--job" && i + 1 < args.size() &&
                   args[i + 1].find_first_not_of("0123456789") == std::string::npos &&
                   !args[i + 1].empty()) {
            job = args[++i];
        } else {
            return fail(kExitUsage, "usage: portwise log [--follow] [--job N]");
        }
    }
    std::string file = winplat::logFile();
    std::ifstream in(file);
    // A log there that this user may not read (or whose folder it may not enter) is not empty.
    if (!in && (access(file.c_str(), R_OK) != 0 && errno == EACCES))
        return fail(kExitFailed, "the log " + file +
                                     " is readable by root and the administrators' group only");
    if (!in && !follow) {
        std::printf("the log %s is empty\n", file.c_str());
        return kExitOk;
    }
    // A job's lines name it as "job N," after the writer.
    std::string mark = " job " + job + ",";
    for (;;) {
        for (std::string line; std::getline(in, line);) {
            if (job.empty() || line.find(mark) != std::string::npos)
                std::printf("%s\n", line.c_str());
        }
        if (!follow) return kExitOk;
        std::fflush(stdout);
        std::this_thread::sleep_for(kFollowPause);
        if (!in.is_open()) in.open(file);
        in.clear();  // past the end: read on as the file grows
    }
}

}  // namespace portwise
