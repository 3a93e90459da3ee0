// Pruning the rings of ended processes: one directory scan, a header read per ring.
#include "prune.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#pragma GCC visibility push(default)
#include <chron.h>
#pragma GCC visibility pop

#include "format.h"
#include "internal.h"
#include "scan.h"

namespace chron {
namespace {

// The number set with chron_keep_set, or -1 for none.
std::atomic<int64_t> keep_override{-1};

// A ring of an ended process, as the scan found it.
struct ended {
    uint32_t uuid;
    int64_t start_ns;
    dev_t dev;
    ino_t ino;
    std::string name;
};

// header_of reads the header of the ring file name in dir_fd into h, with the file's
// identity; false when it is not a regular file with a complete ring header.
bool header_of(int dir_fd, const char *name, ring_header &h, struct stat &st)
{
    // O_NONBLOCK: a FIFO where a ring was expected must not hang the scan.
    fd_guard fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size < static_cast<off_t>(CHRON_SIZE_MIN) ||
        st.st_size > static_cast<off_t>(CHRON_SIZE_MAX))
        return false;
    if (pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return false;
    return header_check(h, static_cast<size_t>(st.st_size)) == 0;
}

// ended_rings lists the ring files in dir_fd whose writers have ended; 0 or a negative
// errno.
int ended_rings(int dir_fd, std::vector<ended> &out)
{
    return ring_names(dir_fd, [&](const char *name, size_t) {
        ring_header h;
        struct stat st;
        if (header_of(dir_fd, name, h, st) && !proc_alive(h.pid, h.proc_start))
            out.push_back(ended{h.uuid, h.start_ns, st.st_dev, st.st_ino, name});
        return 0;
    });
}

// keep_parse reads a keep count: decimal digits only, at most INT32_MAX; -1 otherwise.
int64_t keep_parse(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    int64_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX)
            return -1;
    }
    return n;
}

} // namespace

int prune_at(int dir_fd, uint32_t keep)
{
    try {
        std::vector<ended> all;
        if (int rc = ended_rings(dir_fd, all); rc != 0)
            return rc;
        // Newest first within each service id.
        std::sort(all.begin(), all.end(), [](const ended &a, const ended &b) {
            if (a.uuid != b.uuid)
                return a.uuid < b.uuid;
            if (a.start_ns != b.start_ns)
                return a.start_ns > b.start_ns;
            return a.name < b.name;
        });
        int removed = 0;
        uint32_t kept = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            kept = i > 0 && all[i].uuid == all[i - 1].uuid ? kept + 1 : 1;
            if (kept <= keep)
                continue;
            // Only the file that was read: a new ring under the same name (its pid
            // reused) belongs to a live process.
            struct stat st;
            if (fstatat(dir_fd, all[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                st.st_dev != all[i].dev || st.st_ino != all[i].ino)
                continue;
            if (unlinkat(dir_fd, all[i].name.c_str(), 0) == 0)
                ++removed;
        }
        return removed;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

void keep_reset()
{
    keep_override.store(-1, std::memory_order_relaxed);
}

} // namespace chron

int chron_keep_set(int32_t keep) noexcept
{
    if (keep < -1)
        return -1;
    chron::keep_override.store(keep, std::memory_order_relaxed);
    return 0;
}

uint32_t chron_keep_get(void) noexcept
{
    int64_t n = chron::keep_override.load(std::memory_order_relaxed);
    if (n < 0)
        n = chron::keep_parse(std::getenv("CHRON_KEEP"));
    return n < 0 ? CHRON_KEEP_DEFAULT : static_cast<uint32_t>(n);
}

int chron_prune(const char *dir, int32_t keep) noexcept
{
    if (keep < -1)
        return -EINVAL;
    if (dir == nullptr)
        dir = chron_dir_get();
    chron::fd_guard fd(chron::dir_open_path(dir, false, nullptr, 0));
    if (fd.get() < 0)
        return fd.get();
    return chron::prune_at(fd.get(), keep < 0 ? chron_keep_get() : static_cast<uint32_t>(keep));
}
