// Compression on the pool's threads: one zlib stream that zlib inflates, the same results
// as one thread, threads only when asked for, and failures before anything is written.
#include "unit_support.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/parallel.h"
#include "mem/alloc.h"

namespace {

constexpr uint32_t mib = 1u << 20;

// The threads of this process.
size_t tasks_listed()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The process's threads. A thread that was joined may still be listed for a moment while
// the kernel finishes its exit, so a count above the last one is read again, for up to a
// few seconds, before it is believed.
size_t threads_now(size_t expect = 0)
{
    size_t n = tasks_listed();
    for (int i = 0; i < 500 && expect != 0 && n > expect; ++i) {
        usleep(10 * 1000);
        n = tasks_listed();
    }
    return n;
}

class Parallel : public ::testing::Test {
  protected:
    void SetUp() override { capture_start(); }
    void TearDown() override
    {
        EXPECT_EQ(plait_compression_threads_set(0), PLAIT_OK);
        EXPECT_TRUE(captured().empty());
    }

    // The unit compress_join writes of the pieces in the sender's buffer, with its result.
    static std::pair<uint32_t, bytes> unit_of(const std::vector<bytes> &pieces)
    {
        std::vector<plait_iovec> iov;
        uint32_t total = 0;
        for (const auto &p : pieces) {
            iov.push_back({const_cast<uint8_t *>(p.data()), static_cast<uint32_t>(p.size())});
            total += static_cast<uint32_t>(p.size());
        }
        bytes out(plait_max_compressed_size(total));
        uint32_t n = 0;
        const uint32_t r =
            plait::compress_join(iov.data(), static_cast<uint32_t>(iov.size()), total,
                                 static_cast<uint32_t>(out.size()), &n, out.data());
        out.resize(r == PLAIT_OK ? n : 0);
        return {r, out};
    }
};

// Payloads the threads take, in one piece or several, whole blocks or not: each is one
// unit that zlib inflates, no larger than the same payload compressed by one thread by
// more than a thousandth and a few bytes a block.
TEST_F(Parallel, ThreadsWriteOneStreamThatZlibInflates)
{
    const struct {
        const char *name;
        std::vector<bytes> pieces;
    } cases[] = {
        {"the least the threads take", {text_piece(plait::parallel_min, 1)}},
        {"a byte more", {text_piece(plait::parallel_min + 1, 2)}},
        {"blocks across pieces",
         {text_piece(3 * mib + 5, 3), {}, text_piece(7, 4), text_piece(2 * mib + 999, 5)}},
        {"zeros", {bytes(9 * mib, 0)}},
        {"64 MiB", {text_piece(64 * mib, 6)}},
    };
    for (uint32_t threads : {2u, 5u, 8u}) {
        ASSERT_EQ(plait_compression_threads_set(threads), PLAIT_OK);
        for (const auto &c : cases) {
            const auto [r, unit] = unit_of(c.pieces);
            ASSERT_EQ(r, PLAIT_OK) << c.name;
            bytes joined;
            for (const auto &p : c.pieces)
                joined = concat({joined, p});
            EXPECT_EQ(unit[4], 0x78);
            EXPECT_EQ(unit[5], 0xDA);
            EXPECT_TRUE(zlib_inflate(unit) == joined) << c.name << ", " << threads << " threads";
            if (threads == 8) {
                ASSERT_EQ(plait_compression_threads_set(1), PLAIT_OK);
                const size_t alone = unit_of(c.pieces).second.size();
                const size_t blocks = joined.size() / plait::parallel_block;
                EXPECT_LE(unit.size(), alone + alone / 1000 + 64 * blocks) << c.name;
                ASSERT_EQ(plait_compression_threads_set(threads), PLAIT_OK);
            }
        }
    }
}

// A block that does not shrink leaves the payload to one thread: the same unit, or the
// same refusal, as without threads.
TEST_F(Parallel, ABlockThatDoesNotShrinkLeavesItToOneThread)
{
    const std::vector<std::vector<bytes>> payloads = {
        {text_piece(3 * mib, 7), random_piece(mib + 10, 8), text_piece(2 * mib, 9)},
        {random_piece(5 * mib, 10)},
    };
    for (const auto &pieces : payloads) {
        ASSERT_EQ(plait_compression_threads_set(1), PLAIT_OK);
        const auto alone = unit_of(pieces);
        ASSERT_EQ(plait_compression_threads_set(4), PLAIT_OK);
        const auto threaded = unit_of(pieces);
        EXPECT_EQ(threaded.first, alone.first);
        EXPECT_TRUE(threaded.second == alone.second);
    }
}

// Each allocation fails in turn: each failure is PLAIT_ERR_ZINIT without a line (the
// compressors' memory), leaks nothing and leaves the threads working.
TEST_F(Parallel, EveryAllocationFailureIsZinit)
{
    ASSERT_EQ(plait_compression_threads_set(3), PLAIT_OK);
    const std::vector<bytes> pieces = {text_piece(5 * mib, 11), text_piece(mib / 2, 12)};
    const bytes joined = concat({pieces[0], pieces[1]});
    const size_t live = plait::testing::alloc_live();
    for (bool sticky : {false, true}) {
        uint32_t nth = 1;
        for (;; ++nth) {
            ASSERT_LT(nth, 40u);
            plait::testing::alloc_fault_set(nth, sticky);
            const auto [r, unit] = unit_of(pieces);
            plait::testing::alloc_fault_set(0, false);
            EXPECT_EQ(plait::testing::alloc_live(), live) << nth;
            if (r == PLAIT_OK) {
                EXPECT_TRUE(zlib_inflate(unit) == joined);
                break;
            }
            EXPECT_EQ(r, PLAIT_ERR_ZINIT) << nth;
        }
        EXPECT_GT(nth, 4u) << "the threads' memory comes through the fault point";
    }
}

// The library has no thread until asked; the threads asked for are started once, and are
// gone when no longer wanted. Payloads below the threads' size are left to the caller.
TEST_F(Parallel, ThreadsOnlyWhenAskedAndJoinedWhenNotWanted)
{
    const size_t before = threads_now();
    ASSERT_EQ(plait_compression_threads_set(0), PLAIT_OK);
    EXPECT_EQ(threads_now(before), before);
    EXPECT_FALSE(plait::parallel_wanted(plait::parallel_min, plait::parallel_min + 4));
    ASSERT_EQ(plait_compression_threads_set(6), PLAIT_OK);
    EXPECT_EQ(threads_now(), before + 5);
    EXPECT_TRUE(plait::parallel_wanted(plait::parallel_min, plait::parallel_min + 4));
    EXPECT_FALSE(plait::parallel_wanted(plait::parallel_min - 1, plait::parallel_min + 3));
    const std::vector<bytes> pieces = {text_piece(6 * mib, 13)};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(unit_of(pieces).first, PLAIT_OK);
    EXPECT_EQ(threads_now(), before + 5) << "reused, not started again";
    ASSERT_EQ(plait_compression_threads_set(1000), PLAIT_OK);
    EXPECT_EQ(threads_now(before + 63), before + 63);
    ASSERT_EQ(plait_compression_threads_set(1), PLAIT_OK);
    EXPECT_EQ(threads_now(before), before);
}

// A child forked with the threads running has none of them: it compresses alone.
TEST_F(Parallel, AForkedChildCompressesAlone)
{
    ASSERT_EQ(plait_compression_threads_set(4), PLAIT_OK);
    const std::vector<bytes> pieces = {text_piece(5 * mib, 14)};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const auto [r, unit] = unit_of(pieces);
        _exit(r == PLAIT_OK && zlib_inflate(unit) == pieces[0] ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
