// Facts about processes, read from /proc without allocating.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

namespace chron {
namespace {

// read_small reads up to len - 1 bytes of a small file and NUL-terminates them; the
// number of bytes read, or -1.
ssize_t read_small(const char *path, char *buf, size_t len)
{
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    size_t got = 0;
    while (got < len - 1) {
        ssize_t n = read(fd.get(), buf + got, len - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

// stat_read reads the state letter and start time of process pid (0: this one) from
// its stat file; false when it cannot be read.
bool stat_read(int32_t pid, char *state, uint64_t *ticks)
{
    char path[64];
    if (pid > 0)
        std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    else
        std::snprintf(path, sizeof path, "/proc/self/stat");
    char buf[1024];
    if (read_small(path, buf, sizeof buf) <= 0)
        return false;
    // The name in field 2 may hold spaces and parentheses; the fields after its last ')'
    // are plain words: the state is field 3, starttime field 22.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0')
        return false;
    *state = p[2];
    p += 2;
    for (int field = 3; field < 22; ++field) {
        while (*p != ' ' && *p != '\0')
            ++p;
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return false;
    }
    char *end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p)
        return false;
    *ticks = value;
    return true;
}

} // namespace

uint64_t proc_start_ticks(int32_t pid)
{
    char state = 0;
    uint64_t ticks = 0;
    return stat_read(pid, &state, &ticks) ? ticks : 0;
}

bool proc_alive(int32_t pid, uint64_t start)
{
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    char state = 0;
    uint64_t ticks = 0;
    // Unreadable /proc (hidepid): the pid exists, which is the best we know.
    if (!stat_read(pid, &state, &ticks))
        return true;
    // A zombie has ended; only its exit status waits to be collected.
    if (state == 'Z' || state == 'X')
        return false;
    return start == 0 || ticks == start;
}

void proc_comm_self(char *out, size_t len)
{
    if (len == 0)
        return;
    out[0] = '\0';
    char buf[64];
    ssize_t n = read_small("/proc/self/comm", buf, sizeof buf);
    if (n <= 0)
        return;
    buf[std::strcspn(buf, "\n")] = '\0';
    std::snprintf(out, len, "%s", buf);
}

} // namespace chron
