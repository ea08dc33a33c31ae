// portwise: shows and changes what the port-monitor suite stores, for people.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "messages.h"

#ifndef PORTWISE_VERSION
#error "the build passes PORTWISE_VERSION"
#endif

namespace portwise {

// Dispatches the command line over one table that also holds the help texts. main takes leading
// --verbose switches off, answers --version and help itself, then looks the first remaining word
// up in kCommands and calls its `run` with the arguments after the command name. What `run`
// returns becomes the exit code of the process. The functions in namespace portwise are shared
// with the commands: fail prints to standard error and hands its code back, so a caller can end
// with `return fail(...)`.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "portwise: %s\n", message.c_str());
    return code;
}

// Cuts the command at its first space, because help exists per table row: "port add ipp" points to
// `portwise port --help`. Without a space find gives npos and the whole name is kept.
int unknownOption(const std::string& option, const std::string& command) {
    return fail(kExitUsage, "unknown option '" + option + "' for " + command +
                                "; see `portwise " + command.substr(0, command.find(' ')) +
                                " --help`");
}

// A lone "-" is no option, because it stands for standard input where a password file is named. A
// negative number such as "-5" does count as one.
bool looksLikeOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

}  // namespace portwise

namespace {

using portwise::Args;

// One row serves both running and help: a new row in kCommands is enough for main to run the
// command and for usage and commandUsage to describe it.
struct Command {
    const char* name;
    // Gets the arguments without the command's own name; its result is the exit code.
    int (*run)(const Args&);
    // The lines of "portwise help" for it; its own help adds `details`.
    const char* synopsis;
    // May be null, which commandUsage checks. `synopsis` is printed unchecked and must not be
    // null.
    const char* details;
};

// usage prints the rows in this order and puts nothing between them, so each synopsis has to end
// in a line break. find returns the first match, so a second row with the same name would never
// run.
const Command kCommands[] = {
    {"reg", portwise::runReg,
     "  reg list KEY                          subkeys and values of a key\n"
     "  reg get KEY NAME                      one value\n"
     "  reg set KEY NAME sz|dword|binary VALUE\n"
     "  reg delete KEY [NAME]                 a value, or a key with all below it\n"
     "  reg export [KEY]                      a readable dump (all of HKLM by default)\n",
     "Keys are written as HKLM\\... or HKCU\\... (also HKU\\ and HKCR\\).\n"},
    {"spooler", portwise::runSpooler,
     "  spooler start|stop|status             the spooler daemon of the instance\n",
     "status exits 1 when the spooler is not running.\n"},
    {"printer", portwise::runPrinter,
     "  printer add NAME PORT                 PORT: an existing port or an absolute file path\n"
     "  printer list | printer delete NAME\n",
     "A printer name has up to 220 characters, none of them ',', '\\', '!' or a control "
     "character.\n"},
    {"port", portwise::runPort,
     "  port list | port show NAME | port delete NAME\n"
     "  port add lpr HOST@QUEUE [options]     options: --spooled|--streaming, "
     "--banner|--no-banner,\n"
     "  port set NAME [options]                 --command-timeout S, --retry-interval S, "
     "--retry-count N,\n"
     "                                          --lpr-retry-timeout S, --lpr-retry-count N, "
     "--retry-infinity 0|1\n"
     "  port add raw HOST [options]           options: --port N|FAX, --data-timeout S, "
     "--retry-interval S,\n"
     "                                          --retry-count N, --retry-infinity 0|1\n"
     "  port add ipp URL [options]            options: --streaming|--spooled, --user U,\n"
     "                                          --password-file F|-|prompt, --proxy "
     "HOST:PORT|none,\n"
     "                                          --proxy-user U, --proxy-password-file F|-|prompt,\n"
     "                                          --second URL|none, --second-method 0|1|2,\n"
     "                                          --watch-jobs 0|1, --jobs-interval S\n"
     "  port set NAME [mail options]          every protocol: --mail-to ADDR[,ADDR],\n"
     "                                          --smtp HOST[:PORT], --pop3 HOST[:PORT]|none,\n"
     "                                          --pop3-user U, --pop3-password-file "
     "F|-|prompt,\n"
     "                                          --mail on|off\n",
     "Time-outs and intervals (S) are seconds, 1 to 3600; counts (N) 0 to 1000; a TCP port 1 to\n"
     "65535. An IPP URL is http://HOST[:PORT]/PATH or ipp://HOST[:PORT]/PATH. port set takes\n"
     "the options of the port's protocol and the mail options. --smtp defaults to port 25,\n"
     "--pop3 (a log-in before the mail is sent) to 110. Passwords never come from the command\n"
     "line: from a file, from standard input (-) or typed (prompt); they are kept sealed and\n"
     "port show only says whether one is set. Mails go out with an empty sender address.\n"},
    {"mail", portwise::runMail,
     "  mail test PORT                        send a test report through the port's mail\n"
     "                                        settings, showing each step and the server's "
     "answer\n",
     "mail test exits 1 when the mail was not sent.\n"},
    {"print", portwise::runPrint,
     "  print PRINTER FILE [--wait|--hold]    --wait follows the job until it was sent;\n"
     "                                        --hold keeps it queued until job resume\n",
     "FILE must be a regular file. --wait shows the progress on standard error; interrupted, it\n"
     "leaves the job queued.\n"},
    {"jobs", portwise::runJobs,
     "  jobs [PRINTER] [--done]               queued jobs and what each is doing; --done: how\n"
     "                                        recent jobs ended, and why\n",
     nullptr},
    {"job", portwise::runJob,
     "  job cancel|pause|resume|restart PRINTER ID [--wait]   --wait: resume/restart, until "
     "sent\n",
     nullptr},
    {"xcv", portwise::runXcv,
     "  xcv monitor|port NAME COMMAND [TEXT]  a transceive call, TEXT sent as UTF-16\n", nullptr},
    {"watch", portwise::runWatch,
     "  watch [--count N] [--dump]            show the job-monitor messages as they come\n",
     nullptr},
    {"uninstall-check", portwise::runUninstallCheck,
     "  uninstall-check [--protocol N]        whether printers use ports of the monitor (exit 1)\n",
     nullptr},
    {"install", portwise::runInstall,
     "  install [--prefix FOLDER]             register the port monitor (from this program's\n"
     "                                        folder unless FOLDER) with the instance\n",
     nullptr},
    {"uninstall", portwise::runUninstall,
     "  uninstall                             remove it again, unless printers use its ports\n",
     nullptr},
    {"log", portwise::runLog,
     "  log [--follow] [--job N]              the spooler's log: failures and retries\n", nullptr},
    {"snmp", portwise::runSnmp,
     "  snmp get HOST[:PORT] OBJECT...        an agent's objects by name: NAME for a scalar\n"
     "                                        (sysName), NAME.INDEX for a row of a column\n"
     "                                        (hrPrinterStatus.1)\n"
     "  snmp walk HOST[:PORT] COLUMN          every row of a table column (ifDescr)\n"
     "  snmp community set|clear [1|2|3]      a community, read from standard input when set\n",
     "get and walk take --timeout MS and --retries N before HOST.\n"},
    {"status", portwise::runStatus,
     "  status HOST[:PORT] [--watch S]        a printer's state, supplies and alerts; --watch S:\n"
     "                                        every S seconds, only what changed\n",
     "status exits 1 when nothing answers (\"no answer from HOST\").\n"},
    {"dialog", portwise::runDialog,
     "  dialog list [MODULE]                  the dialog templates of a resource library (of all\n"
     "                                        in the program's folder without MODULE)\n"
     "  dialog preview MODULE TEMPLATE [--png FILE]   shows a dialog template in a live window, "
     "or\n"
     "                                        draws it to a PNG; MODULE: a tag (CLib) or a file\n",
     nullptr},
};

// Printed by usage only; commandUsage writes a shorter line of its own, so a change to --verbose
// has to be made in both.
const char kGlobalOptions[] =
    "global options (before COMMAND): --verbose (system error numbers with each failure),\n"
    "  --version, --help; `portwise COMMAND --help` shows one command.\n"
    "PORTWISE_HOME selects the instance.\n";

// The stream depends on why the text is shown: main passes stdout when help was asked for and
// stderr when the command is missing, so the text does not land in the piped output of a failed
// call.
void usage(std::FILE* out) {
    std::fputs("usage: portwise [--verbose] COMMAND ...\n\ncommands:\n", out);
    for (const Command& c : kCommands) std::fputs(c.synopsis, out);
    std::fputs("\n", out);
    std::fputs(kGlobalOptions, out);
}

// Writes to standard output without a choice, since main calls it only when help was asked for.
void commandUsage(const Command& c) {
    std::printf("usage: portwise %s ...\n\n%s", c.name, c.synopsis);
    if (c.details) std::printf("\n%s", c.details);
    std::printf("\nglobal options: --verbose (system error numbers with each failure)\n");
}

// Names must match exactly, with no abbreviations and no folding of case. The pointer leads into
// the static table, so it stays valid and is not to be freed; null means there is no such command.
const Command* find(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Looks at each position, so --help after other arguments still counts, and so does "-h" where a
// command would expect a value.
bool asksForHelp(const Args& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    // Only leading switches are consumed, repeats included; a --verbose after the command name
    // stays in args and reaches the command. Erasing them makes args[0] the command word for the
    // tests below.
    while (!args.empty() && args[0] == "--verbose") {
        portwise::verbose = true;
        args.erase(args.begin());
    }
    // Tested after the loop, so that `portwise --verbose` alone also ends here and the reads of
    // args[0] below have an element to read.
    if (args.empty()) {
        usage(stderr);
        return portwise::kExitUsage;
    }
    if (args[0] == "--version") {
        std::printf("portwise %s\n", PORTWISE_VERSION);
        return portwise::kExitOk;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        // Words after the second are ignored: `portwise help port add` shows the help for port.
        if (args.size() == 1) {
            usage(stdout);
            return portwise::kExitOk;
        }
        const Command* c = find(args[1]);
        if (!c) return portwise::fail(portwise::kExitUsage, "unknown command '" + args[1] + "'");
        commandUsage(*c);
        return portwise::kExitOk;
    }
    const Command* c = find(args[0]);
    if (!c) {
        // A dash here means a global option that the tests above did not take, so the message
        // speaks of an option and not of a command.
        if (portwise::looksLikeOption(args[0]))
            return portwise::fail(portwise::kExitUsage,
                                  "unknown option '" + args[0] + "'; see `portwise --help`");
        return portwise::fail(portwise::kExitUsage,
                              "unknown command '" + args[0] + "'; see `portwise --help`");
    }
    // From here args[0] is the command's first argument: "mail test P" reaches runMail as "test"
    // and "P", the two arguments its size check counts on.
    args.erase(args.begin());
    // Has to come before `run`, so that asking for help does not start the action: `portwise
    // uninstall --help` prints its text and removes nothing.
    if (asksForHelp(args)) {
        commandUsage(*c);
        return portwise::kExitOk;
    }
    return c->run(args);
}
