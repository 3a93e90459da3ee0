// The peer processes of plait over shared memory: this program started again with
// TARN_SHM unset (the transport's own choice), one beside the sender and one beside the
// receiver, each on its own queue.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "e2e.h"

namespace bench {

namespace {

const char *role_name(peer_role r)
{
    return r == peer_role::sender ? "sender" : "receiver";
}

// The sending peer: runs each job it is given and answers with its times.
int sender_peer_main(const endpoints &ep, const dataset &data, int cmd_fd, int res_fd)
{
    sender tx(ep, data);
    if (!tx.open(0, 0, false))
        return 1;
    char ready = 'r';
    if (!write_full(res_fd, &ready, 1, io_timeout_ms))
        return 1;
    job j;
    while (read_full(cmd_fd, &j, sizeof j, 24 * 3600 * 1000)) {
        peer_reply rep{};
        rep.start_ns = now_ns();
        rep.ok = tx.run(j, rep.error, sizeof rep.error) ? 1 : 0;
        rep.end_ns = now_ns();
        if (!write_full(res_fd, &rep, sizeof rep, io_timeout_ms))
            return 1;
    }
    return 0;
}

} // namespace

bool peer_start(peer_role role, long run_pid, uint32_t largest, peer &p)
{
    int cmd[2], res[2];
    if (pipe2(cmd, O_CLOEXEC) != 0)
        return false;
    if (pipe2(res, O_CLOEXEC) != 0) {
        close(cmd[0]);
        close(cmd[1]);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Only the peer's two ends cross the exec.
        fcntl(cmd[0], F_SETFD, 0);
        fcntl(res[1], F_SETFD, 0);
        // The transport's own choice, which is what applications get: small payloads in
        // the message ring, from 8 KiB on the pool.
        unsetenv("TARN_SHM");
        const std::string args[] = {role_name(role), std::to_string(run_pid),
                                    std::to_string(largest), std::to_string(cmd[0]),
                                    std::to_string(res[1])};
        execl("/proc/self/exe", "bench_e2e", "--peer", args[0].c_str(), args[1].c_str(),
              args[2].c_str(), args[3].c_str(), args[4].c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "e2e: cannot start the %s peer: %s\n", role_name(role),
                     std::strerror(errno));
        _exit(127);
    }
    close(cmd[0]);
    close(res[1]);
    p.pid = child;
    p.cmd_fd = cmd[1];
    p.res_fd = res[0];
    char ready = 0;
    if (child < 0 || !read_full(p.res_fd, &ready, 1, io_timeout_ms)) {
        std::fprintf(stderr, "e2e: the %s peer (shared memory) did not start\n", role_name(role));
        peer_stop(p);
        return false;
    }
    return true;
}

void peer_stop(peer &p)
{
    if (p.cmd_fd >= 0)
        close(p.cmd_fd);
    if (p.pid > 0)
        child_reap(p.pid);
    if (p.res_fd >= 0)
        close(p.res_fd);
    p = peer{};
}

int peer_main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_e2e --peer sender|receiver PID LARGEST CMD RES\n");
        return 2;
    }
    const std::string role = argv[2];
    const long run_pid = std::atol(argv[3]);
    const auto largest = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const int cmd_fd = std::atoi(argv[5]);
    const int res_fd = std::atoi(argv[6]);
    endpoints ep = endpoints_of(run_pid);
    ep.receiver = shm_receiver;
    ep.sender = shm_sender;
    const dataset data = dataset_make(largest);
    if (role == "sender")
        return sender_peer_main(ep, data, cmd_fd, res_fd);
    if (role == "receiver")
        return receiver_peer_main(ep, data, cmd_fd, res_fd);
    std::fprintf(stderr, "bench_e2e --peer: no role %s\n", role.c_str());
    return 2;
}

} // namespace bench
