// tarn's runtime directory: where a user's socket files go, made 0700 and refused when
// someone else could use it; domains stay inside it, and a file left by a process that
// ended gives way to the next queue on its address.
#include "tarn_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <string>

#include "squat.h"
#include "test_env.h"

namespace {

constexpr tarn_addr rx_addr{70, 1};
constexpr tarn_addr tx_addr{71, 1};

// A path of its own for one case, under this process's history directory.
std::string scratch(const std::string &name)
{
    return std::string(test_history_dir()) + "/" + name;
}

// The mode bits and owner of path (not following a link), or false when it is not there.
bool stat_of(const std::string &path, struct stat &st)
{
    return lstat(path.c_str(), &st) == 0;
}

// Opens a queue at rx_addr and one at tx_addr, and sends from one to the other; "" when
// the message arrived, else what went wrong.
std::string queues_meet()
{
    tarn_q rx = 0, tx = 0;
    std::string what;
    if (int r = tarn_open(rx_addr, &rx); r != 0)
        what = "tarn_open rx: " + std::to_string(r);
    else if (r = tarn_open(tx_addr, &tx); r != 0)
        what = "tarn_open tx: " + std::to_string(r);
    else if (send_bytes(tx, rx_addr, 1, "hi", 2) != 0)
        what = "send: errno " + std::to_string(tarn_errno_get(tx));
    tarn_msg m;
    if (what.empty() && tarn_recv(rx, &m, 5000) != 0)
        what = "nothing arrived";
    else if (what.empty())
        tarn_drop(rx, &m);
    if (tx > 0)
        tarn_close(tx);
    if (rx > 0)
        tarn_close(rx);
    return what;
}

TEST(TarnDir, MadePrivateWhereMissingAndRefusedWhenOthersCouldUseIt)
{
    const std::string domain = getenv("TARN_DOMAIN");
    struct dir_case {
        const char *name;
        // Makes what the case finds at dir before the queue opens.
        void (*prepare)(const std::string &dir, const std::string &domain);
        int want;
        bool needs_root;
    } cases[] = {
        {"missing: made", [](const std::string &, const std::string &) {}, 0, false},
        {"ours, 0700", [](const std::string &d, const std::string &) { mkdir(d.c_str(), 0700); }, 0,
         false},
        {"ours, others may read but not write",
         [](const std::string &d, const std::string &) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0755);
         },
         0, false},
        {"the group may write",
         [](const std::string &d, const std::string &) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0770);
         },
         -EPERM, false},
        {"anyone may write, sticky as /tmp",
         [](const std::string &d, const std::string &) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 01777);
         },
         -EPERM, false},
        {"another user's",
         [](const std::string &d, const std::string &) {
             mkdir(d.c_str(), 0700);
             (void)!chown(d.c_str(), other_uid, other_uid);
         },
         -EPERM, true},
        {"a link to a directory of ours",
         [](const std::string &d, const std::string &) {
             mkdir((d + ".real").c_str(), 0700);
             (void)!symlink((d + ".real").c_str(), d.c_str());
         },
         -ENOTDIR, false},
        {"a file",
         [](const std::string &d, const std::string &) {
             close(open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         },
         -ENOTDIR, false},
        {"the domain's directory may be written by others",
         [](const std::string &d, const std::string &dom) {
             mkdir(d.c_str(), 0700);
             mkdir((d + "/" + dom).c_str(), 0700);
             chmod((d + "/" + dom).c_str(), 0777);
         },
         -EPERM, false},
        {"the domain's directory is another user's",
         [](const std::string &d, const std::string &dom) {
             mkdir(d.c_str(), 0700);
             mkdir((d + "/" + dom).c_str(), 0700);
             (void)!chown((d + "/" + dom).c_str(), other_uid, other_uid);
         },
         -EPERM, true},
        {"the domain's directory is a link",
         [](const std::string &d, const std::string &dom) {
             mkdir(d.c_str(), 0700);
             mkdir((d + ".elsewhere").c_str(), 0700);
             (void)!symlink((d + ".elsewhere").c_str(), (d + "/" + dom).c_str());
         },
         -ENOTDIR, false},
    };
    int n = 0;
    for (const dir_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        const std::string dir = scratch("run" + std::to_string(n++));
        c.prepare(dir, domain);
        env_var tarn_dir("TARN_DIR", dir.c_str());
        tarn_q q = 0;
        ASSERT_EQ(tarn_open(rx_addr, &q), c.want);
        if (c.want != 0) {
            // Nothing of the queue is left there.
            struct stat st;
            EXPECT_FALSE(stat_of(dir + "/" + domain + "/00000046.00000001", st));
            continue;
        }
        struct stat st;
        ASSERT_TRUE(stat_of(dir, st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        ASSERT_TRUE(stat_of(dir + "/" + domain, st));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "the domain's directory";
        ASSERT_TRUE(stat_of(dir + "/" + domain + "/00000046.00000001", st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        tarn_close(q);
        // The file goes with its queue, and the domain's directory with its last one.
        EXPECT_FALSE(stat_of(dir + "/" + domain, st));
    }
    // A directory made here is 0700 whatever the umask lets through.
    const mode_t old = umask(0);
    {
        const std::string dir = scratch("run-umask0");
        env_var tarn_dir("TARN_DIR", dir.c_str());
        test_queue q(rx_addr);
        struct stat st;
        ASSERT_TRUE(stat_of(dir, st));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    umask(old);
}

// Which directory is used: TARN_DIR, else the user's own $XDG_RUNTIME_DIR/tarn, else
// /tmp/tarn-<uid>; a TARN_DIR that is not absolute or leaves no room for a name is
// refused.
TEST(TarnDir, TheDirectoryInForce)
{
    const std::string domain = getenv("TARN_DOMAIN");
    const std::string tmp = "/tmp/tarn-" + std::to_string(geteuid());
    const std::string xdg = scratch("xdg");
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    const std::string foreign_xdg = scratch("xdg-group-writable");
    ASSERT_EQ(mkdir(foreign_xdg.c_str(), 0700), 0);
    ASSERT_EQ(chmod(foreign_xdg.c_str(), 0770), 0);
    const std::string long_dir = scratch(std::string(100, 'x'));
    struct where_case {
        const char *name;
        const char *tarn_dir;
        const char *xdg;
        int want;
        std::string file_dir; // where the socket file is then
    } cases[] = {
        {"TARN_DIR first", "", xdg.c_str(), 0, ""},
        {"the user's runtime directory", nullptr, xdg.c_str(), 0, xdg + "/tarn"},
        {"a runtime directory others may write to is passed over", nullptr, foreign_xdg.c_str(), 0,
         tmp},
        {"a relative runtime directory is passed over", nullptr, "run/user", 0, tmp},
        {"no runtime directory", nullptr, nullptr, 0, tmp},
        {"an empty TARN_DIR counts as none", "", nullptr, 0, tmp},
        {"a relative TARN_DIR", "rel/tarn", xdg.c_str(), -EINVAL, ""},
        {"a TARN_DIR too long for a socket name", long_dir.c_str(), xdg.c_str(), -ENAMETOOLONG, ""},
    };
    const std::string chosen = scratch("chosen");
    cases[0].tarn_dir = chosen.c_str();
    cases[0].file_dir = chosen;
    for (const where_case &c : cases) {
        SCOPED_TRACE(c.name);
        env_var tarn_dir("TARN_DIR", c.tarn_dir);
        env_var xdg_dir("XDG_RUNTIME_DIR", c.xdg);
        tarn_q q = 0;
        ASSERT_EQ(tarn_open(rx_addr, &q), c.want);
        if (c.want != 0)
            continue;
        struct stat st;
        EXPECT_TRUE(stat_of(c.file_dir + "/" + domain + "/00000046.00000001", st) &&
                    S_ISSOCK(st.st_mode));
        tarn_close(q);
    }
    struct stat st;
    EXPECT_FALSE(stat_of(long_dir, st)) << "nothing is made for a directory that cannot serve";
}

// Without TARN_DIR or XDG_RUNTIME_DIR the directory is /tmp/tarn-<uid>, which any user can
// make first: whatever form another user gave it, the open is refused with a line naming
// the path, its owner and TARN_DIR, and a TARN_DIR of the user's own then serves.
TEST(TarnDir, ASquattedTmpDirectoryIsRefusedWithItsOwnerAndTarnDir)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    const std::string path = "/tmp/tarn-" + std::to_string(squat::victim());
    squat::each_shape(
        path, "1: not refused, 2: the line, 3: mkdtemp, 4: TARN_DIR", [&](uid_t owner) {
            unsetenv("TARN_DIR");
            unsetenv("XDG_RUNTIME_DIR");
            tarn_q q = 0;
            const int rc = tarn_open(rx_addr, &q);
            if (rc != -EPERM && rc != -ENOTDIR)
                return 1;
            const std::string why = tarn_dir_error();
            if (why.find(path + " ") == std::string::npos ||
                why.find("owner uid " + std::to_string(owner) + ",") == std::string::npos ||
                why.find("TARN_DIR") == std::string::npos || why.find('\n') != std::string::npos)
                return 2;
            char own[] = "/tmp/tarn-own-XXXXXX";
            if (mkdtemp(own) == nullptr)
                return 3;
            setenv("TARN_DIR", own, 1);
            const bool opened = tarn_open(rx_addr, &q) == 0;
            if (opened)
                tarn_close(q);
            const std::string left = tarn_dir_error();
            (void)!std::system(("rm -rf " + std::string(own)).c_str());
            return opened && left.empty() ? 0 : 4;
        });
}

// Processes of one user with different runtime directories (one started with
// XDG_RUNTIME_DIR, one without) meet as other users do, on public names, and the user's
// own connections are taken there without allowing other users; a receiver already waiting
// without a time-out wakes for them (else its child's alarm ends it).
TEST(TarnDir, QueuesOfOneUserInDifferentDirectoriesMeet)
{
    ready_signal opened;
    pid_t receiver = child_start([&] {
        tarn_q rx;
        CHILD_CHECK(tarn_open(rx_addr, &rx) == 0);
        CHILD_CHECK(opened.post());
        for (uint32_t n = 1; n <= 3; ++n) {
            tarn_msg m;
            CHILD_CHECK(tarn_recv(rx, &m, -1) == 0);
            CHILD_CHECK(tarn_opc_get(&m) == n);
            tarn_drop(rx, &m);
        }
        CHILD_CHECK(tarn_discarded_count(rx) == 0);
        tarn_close(rx);
        return 0;
    });
    ASSERT_TRUE(opened.wait());
    env_var other("TARN_DIR", scratch("other-run").c_str());
    test_queue tx(tx_addr);
    usleep(100000); // the receiver is in its wait by now, most likely
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(send_bytes(tx, rx_addr, n, "over", 4), 0) << "errno " << tarn_errno_get(tx);
    EXPECT_EQ(child_wait(receiver, 90), 0);
}

// A domain's directory never lies outside the runtime directory, and a domain too long to
// be written out beside it still works, under a hashed name.
TEST(TarnDir, DomainsStayInsideTheRuntimeDirectory)
{
    struct domain_case {
        const char *domain;
        const char *dir; // the domain's directory, or null for a hashed one
    } cases[] = {
        {"../up", "%2E.%2Fup"}, {"a/b", "a%2Fb"},         {".", "%2E"},
        {"%2Fb", "%252Fb"},     {".hidden", "%2Ehidden"}, {"plain-name_1:2", "plain-name_1:2"},
    };
    const std::string base = scratch("domains");
    env_var tarn_dir("TARN_DIR", base.c_str());
    for (const domain_case &c : cases) {
        SCOPED_TRACE(c.domain);
        env_var domain("TARN_DOMAIN", c.domain);
        {
            test_queue q(rx_addr);
            struct stat st;
            EXPECT_TRUE(stat_of(base + "/" + c.dir + "/00000046.00000001", st) &&
                        S_ISSOCK(st.st_mode));
        }
        EXPECT_EQ(queues_meet(), "");
    }
    struct stat st;
    EXPECT_FALSE(stat_of(scratch("up"), st));

    // The longest domain beside a long runtime directory: hashed, and queues still meet.
    const std::string longer = scratch(std::string(40, 'd'));
    env_var long_dir("TARN_DIR", longer.c_str());
    env_var domain("TARN_DOMAIN", std::string(64, 'n').c_str());
    EXPECT_EQ(queues_meet(), "");
    tarn_q q;
    ASSERT_EQ(tarn_open(rx_addr, &q), 0);
    DIR *d = opendir(longer.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    tarn_close(q);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("%h", 0), 0u) << names[0];
}

// A queue's file outlives a process killed before closing it; the next queue on the address
// takes it over, while a queue that still answers there keeps it, as does a file that is
// not a socket.
TEST(TarnDir, StaleSocketFilesGiveWay)
{
    sockaddr_un sun;
    name_of(rx_addr, sun);
    const std::string file = sun.sun_path;
    struct stale_case {
        const char *name;
        bool kill_holder;
        int want;
    } cases[] = {
        {"the process that had it was killed", true, 0},
        {"its queue is still open in another process", false, -EADDRINUSE},
    };
    for (const stale_case &c : cases) {
        SCOPED_TRACE(c.name);
        ready_signal opened, done;
        pid_t pid = child_start([&] {
            tarn_q q;
            CHILD_CHECK(tarn_open(rx_addr, &q) == 0);
            CHILD_CHECK(opened.post());
            CHILD_CHECK(done.wait());
            tarn_close(q);
            return 0;
        });
        ASSERT_TRUE(opened.wait());
        if (c.kill_holder) {
            kill(pid, SIGKILL);
            child_wait(pid);
            struct stat st;
            ASSERT_TRUE(stat_of(file, st) && S_ISSOCK(st.st_mode)) << "the file stays behind";
        }
        tarn_q q = 0;
        EXPECT_EQ(tarn_open(rx_addr, &q), c.want);
        if (c.want == 0) {
            test_queue tx(tx_addr);
            ASSERT_EQ(send_bytes(tx, rx_addr, 1, "after", 5), 0);
            tarn_msg m;
            ASSERT_EQ(tarn_recv(q, &m, 5000), 0);
            tarn_drop(q, &m);
            tarn_close(q);
        } else {
            ASSERT_TRUE(done.post());
            EXPECT_EQ(child_wait(pid), 0);
        }
    }

    // A file of another kind at the name is not ours to remove.
    {
        test_queue holder(tx_addr); // keeps the domain's directory there
        ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
        tarn_q q = 0;
        EXPECT_EQ(tarn_open(rx_addr, &q), -EADDRINUSE);
        struct stat st;
        EXPECT_TRUE(stat_of(file, st) && S_ISREG(st.st_mode));
        unlink(file.c_str());
    }
}

} // namespace
