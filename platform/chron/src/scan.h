// Walking the ring files of a directory: the one scan that listing and pruning share.
#ifndef CHRON_SCAN_H
#define CHRON_SCAN_H

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <unistd.h>

namespace chron {

// ring_names calls each(name, len) for every entry of the directory open on dir_fd whose
// name ends in ".ring" and that may be a regular file, from the directory's beginning,
// until each returns nonzero. 0, that return, or a negative errno.
template <typename F> int ring_names(int dir_fd, F &&each)
{
    // fdopendir takes the descriptor over; the caller keeps its own for openat.
    int listed = dup(dir_fd);
    if (listed < 0)
        return -errno;
    std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(listed), closedir);
    if (!d) {
        int err = errno;
        close(listed);
        return -err;
    }
    rewinddir(d.get());
    while (dirent *e = readdir(d.get())) {
        const size_t len = std::strlen(e->d_name);
        if (len <= 5 || std::strcmp(e->d_name + len - 5, ".ring") != 0)
            continue;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        if (int stop = each(e->d_name, len); stop != 0)
            return stop;
    }
    return 0;
}

} // namespace chron

#endif
