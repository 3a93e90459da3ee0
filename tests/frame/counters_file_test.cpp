// The counters file: another process finds this one's plait_stats in it, behind a header
// it can check; a file cut short kills nobody; a directory chron would refuse gets none.
#include <gtest/gtest.h>

#include <chron.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/counters.h"
#include "plait_api.h"
#include "test_env.h"

namespace {

// Each test gets its own 0700 directory, named after the test, and chron is pointed at it before
// the test opens the counters file. The tests raise one counter by handing plait_gather a message
// it refuses, then compare what plait_stats_get reports with the bytes read back from the file, or
// with there being no file at all. The order matters: the old file is closed, the directory is
// set, and only then is a new file opened. The counts belong to the whole process, so the tests
// compare with a value taken beforehand.
class CountersFile : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        dir = std::string(test_history_dir()) + "/counters-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // mkdir fails on a directory that exists, so a test that gets past this line starts in an
        // empty one, with no file left from an earlier run.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // Loading opened the file wherever CHRON_DIR pointed then; start again here.
        plait::counters_file_close();
        ASSERT_EQ(chron_dir_set(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // This runs after a failed ASSERT too. A test that has already closed the file gets here
        // as well, so closing must put up with being called twice in a row.
        plait::counters_file_close();
        chron_dir_set(nullptr);
    }
    // The process id is part of the name: with pid 1234 the file is dir/446-1234.stats.
    std::string path() const { return dir + "/446-" + std::to_string(getpid()) + ".stats"; }
    static uint64_t refused_now()
    {
        plait_stats st;
        plait_stats_get(&st);
        return st.frags_refused;
    }
    // A fragment plait_gather refuses: counted, and nothing else changes.
    static void refuse(int n)
    {
        // Each call must add exactly one to frags_refused, because the tests do their sums with n.
        for (int i = 0; i < n; ++i)
            EXPECT_NE(plait_gather(0, nullptr, nullptr), PLAIT_OK);
    }
};

TEST_F(CountersFile, HoldsTheProcessCountersBehindACheckedHeader)
{
    refuse(2); // counted before the file: the file starts with them
    const uint64_t before = refused_now();
    plait::counters_file_open();
    refuse(3);
    const int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path();
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The mask leaves out the file type bits of st_mode; what remains must be read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    plait_stats_file h;
    ASSERT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(std::memcmp(h.magic, PLAIT_STATS_MAGIC, 8), 0);
    EXPECT_EQ(h.version, PLAIT_STATS_VERSION);
    EXPECT_EQ(h.header_size, sizeof(plait_stats_file));
    EXPECT_EQ(h.stats_size, sizeof(plait_stats));
    EXPECT_EQ(h.pid, getpid());
    // A pid can be used again by a later process, so the header pairs it with the start time. The
    // two checks below show that one tick's difference is enough to call the process gone.
    EXPECT_EQ(h.start_ticks, chron_proc_start(0));
    EXPECT_EQ(chron_proc_alive(h.pid, h.start_ticks), 1);
    EXPECT_EQ(chron_proc_alive(h.pid, h.start_ticks + 1), 0) << "a later process of the pid";
    plait_stats in_file;
    // The counters are read from the offset the header gives, as a reader in another process would
    // find them.
    ASSERT_EQ(pread(fd, &in_file, sizeof in_file, h.header_size),
              static_cast<ssize_t>(sizeof in_file));
    close(fd);
    // The value before already holds the two early refusals: from a count of 0 it is 2, and the
    // file must then say 5. Matching before + 3 shows that opening carried the old counts over.
    EXPECT_EQ(in_file.frags_refused, before + 3);
    EXPECT_EQ(in_file.frags_refused, refused_now());
    // Closing removes the file and keeps the counts.
    plait::counters_file_close();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
    refuse(1);
    EXPECT_EQ(refused_now(), before + 4);
}

TEST_F(CountersFile, AFileCutShortKillsNeitherTheWriterNorItsCounting)
{
    plait::counters_file_open();
    ASSERT_EQ(access(path().c_str(), F_OK), 0);
    // The first length leaves the header and 8 bytes of counters, the second leaves an empty file.
    // Both rounds use the same open file.
    for (const off_t len : {off_t{sizeof(plait_stats_file) + 8}, off_t{0}}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(truncate(path().c_str(), len), 0);
        const uint64_t before = refused_now();
        refuse(2); // writes past the file's end: the guard takes the fault
        // Both ends are allowed: with 5 counted before, the result may be anything from 2
        // (restarted at zero) to 7 (nothing lost).
        EXPECT_GE(refused_now(), 2u);
        EXPECT_LE(refused_now(), before + 2) << "counting goes on, from zero at worst";
    }
    plait::counters_file_close();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
}

TEST_F(CountersFile, ADirectoryChronRefusesGetsNoFile)
{
    struct refused_dir {
        const char *name;
        bool needs_root;
        void (*make)(const std::string &dir);
    };
    // Giving a directory away takes root, so the second case runs only with an effective uid of 0,
    // and 65534 is then surely a different owner.
    const refused_dir cases[] = {
        {"others can write to it", false,
         [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }},
        {"another user's", true,
         [](const std::string &d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }},
    };
    for (const refused_dir &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a directory to another user\n", c.name);
            continue;
        }
        // The distance of c from the start of the array is its index, so the directories are dir/0
        // and dir/1. This works only because c is a reference into cases.
        const std::string d = dir + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        // An ASSERT in the lambda returns from the lambda alone. If the change failed, the
        // directory would still be a good one and the check below would stop the test.
        c.make(d);
        char why[256];
        ASSERT_LT(chron_dir_check(d.c_str(), why, sizeof why), 0);
        // Setting the directory succeeds even though the check refuses it; the refusal shows only
        // when the file is opened.
        ASSERT_EQ(chron_dir_set(d.c_str()), 0);
        plait::counters_file_open();
        EXPECT_NE(access((d + "/446-" + std::to_string(getpid()) + ".stats").c_str(), F_OK), 0)
            << why;
        const uint64_t before = refused_now();
        refuse(1);
        EXPECT_EQ(refused_now(), before + 1) << "the counts stay in the process";
    }
    // A link to a good directory is refused as chron refuses it.
    const std::string link = dir + "/link";
    // The link leads to the fixture's own directory, so a file made through it would turn up at
    // path().
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    ASSERT_EQ(chron_dir_set(link.c_str()), 0);
    plait::counters_file_open();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
}

} // namespace
