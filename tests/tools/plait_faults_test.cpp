// One transfer's fault is that transfer's: senders that stop, go quiet or die, a listener
// that dies, a full or read-only disk, descriptors running out, a sender of another
// user, and the listener's memory while senders keep dying. Each scenario runs the real
// tools and looks at their exit codes, what they print, what is on the disk, and that the
// listener still serves the next sender.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

class ToolFaults : public transfer_fixture {
  protected:
    // A sender of standard input that keeps it open after data, so that it is in the
    // middle of its transfer until input_close(), what is short of a chunk held back.
    std::unique_ptr<process> held_sender(const std::string &data, int err_fd = -1)
    {
        spawn_options how;
        how.hold_input = true;
        how.err_fd = err_fd;
        auto p = std::make_unique<process>(
            PLAIT_TOOL_PATH,
            std::vector<std::string>{"send", listen_at, "-", "--chunk", "1M", "--flush", "1h"},
            how);
        EXPECT_TRUE(p->input_write(data));
        return p;
    }

    // Sends a small file, which must be stored: the listener still serves.
    void next_sender_is_stored(const std::string &what)
    {
        SCOPED_TRACE("the next sender, " + what);
        auto r = run_plait({"send", listen_at, input("next.bin", "next " + what)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "; stored as " + out_ + "/msg-")) << r.out;
    }
};

// The names in out_ that a transfer in the making would leave.
std::vector<std::string> parts_in(const std::string &dir)
{
    std::vector<std::string> parts;
    for (const auto &n : dir_list(dir))
        if (contains(n, ".part"))
            parts.push_back(n);
    return parts;
}

TEST_F(ToolFaults, ASenderThatStopsMidTransferFailsAlone)
{
    const struct {
        const char *what;
        int sig;
        int status; // -1: killed
        const char *sender_says;
        const char *listener_says;
    } cases[] = {
        {"killed", SIGKILL, -1, nullptr, "abandoned: the sender went away"},
        {"interrupted", SIGINT, 130,
         "\r\033[Kplait: interrupted: the transfer to 1:100 is aborted after 3.0 MiB; nothing is "
         "stored",
         "aborted by the sender"},
        {"terminated", SIGTERM, 143,
         "\r\033[Kplait: terminated: the transfer to 1:100 is aborted after 3.0 MiB; nothing is "
         "stored",
         "aborted by the sender"},
    };
    auto l = listener({});
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        terminal term;
        // Three whole messages, and one byte of the fourth that waits for more.
        auto s =
            held_sender(random_bytes((3 << 20) + 1, static_cast<uint32_t>(i)), term.tool_end());
        term.close_tool_end();
        ASSERT_TRUE(l->wait_out("verified, part 3\n", i + 1)) << l->so_far().out;
        ASSERT_TRUE(term.read_until("sending ")) << "no progress bar: " << term.text();
        const size_t said_before = count_of(l->so_far().out, c.listener_says);
        s->signal(c.sig);
        auto r = s->finish();
        EXPECT_EQ(r.status, c.status) << term.text();
        if (c.sender_says != nullptr) {
            // The bar is erased before the line.
            EXPECT_TRUE(term.read_until(c.sender_says)) << term.text();
        }
        const std::string says = std::string(c.listener_says) +
                                 ": 3 messages, 27 fragments, 3145728 bytes had arrived; no file "
                                 "written";
        EXPECT_TRUE(l->wait_out(says, said_before + 1)) << l->so_far().out;
        EXPECT_TRUE(dir_list(out_).empty()) << "a file of a transfer that was given up";
    }
    next_sender_is_stored("after three that stopped");
    EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000004.bin"});
    l->signal(SIGTERM);
    EXPECT_EQ(l->finish().status, 0);
}

