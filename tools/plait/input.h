// plait send's input: a file or standard input, read one message at a time with one byte
// of look-ahead, so that the last message is known to be the last when it is sent.
#ifndef PLAIT_CLI_INPUT_H
#define PLAIT_CLI_INPUT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace cli {

class input {
  public:
    // Opens path ("-": standard input); false with errno set.
    bool open(const std::string &path);

    // The size of a regular file when it was opened, else 0.
    uint64_t size_hint() const { return size_hint_; }

    // A read that waits for more input returns what it has once flush_ms passed since
    // its first byte came, so that a stream goes as it comes (-1: only when full or at
    // the end).
    void flush_set(int flush_ms) { flush_ms_ = flush_ms; }

    // Called about once a second while the input has nothing to read; false stops the
    // read (errno EINTR).
    using wait_fn = std::function<bool()>;

    // Reads up to max bytes into buf, fewer when the flush time passed with bytes waiting;
    // *last tells whether the input ended with them (a stream that ends after a flush ends
    // with no bytes). False with errno set when reading failed or waiting said to stop.
    bool chunk_read(std::vector<uint8_t> &buf, uint64_t max, bool *last, const wait_fn &waiting);

  private:
    bool chunk_fill(std::vector<uint8_t> &buf, uint64_t max, bool *last, const wait_fn &waiting);
    // read(2) that waits with poll, calling waiting between waits; flush_due when nothing
    // came by due (now_seconds; negative: no limit).
    ssize_t read_some(void *buf, size_t len, const wait_fn &waiting, double due);
    static constexpr ssize_t flush_due = -2;

    unique_fd owned_; // a file we opened; standard input stays open
    int fd_ = -1;
    uint64_t size_hint_ = 0;
    int flush_ms_ = -1;
    bool have_ahead_ = false;
    uint8_t ahead_ = 0;
};

} // namespace cli

#endif
