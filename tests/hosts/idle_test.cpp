// Connections that never authenticate cost a listener nothing that its senders notice: a
// host that is no node of the table opens 2000 TCP connections to the listener's node port
// and never greets, while a remote and a local sender each store a file, and the
// listener, at a descriptor limit of 1024, keeps its descriptors bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster.h"
#include "host_tool.h"
#include "peer_close.h"

namespace {

using tool_tests::process;

constexpr int sender_host = 0, listener_host = 1, stranger_host = 2;
constexpr int idle_conns = 2000;
constexpr rlim_t listener_nofile = 1024;

// Descriptors open in process pid.
int fd_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// CPU time in clock ticks of pid's thread named name; -1 when it has none.
long thread_ticks(pid_t pid, const std::string &name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return -1;
    long ticks = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(tasks + "/" + e->d_name + "/stat"), stat);
        // Past the name in parentheses: state is field 3, utime and stime fields 14, 15.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size()) {
            size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end - at));
            at = end == std::string::npos ? stat.size() : end + 1;
        }
        if (fields.size() > 12)
            ticks = std::stol(fields[11]) + std::stol(fields[12]);
    }
    closedir(d);
    return ticks;
}

double seconds_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// In the stranger's host: opens n connections to address:port and reports how many
// completed their TCP handshake; then, sending nothing, reports how many the listener
// closed once it closed them all (or after five minutes); then waits to be told to stop.
int idle_connections(const std::string &address, int port, int n, const hosts::report_pipe &done,
                     const hosts::report_pipe &stop)
{
    const rlimit more{static_cast<rlim_t>(n) + 256, static_cast<rlim_t>(n) + 256};
    if (setrlimit(RLIMIT_NOFILE, &more) != 0)
        return 10;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return 11;
    // A few at a time, as a peer that means to hold them does: a burst would overflow the
    // listener's backlog, and the kernel would drop the connections it had no room for.
    constexpr size_t in_flight_max = 32;
    std::vector<pollfd> waiting;
    std::vector<int> held;
    int connected = 0;
    const double until = seconds_now() + 300;
    while ((held.size() < static_cast<size_t>(n) || !waiting.empty()) && seconds_now() < until) {
        while (held.size() < static_cast<size_t>(n) && waiting.size() < in_flight_max) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 12;
            held.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
                ++connected;
            else if (errno == EINPROGRESS)
                waiting.push_back({fd, POLLOUT, 0});
            else
                return 13;
        }
        if (poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR)
            return 14;
        for (size_t i = 0; i < waiting.size();) {
            if (waiting[i].revents == 0) {
                ++i;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            connected += err == 0;
            waiting[i] = waiting.back();
            waiting.pop_back();
        }
    }
    if (!done.put(&connected, sizeof connected))
        return 15;
    const int closed = closed_by_peer(held, 300000);
    if (!done.put(&closed, sizeof closed))
        return 17;
    char c = 0;
    (void)stop.get(&c, 1, 600000);
    for (int fd : held)
        close(fd);
    return 0;
}

class HostsIdle : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!cl_.ok())
            GTEST_SKIP() << cl_.why();
    }

    process tool(int h, std::vector<std::string> args, bool local = false, rlim_t nofile = 0)
    {
        return hosts::host_tool(net_, cl_, h, std::move(args), local, nofile);
    }

    hosts::network net_{3};
    // The stranger's host is in no table.
    hosts::cluster cl_{net_, {0x10, 0x20}, {sender_host, listener_host}};
};

} // namespace

