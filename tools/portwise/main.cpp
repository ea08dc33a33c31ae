// portwise: shows and changes what the port-monitor suite stores, for people.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace portwise {

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "portwise: %s\n", message.c_str());
    return code;
}

}  // namespace portwise

namespace {

const char kUsage[] =
    "usage: portwise COMMAND ...\n"
    "\n"
    "commands:\n"
    "  reg list KEY                          subkeys and values of a key\n"
    "  reg get KEY NAME                      one value\n"
    "  reg set KEY NAME sz|dword|binary VALUE\n"
    "  reg delete KEY [NAME]                 a value, or a key with all below it\n"
    "  reg export [KEY]                      a readable dump (all of HKLM by default)\n"
    "\n"
    "Keys are written as HKLM\\... or HKCU\\...; PORTWISE_HOME selects the instance.\n";

}  // namespace

int main(int argc, char** argv) {
    portwise::Args args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? portwise::kExitUsage : portwise::kExitOk;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "reg") return portwise::runReg(args);
    std::fputs(kUsage, stderr);
    return portwise::fail(portwise::kExitUsage, "unknown command '" + command + "'");
}
