// Another user squatting on a user's name in /tmp before that user's first process comes:
// the shapes the name can be given, each made in a forked child that became the squatter
// (so only as root), and a child that runs as the victim.
#ifndef PLAIT_TEST_SQUAT_H
#define PLAIT_TEST_SQUAT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace squat {

// The victim's and the squatter's uids: of this test process alone, so that test processes
// running at once never meet in /tmp.
inline uid_t victim()
{
    return 200000u + static_cast<uid_t>(getpid() % 100000) * 2u;
}
inline uid_t squatter()
{
    return victim() + 1;
}

// Runs fn in a forked child that became uid (group too); fn's result as the child's exit
// code, or -1 when the child could not become uid or ended otherwise.
template <typename Fn> int as_user(uid_t uid, Fn fn)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(125);
        _exit(fn());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 125 ? WEXITSTATUS(status) : -1;
}

struct shape {
    const char *name;
    // The owner the victim is told of: the squatter, or the victim itself.
    bool victims_own;
    // Makes path; 0 on success. Runs as the squatter, or as root for the victim's own.
    int (*make)(const std::string &path);
};

inline const shape shapes[] = {
    {"another user's private directory", false,
     [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
    {"another user's open directory", false,
     [](const std::string &p) {
         return mkdir(p.c_str(), 0777) != 0 || chmod(p.c_str(), 0777) != 0 ? -1 : 0;
     }},
    {"a symbolic link", false, [](const std::string &p) { return symlink("/", p.c_str()); }},
    {"a file", false,
     [](const std::string &p) {
         const int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         return fd < 0 ? -1 : close(fd);
     }},
    {"the victim's directory that others may write to", true,
     [](const std::string &p) {
         return mkdir(p.c_str(), 0700) != 0 || chmod(p.c_str(), 0777) != 0 ||
                        chown(p.c_str(), victim(), victim()) != 0
                    ? -1
                    : 0;
     }},
};

// Makes path in shape s; true when it was made.
inline bool make(const shape &s, const std::string &path)
{
    if (s.victims_own)
        return s.make(path) == 0;
    return as_user(squatter(), [&] { return s.make(path) == 0 ? 0 : 1; }) == 0;
}

// Removes what make left at path (run as root).
inline void clear(const std::string &path)
{
    if (unlink(path.c_str()) != 0)
        (void)rmdir(path.c_str());
}

// For each shape: makes the victim's path in it, runs check(owner) as the victim (owner:
// whose the path is; check returns 0 when all is as it should be, else a code that codes
// explains), and removes the path again.
template <typename Check> void each_shape(const std::string &path, const char *codes, Check check)
{
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        clear(path);
        ASSERT_TRUE(make(s, path));
        const uid_t owner = s.victims_own ? victim() : squatter();
        EXPECT_EQ(as_user(victim(), [&] { return check(owner); }), 0) << codes;
        clear(path);
    }
}

} // namespace squat

#endif
