// Running the real tool binaries from tests.
#include "tool_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a tool with pipes on its standard streams, feeds it input, gathers its output and reaps
// it, with small file helpers beside that. All traffic goes through pump(), which moves whatever
// is ready and appends it to result_; the wait, input and finish methods call it in loops until
// their condition or deadline is met. A descriptor of -1 means closed and a pid_ of -1 means there
// is no child left to wait for. There are no threads, so output is read only while one of these
// methods runs.
extern char **environ;

namespace tool_tests {

namespace {

using clock_type = std::chrono::steady_clock;

// Takes the descriptor by reference and sets it to -1, so closing twice does no harm and a reused
// number is not closed by mistake.
void fd_close(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

process::process(const std::string &path, const std::vector<std::string> &args,
                 const std::string &input, int err_fd)
    : process(path, args, spawn_options{input, false, err_fd, {}})
{
}

process::process(const std::string &path, const std::vector<std::string> &args,
                 const spawn_options &how)
    : hold_input_(how.hold_input), input_(how.input)
{
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the started programs; dup2 clears it on 0, 1 and 2. An
    // inherited write end would hold back the end of file that readers wait for.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // With a descriptor of the caller's, the error pipe has no writer once the parent closes its
    // end, so result_.err stays empty.
    const int err_to = how.err_fd >= 0 ? how.err_fd : err[1];
    if (how.in_child) {
        // Only system calls happen in the child before it becomes the tool.
        pid_ = fork();
        if (pid_ == 0) {
            // 127 reports a failed setup or exec. _exit skips the exit handlers and buffered
            // output copied from the test process.
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err_to, 2) < 0 || !how.in_child())
                _exit(127);
            execve(path.c_str(), argv.data(), environ);
            _exit(127);
        }
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_to, 2);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // The parent must drop the child's ends: while it held a write end itself, reading would not
    // reach the end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // A tool that stops reading its input must not stop the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // A full pipe must not block the test, as the tool may itself be blocked on output that only
    // pump() reads.
    fcntl(in_, F_SETFL, O_NONBLOCK);
    if (input_.empty() && !hold_input_)
        fd_close(in_);
}

// A child still running gets about a millisecond and is then killed and reaped, so a test that
// stops early leaves no process behind.
process::~process()
{
    if (pid_ > 0)
        finish(1);
    fd_close(in_);
    fd_close(out_);
    fd_close(err_);
}

// Returns false once both output pipes are closed and true otherwise, even when nothing arrived in
// time, so callers need a deadline of their own.
bool process::pump(int timeout_ms)
{
    pollfd p[3];
    int n = 0;
    int *fds[3];
    // Input is polled only while bytes are left; an idle pipe with room is always writable and
    // would make poll return at once.
    const bool input_left = written_ < input_.size();
    for (int *fd : {&out_, &err_, &in_}) {
        if (*fd < 0 || (fd == &in_ && !input_left))
            continue;
        p[n] = pollfd{*fd, static_cast<short>(fd == &in_ ? POLLOUT : POLLIN), 0};
        fds[n++] = fd;
    }
    if (out_ < 0 && err_ < 0)
        return false;
    if (poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0)
        return true;
    for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0)
            continue;
        if (fds[i] == &in_) {
            ssize_t w = written_ == input_.size()
                            ? 0
                            : write(in_, input_.data() + written_, input_.size() - written_);
            if (w > 0)
                written_ += static_cast<size_t>(w);
            // EAGAIN means the pipe is full and the rest goes later; another error means the tool
            // no longer reads. When all is written, closing gives the tool its end of file, unless
            // the input is held open.
            if ((w < 0 && errno != EAGAIN) || (written_ == input_.size() && !hold_input_))
                fd_close(in_);
            continue;
        }
        char buf[65536];
        ssize_t r = read(*fds[i], buf, sizeof buf);
        if (r <= 0) {
            fd_close(*fds[i]);
            continue;
        }
        (fds[i] == &out_ ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool process::wait_err(const std::string &text, int timeout_ms)
{
    return wait_err_count(text, 1, timeout_ms);
}

bool process::wait_err_count(const std::string &text, size_t count, int timeout_ms)
{
    return wait_for(result_.err, text, count, timeout_ms);
}

bool process::wait_out(const std::string &text, size_t count, int timeout_ms)
{
    return wait_for(result_.out, text, count, timeout_ms);
}

// got refers to the text in result_ that pump() extends, so every look sees the new output. Text
// that arrived before the call counts too.
bool process::wait_for(const std::string &got, const std::string &text, size_t count,
                       int timeout_ms)
{
    auto seen = [&] {
        size_t n = 0;
        for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1))
            ++n;
        return n >= count;
    };
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!seen()) {
        // Looks once more before giving up, since the last pump() may have brought the text.
        if (clock_type::now() >= deadline || !pump(20))
            return seen();
    }
    return true;
}

