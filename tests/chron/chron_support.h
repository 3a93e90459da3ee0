// Helpers for the chron tests: reading a ring whole, waiting for child processes with a
// time-out, and a directory of rings made by another user.
#ifndef CHRON_TESTS_SUPPORT_H
#define CHRON_TESTS_SUPPORT_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <chron.h>
#include <chron_test.h>

#include "test_env.h"

namespace chron_tests {

// A record as the tests compare it: the reader's fields with the text owned.
struct rec {
    uint64_t seq;
    int64_t time_ns;
    uint32_t kind;
    uint32_t event;
    uint32_t inst;
    uint32_t flags;
    uint32_t rec_flags;
    std::string text;
    chron_tarn_event tarn;
};

// What reading a ring file whole gave.
struct ring_dump {
    int open_rc = 0;   // chron_reader_open's result
    int next_rc = 0;   // the last chron_reader_next result (0 when read to the end)
    uint64_t lost = 0; // chron_reader_lost at the end
    chron_ring_info info{};
    std::vector<rec> recs;
};

inline rec rec_from(const chron_record &r)
{
    rec out{r.seq, r.time_ns, r.kind, r.event, r.inst, r.flags, r.rec_flags, {}, r.tarn};
    if (r.text != nullptr)
        out.text.assign(r.text, r.text_len);
    return out;
}

inline ring_dump read_ring(const std::string &path)
{
    ring_dump d;
    chron_reader *r = nullptr;
    d.open_rc = chron_reader_open(path.c_str(), &r);
    if (d.open_rc != 0)
        return d;
    chron_reader_info(r, &d.info);
    chron_record cr;
    while ((d.next_rc = chron_reader_next(r, &cr)) == 1)
        d.recs.push_back(rec_from(cr));
    d.lost = chron_reader_lost(r);
    chron_reader_close(r);
    return d;
}

// The file of the ring of uuid and pid in the test's history directory.
inline std::string ring_path(uint32_t uuid, pid_t pid = getpid(),
                             const std::string &dir = test_history_dir())
{
    return dir + "/" + std::to_string(uuid) + "-" + std::to_string(pid) + ".ring";
}

// Waits up to timeout for child pid; its wait status, or -1 after killing it on time-out.
inline int wait_child(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        if (got < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Forks a child that records text as event 0x730000 in the ring of uuid that this process
// opened (so in a ring of its own) and ends; its pid, or -1 when it did not end well.
inline pid_t child_records(uint32_t uuid, const char *text)
{
    pid_t child = fork();
    if (child == 0) {
        int rc = chron_his_log_event_for_uuid_inst(uuid, 0x730000, 0, 0, 1024, text);
        _exit(rc == 0 ? 0 : 10);
    }
    if (child < 0)
        return -1;
    int status = wait_child(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}

// The uid that plays another user of the machine.
constexpr uid_t other_uid = 65534;

// Makes, as other_uid (so only as root), the directory dir_name with the given mode in a
// sticky, world-writable place under the test's directory, as another user could in /tmp,
// with a ring of service 446 in it that says "forged line". Its path, or "" on failure.
inline std::string foreign_dir(const std::string &dir_name, mode_t mode)
{
    const std::string shared = std::string(test_history_dir()) + "/shared";
    mkdir(shared.c_str(), 0700);
    if (chmod(test_history_dir(), 0711) != 0 || chmod(shared.c_str(), 01777) != 0)
        return "";
    const std::string dir = shared + "/" + dir_name;
    pid_t child = fork();
    if (child < 0)
        return "";
    if (child == 0) {
        chron_test_reset();
        if (setresgid(other_uid, other_uid, other_uid) != 0 ||
            setresuid(other_uid, other_uid, other_uid) != 0)
            _exit(10);
        if (mkdir(dir.c_str(), 0755) != 0 || chron_dir_set(dir.c_str()) != 0 ||
            chron_hist_init_for_uuid(446, CHRON_SIZE_MIN) != 0 ||
            chron_his_log_event_for_uuid_inst(446, 1, 0, 0, 64, "forged line") != 0)
            _exit(11);
        const std::string ring = dir + "/446-" + std::to_string(getpid()) + ".ring";
        _exit(chmod(ring.c_str(), 0644) == 0 && chmod(dir.c_str(), mode) == 0 ? 0 : 12);
    }
    int status = wait_child(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dir : "";
}

} // namespace chron_tests

#endif
