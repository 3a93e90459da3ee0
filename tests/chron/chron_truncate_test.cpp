// A ring file cut short while it is mapped: the writer and the readers go on without
// SIGBUS, and say what happened; a SIGBUS that is not about a ring still does what it did.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chron.h>
#include <chron_test.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;
using chron_tests::wait_child;

namespace {

constexpr uint32_t event = 0x730000;
constexpr uint32_t size = 0x10000;

// New sizes of a ring file of size bytes: nothing left, the header page alone, half.
struct cut_case {
    const char *name;
    off_t to;
};
const cut_case cuts[] = {{"to nothing", 0}, {"to the header page", 4096}, {"to half", size / 2}};

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Records until a call returns something else than 0, at most limit calls; that result.
int record_until_refused(uint32_t uuid, long limit)
{
    const std::string line = "a line long enough to cross the cut soon";
    for (long i = 0; i < limit; ++i)
        if (int rc = chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, 1024, line.c_str());
            rc != 0)
            return rc;
    return 0;
}

} // namespace

TEST(ChronTruncate, WriterGoesOnWhenItsRingIsCutUnderIt)
{
    for (const cut_case &c : cuts) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chron_hist_init_for_uuid(446, size) != 0)
                _exit(10);
            if (record_until_refused(446, 100) != 0 || write(ready[1], "r", 1) != 1)
                _exit(11);
            // Records on while the parent cuts the file: the first refusal must be -EIO,
            // and later calls keep returning it.
            if (record_until_refused(446, 100000000) != -EIO ||
                record_until_refused(446, 10) != -EIO)
                _exit(12);
            const char *status = chron_status_text();
            if (status == nullptr || std::strstr(status, "446-") == nullptr ||
                std::strstr(status, "truncated") == nullptr)
                _exit(13);
            _exit(0);
        }
        char b;
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        ASSERT_EQ(truncate(ring_path(446, child).c_str(), c.to), 0);
        int status = wait_child(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << " " << status;
        // The writer did not grow the file back; what is left is no ring.
        EXPECT_EQ(size_of(ring_path(446, child)), c.to);
        EXPECT_EQ(read_ring(ring_path(446, child)).open_rc, -EBADMSG);
        close(ready[0]);
        close(ready[1]);
    }
}

TEST(ChronTruncate, ReaderGetsEioAndTheProcessLives)
{
    uint32_t uuid = 600;
    for (const cut_case &c : cuts) {
        SCOPED_TRACE(c.name);
        chron_test_reset();
        ++uuid;
        ASSERT_EQ(chron_hist_init_for_uuid(uuid, size), 0);
        // The ring wrapped, so that a reader starts anywhere in the file.
        ASSERT_EQ(record_until_refused(uuid, 3000), 0);
        chron_reader *r = nullptr;
        ASSERT_EQ(chron_reader_open(ring_path(uuid).c_str(), &r), 0);
        ASSERT_EQ(truncate(ring_path(uuid).c_str(), c.to), 0);
        chron_record rec;
        int rc;
        uint64_t handed = 0;
        while ((rc = chron_reader_next(r, &rec)) == 1)
            ++handed;
        EXPECT_EQ(rc, -EIO) << "after " << handed << " records";
        EXPECT_EQ(chron_reader_next(r, &rec), -EIO);
        chron_ring_info info;
        EXPECT_EQ(chron_reader_info(r, &info), 0);
        chron_reader_close(r);
        // This process writes the same file: its record calls find the cut too.
        EXPECT_EQ(record_until_refused(uuid, 100000), -EIO);
        EXPECT_EQ(size_of(ring_path(uuid)), c.to);
    }
    ASSERT_NE(chron_status_text(), nullptr);
}

TEST(ChronTruncate, OtherSigbusIsPassedOn)
{
    // A file mapping of the program's own, cut short, and a SIGBUS sent by kill: the
    // handler chron installs must leave them to the disposition that was there before.
    enum class before { default_action, handler };
    enum class how { mapping, sent };
    struct {
        const char *name;
        before disp;
        how cause;
        bool want_signal; // killed by SIGBUS, else exit 42 from the program's handler
    } cases[] = {
        {"mapping, default", before::default_action, how::mapping, true},
        {"sent, default", before::default_action, how::sent, true},
        {"mapping, program's handler", before::handler, how::mapping, false},
        {"sent, program's handler", before::handler, how::sent, false},
    };
    const std::string other = std::string(test_history_dir()) + "/other.bin";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set either way: a sanitizer may have put a handler of its own there.
            if (c.disp == before::handler)
                signal(SIGBUS, [](int) { _exit(42); });
            else
                signal(SIGBUS, SIG_DFL);
            if (chron_hist_init_for_uuid(446, size) != 0)
                _exit(10);
            if (c.cause == how::sent) {
                kill(getpid(), SIGBUS);
                _exit(11);
            }
            int fd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ftruncate(fd, 8192) != 0)
                _exit(12);
            auto *p = static_cast<volatile char *>(
                mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (p == MAP_FAILED || ftruncate(fd, 0) != 0)
                _exit(13);
            p[100] = 1;
            _exit(14);
        }
        int status = wait_child(child);
        if (c.want_signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
        }
    }
}

TEST(ChronTruncate, AGuardLentToAnotherFileKeepsItsWriterAlive)
{
    // A file of the program's own beside the rings, guarded as a ring is.
    const std::string path = std::string(test_history_dir()) + "/lent.bin";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const size_t len = 3 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(len)), 0);
    void *base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(base, MAP_FAILED);
    EXPECT_EQ(chron_guard_add(nullptr, len), -EINVAL);
    const int guard = chron_guard_add(base, len);
    ASSERT_GE(guard, 0);
    auto *bytes = static_cast<volatile char *>(base);
    bytes[len - 1] = 1;
    EXPECT_EQ(chron_guard_cut(guard), 0);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    bytes[len - 1] = 2; // past the end: the guard takes the fault
    EXPECT_EQ(bytes[len - 1], 2);
    EXPECT_EQ(chron_guard_cut(guard), 1);
    EXPECT_EQ(size_of(path), 0);
    chron_guard_remove(guard);
    munmap(base, len);
}
