// Reading, listing and pruning counters files.
#include "stat_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chron.h>

#include "unique_fd.h"

namespace cli {

namespace {

// Finds, checks, reads and removes the counters files, which are named by the library's history
// number and the pid. This function builds the name and pid_of takes it apart, so the two must
// change together. stat_pids goes by names alone; stat_read then judges the content, from the
// header to the process's life to the counters. All of it works relative to a directory descriptor
// that stays the caller's to close.
std::string file_name(int32_t pid)
{
    return std::to_string(PLAIT_HIST_UUID) + "-" + std::to_string(pid) + ".stats";
}

// The pid of a counters file's name, or 0 when the name is not one.
int32_t pid_of(const char *name)
{
    const std::string prefix = std::to_string(PLAIT_HIST_UUID) + "-";
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return 0;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value would make a good name look bad.
    errno = 0;
    const long pid = std::strtol(name + prefix.size(), &end, 10);
    // What follows the digits must be exactly ".stats": "4711.stats" gives 4711, "4711.stats.tmp"
    // gives 0. No valid pid is 0, which leaves it free to mean "not one".
    if (errno != 0 || end == name + prefix.size() || std::strcmp(end, ".stats") != 0 || pid <= 0 ||
        pid > INT32_MAX)
        return 0;
    return static_cast<int32_t>(pid);
}

// Reads exactly len bytes at off; false when the file is shorter.
bool read_at(int fd, void *buf, size_t len, off_t off)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        const ssize_t n = pread(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file: the bytes asked for are not all there.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

// Empty when /proc does not tell, for instance because the process has just ended. The read leaves
// the last byte of buf zero, so the text is terminated.
std::string comm_of(int32_t pid)
{
    unique_fd fd(open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[64] = {};
    if (!fd || read(fd.get(), buf, sizeof buf - 1) <= 0)
        return "";
    buf[std::strcspn(buf, "\n")] = '\0';
    return buf;
}

} // namespace

stat_found stat_read(int dir_fd, int32_t pid, stat_snapshot *out, std::string *why)
{
    const std::string name = file_name(pid);
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // without a writer; fstat below then turns away what is not a regular file.
    unique_fd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        *why = name + ": " + std::strerror(errno);
        return errno == ENOENT ? stat_found::missing : stat_found::damaged;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = name + ": not a regular file";
        return stat_found::damaged;
    }
    plait_stats_file h;
    if (!read_at(fd.get(), &h, sizeof h, 0) ||
        std::memcmp(h.magic, PLAIT_STATS_MAGIC, sizeof h.magic) != 0) {
        *why = name + ": not a counters file, or cut short";
        return stat_found::damaged;
    }
    // The header may be larger than ours, as the counters are read from header_size on, but not
    // smaller. The pid inside must agree with the one in the name.
    if (h.version != PLAIT_STATS_VERSION || h.header_size < sizeof h || h.pid != pid) {
        *why = name + ": a counters file of version " + std::to_string(h.version) +
               (h.pid != pid ? " for another pid" : "") + ", not " +
               std::to_string(PLAIT_STATS_VERSION);
        return stat_found::damaged;
    }
    // Pids are reused, so the start time goes along with the pid. Only a result of 0 counts as
    // ended.
    if (chron_proc_alive(pid, h.start_ticks) == 0) {
        *why = "process " + std::to_string(pid) + " has ended";
        return stat_found::ended;
    }
    // A writer of a later minor layout may have more counters; the ones we know come first.
    out->stats = plait_stats{};
    // A writer with fewer counters fills only the front; the rest keep the zeros set above.
    const size_t len = std::min<size_t>(h.stats_size, sizeof out->stats);
    if (!read_at(fd.get(), &out->stats, len, h.header_size)) {
        *why = name + ": cut short";
        return stat_found::damaged;
    }
    out->pid = pid;
    out->start_ns = h.start_ns;
    out->comm = comm_of(pid);
    return stat_found::ok;
}

// Empty also when the directory cannot be listed.
std::vector<int32_t> stat_pids(int dir_fd)
{
    std::vector<int32_t> pids;
    // fdopendir takes the descriptor it is given: give it its own.
    const int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = own >= 0 ? fdopendir(own) : nullptr;
    if (d == nullptr) {
        if (own >= 0)
            close(own);
        return pids;
    }
    // A duplicated descriptor shares its read position with dir_fd, so an earlier listing could
    // have left it at the end.
    rewinddir(d);
    const int32_t self = static_cast<int32_t>(getpid());
    while (const dirent *e = readdir(d)) {
        const int32_t pid = pid_of(e->d_name);
        if (pid != 0 && pid != self)
            pids.push_back(pid);
    }
    closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Also false when the file was already gone.
bool stat_remove(int dir_fd, int32_t pid)
{
    return unlinkat(dir_fd, file_name(pid).c_str(), 0) == 0;
}

} // namespace cli
