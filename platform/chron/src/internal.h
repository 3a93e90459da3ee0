// Helpers shared by the writer and the reader: the runtime directory and facts about
// processes. None of them allocates, so the writer may use them on its record path.
#ifndef CHRON_INTERNAL_H
#define CHRON_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace chron {

// dir_open_path opens directory path, creating its last component (0700) first when
// create is set, and checks that it is a real directory of the effective user that
// nobody else can write to. A descriptor (>= 0), or a negative errno with a sentence
// saying why in why[why_len] (why may be null).
int dir_open_path(const char *path, bool create, char *why, size_t why_len);

// dir_open is dir_open_path for the runtime directory in force, creating it.
int dir_open(char *why, size_t why_len);

// dir_reset forgets the directory set with chron_dir_set.
void dir_reset();

// proc_start_ticks gives the start time of process pid in clock ticks after boot, or 0
// when it cannot be read; with the pid it tells a process from a later one that reuses
// the pid.
uint64_t proc_start_ticks(int32_t pid);

// proc_alive tells whether process pid, started at start (0: unknown), still runs.
bool proc_alive(int32_t pid, uint64_t start);

// proc_comm_self writes this process's name, NUL-terminated, into out[len].
void proc_comm_self(char *out, size_t len);

// fd_guard closes a descriptor when it goes out of scope.
class fd_guard {
  public:
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard();
    int get() const noexcept { return fd_; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

} // namespace chron

#endif
