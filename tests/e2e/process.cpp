// Child processes for the end-to-end tests.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <tarn_test.h>

#include "harness.h"

namespace e2e {

// Runs test code in forked processes: each child reports readiness as one byte on a pipe and its
// result as an exit status. child_start gives the parent the pipe's read end, child_ready polls
// it, and child_wait reaps the process, closes that end and clears the pid, so it comes last.
// send_run is a body for such a child.
child child_start(const std::function<int(const std::function<void()> &ready)> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int wfd = fds[1];
        auto ready = [wfd] {
            if (write(wfd, "r", 1) != 1)
                std::perror("ready");
        };
        int rc = fn(ready);
        // _exit skips the stdio flush and the exit handlers inherited from the parent, so buffered
        // output is flushed by hand.
        std::fflush(nullptr);
        _exit(rc);
    }
    // With the parent's write end closed, a child that dies before ready() gives end of file, and
    // child_ready returns false.
    close(fds[1]);
    return {pid, fds[0]};
}

bool child_ready(const child &c, int timeout_ms)
{
    pollfd p{c.ready_fd, POLLIN, 0};
    char b;
    return poll(&p, 1, timeout_ms) == 1 && read(c.ready_fd, &b, 1) == 1;
}

int send_run(const send_plan &p, const std::function<void()> &ready)
{
    tarn_q q;
    if (tarn_open(p.from, &q) != 0)
        return 10;
    if (p.state != 0)
        tarn_state_set(q, p.state);
    std::vector<uint8_t> bytes = harness::pattern(p.len, p.seed);
    plait_iovec piece{bytes.data(), p.len};
    // With die_after 3 the fourth send fails with EIO, so three fragments leave.
    if (p.die_after != 0)
        tarn_fault_arm(TARN_FAULT_SEND, p.die_after + 1, -1, EIO);
    uint32_t rc = plait_send(q, p.to, p.opcode, &piece, 1, nullptr, nullptr);
    ready();
    if (p.die_after != 0) {
        pause(); // killed here, mid-message
        return 11;
    }
    // A remote queue still holds what it sent until the close hands it on.
    tarn_close(q);
    return rc == PLAIT_OK ? 0 : 12;
}

int child_wait(child &c, int timeout_ms)
{
    if (c.pid <= 0)
        return -1;
    int status = 0;
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid)
            break;
        if (waited >= timeout_ms) {
            kill(c.pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie.
            waitpid(c.pid, &status, 0);
            status = -1;
            break;
        }
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    close(c.ready_fd);
    c.pid = -1;
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

uint64_t rss_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // stoull skips the blanks after the six-character label and stops before "kB"; hence the 1024.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

} // namespace e2e
