// A transfer's file: written as it arrives, flushed and named once it is whole.
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace cli {

namespace {

// Write-back is started every so many bytes, so that the flush at the end has little
// left to do and a disk error shows early.
constexpr uint64_t flush_every = 8ull << 20;
// Names tried for one file: base, base.1, ... base.99.
constexpr int name_tries = 100;

// Writes all of data; false with errno set.
bool write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The ith name tried for base: base, base.1, base.2, ...
std::string nth_name(const std::string &base, int i)
{
    return i == 0 ? base : base + "." + std::to_string(i);
}

// An unnamed file in dir; -1 where the file system has none (errno EOPNOTSUPP, EISDIR
// or EINVAL) or it could not be made.
int unnamed_open(int dir_fd)
{
    return openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// Whether open's errno e says that the file system has no unnamed files.
bool no_unnamed_files(int e)
{
    return e == EOPNOTSUPP || e == EISDIR || e == EINVAL;
}

} // namespace

bool out_dir_open(const std::string &path, out_dir *out, std::string *why)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        *why = errno == ENOTDIR ? "not a directory" : std::strerror(errno);
        return false;
    }
    // Make a file there as a transfer would, and leave nothing behind.
    unique_fd probe(unnamed_open(fd.get()));
    if (!probe && no_unnamed_files(errno)) {
        const std::string name = ".plait-probe-" + std::to_string(static_cast<long>(getpid()));
        probe.reset(openat(fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (probe)
            unlinkat(fd.get(), name.c_str(), 0);
    }
    if (!probe) {
        *why = std::string("cannot make files there: ") + std::strerror(errno);
        return false;
    }
    out->path = path;
    out->fd = std::move(fd);
    return true;
}

bool output_file::open(const out_dir &dir, const std::string &part_base)
{
    discard();
    dir_fd_ = dir.fd.get();
    fd_.reset(unnamed_open(dir_fd_));
    if (fd_)
        return true;
    if (!no_unnamed_files(errno))
        return false;
    for (int i = 0; i < name_tries; ++i) {
        std::string part = nth_name(part_base, i) + ".part";
        fd_.reset(openat(dir_fd_, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd_) {
            part_ = std::move(part);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

output_file &output_file::operator=(output_file &&o) noexcept
{
    if (this != &o) {
        discard();
        fd_ = std::move(o.fd_);
        stdout_ = std::exchange(o.stdout_, false);
        part_ = std::exchange(o.part_, std::string());
        dir_fd_ = o.dir_fd_;
        written_ = std::exchange(o.written_, 0);
        flushed_ = std::exchange(o.flushed_, 0);
    }
    return *this;
}

void output_file::open_stdout()
{
    discard();
    stdout_ = true;
}

bool output_file::write(const void *data, size_t len)
{
    const int fd = stdout_ ? STDOUT_FILENO : fd_.get();
    if (len == 0)
        return true;
    if (!write_all(fd, data, len))
        return false;
    written_ += len;
    if (!stdout_ && written_ - flushed_ >= flush_every) {
        // Only starts the write-back: where it is not supported the flush at the end does
        // it all.
        sync_file_range(fd, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return true;
}

// name_link gives the file name in dir, failing with EEXIST when that name is taken.
bool output_file::name_link(const out_dir &dir, const std::string &name)
{
    if (!part_.empty()) {
        if (renameat2(dir_fd_, part_.c_str(), dir.fd.get(), name.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // A file system that cannot rename without replacing can link without it.
        if (errno != EINVAL || linkat(dir_fd_, part_.c_str(), dir.fd.get(), name.c_str(), 0) != 0)
            return false;
        unlinkat(dir_fd_, part_.c_str(), 0);
        return true;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    if (linkat(AT_FDCWD, self, dir.fd.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, a privileged process can still link the descriptor itself.
    return errno == ENOENT && linkat(fd_.get(), "", dir.fd.get(), name.c_str(), AT_EMPTY_PATH) == 0;
}

void output_file::writeback_start()
{
    if (!stdout_ && fd_)
        sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool output_file::flush()
{
    return stdout_ || fsync(fd_.get()) == 0;
}

bool output_file::meta_set(uint32_t mode, const timespec &mtime)
{
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return !stdout_ && fchmod(fd_.get(), mode) == 0 && futimens(fd_.get(), times) == 0;
}

bool output_file::store(const out_dir &dir, const std::string &base, std::string *name, bool flush)
{
    if (stdout_) {
        // A pipe or a terminal has nothing to flush.
        if (fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS)
            return false;
        *name = "standard output";
        return true;
    }
    int err = 0;
    if (flush && fsync(fd_.get()) != 0) {
        err = errno;
    } else {
        err = EEXIST;
        for (int i = 0; i < name_tries && err == EEXIST; ++i) {
            *name = nth_name(base, i);
            err = name_link(dir, *name) ? 0 : errno;
        }
        // The name must last as the data does.
        if (err == 0 && flush && fsync(dir.fd.get()) != 0 && errno != EINVAL) {
            err = errno;
            unlinkat(dir.fd.get(), name->c_str(), 0);
        }
    }
    if (err != 0) {
        discard();
        errno = err;
        return false;
    }
    // Renamed, or an unnamed file now linked: nothing is left to remove.
    part_.clear();
    discard();
    return true;
}

void output_file::discard()
{
    if (!part_.empty())
        unlinkat(dir_fd_, part_.c_str(), 0);
    part_.clear();
    fd_.reset();
    stdout_ = false;
    written_ = 0;
    flushed_ = 0;
}

} // namespace cli