TEST_F(ToolFaults, ARetryFromTheSameAddressIsStored)
{
    // Four messages of 16 MiB; the one retried is sent whole from the file.
    const std::string data = random_bytes(64 << 20, 6);
    const std::string file = input("retry.bin", data);
    const std::vector<std::string> from = {"--chunk", "16M", "--from", "2:777", "-q"};
    const struct {
        const char *what;
        bool mid_message;   // else it is killed waiting for more of its input
        bool retry_at_once; // else once the listener gave the killed one up
    } cases[] = {
        {"killed waiting for its input, retried at once", false, true},
        {"killed in the middle of a message, retried at once", true, true},
        {"killed in the middle of a message, retried later", true, false},
    };
    auto l = listener({});
    size_t ended = 0; // transfers the listener gave up so far
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"send", listen_at, c.mid_message ? file : "-"};
        args.insert(args.end(), from.begin(), from.end());
        spawn_options how;
        how.hold_input = !c.mid_message;
        process killed(PLAIT_TOOL_PATH, args, how);
        if (!c.mid_message) {
            ASSERT_TRUE(killed.input_write(data.substr(0, (16 << 20) + 1)));
        }
        ASSERT_TRUE(l->wait_out("verified, part 1", 2 * i + 1, 30000)) << l->so_far().out;
        // A listener that reads nothing meanwhile leaves the sender in its second message.
        if (c.mid_message)
            l->signal(SIGSTOP);
        killed.signal(SIGKILL);
        killed.finish();
        if (c.mid_message)
            l->signal(SIGCONT);
        ++ended;
        if (!c.retry_at_once) {
            EXPECT_TRUE(l->wait_out("; no file written", ended, 30000)) << l->so_far().out;
        }
        auto r = run_plait({"send", listen_at, file, "--chunk", "16M", "--from", "2:777", "-q"});
        EXPECT_EQ(r.status, 0) << r.err << l->so_far().out;
        const std::string stored =
            "msg-" + std::string(5, '0') + std::to_string(2 * i + 2) + ".bin";
        EXPECT_TRUE(contains(r.out, "; stored as " + out_ + "/" + stored)) << r.out;
        EXPECT_TRUE(file_read(out_ + "/" + stored) == data) << "the stored bytes differ";
        EXPECT_TRUE(l->wait_out("; no file written", ended)) << l->so_far().out;
    }
    EXPECT_FALSE(contains(l->so_far().out, "CORRUPT")) << l->so_far().out;
    EXPECT_FALSE(contains(l->so_far().out, "passed over")) << l->so_far().out;
    EXPECT_EQ(dir_list(out_).size(), std::size(cases));
    l->signal(SIGTERM);
    EXPECT_EQ(l->finish().status, 0);
}

TEST_F(ToolFaults, AMessageTheLibraryGivesUpFailsItsTransferAtOnce)
{
    // Room for one 80 MiB message in the making and not a 40 MiB one beside it: the second
    // takes its room from the first, whose source then holds the most.
    spawn_options how;
    how.in_child = [] {
        return setenv("PLAIT_MAX_INCOMPLETE_BYTES", "200M", 1) == 0 &&
               setenv("PLAIT_MAX_SOURCE_BYTES", "200M", 1) == 0;
    };
    auto l = listener({}, how);
    const std::string first = input("first.bin", random_bytes(160 << 20, 12));
    // Synchronous, so that a stopped sender has at most one fragment on its way.
    process a(PLAIT_TOOL_PATH, {"send", listen_at, first, "--chunk", "80M", "--sync", "-q"});
    ASSERT_TRUE(l->wait_out("verified, part 1 of 2 (first.bin)", 1, 60000)) << l->so_far().out;
    // Held in the middle of its second message: stopped, and let go on a little at a time
    // until the listener, asked while it is stopped, holds part of that message.
    a.signal(SIGSTOP);
    const std::string holding = "in flight: 1 incomplete message";
    bool holds_some = false;
    for (size_t lists = 1; !holds_some && !contains(l->so_far().out, "part 2 of 2"); ++lists) {
        l->signal(SIGUSR1);
        ASSERT_TRUE(l->wait_err_count("in flight: ", lists, 30000)) << l->so_far().err;
        const std::string &err = l->so_far().err;
        holds_some = err.compare(err.rfind("in flight: "), holding.size(), holding) == 0;
        if (!holds_some) {
            a.signal(SIGCONT);
            a.signal(SIGSTOP);
        }
    }
    ASSERT_TRUE(holds_some) << "the second message arrived whole before it could be stopped";
    auto b = run_plait({"send", listen_at, input("second.bin", random_bytes(40 << 20, 13)),
                        "--chunk", "40M", "-q"});
    EXPECT_EQ(b.status, 0) << b.err;
    const std::string why = "given up by the library: evicted to make room for another "
                            "sender's message: its source held more than its share of the "
                            "memory limit (PLAIT_MAX_INCOMPLETE_BYTES)";
    EXPECT_TRUE(l->wait_out("(first.bin) " + why + ": 1 message, ")) << l->so_far().out;
    a.signal(SIGCONT);
    auto r = a.finish();
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "plait: 1:100 did not store the transfer: " + why + "\n");
    EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000002.bin"});
    next_sender_is_stored("after a transfer the library gave up");
    l->signal(SIGTERM);
    l->finish();
}

