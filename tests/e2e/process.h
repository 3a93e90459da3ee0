// Child processes for the end-to-end tests: each runs a function and exits with its result,
// and the parent waits for it with a time-out.
#ifndef PLAIT_TEST_PROCESS_H
#define PLAIT_TEST_PROCESS_H

#include <cstdint>
#include <functional>

#include <sys/types.h>

#include <tarn.h>

#include "harness.h"

namespace e2e {

struct child {
    pid_t pid = -1;
    int ready_fd = -1; // readable once the child called ready()
};

// Forks a child that runs fn(ready) and exits with its return value; fn calls ready() when
// its queue is open.
child child_start(const std::function<int(const std::function<void()> &ready)> &fn);
// Waits until the child is ready; false after timeout_ms.
bool child_ready(const child &c, int timeout_ms = 10000);
// What a sending child does: one message of len bytes (harness::pattern of seed) from
// `from` to `to`; with die_after, it sends that many fragments and then waits to be
// killed. state, when not 0, is the sending queue's transport HA state.
struct send_plan {
    tarn_addr from;
    tarn_addr to;
    uint32_t opcode;
    uint32_t len;
    uint32_t seed;
    uint32_t die_after = 0;
    uint32_t state = 0;
};

// Runs a plan in a child (fn of child_start); 0 when the message went out whole.
int send_run(const send_plan &p, const std::function<void()> &ready);

// Waits for the child to end; its exit status, or -1 when it had to be killed after
// timeout_ms or ended by a signal.
int child_wait(child &c, int timeout_ms = 120000);

// The resident memory of this process in bytes (VmRSS), or 0 when unreadable.
uint64_t rss_bytes();

// Whether RSS tells what a process holds (not under AddressSanitizer).
using harness::rss_tells;

} // namespace e2e

#endif
