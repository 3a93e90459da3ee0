// The runtime directory: where rings go, and the places that are refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <chron.h>
#include <chron_test.h>

#include "chron_support.h"
#include "squat.h"

using chron_tests::read_ring;
using chron_tests::ring_path;

namespace {

// What every refusal of a directory ends with.
const std::string use_own = "; set CHRON_DIR to a directory of your own";

// The test's history directory (set by the test entry point, so not before main).
std::string base()
{
    return test_history_dir();
}

// Uses lstat, so a symbolic link yields its own mode, not its target's. The mask keeps the
// permission bits plus set-id and sticky. A missing path gives 0, which fails the comparisons with
// 0700 and 0600 below.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A dangling symbolic link counts as existing here, because lstat does not follow it.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets or clears an environment variable for the rest of the test process.
void env(const char *name, const char *value)
{
    // Null and "" differ: null removes the variable, "" leaves it set but empty, and the table in
    // the next test has a row for each.
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

} // namespace

// Expected order: an absolute CHRON_DIR as it stands, then an absolute XDG_RUNTIME_DIR with /chron
// appended, then /tmp/chron-<euid>. An empty or relative value counts as unset, so {"",
// "/run/user/7"} gives /run/user/7/chron. The rows must run before any chron_dir_set, since a
// directory set by the program would hide the environment.
TEST(ChronDir, DefaultFollowsTheEnvironment)
{
    const std::string tmp_default = "/tmp/chron-" + std::to_string(geteuid());
    struct {
        const char *chron_dir;
        const char *xdg;
        std::string want;
    } cases[] = {
        {"/a/b", "/run/user/7", "/a/b"},          {nullptr, "/run/user/7", "/run/user/7/chron"},
        {"", "/run/user/7", "/run/user/7/chron"}, {"relative/dir", nullptr, tmp_default},
        {nullptr, "not/absolute", tmp_default},   {nullptr, nullptr, tmp_default},
    };
    for (const auto &c : cases) {
        env("CHRON_DIR", c.chron_dir);
        env("XDG_RUNTIME_DIR", c.xdg);
        EXPECT_EQ(std::string(chron_dir_get()), c.want)
            << (c.chron_dir ? c.chron_dir : "-") << " " << (c.xdg ? c.xdg : "-");
    }
    // The one set by the program wins over the environment, until it is cleared.
    EXPECT_EQ(chron_dir_set("/set/here"), 0);
    EXPECT_STREQ(chron_dir_get(), "/set/here");
    // A refused path must leave the earlier one in force, which the next line checks.
    EXPECT_EQ(chron_dir_set("not/absolute"), -1);
    EXPECT_STREQ(chron_dir_get(), "/set/here");
    // 5000 slashes do form an absolute path, so it is the length that gets this one refused.
    EXPECT_EQ(chron_dir_set(std::string(5000, '/').c_str()), -1);
    EXPECT_EQ(chron_dir_set(nullptr), 0);
    // The last row of the table left both variables unset, so clearing the program's choice leads
    // to the /tmp default.
    EXPECT_EQ(std::string(chron_dir_get()), tmp_default);
}

TEST(ChronDir, MissingDirectoryIsCreatedPrivate)
{
    const std::string xdg = base() + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    // CHRON_DIR has to be unset, as it would win over XDG_RUNTIME_DIR. The test makes just the xdg
    // directory; its chron subdirectory is left for the init call to create.
    env("CHRON_DIR", nullptr);
    env("XDG_RUNTIME_DIR", xdg.c_str());
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    EXPECT_EQ(mode_of(xdg + "/chron"), 0700u);
    const std::string ring = ring_path(446, getpid(), xdg + "/chron");
    EXPECT_EQ(mode_of(ring), 0600u);
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(446, 1, 0, 0, 1024, "here"), 0);
    auto d = read_ring(ring);
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 1u);
    EXPECT_EQ(d.recs[0].text, "here");
}

// Ring 1 is opened before the override and ring 2 after it, so each must be in a different
// directory. Without a directory argument, ring_path keeps naming the test's history directory
// whatever chron_dir_set was given; the last check relies on that.
TEST(ChronDir, OverrideAppliesToRingsOpenedAfterIt)
{
    const std::string other = base() + "/other";
    ASSERT_EQ(chron_hist_init_for_uuid(1, CHRON_SIZE_MIN), 0);
    ASSERT_EQ(chron_dir_set(other.c_str()), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(2, CHRON_SIZE_MIN), 0);
    EXPECT_TRUE(exists(ring_path(1)));
    EXPECT_TRUE(exists(ring_path(2, getpid(), other)));
    EXPECT_FALSE(exists(ring_path(2)));
}