TEST_F(ToolFaults, AFailedTransferToStandardOutputStopsTheListener)
{
    const std::string data = random_bytes((3 << 20) + 1, 14);
    process l(PLAIT_TOOL_PATH, {"listen", listen_at, "--out", "-"});
    ASSERT_TRUE(l.wait_err("listening on 1:100")) << l.so_far().err;
    auto s = held_sender(data);
    ASSERT_TRUE(l.wait_err("verified, part 3\n")) << l.so_far().err;
    s->signal(SIGKILL);
    s->finish();
    // It stops on its own, and says how much of the transfer standard output holds.
    auto r = l.finish();
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(contains(r.err, "abandoned: the sender went away: 3 messages, 27 fragments, "
                                "3145728 bytes had arrived; 3145728 bytes of it already on "
                                "standard output\n"))
        << r.err;
    EXPECT_TRUE(r.out == data.substr(0, 3 << 20)) << "standard output holds " << r.out.size();
}

TEST_F(ToolFaults, AQuietSenderIsKeptWhileThereAndGivenUpWhenStopped)
{
    auto l = listener({"--idle", "2s"});
    {
        SCOPED_TRACE("waiting for its input longer than --idle, a sender says it is there");
        auto s = held_sender(random_bytes((1 << 20) + 1, 1));
        ASSERT_TRUE(l->wait_out("verified, part 1\n")) << l->so_far().out;
        sleep(3);
        s->input_close();
        auto r = s->finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "; stored as " + out_ + "/msg-000001.bin")) << r.out;
    }
    {
        SCOPED_TRACE("a sender that stops is given up, and told so once it goes on");
        auto s = held_sender(random_bytes((1 << 20) + 1, 2));
        ASSERT_TRUE(l->wait_out("verified, part 1\n", 2)) << l->so_far().out;
        s->signal(SIGSTOP);
        EXPECT_TRUE(l->wait_out("transfer 2 from 2:"));
        EXPECT_TRUE(l->wait_out("abandoned: nothing from the sender for 2 s: 1 message, 9 "
                                "fragments, 1048576 bytes had arrived; no file written"))
            << l->so_far().out;
        s->signal(SIGCONT);
        s->input_close();
        auto r = s->finish();
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_TRUE(contains(r.err, "plait: 1:100 gave the transfer up: nothing came for 2 s"))
            << r.err;
    }
    EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000001.bin"});
    next_sender_is_stored("after one that stopped");
    l->signal(SIGTERM);
    l->finish();
}

TEST_F(ToolFaults, AListenerThatDiesLeavesNothingBehind)
{
    // With --idle 3s the sender says it is there every second, and so finds it gone.
    auto l = listener({"--idle", "3s"});
    auto s = held_sender(random_bytes((2 << 20) + 1, 3));
    ASSERT_TRUE(l->wait_out("verified, part 2\n")) << l->so_far().out;
    l->signal(SIGKILL);
    l->finish();
    auto r = s->finish(30000);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "plait: the listener at 1:100 went away; nothing is stored"))
        << r.err;
    EXPECT_TRUE(dir_list(out_).empty()) << "the dead listener's transfer left a file";

    // A new listener in the same directory starts afresh.
    auto again = listener({"--count", "1", "--timeout", "10s"});
    next_sender_is_stored("at a new listener");
    EXPECT_EQ(again->finish().status, 0);
    EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000001.bin"});
}

// A tmpfs of its own on dir, in a mount namespace of its own: for a child that is about
// to become the listener. Needs root.
bool tmpfs_own(const std::string &dir, unsigned long flags)
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=4m") == 0;
}

