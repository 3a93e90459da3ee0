// The runtime directory: where it is, and opening it safely.
#include <cerrno>
#include <climits>
#include <cstdarg>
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

// say writes a sentence about path into why[len], when why is not null.
__attribute__((format(printf, 4, 5))) void say(char *why, size_t len, const char *path,
                                               const char *fmt, ...)
{
    if (why == nullptr || len == 0)
        return;
    int n = std::snprintf(why, len, "%s: ", path);
    if (n < 0 || static_cast<size_t>(n) >= len)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why + n, len - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}

// What a refusal tells the user to do: nothing else is both every user's to write and
// ours alone, so the directory is never replaced behind their back.
constexpr const char *use_own = "; set CHRON_DIR to a directory of your own";

// foreign_owner writes why a directory of owner uid is refused; -EPERM.
int foreign_owner(const char *path, uid_t uid, char *why, size_t len)
{
    say(why, len, path, "refused: the directory belongs to uid %lu, not to uid %lu%s",
        static_cast<unsigned long>(uid), static_cast<unsigned long>(geteuid()), use_own);
    return -EPERM;
}

} // namespace

// Closing can fail only for a descriptor that was not open; nothing to report then.
fd_guard::~fd_guard()
{
    if (fd_ >= 0)
        close(fd_);
}

int dir_open_path(const char *path, bool create, char *why, size_t why_len)
{
    if (create && mkdir(path, 0700) != 0 && errno != EEXIST) {
        int err = errno;
        say(why, why_len, path, "%s", std::strerror(err));
        return -err;
    }
    // O_NOFOLLOW: a symbolic link planted in a shared place like /tmp must not redirect
    // our files; the checks below then run on the directory we will really use.
    fd_guard fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        int err = errno;
        // A private directory of someone else cannot even be opened: say whose it is.
        if (err == EACCES && lstat(path, &st) == 0 && st.st_uid != geteuid())
            return foreign_owner(path, st.st_uid, why, why_len);
        if (err == ELOOP || err == ENOTDIR) {
            const unsigned long owner = lstat(path, &st) == 0 ? st.st_uid : geteuid();
            say(why, why_len, path,
                "refused: not a directory (a symbolic link or a file, owner uid %lu)%s", owner,
                use_own);
            return -ENOTDIR;
        }
        say(why, why_len, path, "%s", std::strerror(err));
        return -err;
    }
    if (fstat(fd.get(), &st) != 0) {
        int err = errno;
        say(why, why_len, path, "%s", std::strerror(err));
        return -err;
    }
    if (st.st_uid != geteuid())
        return foreign_owner(path, st.st_uid, why, why_len);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        say(why, why_len, path,
            "refused: others can write to the directory (mode %04lo, owner uid %lu)%s",
            static_cast<unsigned long>(st.st_mode & 07777), static_cast<unsigned long>(st.st_uid),
            use_own);
        return -EPERM;
    }
    return fd.release();
}

int dir_open(char *why, size_t why_len)
{
    dir_resolve();
    return dir_open_path(dir_current, true, why, why_len);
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

int chron_dir_check(const char *dir, char *why, size_t why_len) noexcept
{
    if (why != nullptr && why_len > 0)
        why[0] = '\0';
    if (dir == nullptr)
        dir = chron_dir_get();
    int fd = chron::dir_open_path(dir, false, why, why_len);
    if (fd < 0)
        return fd;
    close(fd);
    return 0;
}
