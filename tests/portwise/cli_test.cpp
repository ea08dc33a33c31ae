// portwise for people: what each command says it did, how failures read, --help, --version,
// option checks before anything is sent, documents that are not regular files, and the progress
// of a job waited for; run as a person runs it, against the spooler of a throw-away instance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "plugins/ipp/ipp_records.h"
#include "progress.h"
#include "spooler/winspool.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;
using testing_support::writeFile;

// Passes the bare name, so finding the program is left to runProgram, and adds no time limit of
// its own. A test that needs a limit goes through /usr/bin/timeout instead, as
// OnlyRegularFilesArePrinted does.
RunResult portwise(const std::vector<std::string>& args) {
    return runProgram("portwise", args);
}

// Case-sensitive search for a plain substring. An empty part is found in every text, so a row
// whose expected message were empty would check nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An instance with the suite's monitor registered, its spooler running and a printer "f" that
// writes to a file.
class Cli : public testing::Test {
protected:
    // The order matters: the monitor is registered before the spooler starts, and the printer is
    // added once the spooler answers. A failed ASSERT here makes googletest skip the test body but
    // still run TearDown. The path given to "printer add" doubles as the port's name, which is why
    // the confirmation repeats it.
    void SetUp() override {
        ASSERT_EQ(portwise({"install"}).exitCode, 0);
        RunResult started = portwise({"spooler", "start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        output = home.path() + "/out.prn";
        RunResult added = portwise({"printer", "add", "f", output});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        EXPECT_EQ(added.out, "added printer f on port " + output + "\n");
    }
    // The result is ignored on purpose of being harmless either way: SetUp may have failed before
    // a spooler ran. It runs before the fixture's members are destroyed, so the instance's folder
    // still exists while the spooler stops.
    void TearDown() override { portwise({"spooler", "stop"}); }

    // googletest builds a new fixture for each test, so each gets its own instance and job numbers
    // start again at 1. The tests below count on that when they expect "job 1" and "job 2".
    TempHome home;
    std::string output;
};

// One script rather than separate checks: later steps use the ports, printers and jobs that
// earlier ones made, so a step cannot be moved or dropped without looking at those after it.
TEST_F(Cli, EachChangingCommandSaysWhatItDid) {
    std::string document = home.path() + "/doc.txt";
    writeFile(document, "hello\n");
    // The registry steps work in a Probe subkey below this key, so that deleting it "with all
    // below it" leaves the monitor's own values and ports alone.
    const std::string monitorKey =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";
    // `out` is compared with the whole of standard output, so it needs the closing line break, and
    // an extra line from the command fails the step.
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    const Step steps[] = {
        {{"port", "add", "lpr", "127.0.0.1@lp"},
         "added port 127.0.0.1@lp (lpr, queue lp on 127.0.0.1)\n"},
        {{"port", "set", "127.0.0.1@lp", "--retry-count", "7"}, "changed port 127.0.0.1@lp\n"},
        {{"port", "add", "raw", "127.0.0.1", "--port", "9"}, "127.0.0.1_RAW\n"},  // the name made
        {{"port", "set", "127.0.0.1_RAW", "--data-timeout", "30"}, "changed port 127.0.0.1_RAW\n"},
        {{"port", "add", "ipp", "ipp://127.0.0.1/x:12/y"}, "ipp://127.0.0.1/x:12/y\n"},
        {{"port", "delete", "ipp://127.0.0.1/x:12/y"}, "deleted port ipp://127.0.0.1/x:12/y\n"},
        {{"printer", "add", "r", "127.0.0.1_RAW"}, "added printer r on port 127.0.0.1_RAW\n"},
        {{"print", "r", document, "--hold"}, "job 1 held\n"},
        {{"job", "restart", "r", "1"}, "restarted job 1 on r\n"},
        {{"job", "pause", "r", "1"}, "paused job 1 on r\n"},
        {{"job", "cancel", "r", "1"}, "cancelled job 1 on r\n"},
        {{"print", "f", document}, "job 2 queued on f\n"},
        {{"print", "f", document, "--hold"}, "job 3 held\n"},
        {{"job", "resume", "f", "3"}, "resumed job 3 on f\n"},
        {{"printer", "delete", "r"}, "deleted printer r\n"},
        {{"port", "delete", "127.0.0.1_RAW"}, "deleted port 127.0.0.1_RAW\n"},
        {{"reg", "set", monitorKey + "\\Probe", "n", "dword", "5"},
         "set 'n' in " + monitorKey + "\\Probe\n"},
        {{"reg", "delete", monitorKey + "\\Probe", "n"},
         "deleted 'n' in " + monitorKey + "\\Probe\n"},
        {{"reg", "delete", monitorKey + "\\Probe"},
         "deleted " + monitorKey + "\\Probe with all below it\n"},
        {{"spooler", "stop"}, "spooler stopped\n"},
    };
    // A failed step does not end the loop, so one broken step can make later ones fail as well;
    // the first failure is the one to read.
    for (const Step& step : steps) {
        RunResult r = portwise(step.args);
        // Reads two arguments without a check, so a step needs at least a command and one word
        // after it.
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, step.out);
    }
    // The last step stopped the spooler, so this is a real start. The pid differs from run to run,
    // so only the beginning is compared: rfind with position 0 can match at the very start or not
    // at all.
    RunResult started = portwise({"spooler", "start"});
    EXPECT_EQ(started.out.rfind("spooler running (pid ", 0), 0u) << started.out;
}

// A name that is not there fails (exit 1) and says what to look at; the system's number only
// with --verbose.
TEST_F(Cli, MissingPrintersPortsAndJobsAreFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The 999 row uses the existing printer f, so the printer is found and only the job is
    // missing. The rows for "port show" and "port set" ask only that the message names the port,
    // not for a certain sentence.
    const Case cases[] = {
        {{"jobs", "NOPE"}, "no printer named 'NOPE'; see `portwise printer list`"},
        {{"job", "cancel", "NOPE", "3"}, "no printer named 'NOPE'"},
        {{"job", "cancel", "f", "999"}, "no job 999 on printer 'f'; see `portwise jobs f`"},
        {{"port", "delete", "NOPORT"}, "no port named 'NOPORT'; see `portwise port list`"},
        {{"port", "show", "NOPORT"}, "NOPORT"},
        {{"port", "set", "NOPORT", "--retry-count", "1"}, "NOPORT"},
        {{"printer", "delete", "NOPE"}, "no printer named 'NOPE'"},
        {{"print", "NOPE", "/etc/hostname"}, "no printer named 'NOPE'"},
    };
    for (const Case& c : cases) {
        RunResult r = portwise(c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.err, "system error")) << r.err;
    }
    // The option goes before the command. The readable sentence must stay, with the number added
    // to it, not put in its place.
    RunResult verbose = runProgram("portwise", {"--verbose", "printer", "delete", "NOPE"});
    EXPECT_EQ(verbose.exitCode, 1);
    EXPECT_TRUE(contains(verbose.err, "no printer named 'NOPE'")) << verbose.err;
    EXPECT_TRUE(contains(verbose.err, "(system error 1801: ")) << verbose.err;
}

