// Child processes for the end-to-end tests: each runs a function and exits with its result,
// and the parent waits for it with a time-out.
#ifndef PLAIT_TEST_PROCESS_H
#define PLAIT_TEST_PROCESS_H

#include <functional>

#include <sys/types.h>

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
// Waits for the child to end; its exit status, or -1 when it had to be killed after
// timeout_ms or ended by a signal.
int child_wait(child &c, int timeout_ms = 120000);

} // namespace e2e

#endif
