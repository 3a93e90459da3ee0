// Helpers of the tarn tests: queues that close themselves, forked peers with bounded
// waits, and payload patterns.
#ifndef TARN_FIXTURE_H
#define TARN_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarn.h"
#include "tarn_test.h"

// Sets an environment variable (null: unsets it) for the life of the object.
class env_var {
  public:
    env_var(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_var()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    env_var(const env_var &) = delete;
    env_var &operator=(const env_var &) = delete;

  private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// A queue open for the life of the object.
class test_queue {
  public:
    explicit test_queue(tarn_addr addr)
    {
        int r = tarn_open(addr, &q_);
        EXPECT_EQ(r, 0) << "tarn_open " << addr.node << "/" << addr.sap;
        if (r != 0)
            q_ = 0;
    }
    test_queue(uint32_t node, uint32_t sap) : test_queue(tarn_addr{node, sap}) {}
    ~test_queue()
    {
        if (q_ > 0)
            tarn_close(q_);
    }
    test_queue(const test_queue &) = delete;
    test_queue &operator=(const test_queue &) = delete;
    tarn_q get() const { return q_; }
    operator tarn_q() const { return q_; }

  private:
    tarn_q q_ = 0;
};

// A byte of the test pattern of message n at position i.
inline unsigned char pattern_byte(uint32_t n, uint32_t i)
{
    return static_cast<unsigned char>((n * 131u + i * 7u + (i >> 8)) & 0xFF);
}

inline std::vector<unsigned char> pattern(uint32_t n, uint32_t len)
{
    std::vector<unsigned char> v(len);
    for (uint32_t i = 0; i < len; ++i)
        v[i] = pattern_byte(n, i);
    return v;
}

// Sends one buffer as the whole payload; the result of tarn_send.
inline int send_bytes(tarn_q q, tarn_addr dest, uint32_t opc, const void *data, uint32_t len,
                      tarn_msg *rec = nullptr, const tarn_msg *request = nullptr,
                      uint8_t opc_ver = 0)
{
    tarn_iovec iov{const_cast<void *>(data), len};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    attrs.opc_ver = opc_ver;
    tarn_msg scratch;
    int r = tarn_send(q, dest, opc, 0, 0, rec != nullptr ? rec : &scratch, request, &attrs);
    if (r >= 0 && rec == nullptr)
        tarn_drop(q, &scratch);
    return r;
}

// In a forked child: fails the child with the line number when cond is false.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);          \
            return __LINE__ % 250 + 1;                                                             \
        }                                                                                          \
    } while (0)

// Runs body in a forked process; its result is the exit status.
inline pid_t child_start(const std::function<int()> &body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60); // a child never outlives a hung test
        int rc = body();
        std::fflush(nullptr);
        _exit(rc);
    }
    return pid;
}

