// The chronread tool run as a program on real rings: exit codes and output lines.
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <chron.h>
#include <tarn.h>

#include "chron_support.h"

// Runs the chronread binary as a child process against rings that the test process or its forked
// children write, and checks exit status, stdout lines and stderr text. The tool class spawns the
// program and collects its output through pipes; run() wraps it for commands that end by
// themselves, while the follow tests hold a tool and act on the ring between reads. Most expected
// lines are built from values read back through the library, so the printed text is compared with
// the ring's real contents. The tests share the process environment, through which TZ, CHRON_DIR
// and CHRON_KEEP reach the child.
extern char **environ;

using chron_tests::ring_path;
using chron_tests::wait_child;

namespace {

// The test's history directory (set by the test entry point, so not before main).
std::string base()
{
    return test_history_dir();
}
// The same number child_records uses. The expected print lines spell it out as the text 0x730000,
// so a change here must be made there too.
constexpr uint32_t event = 0x730000;

// chronread running with its output on pipes.
class tool {
  public:
    // Leaves pid_ at -1 when a pipe or the spawn fails, so callers check started() before they use
    // the object. The pointers in argv refer to the strings of args, which need to live only until
    // posix_spawn returns.
    explicit tool(const std::vector<std::string> &args)
    {
        int out[2], err[2];
        // Close-on-exec keeps these descriptors out of the spawned program. The copies that
        // adddup2 makes as descriptors 1 and 2 do not carry the flag, so those two stay open in
        // it.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(CHRONREAD_PATH));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        if (posix_spawn(&pid_, CHRONREAD_PATH, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write ends: while it held one, reading stdout would never
        // reach the end of file and pump() could not tell that chronread had finished.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // The object owns a child process and two descriptors; a copy would wait for the same pid and
    // close the same descriptors twice.
    tool(const tool &) = delete;
    tool &operator=(const tool &) = delete;
    ~tool()
    {
        // Reached with a live pid only when a test left before finish(), for example by a failed
        // ASSERT. The one-millisecond limit makes wait_child kill and reap a chronread that is
        // still following, so none outlives its test.
        if (pid_ > 0)
            wait_child(pid_, std::chrono::milliseconds(1));
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }

    bool started() const { return pid_ > 0; }
    // Valid until finish(), which sets it to -1. It must not go to kill() after that, since kill
    // with pid -1 signals every process the caller may signal.
    pid_t pid() const { return pid_; }

    // Reads stdout until it has at least n lines or timeout; the lines read so far.
    const std::vector<std::string> &lines_at_least(size_t n, int timeout_ms = 10000)
    {
        // The result can hold fewer than n lines, when time runs out or stdout ends, and more than
        // n, since one read may bring several. Callers therefore check the size themselves.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out_lines_.size() < n && std::chrono::steady_clock::now() < deadline)
            if (!pump(50))
                break;
        return out_lines_;
    }

    // Waits for the exit (killing it after timeout) and reads all output; the exit
    // status, or -1.
    int finish(int timeout_ms = 20000)
    {
        // The time-out applies twice, once to reading stdout to its end and once to waiting for
        // the exit, so a call can take up to about double timeout_ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Stdout is emptied before the wait, because a child blocked on a full pipe would never
        // exit.
        while (std::chrono::steady_clock::now() < deadline && pump(50)) {
        }
        int status = wait_child(pid_, std::chrono::milliseconds(timeout_ms));
        // The pid has been reaped and may be reused by the system; clearing it keeps the
        // destructor from waiting for it again.
        pid_ = -1;
        // Read only after the exit, when all that the child wrote to stderr is already in the
        // pipe.
        drain(err_, err_text_);
        // Death by a signal gives -1 just as a time-out does, so a test that expects 0 also proves
        // that chronread ended by itself.
        if (status < 0 || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    const std::vector<std::string> &lines() const { return out_lines_; }
    const std::string &err() const { return err_text_; }

  private:
    // Reads what stdout has within timeout_ms; false at its end.
    bool pump(int timeout_ms)
    {
        // A quiet interval counts as true, meaning that more may come; only end of file or a read
        // error gives false. The callers' own deadlines bound the waiting.
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        // A read can end in the middle of a line, so the bytes gather in partial_ and only
        // complete lines move on. After "a\nb" the line "a" is stored and "b" waits for its
        // newline. Text without a final newline never appears in lines().
        partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            out_lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    static void drain(int fd, std::string &to)
    {
        char buf[4096];
        ssize_t n;
        // Non-blocking, so that the loop ends once the pipe is empty, even if some process still
        // held its write end.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            to.append(buf, static_cast<size_t>(n));
    }

    // Above 0 only while there is a child that has not been reaped; -1 before a successful spawn
    // and after finish().
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string partial_;
    std::vector<std::string> out_lines_;
    std::string err_text_;
};

// Runs chronread to its end: exit status and stdout lines.
struct run_result {
    // As finish() gives it: the exit code, or -1 for a time-out or death by a signal.
    int status;
    std::vector<std::string> lines;
    std::string err;
};

run_result run(const std::vector<std::string> &args)
{
    tool t(args);
    EXPECT_TRUE(t.started());
    int status = t.finish();
    // Copies the output, because the vectors and strings that t hands out by reference end with
    // it.
    return {status, t.lines(), t.err()};
}

// The time stamp chronread prints for ns, in UTC.
std::string utc(int64_t ns)
{
    time_t sec = static_cast<time_t>(ns / 1000000000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    // The fraction is cut to microseconds, not rounded, and padded to six digits: 1002003004 ns is
    // second 1 with 2003004 ns left over, which prints as .002003.
    std::snprintf(out, sizeof out, "%s.%06ld", buf, static_cast<long>(ns % 1000000000 / 1000));
    return out;
}

// Fixture for tests whose expected lines hold times. Setting TZ before each test puts the spawned
// chronread, which inherits the environment, in UTC, so its local times agree with utc().
class Chronread : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }

    // Opens the ring of service 446 and records the given lines; their times.
    std::vector<int64_t> record_lines(const std::vector<std::string> &texts)
    {
        EXPECT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
        for (const auto &t : texts)
            EXPECT_EQ(chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, t.c_str()), 0);
        // The times come from the ring itself, because the library stamps each record and the test
        // could not predict the value. All records in the ring are returned, so the result matches
        // texts by index only when the ring was empty before.
        auto d = chron_tests::read_ring(ring_path(446));
        std::vector<int64_t> times;
        for (const auto &r : d.recs)
            times.push_back(r.time_ns);
        return times;
    }
};

} // namespace

TEST_F(Chronread, PrintShowsRecordsOldestFirstWithTimes)
{
    // The inputs cover two details of the output: a newline at the end of a text is not printed,
    // and a control character appears as an escape, here \x07 for the bell.
    auto times = record_lines({"(PLAIT):First fragment\n", "tarn_get_state: 1\n", "bell\a"});
    ASSERT_EQ(times.size(), 3u);
    auto r = run({"print", ring_path(446)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {
        utc(times[0]) + " #0 event 0x730000 inst 0: (PLAIT):First fragment",
        utc(times[1]) + " #1 event 0x730000 inst 0: tarn_get_state: 1",
        utc(times[2]) + " #2 event 0x730000 inst 0: bell\\x07",
    };
    EXPECT_EQ(r.lines, want);

    // The same ring by service id and pid, by service id alone, and filtered.
    const std::string id = "446-" + std::to_string(getpid());
    EXPECT_EQ(run({"print", id, "--dir", base()}).lines, want);
    EXPECT_EQ(run({"print", "446"}).lines, want); // CHRON_DIR is the test's directory
    auto g = run({"print", "--grep", "state", "446"});
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.lines, std::vector<std::string>{want[1]});
    EXPECT_TRUE(run({"print", "--grep=nothing like it", "446"}).lines.empty());

    // A time range: the second of the first record on, or up to it, or past them all.
    char second[32];
    const time_t t0 = static_cast<time_t>(times[0] / 1000000000);
    std::tm tm{};
    localtime_r(&t0, &tm);
    std::strftime(second, sizeof second, "%Y-%m-%d %H:%M:%S", &tm);
    // The bound has whole seconds while records have fractions. A record at 18:00:05.3 must pass
    // both --since 18:00:05 and --until 18:00:05, so the upper bound takes in its whole second.
    // Only the first line is compared, as later records may fall into the next second.
    EXPECT_EQ(run({"print", "--since", second, "446"}).lines.front(), want[0]);
    EXPECT_EQ(run({"print", "--until", second, "446"}).lines.front(), want[0]);
    EXPECT_TRUE(run({"print", "--since", "2099-01-01", "446"}).lines.empty());
    EXPECT_TRUE(run({"print", "--until", "2000-01-01 00:00", "446"}).lines.empty());
    // A time that cannot be parsed is a usage error, not an empty range.
    EXPECT_EQ(run({"print", "--since", "yesterday", "446"}).status, 2);
}

TEST_F(Chronread, PrintDecodesTransportEvents)
{
    tarn_q a = -1, b = -1;
    ASSERT_EQ(tarn_open(tarn_addr{5, 60}, &a), 0);
    ASSERT_EQ(tarn_open(tarn_addr{5, 61}, &b), 0);
    char payload[] = "p";
    tarn_iovec iov{payload, 1};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    attrs.opc_ver = 0x08;
    tarn_msg sent{};
    ASSERT_GE(tarn_send(a, tarn_addr{5, 61}, 321, 0, 0, &sent, nullptr, &attrs), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    // Opcode 321 is expected below as 0x141. The sent message is kept until the expected text has
    // been built from its accessors, and dropped only then.
    ASSERT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &sent, 0x2a, 0), 0);

    auto r = run({"print", ring_path(446)});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    std::ostringstream want;
    want << " #0 tarn sent: status 0x2a opc 0x141 ver 0x8 type sent msg_id "
         << tarn_msg_id_get(&sent) << " rr_token " << tarn_rr_token_get(&sent)
         << " sync 0 local_id " << tarn_msg_local_id(&sent) << " src 5:60 dst 5:61 ha_seqno "
         << tarn_ha_seqno_get(&sent) << " sent " << utc(tarn_timestamp_get(&sent));
    // A search instead of a comparison, because the line begins with the time of recording, which
    // this test does not read back.
    EXPECT_NE(r.lines[0].find(want.str()), std::string::npos) << r.lines[0] << "\n" << want.str();
    tarn_drop(a, &sent);
    tarn_close(a);
    tarn_close(b);
}

TEST_F(Chronread, ListShowsEachRing)
{
    record_lines({"one", "two"});
    ASSERT_EQ(chron_hist_init_for_uuid(9, CHRON_SIZE_MIN), 0);
    auto r = run({"list", base()});
    EXPECT_EQ(r.status, 0) << r.err;
    // One heading and two rings: service 446 with two records and service 9 with none.
    ASSERT_EQ(r.lines.size(), 3u);
    auto fields = [](const std::string &line) {
        std::istringstream in(line);
        return std::vector<std::string>{std::istream_iterator<std::string>(in), {}};
    };
    EXPECT_EQ(fields(r.lines[0]), (std::vector<std::string>{"STARTED", "UUID", "PID", "PROCESS",
                                                            "STATE", "RECORDS", "SIZE", "FILE"}));
    char comm[32] = {};
    FILE *f = std::fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
    std::fclose(f);
    comm[std::strcspn(comm, "\n")] = '\0';
    const std::string pid = std::to_string(getpid());
    // Each row: the local date and time its writer started, then the ring's fields; the
    // rows by start, the newest last.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> started;
    // The heading has the single word STARTED, but in a row the start splits into a date and a
    // time. These two are taken off, so the rest lines up with the headings from UUID on.
    for (size_t i = 1; i < r.lines.size(); ++i) {
        std::vector<std::string> row = fields(r.lines[i]);
        ASSERT_GE(row.size(), 2u);
        started.push_back(row[0] + " " + row[1]);
        rows.emplace_back(row.begin() + 2, row.end());
    }
    // Comparing as text gives time order, because the stamps have a fixed width and run from year
    // to microsecond.
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    EXPECT_EQ(started[0].size(), std::string("2026-12-24 18:32:44.701910").size()) << started[0];
    // Looked up by content, so the test does not depend on which of the two rings, both of this
    // process, is listed first. The size column is in bytes: 0x80000 appears as 524288 in the
    // other row.
    EXPECT_NE(
        std::find(rows.begin(), rows.end(),
                  std::vector<std::string>{"9", pid, comm, "alive", "0",
                                           std::to_string(CHRON_SIZE_MIN), "9-" + pid + ".ring"}),
        rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{"446", pid, comm, "alive", "2", "524288",
                                                 "446-" + pid + ".ring"}),
              rows.end());
    // The default directory is the runtime directory in force.
    EXPECT_EQ(run({"list"}).lines, r.lines);
}

TEST_F(Chronread, ExitCodesTellUsageFromMissingOrDamagedRings)
{
    const std::string bad = base() + "/bad.ring";
    FILE *f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a ring at all", f);
    std::fclose(f);
    // Three outcomes are told apart: 0 for success, 2 for a command line that makes no sense, and
    // 1 for a valid command whose ring or directory is missing or damaged. Code 2 must come with
    // the usage text on stderr, and help must print to stdout.
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"--help"}, 0},
        {{"print", "--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"print"}, 2},
        {{"print", "--bogus", "446"}, 2},
        {{"print", "446", "447"}, 2},
        {{"print", "--grep"}, 2},
        {{"list", "a", "b"}, 2},
        {{"print", base() + "/missing.ring"}, 1},
        {{"print", "446-1"}, 1},
        {{"print", "4242"}, 1},
        {{"print", bad}, 1},
        {{"list", base() + "/missing"}, 1},
        {{"prune", "--help"}, 0},
        {{"prune", "--keep"}, 2},
        {{"prune", "--keep", "-1"}, 2},
        {{"prune", "--keep=many"}, 2},
        {{"prune", "--bogus"}, 2},
        {{"prune", "a", "b"}, 2},
        {{"prune", base() + "/missing"}, 1},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.want) << r.err;
        if (c.want == 2) {
            EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        }
        if (c.want == 0) {
            EXPECT_FALSE(r.lines.empty());
        }
    }
    auto r = run({"print", bad});
    EXPECT_NE(r.err.find("not a history ring"), std::string::npos) << r.err;
}

