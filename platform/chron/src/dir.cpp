// The runtime directory: where it is, and opening it safely.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#pragma GCC visibility push(default)
#include <chron.h>
#include <chron_test.h>
#pragma GCC visibility pop

#include "internal.h"

namespace chron {
namespace {

constexpr size_t dir_max = 4096;

char dir_override[dir_max];
bool dir_overridden = false;
char dir_current[dir_max];

// usable tells whether an environment value can serve as the directory.
bool usable(const char *value)
{
    return value != nullptr && value[0] == '/' && std::strlen(value) < dir_max - 8;
}

// dir_resolve writes the directory in force into dir_current.
void dir_resolve()
{
    if (dir_overridden) {
        std::memcpy(dir_current, dir_override, sizeof dir_current);
        return;
    }
    const char *env = std::getenv("CHRON_DIR");
    if (usable(env)) {
        std::snprintf(dir_current, sizeof dir_current, "%s", env);
        return;
    }
    env = std::getenv("XDG_RUNTIME_DIR");
    if (usable(env)) {
        std::snprintf(dir_current, sizeof dir_current, "%s/chron", env);
        return;
    }
    std::snprintf(dir_current, sizeof dir_current, "/tmp/chron-%lu",
                  static_cast<unsigned long>(geteuid()));
}

} // namespace

// Closing can fail only for a descriptor that was not open; nothing to report then.
fd_guard::~fd_guard()
{
    if (fd_ >= 0)
        close(fd_);
}

int dir_open()
{
    dir_resolve();
    if (mkdir(dir_current, 0700) != 0 && errno != EEXIST)
        return -errno;
    // O_NOFOLLOW: a symbolic link planted in a shared place like /tmp must not redirect
    // our files; the checks below then run on the directory we will really use.
    fd_guard fd(open(dir_current, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ELOOP ? -ENOTDIR : -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return -EPERM;
    return fd.release();
}

// dir_reset forgets the directory set with chron_dir_set.
void dir_reset()
{
    dir_overridden = false;
    dir_override[0] = '\0';
}

} // namespace chron

int chron_dir_set(const char *dir) noexcept
{
    if (dir == nullptr) {
        chron::dir_reset();
        return 0;
    }
    size_t len = std::strlen(dir);
    if (dir[0] != '/' || len >= chron::dir_max)
        return -1;
    std::memcpy(chron::dir_override, dir, len + 1);
    chron::dir_overridden = true;
    return 0;
}

const char *chron_dir_get(void) noexcept
{
    chron::dir_resolve();
    return chron::dir_current;
}