run_result process::finish(int timeout_ms)
{
    if (pid_ <= 0)
        return result_;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool ended = false;
    while (!ended) {
        // WNOHANG lets the loop go on emptying the pipes; a tool blocked on a full one would never
        // end.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        ended = r == pid_ || r < 0;
        if (!ended && clock_type::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            // Marks a killed child, so that a time-out is reported as -1, like death by a signal.
            status = -1;
            ended = true;
        }
        pump(ended ? 0 : 10);
    }
    // What the pipes still hold after the end (a child of the tool could keep them open:
    // not for long).
    fd_close(in_);
    auto drain_until = clock_type::now() + std::chrono::seconds(2);
    while (pump(100) && clock_type::now() < drain_until) {
    }
    // Later calls, the destructor's among them, now return the stored result and do not wait for a
    // pid that may be in use again.
    pid_ = -1;
    result_.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}

// True means that the pipe took all the data, not that the tool has read it. It needs a process
// started with hold_input, or with input still left to write.
bool process::input_write(const std::string &data)
{
    if (in_ < 0)
        return false;
    input_ += data;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (in_ >= 0 && written_ < input_.size() && clock_type::now() < deadline)
        pump(10);
    return in_ >= 0 && written_ == input_.size();
}

void process::input_close()
{
    // Cleared first, so pump() itself closes the pipe after the last byte.
    hold_input_ = false;
    while (in_ >= 0 && written_ < input_.size() && pump(10)) {
    }
    fd_close(in_);
}

// Hides the C library's signal() inside the class, which is why the constructor writes ::signal.
void process::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

bool process::running()
{
    if (pid_ <= 0)
        return false;
    // Leaves an ended child to finish() to reap.
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place for finish(). While the child runs, si_pid stays 0.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// Pumps the processes in turn, so none stalls on a full pipe while another is waited for.
std::vector<run_result> finish_all(const std::vector<process *> &all, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    bool any = true;
    while (any && clock_type::now() < deadline) {
        any = false;
        for (process *p : all) {
            if (p->running()) {
                any = true;
                p->pump(5);
            }
        }
    }
    std::vector<run_result> out;
    for (process *p : all)
        out.push_back(p->finish(any ? 1 : 2000));
    return out;
}

run_result run(const std::string &path, const std::vector<std::string> &args,
               const std::string &input, int timeout_ms)
{
    process p(path, args, input);
    return p.finish(timeout_ms);
}

run_result run_plait(const std::vector<std::string> &args, const std::string &input)
{
    return run(PLAIT_TOOL_PATH, args, input);
}

run_result run_chronread(const std::vector<std::string> &args)
{
    return run(CHRONREAD_PATH, args);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string file_read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool file_write(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// A missing directory gives the same empty list as an empty one. Sorting is needed because readdir
// promises no order.
std::vector<std::string> dir_list(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// For a line like "VmRSS:   1234 kB" this gives 1234, as atol skips the blanks and stops at the
// unit. -1 means no such process or field.
long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Finds the first place where the quoted key is followed directly by a colon: "n":12 gives 12. A
// missing key gives -1, which a stored -1 cannot be told from.
int64_t json_number(const std::string &json, const std::string &key)
{
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + k.size(), nullptr, 10);
}

} // namespace tool_tests
