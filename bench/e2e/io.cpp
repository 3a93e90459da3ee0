// Clocks, pipe and socket helpers of the end-to-end benchmark.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace bench {

namespace {

// The abstract address of name (a leading NUL, no terminator).
socklen_t abstract_addr(const char *name, sockaddr_un &sun)
{
    // Zeroing also leaves sun_path[0] as NUL, the byte that marks the name as abstract rather than
    // a file system path.
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::size_t len = std::strlen(name);
    // A name that does not fit after the leading NUL is cut without an error; listener and
    // connector both come through here, so they cut it alike.
    if (len > sizeof sun.sun_path - 1)
        len = sizeof sun.sun_path - 1;
    std::memcpy(sun.sun_path + 1, name, len);
    // The kernel compares abstract names over this exact length, so passing sizeof sun would make
    // the trailing zeros part of the name. For "plait-bench-42-stream" it is 2 + 1 + 21 = 24.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

} // namespace

// The --only option matches its argument against the start of these labels, so rewording one
// changes what it selects: "bare" keeps zlib and libdeflate.
const char *method_name(method m)
{
    switch (m) {
    case method::plait:
        return "plait, sockets";
    case method::plait_shm:
        return "plait, shared memory";
    case method::plait_z:
        return "plait compressed";
    case method::stream:
        return "AF_UNIX stream";
    case method::seqpacket:
        return "SEQPACKET+memcpy";
    case method::seqpacket_fresh:
        return "SEQPACKET+memcpy, fresh buffer";
    case method::zmq:
        return "ZeroMQ ipc";
    case method::zlib:
        return "bare zlib";
    case method::ldeflate:
        return "bare libdeflate";
    case method::plait_z8:
        return "plait compressed, 8 threads";
    case method::ring:
        return "shared-memory ring, 2 copies";
    case method::ring_fresh:
        return "shared-memory ring, fresh buffer";
    case method::zmq_tcp:
        return "ZeroMQ TCP";
    case method::zmq_tcp_curve:
        return "ZeroMQ TCP, CURVE";
    case method::plait_tcp:
        return "plait remote TCP";
    case method::plait_tcp_curve:
        return "plait remote TCP, CURVE";
    }
    return "?";
}

// The digits in "zlib9" and "libdeflate6" are typed in by hand; a change of ldeflate_level has to
// be repeated here.
const char *method_id(method m)
{
    switch (m) {
    case method::plait:
        return "plait";
    case method::plait_z:
        return "plait_compressed";
    case method::stream:
        return "stream";
    case method::seqpacket:
        return "seqpacket";
    case method::seqpacket_fresh:
        return "seqpacket_fresh";
    case method::zmq:
        return "zmq";
    case method::zlib:
        return "zlib9";
    case method::ldeflate:
        return "libdeflate6";
    case method::plait_z8:
        return "plait_compressed_8threads";
    case method::plait_shm:
        return "plait_shm";
    case method::ring:
        return "ring";
    case method::ring_fresh:
        return "ring_fresh";
    case method::zmq_tcp:
        return "zmq_tcp";
    case method::zmq_tcp_curve:
        return "zmq_tcp_curve";
    case method::plait_tcp:
        return "plait_tcp";
    case method::plait_tcp_curve:
        return "plait_tcp_curve";
    }
    return "?";
}

// The names depend on run_pid alone, so another process given the same pid arrives at the same
// ones, while runs side by side stay apart. Setting the domain affects the whole calling process.
endpoints endpoints_of(long run_pid)
{
    // Queues of our own domain and history rings in a directory of our own.
    char domain[64];
    std::snprintf(domain, sizeof domain, "plait-bench-%ld", run_pid);
    tarn_domain_set(domain);
    endpoints ep;
    std::snprintf(ep.stream_name, sizeof ep.stream_name, "plait-bench-%ld-stream", run_pid);
    std::snprintf(ep.seqpacket_name, sizeof ep.seqpacket_name, "plait-bench-%ld-seqpacket",
                  run_pid);
    // The @ asks ZeroMQ for an abstract socket, which leaves no file behind.
    std::snprintf(ep.zmq_endpoint, sizeof ep.zmq_endpoint, "ipc://@plait-bench-%ld-zmq", run_pid);
    return ep;
}

void child_reap(pid_t child)
{
    int status = 0;
    // Up to 100 polls, 0.1 s apart, make the 10 s; WNOHANG gives 0 only while the child still
    // runs.
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(100000);
    // If the loop already reaped the child, this call fails with -1 and the kill is skipped, so a
    // pid that may have been reused gets no signal.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is 64-bit. The monotonic clock is common to all
    // processes of the machine, which lets job_time subtract the sender's start from the
    // receiver's end.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool read_full(int fd, void *buf, std::size_t len, int timeout_ms)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        // Each pass polls afresh, so the time-out limits one wait and not the whole transfer.
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return false;
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A closed peer also wakes poll; read then returns 0, and the end of file counts as
        // failure even after part of the buffer was filled.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_full(int fd, const void *buf, std::size_t len, int timeout_ms)
{
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return false;
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A reader that has gone shows up here as an error, because main ignores SIGPIPE.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int unix_listen(int type, const char *name)
{
    // Close-on-exec keeps the socket out of programs started by exec, while a forked receiver
    // still inherits it.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sun;
    socklen_t len = abstract_addr(name, sun);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sun), len) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int unix_connect(int type, const char *name)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sun;
    socklen_t len = abstract_addr(name, sun);
    // With a listener in place this succeeds before any accept, as long as its backlog has room.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace bench
