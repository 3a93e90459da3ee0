// plait send's input.
#include "input.h"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "cli.h"

namespace cli {

namespace {

// How long a read waits for the input before the caller hears of it.
constexpr int wait_ms = 1000;

} // namespace

// Reads a file or standard input in chunks of up to max bytes, telling the caller which chunk is
// the last. It must be opened first, since that sets the descriptor the reads poll. A chunk is
// filled by repeated short reads, and a byte read ahead to detect the end is kept for the next
// chunk. Failures come back as false with the cause in errno.
bool input::open(const std::string &path)
{
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        owned_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        fd_ = owned_.get();
    }
    if (fd_ < 0)
        return false;
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISREG(st.st_mode))
        size_hint_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool input::chunk_read(std::vector<uint8_t> &buf, uint64_t max, bool *last, const wait_fn &waiting)
{
    try {
        return chunk_fill(buf, max, last, waiting);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

// Returns the bytes read, 0 at the end, -1 with errno, or flush_due once due has passed; a
// negative due sets no deadline.
ssize_t input::read_some(void *buf, size_t len, const wait_fn &waiting, double due)
{
    for (;;) {
        int wait = wait_ms;
        if (due >= 0) {
            const double left_ms = (due - now_seconds()) * 1000;
            // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning at 0.
            if (left_ms < wait)
                wait = left_ms <= 0 ? 0 : static_cast<int>(left_ms) + 1;
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready == 0 && due >= 0 && now_seconds() >= due)
            return flush_due;
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (waiting && !waiting()) {
                errno = EINTR;
                return -1;
            }
            continue;
        }
        ssize_t n = read(fd_, buf, len);
        if (n < 0 && errno == EINTR) {
            if (waiting && !waiting()) {
                errno = EINTR;
                return -1;
            }
            continue;
        }
        return n;
    }
}

bool input::chunk_fill(std::vector<uint8_t> &buf, uint64_t max, bool *last, const wait_fn &waiting)
{
    buf.clear();
    if (have_ahead_) {
        buf.push_back(ahead_);
        have_ahead_ = false;
    }
    size_t got = buf.size();
    const auto flush_from = [this](double at) { return flush_ms_ < 0 ? -1 : at + flush_ms_ / 1e3; };
    // The flush time runs from the chunk's first byte, and a byte kept from the last look-ahead
    // counts as one.
    double due = got != 0 ? flush_from(now_seconds()) : -1;
    bool eof = false, flushed = false;
    while (got < max && !flushed) {
        // With max at 3 MiB the buffer grows 1, 2, 3 MiB.
        if (buf.size() == got) {
            // Grow by doubling, to at most max: standard input has no size to go by.
            uint64_t want = buf.size() < (1u << 20) ? (1u << 20) : buf.size() * 2;
            buf.resize(static_cast<size_t>(want < max ? want : max));
        }
        ssize_t n = read_some(buf.data() + got, buf.size() - got, waiting, due);
        if (n == flush_due) {
            flushed = true;
            break;
        }
        if (n < 0)
            return false;
        if (n == 0) {
            eof = true;
            break;
        }
        if (got == 0)
            due = flush_from(now_seconds());
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    // With 8 bytes and max 4, the first look-ahead finds byte 5, the second finds the end. When
    // flushing, a quiet stream leaves last false, so the end may arrive later as an empty chunk.
    if (!eof && !flushed) {
        // A full chunk of a stream goes at once: the look-ahead waits for nothing then.
        ssize_t n = read_some(&ahead_, 1, waiting, flush_ms_ < 0 ? -1 : 0);
        if (n < 0 && n != flush_due)
            return false;
        have_ahead_ = n == 1;
        eof = n == 0;
    }
    *last = eof;
    return true;
}

} // namespace cli
