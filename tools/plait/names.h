// Relative names from a peer, stored under the listener's output directory: each one
// checked component by component, and its directories walked one at a time from the
// output directory without following a link, so that neither the name nor a link someone
// placed in the tree can make a write land outside it.
#ifndef PLAIT_CLI_NAMES_H
#define PLAIT_CLI_NAMES_H

#include <string>
#include <vector>

#include "unique_fd.h"

namespace cli {

// Splits a peer's relative name ("a/b/c.txt") into its components; false with *why when
// it is empty, absolute, has an empty, "." or ".." component, or a NUL byte.
bool relative_name_split(const std::string &name, std::vector<std::string> *parts,
                         std::string *why);

// Opens the directory dirs[0]/dirs[1]/... below root_fd, making each missing one
// (mode 0755 less the umask); no component may be a symbolic link. False with *why.
bool tree_dir_open(int root_fd, const std::vector<std::string> &dirs, unique_fd *out,
                   std::string *why);

} // namespace cli

#endif
