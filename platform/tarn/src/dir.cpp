// tarn's runtime directory: where a user's queues have their socket files, made and
// checked so that only that user (and root) can bind or reach a name in it.
//
// TARN_DIR names the directory; else it is $XDG_RUNTIME_DIR/tarn when that is a directory
// of ours, else /tmp/tarn-<uid>. Each domain has a directory of its own in it, and each
// queue a socket file "<node>.<sap>" (8 hex digits each) there. A directory that is not
// ours is refused, never replaced: nowhere else is both every user's to write and ours
// alone, so the line that refuses it names the path, its owner and TARN_DIR.
#pragma GCC visibility push(default)
#include "tarn.h"
#pragma GCC visibility pop

#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

constexpr size_t dir_max = 4096;
// Opens that lose their domain's directory to a close that removed it, before giving up.
constexpr int bind_tries = 3;

// 0 when st is a directory of ours that nobody else may write to, else the errno that
// refuses it.
int dir_stat_check(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EPERM;
    return 0;
}

// What the last tarn_open of this thread found wrong with a directory; "" when nothing.
thread_local char dir_error[dir_max + 160];

// Says in dir_error why path (shown as the directory of the socket files) cannot serve,
// naming its owner and what to do; err is what the open returns.
int dir_refused(int at, const char *name, const char *path, int err)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return err;
    const auto owner = static_cast<unsigned long>(st.st_uid);
    const char *what = "is not ours";
    if (S_ISLNK(st.st_mode))
        what = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        what = "is not a directory";
    else if (st.st_uid != geteuid())
        what = "is another user's directory";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        what = "may be written by others";
    std::snprintf(dir_error, sizeof dir_error,
                  "tarn: %s %s (owner uid %lu, mode %04lo; this is uid %lu): set TARN_DIR to a "
                  "directory of your own",
                  path, what, owner, static_cast<unsigned long>(st.st_mode & 07777),
                  static_cast<unsigned long>(geteuid()));
    return err;
}

// Opens the directory name in at (AT_FDCWD: a path), creating it 0700 when missing; a link
// is not followed, so one planted by another user cannot send our names elsewhere. 0 with
// the descriptor in out, or an errno with dir_error saying why (path is its full name).
int dir_make_open(int at, const char *name, const char *path, unique_fd &out)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST)
        return errno;
    out.reset(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) {
        const int err = errno;
        struct stat st;
        // Another user's private directory cannot even be opened: it is theirs, not ours.
        if (err == EACCES && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid != geteuid())
            return dir_refused(at, name, path, EPERM);
        if (err == ELOOP || err == ENOTDIR)
            return dir_refused(at, name, path, ENOTDIR);
        return err;
    }
    struct stat st;
    if (fstat(out.get(), &st) != 0)
        return errno;
    const int err = dir_stat_check(st);
    return err != 0 ? dir_refused(at, name, path, err) : 0;
}

// The runtime directory in force, into out; 0 or EINVAL for a TARN_DIR that is not an
// absolute path.
int base_resolve(char *out, size_t size)
{
    const char *env = std::getenv("TARN_DIR");
    if (env != nullptr && env[0] != '\0') {
        if (env[0] != '/' || std::strlen(env) >= size)
            return EINVAL;
        std::snprintf(out, size, "%s", env);
        return 0;
    }
    // A runtime directory that is not ours (kept across a change of user, say) is not
    // used: its owner could swap our directory in it for one of theirs.
    env = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (env != nullptr && env[0] == '/' && std::strlen(env) + 6 < size && stat(env, &st) == 0 &&
        dir_stat_check(st) == 0) {
        std::snprintf(out, size, "%s/tarn", env);
        return 0;
    }
    std::snprintf(out, size, "/tmp/tarn-%lu", static_cast<unsigned long>(geteuid()));
    return 0;
}