TEST_F(Chronread, FollowPrintsNewRecordsUntilTheWriterEnds)
{
    // The two pipes set the order of events. The child reports on ready once its early records
    // exist, then waits on go, which the parent writes only after chronread has printed them. The
    // late records can therefore reach the output only by following.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chron_hist_init_for_uuid(446, 0x80000) != 0)
            _exit(10);
        for (int i = 0; i < 3; ++i)
            chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024,
                                              ("early " + std::to_string(i)).c_str());
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(11);
        pollfd p{go[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1 || read(go[0], &c, 1) != 1)
            _exit(12);
        for (int i = 0; i < 3; ++i)
            chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024,
                                              ("late " + std::to_string(i)).c_str());
        // _exit ends the forked copy at once, so it does not return into the test framework and
        // run the remaining tests a second time.
        _exit(0);
    }
    pollfd p{ready[0], POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    tool t({"print", "--follow", ring_path(446, child)});
    ASSERT_TRUE(t.started());
    ASSERT_EQ(t.lines_at_least(3).size(), 3u);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // Reaping the writer first makes sure it is gone before chronread is expected to end by
    // itself.
    int child_status = wait_child(child);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
    // The writer is gone: chronread prints what came last and ends by itself.
    EXPECT_EQ(t.finish(), 0) << t.err();
    ASSERT_EQ(t.lines().size(), 6u);
    const char *want[] = {"early 0", "early 1", "early 2", "late 0", "late 1", "late 2"};
    for (size_t i = 0; i < 6; ++i) {
        // Only the end of each line is compared, since the time at its start is not known here.
        const std::string suffix = std::string(": ") + want[i];
        EXPECT_EQ(t.lines()[i].substr(t.lines()[i].size() - suffix.size()), suffix);
    }
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);
}

