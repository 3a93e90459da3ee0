// Relative names from a peer, checked and opened below the output directory.
#include "names.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace cli {

bool relative_name_split(const std::string &name, std::vector<std::string> *parts, std::string *why)
{
    parts->clear();
    if (name.empty()) {
        *why = "an empty name";
        return false;
    }
    // The name goes to the kernel as a C string: a NUL would cut it elsewhere than we
    // checked.
    if (name.find('\0') != std::string::npos) {
        *why = "a name with a NUL byte";
        return false;
    }
    if (name[0] == '/') {
        *why = "an absolute name";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            *why = part == ".." ? "a name that climbs out with \"..\""
                                : "a name with an empty or \".\" component";
            return false;
        }
        parts->push_back(std::move(part));
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool tree_dir_open(int root_fd, const std::vector<std::string> &dirs, unique_fd *out,
                   std::string *why)
{
    unique_fd at(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!at) {
        *why = std::strerror(errno);
        return false;
    }
    for (const auto &d : dirs) {
        // O_NOFOLLOW: a link in the tree, wherever it points, is not gone through.
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        unique_fd next(openat(at.get(), d.c_str(), flags));
        if (!next && errno == ENOENT) {
            if (mkdirat(at.get(), d.c_str(), 0755) != 0 && errno != EEXIST) {
                const int e = errno;
                *why = "cannot make the directory " + d + ": " + std::strerror(e);
                return false;
            }
            next.reset(openat(at.get(), d.c_str(), flags));
        }
        if (!next) {
            const int e = errno;
            *why = e == ELOOP || e == ENOTDIR
                       ? d + " is in the way (not a directory, or a symbolic link)"
                       : "cannot open the directory " + d + ": " + std::strerror(e);
            return false;
        }
        at = std::move(next);
    }
    *out = std::move(at);
    return true;
}

} // namespace cli