// Waits up to timeout_s for the child; its exit status, or -1 (killed) on time-out.
inline int child_wait(pid_t pid, int timeout_s = 30)
{
    for (int i = 0; i < timeout_s * 100; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A one-shot signal from a child to its parent ("my queue is open").
class ready_signal {
  public:
    ready_signal()
    {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~ready_signal()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    ready_signal(const ready_signal &) = delete;
    ready_signal &operator=(const ready_signal &) = delete;
    // In the child.
    bool post() { return write(fds_[1], "r", 1) == 1; }
    // In the parent: true when the child posted within timeout_ms.
    bool wait(int timeout_ms = 20000)
    {
        pollfd p{fds_[0], POLLIN, 0};
        char c;
        return poll(&p, 1, timeout_ms) == 1 && read(fds_[0], &c, 1) == 1;
    }

  private:
    int fds_[2];
};

// Where this user's queues have their socket files: TARN_DIR, else $XDG_RUNTIME_DIR/tarn
// when that is a directory of ours, else /tmp/tarn-<uid>.
inline std::string runtime_dir()
{
    if (const char *d = getenv("TARN_DIR"); d != nullptr && d[0] != '\0')
        return d;
    struct stat st;
    const char *x = getenv("XDG_RUNTIME_DIR");
    if (x != nullptr && x[0] == '/' && stat(x, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return std::string(x) + "/tarn";
    return "/tmp/tarn-" + std::to_string(geteuid());
}

// The name under which the queue at addr is bound in this test's domain: its socket file.
inline socklen_t name_of(tarn_addr addr, sockaddr_un &sun)
{
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    int n = std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s/%08x.%08x",
                          runtime_dir().c_str(), getenv("TARN_DOMAIN"), addr.node, addr.sap);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

// The public name of the queue at addr in this test's domain, where other users reach it.
inline socklen_t public_name_of(tarn_addr addr, sockaddr_un &sun)
{
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    int n = std::snprintf(sun.sun_path + 1, sizeof sun.sun_path - 1, "tarn/%s/%08x/%08x",
                          getenv("TARN_DOMAIN"), addr.node, addr.sap);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The user that tests run peers as when they are root.
constexpr uid_t other_uid = 65534;

// In a forked child of a root test: becomes other_uid, group and all; false when it could
// not.
inline bool become_other_user()
{
    return setgroups(0, nullptr) == 0 && setresgid(other_uid, other_uid, other_uid) == 0 &&
           setresuid(other_uid, other_uid, other_uid) == 0;
}

// Control data that passes up to four descriptors with one message; it must outlive the
// sendmsg call.
struct passed_fds {
    union {
        cmsghdr align;
        unsigned char bytes[CMSG_SPACE(4 * sizeof(int))];
    } control{};

    // Attaches fds to mh; none, or more than four, leaves mh without control data.
    void attach(msghdr &mh, const std::vector<int> &fds)
    {
        if (fds.empty() || fds.size() > 4)
            return;
        mh.msg_control = control.bytes;
        mh.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
};

// The header of a message of type from src to dst with payload_len bytes; message id 1.
inline tarn_wire_hdr wire_header(tarn_addr src, tarn_addr dst, uint8_t type, uint32_t payload_len)
{
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = type;
    h.payload_len = payload_len;
    h.msg_id = 1;
    h.src_node = src.node;
    h.src_sap = src.sap;
    h.dst_node = dst.node;
    h.dst_sap = dst.sap;
    return h;
}

// A socket bound to the name of the queue at self that sends the set-up datagrams to dest
// itself, so that a test can offer connections that our senders never would.
class raw_sender {
  public:
    raw_sender(tarn_addr self, tarn_addr dest) : self_(self), dest_(dest)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun;
        socklen_t len = name_of(self, sun);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sun), len) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~raw_sender()
    {
        if (fd_ < 0)
            return;
        close(fd_);
        sockaddr_un sun;
        name_of(self_, sun);
        unlink(sun.sun_path);
    }
    raw_sender(const raw_sender &) = delete;
    raw_sender &operator=(const raw_sender &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends a set-up datagram of type to dest passing the descriptors fds; true when
    // it went.
    bool setup(uint8_t type, std::vector<int> fds = {})
    {
        tarn_wire_hdr h = wire_header(self_, dest_, type, 0);
        h.msg_id = 0;
        sockaddr_un dest;
        socklen_t dest_len = name_of(dest_, dest);
        iovec iov{&h, sizeof h};
        passed_fds passed;
        msghdr mh{};
        mh.msg_name = &dest;
        mh.msg_namelen = dest_len;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        passed.attach(mh, fds);
        return sendmsg(fd_, &mh, 0) == static_cast<ssize_t>(sizeof h);
    }

    // Offers the far end of a new socket pair as its connection, gets it acknowledged and
    // switches to it; the near end, or -1. prepare(far end) runs before it is passed.
    int connect_to(tarn_q rx, const std::function<void(int)> &prepare = nullptr)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        if (prepare)
            prepare(sv[1]);
        const bool sent = setup(TARN_WIRE_CONNECT, {sv[1]});
        close(sv[1]);
        tarn_msg m;
        unsigned char ack = 0;
        // The receiver acts on the connect inside a receive that finds no message.
        if (!sent || tarn_recv(rx, &m, 0) == 0 || recv(sv[0], &ack, 1, MSG_DONTWAIT) != 1 ||
            !setup(TARN_WIRE_SWITCH)) {
            close(sv[0]);
            return -1;
        }
        return sv[0];
    }

  private:
    tarn_addr self_;
    tarn_addr dest_;
    int fd_ = -1;
};

// "" when m is message n (opcode n, pattern n of len bytes), else what is wrong.
inline std::string check(const tarn_msg &m, uint32_t n, uint32_t len)
{
    if (tarn_opc_get(&m) != n)
        return "message " + std::to_string(tarn_opc_get(&m)) + " instead of " + std::to_string(n);
    if (tarn_payload_len_get(&m) != len)
        return "message " + std::to_string(n) + " has another length";
    if (len != 0 && std::memcmp(tarn_payload_get(&m), pattern(n, len).data(), len) != 0)
        return "message " + std::to_string(n) + " has other bytes";
    return "";
}

// Bytes of this process's mappings of memfds of that name: by default the transport's
// pools, either side's; with perms, only mappings of those permissions ("r--s": the
// segments that receivers map).
inline uint64_t pool_mapped(const char *name = "memfd:tarn-pool", const char *perms = nullptr)
{
    FILE *f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr)
        return UINT64_MAX;
    char line[1024];
    uint64_t total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long lo = 0, hi = 0;
        char p[8] = {};
        if (std::strstr(line, name) != nullptr &&
            std::sscanf(line, "%llx-%llx %7s", &lo, &hi, p) == 3 &&
            (perms == nullptr || std::strcmp(p, perms) == 0))
            total += hi - lo;
    }
    std::fclose(f);
    return total;
}

// Descriptors open in this process.
inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// A time seed for randomised tables, printed so a failure can be repeated.
inline unsigned test_seed()
{
    unsigned seed = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid());
    if (const char *s = getenv("TARN_TEST_SEED"))
        seed = static_cast<unsigned>(strtoul(s, nullptr, 0));
    std::printf("seed %u (set TARN_TEST_SEED to repeat)\n", seed);
    return seed;
}

#endif