TEST_F(Chronread, FollowStopsOnSigint)
{
    record_lines({"before"});
    tool t({"print", "-f", ring_path(446)});
    ASSERT_TRUE(t.started());
    ASSERT_EQ(t.lines_at_least(1).size(), 1u);
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, "while following"), 0);
    ASSERT_EQ(t.lines_at_least(2).size(), 2u);
    EXPECT_NE(t.lines()[1].find("while following"), std::string::npos);
    // The writer is this process and still runs, so the signal is what ends the following. Status
    // 0 shows that chronread handled SIGINT, as finish() would give -1 had the signal killed it.
    ASSERT_EQ(kill(t.pid(), SIGINT), 0);
    EXPECT_EQ(t.finish(), 0) << t.err();
    EXPECT_EQ(t.lines().size(), 2u);
}

TEST_F(Chronread, ServiceIdWithSeveralRingsPrintsEachUnderAHeading)
{
    record_lines({"from the parent"});
    const pid_t child = chron_tests::child_records(446, "from the child");
    ASSERT_GT(child, 0);

    auto r = run({"print", "446"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 4u);
    // Sorted by pid; each heading names its ring and whether the writer still runs.
    const bool parent_first = getpid() < child;
    const pid_t first = parent_first ? getpid() : child;
    const pid_t second = parent_first ? child : getpid();
    auto heading = [](pid_t pid) {
        return "== 446-" + std::to_string(pid) + ".ring: service 446, pid " + std::to_string(pid);
    };
    // rfind with position 0 tests only the start of the string: the result is 0 when the line
    // begins with the heading. The rest of the heading holds the writer's state and start time.
    EXPECT_EQ(r.lines[0].rfind(heading(first), 0), 0u) << r.lines[0];
    EXPECT_EQ(r.lines[2].rfind(heading(second), 0), 0u) << r.lines[2];
    const std::string parent_line = ": from the parent", child_line = ": from the child";
    auto ends_with = [](const std::string &s, const std::string &end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(ends_with(r.lines[1], parent_first ? parent_line : child_line)) << r.lines[1];
    EXPECT_TRUE(ends_with(r.lines[3], parent_first ? child_line : parent_line)) << r.lines[3];
    const std::string child_heading = r.lines[parent_first ? 2 : 0];
    EXPECT_NE(child_heading.find(", ended, started "), std::string::npos) << child_heading;

    // Following needs one ring.
    auto f = run({"print", "--follow", "446"});
    // Several matching rings count as a usage error, and the message names them so that the user
    // can pick one.
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.err.find("446-" + std::to_string(child) + ".ring"), std::string::npos) << f.err;
}

TEST_F(Chronread, DirectoryAnotherUserMadeIsRefusedWithOneLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string dir = chron_tests::foreign_dir("chron-0", 0755);
    ASSERT_FALSE(dir.empty());
    const std::string refusal =
        "chronread: " + dir +
        ": refused: the directory belongs to uid 65534, not to uid 0; set CHRON_DIR to a "
        "directory of your own\n";
    // For the commands that name no directory; the others pass it as an argument. Both ways must
    // meet the same refusal.
    setenv("CHRON_DIR", dir.c_str(), 1);
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"list", dir}, {"print", "446"}, {"print", "446", "--dir", dir}, {"prune"}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        // Equality, not a search, so that any further output on stderr fails the test.
        EXPECT_EQ(r.err, refusal);
        EXPECT_TRUE(r.lines.empty()) << r.lines[0];
    }
    // Naming the ring by its pid goes through the directory too.
    DIR *d = opendir(dir.c_str());
    // foreign_dir returns only the directory, not the pid of the child that made the ring, so the
    // file name is found by looking.
    ASSERT_NE(d, nullptr);
    std::string forged;
    while (dirent *e = readdir(d))
        if (std::strstr(e->d_name, ".ring") != nullptr)
            forged = e->d_name;
    closedir(d);
    ASSERT_FALSE(forged.empty());
    // Cuts off the five characters of ".ring", which leaves the service-pid form that print
    // accepts.
    auto r = run({"print", forged.substr(0, forged.size() - 5)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    setenv("CHRON_DIR", base().c_str(), 1);
    // Nothing was pruned from it.
    EXPECT_EQ(access((dir + "/" + forged).c_str(), F_OK), 0);
}

TEST_F(Chronread, RingTruncatedWhileFollowedEndsWithAMessage)
{
    record_lines({"before the cut"});
    tool t({"print", "--follow", ring_path(446)});
    ASSERT_TRUE(t.started());
    // Waiting for the first line makes sure chronread has opened the ring before the cut. Had it
    // opened the file afterwards, it would report a damaged ring instead, as the second run below
    // does.
    ASSERT_EQ(t.lines_at_least(1).size(), 1u);
    ASSERT_EQ(truncate(ring_path(446).c_str(), 0), 0);
    EXPECT_EQ(t.finish(), 1);
    EXPECT_EQ(t.err(),
              "chronread: " + ring_path(446) + ": the ring file was truncated while it was read\n");
    EXPECT_EQ(t.lines().size(), 1u);
    // This process, the writer, lives on; its ring records no more.
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, "after"), -EIO);
    auto again = run({"print", ring_path(446)});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not a history ring, or a damaged one"), std::string::npos)
        << again.err;
}