TEST(ChronDir, UnsafeDirectoriesAreRefused)
{
    // The link below points here. This directory is ours and has mode 0700, so what gets that case
    // refused is the link itself.
    const std::string own = base() + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    struct {
        const char *name;
        std::string path;
        int want;
    } cases[] = {
        {"a regular file", base() + "/file", -ENOTDIR},
        {"a symbolic link to our directory", base() + "/link", -ENOTDIR},
        {"writable by the group", base() + "/shared", -EPERM},
        {"writable by anyone", base() + "/open", -EPERM},
        {"parent missing", base() + "/no/such", -ENOENT},
    };
    int fd = open((base() + "/file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(own.c_str(), (base() + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((base() + "/shared").c_str(), 0700), 0);
    // The mode passed to mkdir is reduced by the umask: with 022, 0770 would become 0750 and the
    // group could not write. chmod sets it exactly.
    ASSERT_EQ(chmod((base() + "/shared").c_str(), 0770), 0);
    ASSERT_EQ(mkdir((base() + "/open").c_str(), 0700), 0);
    // The sticky bit, as on /tmp, does not make a directory that anyone can write to acceptable.
    ASSERT_EQ(chmod((base() + "/open").c_str(), 01777), 0);
    uint32_t id = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Setting the path succeeds in every case; the directory is judged when a ring is opened.
        ASSERT_EQ(chron_dir_set(c.path.c_str()), 0);
        // Each case gets an id of its own, 11 to 15. The link is the second case and so uses 12,
        // the id looked for in its target after the loop; reordering the table would break that
        // check.
        EXPECT_EQ(chron_hist_init_for_uuid(++id, CHRON_SIZE_MIN), c.want);
        // With no history open for the id, recording gives -ENOENT whatever error the init call
        // returned.
        EXPECT_EQ(chron_his_log_event_for_uuid_inst(id, 1, 0, 0, 1, "x"), -ENOENT);
    }
    // Nothing was written through the link.
    EXPECT_FALSE(exists(ring_path(12, getpid(), own)));
}

TEST(ChronDir, DirectoryOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    // Mode 0700 leaves the owner as the one reason to refuse. Root could write here regardless, so
    // -EPERM has to come from the library's own check and not from the kernel.
    const std::string theirs = base() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chron_dir_set(theirs.c_str()), 0);
    EXPECT_EQ(chron_hist_init_for_uuid(446, 0x80000), -EPERM);
    EXPECT_FALSE(exists(ring_path(446, getpid(), theirs)));
}

TEST(ChronDir, LeftoverFileOfOurPidIsReplaced)
{
    // A file of an earlier process that had our pid, and a link someone put in its
    // place: both give way to a new ring, and the link's target stays untouched.
    const std::string target = base() + "/target";
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), ring_path(1).c_str()), 0);
    // Made with 0644 so that the 0600 expected below shows that the old file's mode is not kept.
    fd = open(ring_path(2).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old junk", 8), 8);
    close(fd);

    for (uint32_t id : {1u, 2u}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(chron_hist_init_for_uuid(id, CHRON_SIZE_MIN), 0);
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(id, 1, 0, 0, 1024, "new"), 0);
        // For id 1 this also shows that the link is gone: lstat on a Linux symbolic link reports
        // 0777, not 0600.
        EXPECT_EQ(mode_of(ring_path(id)), 0600u);
        auto d = read_ring(ring_path(id));
        ASSERT_EQ(d.open_rc, 0);
        ASSERT_EQ(d.recs.size(), 1u);
        EXPECT_EQ(d.recs[0].text, "new");
    }
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Still the 4 bytes of "keep": truncating or writing a ring through the link would have
    // changed the size.
    EXPECT_EQ(st.st_size, 4);
}