// A port whose scheme no job can go to is refused by the plug-in itself, not only by portwise.
TEST_F(Cli, ThePluginRefusesUrlsOfOtherSchemes) {
    // Talks to the spooler through the winspool calls from the test process itself, which goes
    // round the checks portwise makes on its command line. The name ",XcvMonitor " plus the
    // monitor's name opens the channel to that monitor, and adding a port over it asks for
    // administer access.
    HANDLE xcv = nullptr;
    PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin));
    for (std::u16string url :
         {u"ipps://127.0.0.1/ipp/print", u"https://127.0.0.1/x", u"ftp://127.0.0.1/x"}) {
        // The braces fill the record with zeros. The copy brings no terminator along, so it is
        // those zeros that end portName; a URL put in this list has to be shorter than that array.
        IppConfigRecord record{};
        std::copy(url.begin(), url.end(), record.portName);
        DWORD needed = 0, status = 0;
        // Two answers are kept apart here: the return value says that the call reached the
        // monitor, and `status` carries the monitor's own verdict. A refused port therefore still
        // returns true, and only `status` shows the refusal.
        ASSERT_TRUE(XcvDataW(xcv, u"IPP:AddPort", reinterpret_cast<PBYTE>(&record), sizeof record,
                             nullptr, 0, &needed, &status));
        EXPECT_EQ(status, static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    ClosePrinter(xcv);
    // A refusal must leave nothing behind, so the port list is searched for the first of the
    // refused URLs.
    EXPECT_EQ(portwise({"port", "list"}).out.find("ipps://"), std::string::npos);
    // portwise refuses a second printer of that kind before sending the change.
    ASSERT_EQ(portwise({"port", "add", "ipp", "http://127.0.0.1/p"}).exitCode, 0);
    // The port was added just above, so the command can fail only over the value of --second. Exit
    // code 2 marks a usage error, where a request that the system turned down gives 1.
    RunResult second = portwise({"port", "set", "http://127.0.0.1/p", "--second", "ipps://h/x"});
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(contains(second.err, "IPP over TLS is not supported yet")) << second.err;
}

// A FIFO nobody writes to is refused at once: it is never opened for reading, which would wait
// for a writer. The time-out only keeps a broken portwise from hanging the test.
TEST_F(Cli, OnlyRegularFilesArePrinted) {
    std::string fifo = home.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // timeout hands on the exit code of a command that ends in time, so 1 comes from portwise
    // itself. The program is named by its full path because timeout is what runProgram starts
    // here.
    RunResult r = runProgram("/usr/bin/timeout",
                             {"10", binFolder() + "/portwise", "print", "f", fifo, "--wait"});
    EXPECT_EQ(r.exitCode, 1) << r.err;  // 124: it waited for a writer
    EXPECT_EQ(r.err, "portwise: '" + fifo + "' is not a regular file: a FIFO\n");
    RunResult folder = portwise({"print", "f", home.path()});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_TRUE(contains(folder.err, "is not a regular file: a folder")) << folder.err;
    // Neither refusal may leave a job behind: the queue of f must be entirely empty, not just free
    // of these two names.
    EXPECT_EQ(portwise({"jobs", "f"}).out, "");
}

// Off a terminal the progress comes as plain lines: the phases, and at the end how much went in
// how long at what rate; never a last line of nothing done.
TEST_F(Cli, WaitingForAJobShowsItsProgress) {
    std::string document = home.path() + "/big.bin";
    // 24 << 20 is 25,165,824 bytes. Sizes are shown in decimal megabytes, so the lines below say
    // 25.2 MB and not 24.
    writeFile(document, std::string(24 << 20, 'x'));
    RunResult printed = portwise({"print", "f", document, "--wait"});
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    // Standard output carries only the result, while the progress goes to standard error, so a
    // script can read the one without the other.
    EXPECT_EQ(printed.out, "job 1 sent\n");
    EXPECT_TRUE(contains(printed.err, "job 1: spooling  0%  0.0/25.2 MB\n")) << printed.err;
    // Cuts out the last line. Starting at size - 2 steps over the closing line break and finds the
    // one before it: for "a\nb\n" the search starts at 2, finds 1, and the cut begins at 2, giving
    // "b\n". With a single line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // text.
    std::string last = printed.err.substr(printed.err.rfind('\n', printed.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("job 1: sent: 25.2 MB in ", 0), 0u) << printed.err;
    EXPECT_TRUE(contains(last, " MB/s\n")) << last;
    EXPECT_FALSE(contains(printed.err, "\r")) << printed.err;
    EXPECT_EQ(readFile(output).size(), 24u << 20);

    // Same instance, so this is job 2. An empty document still counts as a job and ends with 0,
    // but has no size or rate to report.
    std::string empty = home.path() + "/empty.bin";
    writeFile(empty, "");
    RunResult none = portwise({"print", "f", empty, "--wait"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_TRUE(contains(none.err, "job 2: sent: an empty job, nothing to send\n")) << none.err;
    EXPECT_FALSE(contains(none.err, "0.0/0.0 MB")) << none.err;
}

// Uses no fixture and starts no spooler: help, version and the bare usage text have to come
// without one.
TEST(CliUsage, EveryCommandHasHelp) {
    const char* commands[] = {"reg",  "spooler",   "printer", "port",    "print", "jobs",
                              "job",  "xcv",       "watch",   "install", "log",   "uninstall-check",
                              "snmp", "uninstall", "dialog"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        // The first element is spelled out as a vector so that the type of the list can be
        // deduced; the others then convert to it. The three spellings of a request for help must
        // give the same kind of answer.
        for (std::vector<std::string> args :
             {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
            RunResult r = portwise(args);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // The blank after the command matters: without it the text for "printer" would also
            // pass as the text for "print".
            EXPECT_EQ(r.out.rfind("usage: portwise " + std::string(command) + " ", 0), 0u) << r.out;
            EXPECT_TRUE(contains(r.out, "\n  " + std::string(command) + " ")) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Help for one command leaves out the others. Help that was asked for goes to standard output
    // with 0, whereas a bare portwise prints its usage on standard error and ends with 2.
    RunResult one = portwise({"help", "print"});
    EXPECT_FALSE(contains(one.out, "reg list")) << one.out;

    RunResult version = portwise({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The macro has to be a string literal, since the compiler joins it with the literals on both
    // sides.
    EXPECT_EQ(version.out, "portwise " PORTWISE_TEST_VERSION "\n");
    RunResult bare = portwise({});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err.rfind("usage: portwise", 0), 0u) << bare.err;
}

// Wrong command lines are usage errors (exit 2) that name what is wrong, and nothing is sent:
// no spooler runs here, yet none of them says so.
TEST(CliUsage, UnknownOptionsAndValuesOutOfRangeAreNamed) {
    // Gives the commands an instance of their own in which nothing is registered or running, so an
    // attempt to reach a spooler would show up in the message.
    TempHome home;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Many values lie just past a limit: 3601 for 1 to 3600, 1001 for 0 to 1000, 65536 for 1 to
    // 65535, and 0 where 1 is the least. Others test the reading of numbers: 4294967295 is the
    // largest unsigned 32-bit value, -1 must be taken as a value and not as an option, and 1e3 and
    // 01x begin with digits but are not whole numbers.
    const Case cases[] = {
        {{"print", "P", "F", "--wiat"}, "unknown option '--wiat' for print"},
        {{"jobs", "--bogus"}, "unknown option '--bogus' for jobs"},
        {{"job", "cancel", "P", "1", "--now"}, "unknown option '--now' for job cancel"},
        {{"printer", "list", "-l"}, "unknown option '-l' for printer list"},
        {{"port", "add", "raw", "h", "--colour", "1"},
         "unknown option '--colour' for port add raw"},
        {{"port", "add", "lpr", "h@q", "--port", "9"}, "unknown option '--port' for port add lpr"},
        {{"port", "add", "ipp", "ipp://h/x", "--password", "p"},
         "unknown option '--password' for port add ipp"},
        {{"port", "add", "raw", "h", "--retry-infinity", "2"}, "--retry-infinity: give 0 or 1"},
        {{"port", "add", "raw", "h", "--retry-interval", "4294967295"},
         "'4294967295' for --retry-interval: give 1 to 3600 seconds"},
        {{"port", "add", "raw", "h", "--retry-interval", "0"}, "--retry-interval: give 1 to 3600"},
        {{"port", "add", "raw", "h", "--data-timeout", "3601"}, "--data-timeout: give 1 to 3600"},
        {{"port", "add", "raw", "h", "--retry-count", "1001"}, "--retry-count: give 0 to 1000"},
        {{"port", "add", "raw", "h", "--retry-count", "-1"}, "--retry-count: give 0 to 1000"},
        {{"port", "add", "raw", "h", "--port", "65536"}, "1 to 65535"},
        {{"port", "add", "lpr", "h@q", "--command-timeout", "0"}, "--command-timeout: give 1"},
        {{"port", "add", "lpr", "h@q", "--lpr-retry-timeout", "99999"}, "--lpr-retry-timeout"},
        {{"port", "add", "lpr", "h@q", "--lpr-retry-count", "1e3"}, "--lpr-retry-count"},
        {{"port", "add", "lpr", "h@q", "--retry-infinity", "01x"}, "--retry-infinity: give 0 or 1"},
        {{"port", "add", "ipp", "ipp://h/x", "--watch-jobs", "2"}, "--watch-jobs: give 0 or 1"},
        {{"port", "add", "ipp", "ipp://h/x", "--second-method", "3"}, "give 0, 1 or 2"},
        {{"port", "add", "ipp", "ipp://h/x", "--jobs-interval", "0"}, "--jobs-interval: give 1"},
        {{"port", "add", "ipp", "ipp://h/x", "--proxy", "p:0"}, "PORT 1 to 65535"},
        {{"port", "add", "ipp", "ipps://h/x"}, "IPP over TLS is not supported yet"},
        {{"port", "add", "ipp", "https://h/x"}, "IPP over TLS is not supported yet"},
        {{"port", "add", "ipp", "ftp://h/x"}, "scheme 'ftp' is not one a job can be sent to"},
        {{"port", "add", "ipp", "ipp://h/x", "--second", "ftp://h/y"}, "scheme 'ftp'"},
    };
    for (const Case& c : cases) {
        RunResult r = portwise(c.args);
        // Most rows begin with the same two words, so the last argument is added to tell them
        // apart.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.err, "spooler")) << r.err;
    }
}

using portwise::JobProgress;
using portwise::Phase;
using portwise::ProgressReporter;

TEST(JobProgressLine, SaysWhatIsDoneAndWhatIsLeft) {
    // The braces hold the phase, the bytes done, the bytes in all and the status text; the second
    // argument is the rate in bytes per second. Here 5.5 of 10 million bytes are left, which at 2
    // million a second takes 2.75 s and reads 0:03.
    EXPECT_EQ(portwise::progressText({Phase::kSending, 4'500'000, 10'000'000, ""}, 2e6),
              "sending  45%  4.5/10.0 MB  2.0 MB/s  0:03 left");
    // A rate of 0 means that none is known yet, so both the rate and the time left are dropped.
    EXPECT_EQ(portwise::progressText({Phase::kSpooling, 0, 10'000'000, ""}, 0),
              "spooling  0%  0.0/10.0 MB");
    // With a total of 0 there is no percentage to work out, so the line has a wording of its own.
    EXPECT_EQ(portwise::progressText({Phase::kSending, 0, 0, ""}, 0), "sending (an empty job)");
    // A small job is counted in the unit its size calls for, never as "0.0/0.0 MB".
    EXPECT_EQ(portwise::progressText({Phase::kSpooling, 0, 3, ""}, 0), "spooling  0%  0/3 bytes");
    EXPECT_EQ(portwise::progressText({Phase::kSending, 1500, 3000, ""}, 0),
              "sending  50%  1.5/3.0 KB");
    // Once all bytes are with the printer, a rate says nothing more: it is left out although 5e6
    // is passed in.
    EXPECT_EQ(portwise::progressText({Phase::kAtPrinter, 10'000'000, 10'000'000, ""}, 5e6),
              "at the printer (10.0 MB sent)");
    EXPECT_EQ(portwise::progressText({Phase::kWaiting, 0, 100, "next try in 5 s: refused"}, 0),
              "waiting: next try in 5 s: refused");
    // 3725 s is 3600 + 2 * 60 + 5. Minutes and seconds are padded to two digits once hours are
    // shown, while a short time such as 0:03 has no hours part.
    EXPECT_EQ(portwise::durationText(3725), "1:02:05");
}

// Off a terminal: a line on each change of phase or status, else at most one a second.
TEST(JobProgressLine, PlainLinesComeNowAndThen) {
    // open_memstream allocates the buffer and sets both variables only on a flush or close, so the
    // text is read after fclose, and the caller has to free it.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ProgressReporter progress(out, false, 7);
    // The times are handed in and not read from a clock, so the test runs without waiting and
    // gives the same lines each time.
    auto t = ProgressReporter::Clock::time_point{} + std::chrono::hours(1);
    // Of these 26 updates only those at 0, 1 and 2 s give a line; the others come less than a
    // second after the last line with nothing changed but the count.
    for (int i = 0; i <= 25; ++i)  // 2.5 s of sending at 1 MB/s, looked at ten times a second
        progress.update({Phase::kSending, i * 100'000u, 10'000'000, ""},
                        t + std::chrono::milliseconds(100 * i));
    // Only 0.6 s after the last line, but the status text is new, so it is printed at once. 7.4
    // million bytes are left at 1 million a second, and 7.4 s is rounded up to 0:08.
    progress.update({Phase::kSending, 2'600'000, 10'000'000, "retrying"},
                    t + std::chrono::milliseconds(2600));
    progress.finish("failed");
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    EXPECT_EQ(lines,
              "job 7: sending  0%  0.0/10.0 MB\n"
              "job 7: sending  10%  1.0/10.0 MB  1.0 MB/s  0:09 left\n"
              "job 7: sending  20%  2.0/10.0 MB  1.0 MB/s  0:08 left\n"
              "job 7: sending  26%  2.6/10.0 MB  1.0 MB/s  0:08 left: retrying\n"
              "job 7: failed\n");
}

// A job the spooler could not begin on its port is held: paused and in error, and not printing.
TEST(JobProgressLine, AHeldJobIsKnownByItsStatus) {
    struct Case {
        DWORD status;
        const char* text;
        const char* reason;  // null: not held
    };
    // Paused and in error together, without printing, is the one combination that counts as held.
    // When the spooler gave no text, a fixed sentence takes its place, so a held job never comes
    // without a reason.
    const Case cases[] = {
        {JOB_STATUS_PAUSED | JOB_STATUS_ERROR, "the port is gone", "the port is gone"},
        {JOB_STATUS_PAUSED | JOB_STATUS_ERROR, "", "the spooler could not begin it on its port"},
        {JOB_STATUS_PAUSED, "", nullptr},  // paused by a person
        {JOB_STATUS_ERROR | JOB_STATUS_PRINTING, "next try in 5 s", nullptr},
        {JOB_STATUS_PAUSED | JOB_STATUS_ERROR | JOB_STATUS_PRINTING, "x", nullptr},
        {0, "", nullptr},
    };
    for (const Case& c : cases) {
        auto reason = portwise::heldReason(c.status, c.text);
        EXPECT_EQ(reason.has_value(), c.reason != nullptr) << c.status;
        // Both sides are tested before the optional is read, so a mismatch already reported above
        // does not go on to use an empty optional or a null pointer.
        if (reason && c.reason) {
            EXPECT_EQ(*reason, c.reason);
        }
    }
}

}  // namespace