// Whether this process may make one (tried in a child).
bool tmpfs_possible(const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(tmpfs_own(dir, 0) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Remounts the tmpfs on dir that process pid sees, read-only or writable again. Entering
// a mount namespace moves to its root, so dir is looked up from pid's own root again: in a
// chroot they differ.
bool remount(pid_t pid, const std::string &dir, bool read_only)
{
    pid_t child = fork();
    if (child == 0) {
        const std::string proc = "/proc/" + std::to_string(pid);
        int root = open((proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fd = open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = root >= 0 && fd >= 0 && setns(fd, CLONE_NEWNS) == 0 && fchdir(root) == 0 &&
                  chroot(".") == 0 &&
                  mount("tmpfs", dir.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                        "size=4m") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(ToolFaults, AFullOrReadOnlyDiskFailsOnlyThatTransfer)
{
    if (geteuid() != 0 || !tmpfs_possible(out_))
        GTEST_SKIP() << "a tmpfs of the test's own needs root and mount namespaces";
    spawn_options how;
    how.in_child = [dir = out_] { return tmpfs_own(dir, 0); };
    auto l = listener({}, how);
    // The listener's directory, as the listener sees it.
    const std::string seen = "/proc/" + std::to_string(l->pid()) + "/root" + out_;

    const std::string big = input("big.bin", random_bytes(8 << 20, 4));
    auto r = run_plait({"send", listen_at, big, "--chunk", "1M"});
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string full = "cannot write in " + out_ + ": No space left on device";
    EXPECT_TRUE(contains(r.err, "plait: 1:100 did not store the transfer: " + full)) << r.err;
    EXPECT_TRUE(l->wait_out("transfer 1 from 2:")) << l->so_far().out;
    EXPECT_TRUE(l->wait_out("(big.bin) NOT STORED: " + full + "; no file written"))
        << l->so_far().out;
    EXPECT_TRUE(dir_list(seen).empty()) << "the failed transfer left a file";

    next_sender_is_stored("once the disk has room again");
    EXPECT_EQ(dir_list(seen), std::vector<std::string>{"msg-000002.bin"});
    EXPECT_EQ(file_read(seen + "/msg-000002.bin"), "next once the disk has room again");

    // A directory that cannot be written is found when a transfer begins.
    ASSERT_TRUE(remount(l->pid(), out_, true));
    r = run_plait({"send", listen_at, input("small.bin", "small")});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "did not store the transfer: cannot make a file in " + out_ +
                                    ": Read-only file system"))
        << r.err;
    ASSERT_TRUE(remount(l->pid(), out_, false));
    next_sender_is_stored("once the disk is writable again");
    EXPECT_EQ(dir_list(seen), (std::vector<std::string>{"msg-000002.bin", "msg-000004.bin"}));
    EXPECT_TRUE(parts_in(seen).empty());
    l->signal(SIGTERM);
    EXPECT_EQ(l->finish().status, 7) << "failed transfers give their exit code";

    // One that cannot be written at start is refused at start, with the reason.
    spawn_options ro;
    ro.in_child = [dir = out_] { return tmpfs_own(dir, MS_RDONLY); };
    process at_start(PLAIT_TOOL_PATH, {"listen", "1:101", "--out", out_}, ro);
    auto s = at_start.finish();
    EXPECT_EQ(s.status, 1) << s.err;
    EXPECT_EQ(s.err, "plait: --out " + out_ + ": cannot make files there: Read-only file system\n");
}

TEST_F(ToolFaults, RunningOutOfDescriptorsFailsOnlyThoseTransfers)
{
    constexpr int senders = 40;
    const struct {
        const char *what;
        std::vector<std::string> options;
        int failed_status;
        const char *failed_says; // OUT: the output directory
        int stored;              // -1: any
    } cases[] = {
        // The default at 64 descriptors, (64 - 16) / 4 transfers at once.
        {"as many as fit are taken on, the rest refused",
         {},
         4,
         "plait: 1:100 refused the transfer: 12 transfers at once already, as many as it takes",
         12},
        {"past the descriptors, a transfer whose file cannot be made fails",
         {"--max-transfers", "100"},
         7,
         "plait: 1:100 did not store the transfer: cannot make a file in OUT: Too many open files",
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &name : dir_list(out_))
            std::remove((out_ + "/" + name).c_str());
        spawn_options how;
        how.in_child = [] {
            rlimit rl{64, 64};
            return setrlimit(RLIMIT_NOFILE, &rl) == 0;
        };
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--idle", "60s"});
        auto l = listener(options, how);
        // Each sends two messages of 1 KiB and waits with the third.
        std::vector<std::unique_ptr<process>> s;
        for (int i = 0; i < senders; ++i) {
            spawn_options held;
            held.input = random_bytes(3000, static_cast<uint32_t>(i));
            held.hold_input = true;
            s.push_back(std::make_unique<process>(
                PLAIT_TOOL_PATH,
                std::vector<std::string>{"send", listen_at, "-", "--chunk", "1k", "--flush", "1h"},
                held));
        }
        // Until every transfer is taken on (its second message arrived) or has failed.
        for (int waited = 0; waited < 3000; ++waited) {
            l->pump(10);
            int ended = 0;
            for (auto &p : s) {
                p->pump(0);
                ended += p->running() ? 0 : 1;
            }
            if (ended + count_of(l->so_far().out, "verified, part 2\n") >= senders)
                break;
        }
        int stored = 0, failed = 0;
        std::string says = c.failed_says;
        if (size_t at = says.find("OUT"); at != std::string::npos)
            says.replace(at, 3, out_);
        for (auto &p : s) {
            p->input_close();
            auto r = p->finish();
            if (r.status == 0) {
                ++stored;
                continue;
            }
            ++failed;
            EXPECT_EQ(r.status, c.failed_status) << r.err;
            EXPECT_TRUE(contains(r.err, says)) << r.err;
        }
        EXPECT_GE(failed, 1);
        if (c.stored >= 0) {
            EXPECT_EQ(stored, c.stored);
        }
        EXPECT_EQ(dir_list(out_).size(), static_cast<size_t>(stored));
        next_sender_is_stored("once the others are done");
        l->signal(SIGTERM);
        auto r = l->finish();
        EXPECT_FALSE(contains(r.err, "receive failed")) << r.err;
    }
}

TEST_F(ToolFaults, ASenderOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a sender of another user needs root to become one";
    auto l = listener({});
    spawn_options how;
    how.input = random_bytes(1 << 20, 5);
    // nobody's history goes where nobody may write.
    how.in_child = [] {
        return setenv("CHRON_DIR", "/tmp", 1) == 0 && setgroups(0, nullptr) == 0 &&
               setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
    };
    process s(PLAIT_TOOL_PATH, {"send", listen_at, "-", "--timeout", "1s"}, how);
    auto r = s.finish();
    if (r.status == 127 && r.err.empty())
        GTEST_SKIP() << "user nobody (65534) cannot run " << PLAIT_TOOL_PATH << " here";
    EXPECT_EQ(r.status, 4) << r.err;
    // Refused either way: the manifest went and nothing answered it, or the listener's end
    // of the connection was gone before the sender wrote again.
    const bool timed_out =
        contains(r.err, "plait: 1:100 did not take the transfer within 1 s: refused");
    EXPECT_TRUE(timed_out || contains(r.err, "plait: sending to 1:100 failed: transport: "))
        << r.err;
    if (timed_out) {
        EXPECT_TRUE(l->wait_err("plait: the transport discarded ")) << l->so_far().err;
    }
    EXPECT_TRUE(dir_list(out_).empty());
    next_sender_is_stored("of the listener's own user");
    l->signal(SIGTERM);
    l->finish();
}

TEST_F(ToolFaults, TheListenersMemoryStaysBoundedWhileSendersKeepDying)
{
    // 64 MiB messages: each one a dead sender left behind would hold that much and more.
    const std::string file = input("big.bin", std::string(200 << 20, 'x'));
    auto l = listener({});
    size_t given_up = 0, stored = 0;
    for (size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        process s(PLAIT_TOOL_PATH, {"send", listen_at, file, "--chunk", "64M", "-q"});
        ASSERT_TRUE(l->wait_out("verified, part 1 of 4", i + 1, 30000)) << l->so_far().out;
        s.signal(SIGKILL);
        s.finish();
        // Given up, or stored when it was done before the kill.
        for (int waited = 0; waited < 3000 && given_up + stored < i + 1; ++waited) {
            l->pump(10);
            given_up = count_of(l->so_far().out, "abandoned: the sender went away");
            stored = count_of(l->so_far().out, " verified -> ");
        }
        ASSERT_EQ(given_up + stored, i + 1) << l->so_far().out;
    }
    const long hwm = status_kib(l->pid(), "VmHWM");
    l->signal(SIGTERM);
    auto r = l->finish();
    EXPECT_GE(given_up, 1u) << "every sender was done before it was killed";
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, 640L << 10) << "KiB at the most, after " << given_up << " senders died";
    EXPECT_FALSE(contains(r.out, "incomplete")) << r.out;
    EXPECT_EQ(dir_list(out_).size(), stored);
}

} // namespace