TEST(ChronDir, DirectoryAnotherUserMadeIsRefusedByWriterAndReaders)
{
    // Another user made the directory first, as anyone can in /tmp, and put a ring in it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The expected text is the same for all three modes, so ownership is reported ahead of write
    // permission, even for 0777.
    const mode_t modes[] = {0700, 0755, 0777};
    for (mode_t mode : modes) {
        char mode_text[8];
        std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
        SCOPED_TRACE(std::string("mode ") + mode_text);
        chron_test_reset();
        // The name holds the mode in decimal, so 0700 becomes chron-448 and each round gets its
        // own directory.
        const std::string dir = chron_tests::foreign_dir("chron-" + std::to_string(mode), mode);
        ASSERT_FALSE(dir.empty());
        const std::string why_want =
            dir + ": refused: the directory belongs to uid 65534, not to uid 0" + use_own;

        ASSERT_EQ(chron_dir_set(dir.c_str()), 0);
        EXPECT_EQ(chron_hist_init_for_uuid(446, 0x80000), -EPERM);
        EXPECT_EQ(chron_his_log_event_for_uuid_inst(446, 1, 0, 0, 1, "x"), -ENOENT);
        EXPECT_FALSE(exists(ring_path(446, getpid(), dir)));
        // Said once: the text is there, and a second refusal leaves it as it was.
        const char *status = chron_status_text();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(std::string(status), "no history for service 446: " + why_want);
        EXPECT_EQ(chron_hist_init_for_uuid(446, 0x80000), -EPERM);
        // Both sides are char pointers, so this compares addresses: the second refusal must hand
        // back the very same text.
        EXPECT_EQ(chron_status_text(), status);

        char why[512];
        EXPECT_EQ(chron_dir_check(dir.c_str(), why, sizeof why), -EPERM);
        EXPECT_EQ(std::string(why), why_want);
        int listed = 0;
        auto count = [](void *ctx, const char *, int, const chron_ring_info *) {
            ++*static_cast<int *>(ctx);
            return 0;
        };
        EXPECT_EQ(chron_reader_list(dir.c_str(), count, &listed), -EPERM);
        EXPECT_EQ(listed, 0);
        // Keeping 0 would remove the rings of all ended processes, yet a refused directory is not
        // pruned at all.
        EXPECT_EQ(chron_prune(dir.c_str(), 0), -EPERM);

        // A victim that is not root cannot even open a private one: still said so.
        pid_t victim = fork();
        ASSERT_GE(victim, 0);
        // The child reports through its exit code, since a gtest failure recorded in it would not
        // reach the parent: 10 is the change of user, 11 the check, 12 the init, 13 the status
        // text.
        if (victim == 0) {
            chron_test_reset();
            const uid_t uid = chron_tests::other_uid - 1;
            // The group goes first: once the uid is no longer root, the process may not change its
            // gid.
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(10);
            const std::string want = dir +
                                     ": refused: the directory belongs to uid 65534, "
                                     "not to uid " +
                                     std::to_string(uid) + use_own;
            char victim_why[512];
            if (chron_dir_check(dir.c_str(), victim_why, sizeof victim_why) != -EPERM ||
                want != victim_why)
                _exit(11);
            if (chron_dir_set(dir.c_str()) != 0 || chron_hist_init_for_uuid(446, 0x80000) != -EPERM)
                _exit(12);
            const char *text = chron_status_text();
            // Searched for, not compared whole, because the status line puts the service in front
            // of the reason.
            _exit(text != nullptr && std::string(text).find(want) != std::string::npos ? 0 : 13);
        }
        int victim_status = chron_tests::wait_child(victim);
        // On failure the raw wait status is printed, with the exit code in its high byte: code 11
        // shows as 2816.
        EXPECT_TRUE(WIFEXITED(victim_status) && WEXITSTATUS(victim_status) == 0) << victim_status;
    }
}

// Without CHRON_DIR or XDG_RUNTIME_DIR the directory is /tmp/chron-<uid>, which any user
// can make first: whatever form another user gave it, no history is kept and the status
// line names the path, its owner and CHRON_DIR.
TEST(ChronDir, ASquattedTmpDirectoryIsRefusedWithItsOwnerAndChronDir)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    // Built from the victim's uid, not ours: the callback compares it with the default path, which
    // follows the effective uid of the process that asks.
    const std::string path = "/tmp/chron-" + std::to_string(squat::victim());
    squat::each_shape(
        path, "1: not the /tmp directory, 2: not refused, 3: the line", [&](uid_t owner) {
            chron_test_reset();
            unsetenv("CHRON_DIR");
            unsetenv("XDG_RUNTIME_DIR");
            if (chron_dir_set(nullptr) != 0 || path != chron_dir_get())
                return 1;
            // Any negative code will do, as the error may differ with the form the path was given.
            if (chron_hist_init_for_uuid(446, 0x80000) >= 0)
                return 2;
            // A missing status text becomes an empty string and ends as failure 3.
            const char *text = chron_status_text();
            const std::string why = text != nullptr ? text : "";
            if (why.find(path + ": refused") == std::string::npos ||
                why.find("uid " + std::to_string(owner)) == std::string::npos ||
                why.find("CHRON_DIR") == std::string::npos || why.find('\n') != std::string::npos)
                return 3;
            return 0;
        });
}

TEST(ChronDir, CheckSaysWhyADirectoryIsRefused)
{
    const std::string own = base() + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base() + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((base() + "/open").c_str(), 0777), 0);
    ASSERT_EQ(symlink(own.c_str(), (base() + "/link").c_str()), 0);
    struct {
        std::string path;
        int want;
        std::string why;
    } cases[] = {
        {own, 0, ""},
        {base() + "/open", -EPERM,
         "refused: others can write to the directory (mode 0777, owner uid " +
             std::to_string(geteuid()) + ")" + use_own},
        {base() + "/link", -ENOTDIR,
         "refused: not a directory (a symbolic link or a file, owner uid " +
             std::to_string(geteuid()) + ")" + use_own},
        {base() + "/missing", -ENOENT, std::strerror(ENOENT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand, so the accepted directory also proves that the check empties the
        // buffer.
        char why[512] = "unchanged";
        EXPECT_EQ(chron_dir_check(c.path.c_str(), why, sizeof why), c.want);
        EXPECT_EQ(std::string(why), c.want == 0 ? "" : c.path + ": " + c.why);
        // A null buffer of size 0 is allowed and must give the same code.
        EXPECT_EQ(chron_dir_check(c.path.c_str(), nullptr, 0), c.want);
    }
    // Checking never creates the directory, and a short buffer is cut, not overrun.
    EXPECT_FALSE(exists(base() + "/missing"));
    char tiny[8];
    EXPECT_EQ(chron_dir_check((base() + "/open").c_str(), tiny, sizeof tiny), -EPERM);
    // The full message is far longer than 8 bytes, so 7 characters and the terminating null must
    // fill the buffer.
    EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);
}