TEST_F(HostsIdle, TwoThousandIdleUnauthenticatedConnectionsTakeNothingFromLocalAndRemoteSenders)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string remote_file =
        hosts::pattern_file(net_, sender_host, "remote.bin", 1u << 20, 1);
    const std::string local_file =
        hosts::pattern_file(net_, listener_host, "local.bin", 4u << 20, 2);
    ASSERT_NE(remote_file, "");
    ASSERT_NE(local_file, "");
    process listener =
        tool(listener_host, {"listen", "32:2", "--out", out, "--timeout", "120s", "-q"}, false,
             listener_nofile);
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    const int fds_before = fd_count(listener.pid());
    ASSERT_GT(fds_before, 0);

    hosts::report_pipe done, stop;
    const long ticks_0 = thread_ticks(listener.pid(), "ZMQbg/IO/0");
    const double t0 = seconds_now();
    e2e::child stranger = net_.run(stranger_host, [&](const std::function<void()> &) {
        return idle_connections(net_.addr(listener_host), hosts::node_port_base + 1, idle_conns,
                                done, stop);
    });
    // The listener's descriptors, looked at until the stranger reports.
    int fds_max = fds_before;
    auto report = [&](int *value) {
        while (!done.get(value, sizeof *value, 20)) {
            if (!listener.running())
                return false;
            fds_max = std::max(fds_max, fd_count(listener.pid()));
        }
        return true;
    };
    int connected = -1;
    ASSERT_TRUE(report(&connected)) << listener.so_far().err;
    EXPECT_EQ(connected, idle_conns);

    // While the listener has them (or still takes them from its backlog), both senders
    // store their files; a sender's success says that the listener stored its file.
    process remote = tool(sender_host, {"send", "32:2", remote_file, "--from", "16:1", "-q"});
    process local = tool(listener_host, {"send", "32:2", local_file, "-q"}, true);
    std::vector<tool_tests::run_result> ends = tool_tests::finish_all({&remote, &local}, 300000);
    EXPECT_EQ(ends[0].status, 0) << ends[0].err;
    EXPECT_EQ(ends[1].status, 0) << ends[1].err;
    const long ticks_1 = thread_ticks(listener.pid(), "ZMQbg/IO/0");
    const double t1 = seconds_now();
    // Nothing unauthenticated stays: the listener closes every one of them.
    int closed = -1;
    EXPECT_TRUE(report(&closed)) << listener.so_far().err;
    EXPECT_EQ(closed, idle_conns);
    const int fds_held = fd_count(listener.pid());
    const long ticks_2 = thread_ticks(listener.pid(), "ZMQbg/IO/0");
    const double t2 = seconds_now();
    listener.signal(SIGTERM);
    const tool_tests::run_result l = listener.finish(20000);
    EXPECT_EQ(l.status, 0) << l.err;
    // Figures for the record; the bounds are what the listener's guard allows.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("listener descriptors: %d before, at most %d while %d connected, %d after "
                "it closed %d; ZeroMQ I/O thread %.0f %% of a CPU while they connected and the "
                "files went (%.1f s), %.0f %% until all were closed (%.1f s)\n",
                fds_before, fds_max, connected, fds_held, closed,
                100.0 * static_cast<double>(ticks_1 - ticks_0) / tick / (t1 - t0), t1 - t0,
                100.0 * static_cast<double>(ticks_2 - ticks_1) / tick / (t2 - t1), t2 - t1);
    char c = 1;
    EXPECT_TRUE(stop.put(&c, 1));
    EXPECT_EQ(e2e::child_wait(stranger), 0);

    std::vector<std::string> stored = tool_tests::dir_list(out);
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::string> want = {tool_tests::file_read(remote_file),
                                     tool_tests::file_read(local_file)};
    std::vector<std::string> got = {tool_tests::file_read(out + "/" + stored[0]),
                                    tool_tests::file_read(out + "/" + stored[1])};
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << "the stored files are not the files sent";

    // The top eighth of the limit stays free (the guard counts 32 from one source, but a
    // loaded machine may be slow to cut what ZeroMQ accepts), and no unauthenticated
    // connection holds a descriptor once the handshake time-out has passed.
    EXPECT_LT(fds_max, static_cast<int>(listener_nofile * 7 / 8));
    EXPECT_LE(fds_held, fds_before + 16);
}
