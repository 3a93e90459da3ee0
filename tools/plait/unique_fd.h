// A descriptor with one owner: closed when the owner goes.
#ifndef PLAIT_CLI_UNIQUE_FD_H
#define PLAIT_CLI_UNIQUE_FD_H

#include <utility>

#include <unistd.h>

namespace cli {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes what it holds and takes fd; the result of that close (0 when none).
    int reset(int fd = -1)
    {
        int rc = fd_ >= 0 ? close(fd_) : 0;
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

} // namespace cli

#endif
