// What a send of several paths carries: each file and directory under the paths given,
// with the name the listener is told (relative: the operand's last component and what is
// below it; for ".", what is in it), in an order where a directory comes after everything in it, so
// that its modification time is set once nothing changes it any more.
#ifndef PLAIT_CLI_TREE_H
#define PLAIT_CLI_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace cli {

struct tree_entry {
    std::string path; // where it is here
    std::string name; // the relative name sent
    bool directory = false;
    struct stat st {};
};

// Walks the operands; what cannot be read, or is neither a file nor a directory, is said
// on standard error and left out (*skipped counts them, *failed those that are errors).
std::vector<tree_entry> tree_walk(const std::vector<std::string> &operands, uint32_t *skipped,
                                  uint32_t *failed);

} // namespace cli

#endif
