// The counters files of the user's processes, read with pread so that a file cut short
// costs a reader an error and never a SIGBUS.
#ifndef PLAIT_CLI_STAT_FILES_H
#define PLAIT_CLI_STAT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include <plait.h>

namespace cli {

// A process's counters as read from its file.
struct stat_snapshot {
    int32_t pid = 0;
    std::string comm;     // its name, when /proc tells it
    int64_t start_ns = 0; // when it made the file
    plait_stats stats{};
};

// What reading a process's file found.
enum class stat_found {
    ok,
    missing, // no counters file for the pid
    ended,   // the file of a process that no longer runs
    damaged, // not a counters file, another version, or cut short
};

// Reads the counters file of pid in the directory dir_fd; why says what is wrong
// otherwise.
stat_found stat_read(int dir_fd, int32_t pid, stat_snapshot *out, std::string *why);

// The pids that have a counters file in dir_fd, but this process, in increasing order.
std::vector<int32_t> stat_pids(int dir_fd);

// Removes the counters file of pid from dir_fd; true when it went.
bool stat_remove(int dir_fd, int32_t pid);

} // namespace cli

#endif
