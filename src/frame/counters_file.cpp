// The counters file: `<dir>/446-<pid>.stats` beside the history rings, a plait_stats_file
// header and then this process's plait_stats, mapped shared so that counting writes where
// readers look. chron guards the mapping, so that a file cut short costs the counts, not
// the process.
#include "frame/counters.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chron.h>

#include "frame/optional_calls.h"

namespace plait {

namespace {

plait_stats fallback;

constexpr size_t dir_max = 4096;
constexpr size_t file_len = sizeof(plait_stats_file) + sizeof(plait_stats);

// The open file: where it is, to remove it by name in the checked directory, and its
// mapping.
struct counters_file {
    char dir[dir_max];
    char name[48];
    void *base;
    int guard;
};

counters_file file;
bool hooks_set;

// Moves the counts back into the library's own block and lets the mapping go; the file
// stays.
void mapping_drop() noexcept
{
    if (file.base == nullptr)
        return;
    // A mapping cut short holds zeros by now; the counts the process still has are those.
    fallback = *live_counts;
    live_counts = &fallback;
    chron_guard_remove(file.guard);
    munmap(file.base, file_len);
    file.base = nullptr;
}

// A child of fork() counts apart: it must not write into its parent's file, nor remove it.
void on_fork_child() noexcept
{
    mapping_drop();
}

// The file goes when the process ends normally or the library is unloaded.
__attribute__((destructor)) void close_at_exit() noexcept
{
    counters_file_close();
}

// Creates the file afresh in the checked directory: -1 when it cannot be. One left by an
// ended process with our pid is replaced; a running process cannot have our pid.
int file_create(int dir_fd) noexcept
{
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, file.name, flags, 0600);
    if (fd < 0 && errno == EEXIST && unlinkat(dir_fd, file.name, 0) == 0)
        fd = openat(dir_fd, file.name, flags, 0600);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(file_len)) != 0) {
        close(fd);
        unlinkat(dir_fd, file.name, 0);
        return -1;
    }
    return fd;
}

// Fills the header of a new mapping and moves the counts so far into it; the magic goes
// last, so that a reader that finds it finds the rest.
void mapping_fill(void *base) noexcept
{
    auto *h = static_cast<plait_stats_file *>(base);
    h->version = PLAIT_STATS_VERSION;
    h->header_size = sizeof(plait_stats_file);
    h->stats_size = sizeof(plait_stats);
    h->pid = static_cast<int32_t>(getpid());
    h->start_ticks = chron_proc_start(0);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    h->start_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    auto *stats = reinterpret_cast<plait_stats *>(h + 1);
    *stats = *live_counts;
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(h->magic, PLAIT_STATS_MAGIC, sizeof h->magic);
    live_counts = stats;
}

} // namespace

plait_stats *live_counts = &fallback;

void counters_file_close() noexcept
{
    if (file.base == nullptr)
        return;
    mapping_drop();
    const int dir_fd = chron_dir_open(file.dir, 0, nullptr, 0);
    if (dir_fd < 0)
        return;
    unlinkat(dir_fd, file.name, 0);
    close(dir_fd);
}

void counters_file_open() noexcept
{
    // Without the history service's calls for it, the counts stay in private memory.
    if (file.base != nullptr || !counters_file_possible())
        return;
    // Without the fork hook a child would count into our file and remove it: no file then.
    if (!hooks_set && pthread_atfork(nullptr, nullptr, on_fork_child) != 0)
        return;
    hooks_set = true;
    std::snprintf(file.dir, sizeof file.dir, "%s", chron_dir_get());
    std::snprintf(file.name, sizeof file.name, "%u-%ld.stats", PLAIT_HIST_UUID,
                  static_cast<long>(getpid()));
    const int dir_fd = chron_dir_open(file.dir, 1, nullptr, 0);
    if (dir_fd < 0)
        return;
    const int fd = file_create(dir_fd);
    void *base =
        fd >= 0 ? mmap(nullptr, file_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    const int guard = base != MAP_FAILED ? chron_guard_add(base, file_len) : -1;
    if (guard < 0) {
        // Unguarded, a file cut short would kill the process: no file rather than that.
        if (base != MAP_FAILED)
            munmap(base, file_len);
        if (fd >= 0)
            unlinkat(dir_fd, file.name, 0);
        close(dir_fd);
        return;
    }
    close(dir_fd);
    mapping_fill(base);
    file.base = base;
    file.guard = guard;
}

} // namespace plait
