// plait stat: the library's counters of running processes, read from their counters files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <chron.h>

#include "cli.h"
#include "stat_files.h"
#include "stat_print.h"
#include "unique_fd.h"

namespace cli {

namespace {

// Reads counters snapshots of running processes and prints them once or, with --watch, as rates.
// stat_main parses the options, opens the counters directory and has snapshots_read turn pids into
// a map, which keeps the output in pid order. That map goes to print_once, or to watch, which
// keeps it as the base for the next round's differences. The figures go to standard output and the
// complaints to standard error, so JSON output stays parseable.
const char stat_usage[] =
    "usage: plait stat [PID...] [options]\n"
    "Prints the library's counters of each PID, or of every process of this user that has\n"
    "them, as they are now: messages completed, fragments absorbed and refused, what\n"
    "incomplete messages hold now and at their peak, messages lost by reason, compression.\n"
    "They are read from the processes' counters files beside the library's history\n"
    "($CHRON_DIR, see chronread); the files of processes that have ended are removed.\n"
    "  --watch          print the change per second, every second, until interrupted\n"
    "  -n, --count N    with --watch: stop after N seconds\n"
    "  --json           JSON for scripts: an array of one object per process (with\n"
    "                   --watch, one object per line)\n"
    "  --version        print the version and exit\n"
    "Exit codes: 0 done, 1 a PID without counters (none, or it has ended) or a history\n"
    "directory that is refused, 2 usage, 130 and 143 interrupted (--watch).\n";

struct stat_options {
    std::vector<int32_t> pids; // none: every process with a file
    bool watch = false;
    bool json = false;
    uint64_t count = 0; // 0: until interrupted
};

// Returns -1 when the command is to go on, otherwise the exit code to leave with; stat_main tells
// them apart by the sign.
int options_parse(int argc, char **argv, stat_options *o)
{
    args a(argc, argv, stat_usage);
    std::string v;
    while (a.next()) {
        if (int rc = a.answer_common(); rc >= 0)
            return rc;
        uint64_t n;
        if (a.operand()) {
            // The range 1 to INT32_MAX makes the cast below lossless.
            if (!size_parse(a.text(), &n) || n == 0 || n > INT32_MAX)
                return a.fail("not a process id: '" + a.text() + "'");
            o->pids.push_back(static_cast<int32_t>(n));
        } else if (a.is("--count", "-n")) {
            if (!a.value(&v))
                return a.fail(a.text() + " needs a value");
            // 0 is refused because a count of 0 stands for "until interrupted" in stat_options.
            if (!size_parse(v, &n) || n == 0)
                return a.fail("--count: not a number from 1 on: '" + v + "'");
            o->count = n;
        } else if (a.stray_value()) {
            // Tested after --count, which takes a value, and before the plain flags, so that a
            // value given to one of those is an error.
            return a.fail(a.text() + " takes no value");
        } else if (a.is("--watch")) {
            o->watch = true;
        } else if (a.is("--json")) {
            o->json = true;
        } else {
            return a.fail("unknown option " + a.text());
        }
    }
    // Checked after the loop, so that the two options may come in either order.
    if (o->count != 0 && !o->watch)
        return a.fail("--count goes with --watch");
    return -1;
}

// The processes' counters now, by pid. A PID that was asked for and has none is said on
// standard error and makes *failed; the file of an ended process is removed.
std::map<int32_t, stat_snapshot> snapshots_read(int dir_fd, const std::vector<int32_t> &pids,
                                                bool asked, bool *failed)
{
    std::map<int32_t, stat_snapshot> out;
    for (const int32_t pid : pids) {
        stat_snapshot s;
        std::string why;
        const stat_found found = stat_read(dir_fd, pid, &s, &why);
        if (found == stat_found::ok) {
            out[pid] = s;
            continue;
        }
        // Only the file of an ended process is removed; a damaged one stays where it is.
        if (found == stat_found::ended)
            stat_remove(dir_fd, pid);
        // Pids that came from a listing may end or lose their file before they are read. That is
        // no error, so without asked only damaged files are reported.
        if (asked) {
            std::fprintf(stderr, "plait stat: %s\n",
                         found == stat_found::missing
                             ? ("no counters for process " + std::to_string(pid)).c_str()
                             : why.c_str());
            *failed = true;
        } else if (found == stat_found::damaged) {
            std::fprintf(stderr, "plait stat: %s\n", why.c_str());
        }
    }
    return out;
}

int print_once(const std::map<int32_t, stat_snapshot> &now, bool json, bool failed)
{
    std::string out;
    for (const auto &[pid, s] : now) {
        // An empty out marks the first process. Two processes give "[", object, ",\n", object,
        // "]\n" in JSON, and a blank line between the blocks in text. No process gives "[]\n" in
        // JSON and nothing in text.
        out.append(out.empty() ? (json ? "[" : "") : (json ? ",\n" : "\n"));
        out.append(json ? stat_json(s) : stat_text(s));
    }
    if (json)
        out.append(out.empty() ? "[]\n" : "]\n");
    std::fputs(out.c_str(), stdout);
    return failed ? exit_failed : exit_ok;
}

// Waits a second, or less when a stop signal comes.
void second_wait()
{
    // nanosleep writes the time left back into t, so a signal that is not a stop request resumes
    // the rest of the second instead of starting a new one.
    timespec t{1, 0};
    while (!stop_requested && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Prints one round a second until the count is reached, a stop signal comes or no process is left.
// before is the last round's snapshots and is replaced after each round.
int watch(int dir_fd, const stat_options &o, std::map<int32_t, stat_snapshot> before)
{
    stop_signals_catch();
    double then = now_seconds();
    for (uint64_t n = 0; o.count == 0 || n < o.count; ++n) {
        second_wait();
        if (stop_requested)
            return exit_signalled(stop_signal);
        // Only the pids of the last round are read again: an ended process is reported once and
        // then dropped, and processes started later are not picked up.
        std::vector<int32_t> pids;
        for (const auto &[pid, s] : before)
            pids.push_back(pid);
        bool failed = false;
        std::map<int32_t, stat_snapshot> now = snapshots_read(dir_fd, pids, false, &failed);
        // Rates divide by the time that really passed, not by a nominal second: 300 more messages
        // in 1.5 s are 200 per second.
        const double t = now_seconds();
        for (const auto &[pid, s] : before) {
            auto it = now.find(pid);
            std::string line =
                it == now.end() ? (o.json ? "{\"pid\":" + std::to_string(pid) + ",\"ended\":true}\n"
                                          : "process " + std::to_string(pid) + " has ended\n")
                                : (o.json ? stat_rate_json(s, it->second, t - then) + "\n"
                                          : stat_rate_text(s, it->second, t - then));
            std::fputs(line.c_str(), stdout);
        }
        // Standard output is fully buffered when it is a pipe or a file; without the flush a
        // reader would get the rounds late and in lumps.
        std::fflush(stdout);
        if (now.empty())
            return exit_ok;
        before = std::move(now);
        then = t;
    }
    return exit_ok;
}

} // namespace

int stat_main(int argc, char **argv)
{
    stat_options o;
    if (int rc = options_parse(argc, argv, &o); rc >= 0)
        return rc;
    char why[512];
    const int dir_fd = chron_dir_open(nullptr, 0, why, sizeof why);
    // A directory that does not exist only means that no process has counters, so without PIDs the
    // command goes on with an empty result. With PIDs, or on another error, it fails.
    if (dir_fd < 0 && !(dir_fd == -ENOENT && o.pids.empty())) {
        std::fprintf(stderr, "plait stat: %s\n", why);
        return exit_failed;
    }
    unique_fd dir(dir_fd);
    const bool asked = !o.pids.empty();
    const std::vector<int32_t> pids = asked ? o.pids
                                      : dir ? stat_pids(dir.get())
                                            : std::vector<int32_t>{};
    bool failed = false;
    std::map<int32_t, stat_snapshot> now =
        dir ? snapshots_read(dir.get(), pids, asked, &failed) : std::map<int32_t, stat_snapshot>{};
    if (now.empty() && !asked)
        std::fprintf(stderr, "plait stat: no process of this user has counters in %s\n",
                     chron_dir_get());
    // With nothing to follow, --watch falls back to the single print, which also gives exit code 1
    // when a PID asked for had no counters.
    if (!o.watch || now.empty())
        return print_once(now, o.json, failed);
    return watch(dir.get(), o, std::move(now));
}

} // namespace cli
