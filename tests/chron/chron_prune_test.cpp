// Pruning: the rings of ended processes go, the newest of each service id and every live
// one stay; how many is set by chron_keep_set or CHRON_KEEP.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <chron.h>
#include <chron_test.h>

#include "chron_support.h"

using chron_tests::ring_path;
using chron_tests::wait_child;

namespace {

// The names of the files in dir.
std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    closedir(d);
    return names;
}

std::string ring_name(uint32_t uuid, pid_t pid)
{
    return std::to_string(uuid) + "-" + std::to_string(pid) + ".ring";
}

// A process that opens the ring of uuid in dir and ends; its pid.
pid_t ended_ring(uint32_t uuid, const std::string &dir)
{
    pid_t child = fork();
    if (child == 0) {
        chron_test_reset();
        bool ok = chron_dir_set(dir.c_str()) == 0 &&
                  chron_hist_init_for_uuid(uuid, CHRON_SIZE_MIN) == 0 &&
                  chron_his_log_event_for_uuid_inst(uuid, 1, 0, 0, 16, "ended") == 0;
        _exit(ok ? 0 : 10);
    }
    int status = wait_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return child;
}

// A process that opens the ring of uuid in dir and runs until it is told to end.
class live_ring {
  public:
    live_ring(uint32_t uuid, const std::string &dir)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(end_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(end_[1]); // so that the parent's close ends the wait
            chron_test_reset();
            if (chron_dir_set(dir.c_str()) != 0 || chron_hist_init_for_uuid(uuid, CHRON_SIZE_MIN))
                _exit(10);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(11);
            pollfd p{end_[0], POLLIN, 0};
            poll(&p, 1, 60000);
            _exit(0);
        }
        pollfd p{ready[0], POLLIN, 0};
        char c;
        started_ = poll(&p, 1, 20000) == 1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        close(ready[1]);
    }
    live_ring(const live_ring &) = delete;
    live_ring &operator=(const live_ring &) = delete;
    ~live_ring()
    {
        if (pid_ > 0) {
            close(end_[1]);
            wait_child(pid_);
            close(end_[0]);
        }
    }
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int end_[2] = {-1, -1};
    bool started_ = false;
};

using bytes = std::vector<char>;

bytes load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void save(const std::string &path, const bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Header offsets of the writer's pid, its start time (clock ticks after boot) and the
// ring's creation time.
constexpr size_t off_pid = 24, off_proc_start = 32, off_start_ns = 40;

} // namespace

TEST(ChronPrune, OpeningARingKeepsTheNewestEndedPerServiceAndEveryLiveOne)
{
    const std::string dir = test_history_dir();
    // The oldest ring of service 7 belongs to a process that still runs.
    live_ring live(7, dir);
    ASSERT_TRUE(live.started());
    std::vector<pid_t> ended7, ended8;
    for (int i = 0; i < 5; ++i)
        ended7.push_back(ended_ring(7, dir));
    for (int i = 0; i < 2; ++i)
        ended8.push_back(ended_ring(8, dir));
    // A ring that names a pid that runs (ours) but a start time that is not its own: a
    // process before ours that had the pid, so it has ended. It is the oldest of all.
    bytes reused = load(dir + "/" + ring_name(7, ended7.back()));
    ASSERT_GE(reused.size(), 256u);
    const int32_t pid = getpid();
    std::memcpy(&reused[off_pid], &pid, sizeof pid);
    uint64_t start = 0;
    std::memcpy(&start, &reused[off_proc_start], sizeof start);
    start += 1;
    std::memcpy(&reused[off_proc_start], &start, sizeof start);
    int64_t start_ns = 1;
    std::memcpy(&reused[off_start_ns], &start_ns, sizeof start_ns);
    save(dir + "/7-1.ring", reused);
    // What is not a ring stays whatever its name.
    save(dir + "/junk.ring", bytes(CHRON_SIZE_MIN, 'j'));
    save(dir + "/notes.txt", bytes(10, 'n'));

    ASSERT_EQ(chron_keep_set(2), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(9, CHRON_SIZE_MIN), 0);

    const std::set<std::string> want = {
        ring_name(7, live.pid()),
        ring_name(7, ended7[3]),
        ring_name(7, ended7[4]),
        ring_name(8, ended8[0]),
        ring_name(8, ended8[1]),
        ring_name(9, getpid()),
        "junk.ring",
        "notes.txt",
    };
    EXPECT_EQ(files_in(dir), want);
}

TEST(ChronPrune, HowManyStayFollowsTheCallThenTheEnvironment)
{
    struct {
        const char *name;
        const char *env;  // CHRON_KEEP, or null
        int32_t set;      // chron_keep_set's argument
        size_t want_kept; // of 5 ended rings
    } cases[] = {
        {"default", nullptr, -1, 5},          {"environment", "3", -1, 3},
        {"not a number", "3x", -1, 5},        {"negative", "-1", -1, 5},
        {"call over environment", "3", 1, 1}, {"none kept", nullptr, 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        chron_test_reset();
        unsetenv("CHRON_KEEP");
        const std::string dir = std::string(test_history_dir()) + "/case" + std::to_string(++n);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (int i = 0; i < 5; ++i)
            ended_ring(7, dir);
        if (c.env != nullptr)
            setenv("CHRON_KEEP", c.env, 1);
        ASSERT_EQ(chron_keep_set(c.set), 0);
        EXPECT_EQ(chron_prune(dir.c_str(), -1), static_cast<int>(5 - c.want_kept));
        EXPECT_EQ(files_in(dir).size(), c.want_kept);
    }
    unsetenv("CHRON_KEEP");
    EXPECT_EQ(chron_keep_set(-2), -1);
    EXPECT_EQ(chron_prune(test_history_dir(), -2), -EINVAL);
    EXPECT_EQ(chron_prune((std::string(test_history_dir()) + "/missing").c_str(), 1), -ENOENT);
}
