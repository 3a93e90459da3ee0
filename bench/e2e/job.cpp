// The sender's half of one job: the command to the receiver, the sends, and the result.
#include <cstdio>

#include "e2e.h"

namespace bench {

namespace {

// Reads one result; false with the reason on stderr.
bool result_read(int result_fd, const job &j, const char *label, bool sent, const char *err,
                 job_result &r)
{
    // The result is read even when the sender failed; a result left in the pipe would be taken for
    // that of the next job. The raw struct can cross the pipe because both processes are forks of
    // one program.
    if (!read_full(result_fd, &r, sizeof r, io_timeout_ms)) {
        std::fprintf(stderr, "e2e: %s: %s: no result from the receiver%s%s\n", label,
                     method_name(j.how), sent ? "" : "; sender: ", err);
        return false;
    }
    // The sender's own reason takes precedence over the receiver's when sending failed.
    if (!sent || r.ok == 0) {
        std::fprintf(stderr, "e2e: %s: %s: %s\n", label, method_name(j.how), sent ? r.error : err);
        return false;
    }
    return true;
}

bool command_send(int cmd_fd, const job &j)
{
    if (write_full(cmd_fd, &j, sizeof j, io_timeout_ms))
        return true;
    std::fprintf(stderr, "e2e: the receiver is gone\n");
    return false;
}

} // namespace

bool job_time(sender &tx, int cmd_fd, int result_fd, const job &j, const char *label, job_times &t)
{
    if (!command_send(cmd_fd, j))
        return false;
    char err[160] = {};
    int64_t t0 = now_ns();
    const bool sent = tx.run(j, err, sizeof err);
    int64_t t_sent = now_ns();
    job_result r{};
    if (!result_read(result_fd, j, label, sent, err, r))
        return false;
    tx.peer_span(t0, t_sent); // its own clock, without the hand-over
    const bool bare = j.how == method::zlib || j.how == method::ldeflate;
    t.elapsed_ns = r.end_ns - t0 - r.verify_ns;
    t.send_ns = bare ? tx.deflate_ns() : t_sent - t0;
    t.access_ns = r.access_ns;
    t.packed = tx.packed_bytes();
    t.shm_held = r.shm_held;
    return true;
}

bool pingpong_time(sender &tx, int cmd_fd, int result_fd, const job &j, const char *label,
                   std::vector<int64_t> &lat_ns)
{
    if (!command_send(cmd_fd, j))
        return false;
    // Message 0 finds the receiver still reading the command, so it is not counted.
    for (uint32_t i = 0; i < j.count; ++i) {
        char err[160] = {};
        const job one = pingpong_message(j, i);
        int64_t t0 = now_ns();
        const bool sent = tx.run(one, err, sizeof err);
        job_result r{};
        if (!result_read(result_fd, j, label, sent, err, r))
            return false;
        int64_t unused = 0;
        tx.peer_span(t0, unused);
        if (i > 0)
            lat_ns.push_back(r.end_ns - t0 - r.verify_ns);
    }
    return true;
}

} // namespace bench