TEST_F(Chronread, PruneRemovesTheOlderRingsOfEndedProcesses)
{
    record_lines({"mine"});
    // The children run one after another, so the vector goes from the oldest ring to the newest.
    std::vector<pid_t> ended;
    for (int i = 0; i < 3; ++i) {
        ended.push_back(chron_tests::child_records(446, "ended"));
        ASSERT_GT(ended.back(), 0);
    }
    auto r = run({"prune", "--keep", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Of the three rings of ended processes the newest one stays, so two go. The ring of this
    // running process is neither removed nor counted among those kept.
    EXPECT_EQ(r.lines, std::vector<std::string>{"removed 2 rings of ended processes from " +
                                                base() + "; the newest 1 of each service stay"});
    struct stat st;
    EXPECT_EQ(stat(ring_path(446).c_str(), &st), 0); // this process still runs
    EXPECT_EQ(stat(ring_path(446, ended[2]).c_str(), &st), 0);
    EXPECT_NE(stat(ring_path(446, ended[0]).c_str(), &st), 0);
    EXPECT_NE(stat(ring_path(446, ended[1]).c_str(), &st), 0);
    // Nothing more to do; CHRON_KEEP says how many stay without --keep.
    setenv("CHRON_KEEP", "0", 1);
    // With none to keep, the ring of ended[2] goes as well, and the message uses the singular. The
    // ring of the live process must survive even this.
    auto again = run({"prune", base()});
    // Cleared at once so that the setting does not reach a chronread started later from this
    // process.
    unsetenv("CHRON_KEEP");
    EXPECT_EQ(again.lines,
              std::vector<std::string>{"removed 1 ring of ended processes from " + base() +
                                       "; the newest 0 of each service stay"});
    EXPECT_EQ(stat(ring_path(446).c_str(), &st), 0);
}
