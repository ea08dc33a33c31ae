// portwise: shows and changes what the port-monitor suite stores, for people.
#include <cstdio>
#include <cstring>
#include <utility>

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
    "  spooler start|stop|status             the spooler daemon of the instance\n"
    "  printer add NAME PORT                 PORT: an existing port or an absolute file path\n"
    "  printer list | printer delete NAME\n"
    "  port list | port show NAME | port delete NAME\n"
    "  port add lpr HOST@QUEUE [options]     options: --spooled|--streaming, "
    "--banner|--no-banner,\n"
    "  port set NAME [options]                 --command-timeout N, --retry-interval N, "
    "--retry-count N,\n"
    "                                          --lpr-retry-timeout N, --lpr-retry-count N, "
    "--retry-infinity 0|1\n"
    "  port add raw HOST [options]           options: --port N|FAX, --data-timeout N, "
    "--retry-interval N,\n"
    "                                          --retry-count N, --retry-infinity 0|1\n"
    "  port add ipp URL [options]            options: --streaming|--spooled, --user U,\n"
    "                                          --password-file F|-|prompt, --proxy "
    "HOST:PORT|none,\n"
    "                                          --proxy-user U, --proxy-password-file F|-|prompt,\n"
    "                                          --second URL|none, --second-method 0|1|2,\n"
    "                                          --watch-jobs 0|1, --jobs-interval S\n"
    "  print PRINTER FILE [--wait|--hold]    --wait follows the job until it was sent;\n"
    "                                        --hold keeps it queued until job resume\n"
    "  jobs [PRINTER] [--done]               queued jobs and what each is doing; --done: how\n"
    "                                        recent jobs ended, and why\n"
    "  job cancel|pause|resume|restart PRINTER ID [--wait]   --wait: resume/restart, until sent\n"
    "  xcv monitor|port NAME COMMAND [TEXT]  a transceive call, TEXT sent as UTF-16\n"
    "  watch [--count N] [--dump]            show the job-monitor messages as they come\n"
    "  uninstall-check [--protocol N]        whether printers use ports of the monitor (exit 1)\n"
    "  install [--prefix FOLDER]             register the port monitor (from this program's\n"
    "                                        folder unless FOLDER) with the instance\n"
    "  uninstall                             remove it again, unless printers use its ports\n"
    "  log [--follow] [--job N]              the spooler's log: failures and retries\n"
    "  snmp get HOST[:PORT] OBJECT...        an agent's objects by name (sysName, "
    "hrPrinterStatus)\n"
    "  snmp walk HOST[:PORT] COLUMN          every row of a table column (ifDescr)\n"
    "  snmp community set|clear [1|2|3]      a community, read from standard input when set\n"
    "  dialog list [MODULE]                  the dialog templates of a resource library (of all\n"
    "                                        in the program's folder without MODULE)\n"
    "  dialog preview MODULE TEMPLATE [--png FILE]   shows a dialog template in a live window, or\n"
    "                                        draws it to a PNG; MODULE: a tag (CLib) or a file\n"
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
    static const std::pair<const char*, int (*)(const portwise::Args&)> commands[] = {
        {"reg", portwise::runReg},         {"spooler", portwise::runSpooler},
        {"printer", portwise::runPrinter}, {"port", portwise::runPort},
        {"print", portwise::runPrint},     {"jobs", portwise::runJobs},
        {"job", portwise::runJob},         {"xcv", portwise::runXcv},
        {"watch", portwise::runWatch},     {"uninstall-check", portwise::runUninstallCheck},
        {"install", portwise::runInstall}, {"uninstall", portwise::runUninstall},
        {"log", portwise::runLog},         {"snmp", portwise::runSnmp},
        {"dialog", portwise::runDialog},
    };
    for (auto& [name, run] : commands)
        if (command == name) return run(args);
    std::fputs(kUsage, stderr);
    return portwise::fail(portwise::kExitUsage, "unknown command '" + command + "'");
}