// The directory name of a domain: the domain, with '/' and '%' written %2F and %25 and a
// leading '.' as %2E, so that no domain names a place outside the runtime directory. When
// that would leave a socket name longer than room (its runtime directory is long), "%h"
// and 16 hex digits of a hash of the domain stand in for it, which no written-out name
// can be. out has room for 3 * max_domain_len + 1 characters.
void domain_component(const char *domain, size_t len, size_t room, char *out)
{
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = domain[i];
        if (c == '/' || c == '%' || (i == 0 && c == '.'))
            at += static_cast<size_t>(
                std::snprintf(out + at, 4, "%%%02X", static_cast<unsigned char>(c)));
        else
            out[at++] = c;
    }
    out[at] = '\0';
    if (at <= room)
        return;
    uint64_t h = 0xcbf29ce484222325u; // FNV-1a
    for (size_t i = 0; i < len; ++i)
        h = (h ^ static_cast<unsigned char>(domain[i])) * 0x100000001b3u;
    std::snprintf(out, 19, "%%h%016llx", static_cast<unsigned long long>(h));
}

// True when the socket file leaf in dir has no socket behind it: its queue's process
// ended without closing it. A socket that answers, or a file of another kind, is kept.
bool name_stale(int dir, const char *leaf, const sockaddr_un &sun, socklen_t len)
{
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0)
        return false;
    return connect(probe.get(), reinterpret_cast<const sockaddr *>(&sun), len) != 0 &&
           errno == ECONNREFUSED;
}

// Binds sock to q's name in the domain's directory dir, taking the name over from a stale
// socket file; 0 or an errno. The directory is locked meanwhile, so two opens never both
// take one stale name.
int name_bind(const queue &q, int dir, int sock)
{
    if (flock(dir, LOCK_EX) != 0)
        return errno;
    sockaddr_un sun;
    socklen_t len;
    name_make(q, q.addr, sun, len);
    const char *leaf = sun.sun_path + q.path_len;
    if (bind(sock, reinterpret_cast<sockaddr *>(&sun), len) == 0)
        return 0;
    if (errno != EADDRINUSE)
        return errno;
    if (!name_stale(dir, leaf, sun, len))
        return EADDRINUSE;
    if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT)
        return errno;
    return bind(sock, reinterpret_cast<sockaddr *>(&sun), len) == 0 ? 0 : errno;
}

} // namespace

int queue_dir_bind(queue &q, const char *domain, size_t dlen, int sock) noexcept
{
    char base[dir_max];
    int err = base_resolve(base, sizeof base);
    if (err != 0)
        return err;
    // "<dir>/<domain>/" and a name of 17 characters must fit a socket address; that is
    // known before anything is made.
    const size_t base_len = std::strlen(base);
    const size_t fixed = base_len + 2 + 17 + 1;
    char comp[3 * max_domain_len + 1];
    domain_component(domain, dlen, fixed < sizeof q.path ? sizeof q.path - fixed : 0, comp);
    const int n = std::snprintf(q.path, sizeof q.path, "%s/%s/", base, comp);
    if (n < 0 || static_cast<size_t>(n) + 17 + 1 > sizeof q.path)
        return ENAMETOOLONG;
    q.path_len = static_cast<size_t>(n);
    dir_error[0] = '\0';
    unique_fd base_fd;
    err = dir_make_open(AT_FDCWD, base, base, base_fd);
    if (err != 0)
        return err;
    for (int attempt = 0;; ++attempt) {
        unique_fd dir;
        // Its full name without the trailing '/', for a refusal's line.
        q.path[q.path_len - 1] = '\0';
        err = dir_make_open(base_fd.get(), comp, q.path, dir);
        q.path[q.path_len - 1] = '/';
        if (err == 0)
            err = name_bind(q, dir.get(), sock);
        // A close in another process removed the directory, empty, after we opened it.
        if (err != ENOENT || attempt + 1 == bind_tries)
            return err;
    }
}

void queue_dir_leave(queue &q) noexcept
{
    // A forked child's copy of an inherited queue leaves the name to its parent.
    if (q.path_len == 0 || q.opener_pid != process_id())
        return;
    sockaddr_un sun;
    socklen_t len;
    name_make(q, q.addr, sun, len);
    (void)unlink(sun.sun_path);
    // The domain's directory goes with its last queue; one that is still in use stays.
    sun.sun_path[q.path_len - 1] = '\0';
    (void)rmdir(sun.sun_path);
}

} // namespace tarn

extern "C" const char *tarn_dir_error(void) noexcept
{
    return tarn::dir_error;
}
