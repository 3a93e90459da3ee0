// Where one transfer's bytes go until it is stored: an unnamed file in the output
// directory, or DIR/NAME.part where the file system has no unnamed files, or standard
// output. Nothing of a transfer that is not stored stays on the disk, and a listener
// that is killed leaves no unnamed file behind.
#ifndef PLAIT_CLI_OUTPUT_H
#define PLAIT_CLI_OUTPUT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "unique_fd.h"

namespace cli {

// The output directory, held open from the start so that every transfer goes where the
// start-up check looked.
struct out_dir {
    std::string path; // as given, for messages
    unique_fd fd;
};

// Opens dir and checks that files can be made in it; false with *why saying what is
// wrong ("no such directory", "not a directory", the errno text).
bool out_dir_open(const std::string &path, out_dir *out, std::string *why);

class output_file {
  public:
    output_file() = default;
    ~output_file() { discard(); }
    output_file(output_file &&o) noexcept { *this = std::move(o); }
    // Takes o's file; o is left with none.
    output_file &operator=(output_file &&o) noexcept;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Begins a file in dir; where the file system has no unnamed files it is made as
    // part_base.part until it is stored. False with errno set.
    bool open(const out_dir &dir, const std::string &part_base);
    // Writes to standard output instead.
    void open_stdout();
    // Appends len bytes; false with errno set.
    bool write(const void *data, size_t len);
    // Flushes to the disk and names the file base (a name in dir), else base.1, base.2,
    // ... never replacing one; *name gets the name given. False with errno set (the file
    // is dropped). flush false: the caller flushed the file system, or will before it
    // says the file is stored.
    bool store(const out_dir &dir, const std::string &base, std::string *name, bool flush = true);
    // Starts writing the file back to the disk, without waiting.
    void writeback_start();
    // Flushes the file to the disk; false with errno set.
    bool flush();
    // Gives the file mode's permission bits and the modification time mtime.
    bool meta_set(uint32_t mode, const timespec &mtime);
    // Drops what was written.
    void discard();
    bool is_stdout() const { return stdout_; }

  private:
    bool name_link(const out_dir &dir, const std::string &name);

    unique_fd fd_;
    bool stdout_ = false;
    std::string part_; // the name in dir of a file in the making; empty for an unnamed one
    int dir_fd_ = -1;  // the directory part_ is in
    uint64_t written_ = 0;
    uint64_t flushed_ = 0; // bytes whose write-back was started
};

} // namespace cli

#endif
