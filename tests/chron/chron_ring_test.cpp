// The ring under pressure: wrap-around, a writer that crashes, a reader that follows a
// live writer, forked children and concurrent record calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <chron.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;
using chron_tests::wait_child;

namespace {

constexpr uint32_t event = 0x730000;

// The text of record seq: its number, then up to max_fill bytes that depend on it and
// on the seed, so that a record mixed from two writes shows.
std::string text_for(uint64_t seq, uint32_t seed, uint32_t max_fill = 300)
{
    uint64_t h = (seq + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    h ^= h >> 29;
    std::string s = std::to_string(seq) + ":";
    s.append(static_cast<size_t>(h % (max_fill + 1)), static_cast<char>('a' + (h >> 17) % 26));
    return s;
}

// Bytes a text record of n text bytes takes in the ring.
uint32_t record_bytes(size_t n)
{
    return static_cast<uint32_t>((40 + n + 7) & ~size_t{7});
}

// Area bytes of a ring file of size bytes.
uint32_t area_of(uint32_t size)
{
    return (size - 256) & ~7u;
}

bool write_byte(int fd, char c)
{
    return write(fd, &c, 1) == 1;
}

// Reads one byte from fd within timeout_ms; false on time-out or end of file.
bool read_byte(int fd, int timeout_ms = 10000)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1;
}

} // namespace

TEST(ChronRing, WrapAroundKeepsTheNewestInOrder)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const uint32_t id = 500 + seed;
        const uint32_t size = 8192 + 8 * seed;
        ASSERT_EQ(chron_hist_init_for_uuid(id, size), 0);
        const uint64_t total = 5000;
        for (uint64_t i = 0; i < total; ++i) {
            std::string t = text_for(i, seed);
            ASSERT_EQ(chron_his_log_event_for_uuid_inst(id, event, 0, 0, 1024, t.c_str()), 0);
        }
        auto d = read_ring(ring_path(id));
        ASSERT_EQ(d.open_rc, 0);
        EXPECT_EQ(d.next_rc, 0);
        ASSERT_FALSE(d.recs.empty());
        EXPECT_EQ(d.recs.back().seq, total - 1);
        uint64_t held = 0;
        for (size_t i = 0; i < d.recs.size(); ++i) {
            ASSERT_EQ(d.recs[i].seq, d.recs.front().seq + i);
            ASSERT_EQ(d.recs[i].text, text_for(d.recs[i].seq, seed));
            held += record_bytes(d.recs[i].text.size());
        }
        EXPECT_EQ(d.info.records, d.recs.size());
        EXPECT_EQ(d.info.next_seq, total);
        // Only what the newest records need is given up: the next older one, and the
        // pad at the end, would not have fitted as well.
        const uint64_t older = record_bytes(text_for(d.recs.front().seq - 1, seed).size());
        EXPECT_LE(held, area_of(size));
        EXPECT_GT(held + older + record_bytes(300), area_of(size));
    }
}

TEST(ChronRing, LargestRecordsInTheSmallestRingReplaceEachOther)
{
    ASSERT_EQ(chron_hist_init_for_uuid(1, CHRON_SIZE_MIN), 0);
    std::string big(CHRON_TEXT_MAX, 'x');
    for (int i = 0; i < 10; ++i) {
        // A small record between the large ones forces a pad marker before the next.
        if (i % 3 == 0) {
            ASSERT_EQ(chron_his_log_event_for_uuid_inst(1, event, 0, 0, 1024, "small"), 0);
        }
        big[0] = static_cast<char>('0' + i);
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(1, event, 0, 0, CHRON_TEXT_MAX, big.c_str()),
                  0);
    }
    auto d = read_ring(ring_path(1));
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 1u);
    EXPECT_EQ(d.recs[0].text, big);
    EXPECT_EQ(d.recs[0].seq, d.info.next_seq - 1);
}

TEST(ChronRing, RingOfACrashedChildIsReadWhole)
{
    const int count = 1000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chron_hist_init_for_uuid(446, 0x80000) != 0)
            _exit(10);
        for (int i = 0; i < count; ++i) {
            std::string t = "child line " + std::to_string(i) + "\n";
            if (chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, t.c_str()) != 0)
                _exit(11);
        }
        abort();
    }
    int status = wait_child(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    auto d = read_ring(ring_path(446, child));
    ASSERT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.next_rc, 0);
    EXPECT_EQ(d.info.pid, child);
    EXPECT_EQ(d.info.alive, 0);
    ASSERT_EQ(d.recs.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(d.recs[i].seq, static_cast<uint64_t>(i));
        EXPECT_EQ(d.recs[i].text, "child line " + std::to_string(i) + "\n");
    }
}

TEST(ChronRing, ReaderFollowingALiveWriterSeesNoTornRecord)
{
    // A small ring and a fast writer in another process: the reader is overtaken again
    // and again, and must hand out only records that are whole.
    const uint32_t seed = 77;
    const uint64_t total = 200000;
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chron_hist_init_for_uuid(446, 16384) != 0)
            _exit(10);
        write_byte(to_parent[1], 'r');
        if (!read_byte(to_child[0]))
            _exit(11);
        for (uint64_t i = 0; i < total; ++i) {
            std::string t = text_for(i, seed, 200);
            if (chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, t.c_str()) != 0)
                _exit(12);
        }
        _exit(0);
    }
    ASSERT_TRUE(read_byte(to_parent[0]));
    chron_reader *r = nullptr;
    ASSERT_EQ(chron_reader_open(ring_path(446, child).c_str(), &r), 0);
    ASSERT_TRUE(write_byte(to_child[1], 'g'));

    uint64_t seen = 0, first = 0, last = 0;
    bool writer_done = false;
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    chron_record cr;
    for (;;) {
        int rc = chron_reader_next(r, &cr);
        ASSERT_GE(rc, 0);
        if (rc == 1) {
            ASSERT_EQ(std::string(cr.text, cr.text_len), text_for(cr.seq, seed, 200))
                << "seq " << cr.seq;
            if (seen > 0)
                ASSERT_GT(cr.seq, last);
            else
                first = cr.seq;
            last = cr.seq;
            ++seen;
            continue;
        }
        if (writer_done)
            break; // drained after the writer ended
        if (waitpid(child, &status, WNOHANG) == child)
            writer_done = true;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    const uint64_t lost = chron_reader_lost(r);
    chron_reader_close(r);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(last, total - 1);
    EXPECT_EQ(seen + lost, total - first);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

TEST(ChronRing, ForkedChildRecordsIntoARingOfItsOwn)
{
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, "parent before"), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No init in the child: the history the parent opened goes on in a new file.
        int rc = chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, "child");
        _exit(rc == 0 ? 0 : 10);
    }
    int status = wait_child(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(446, event, 0, 0, 1024, "parent after"), 0);

    auto parent = read_ring(ring_path(446));
    ASSERT_EQ(parent.open_rc, 0);
    ASSERT_EQ(parent.recs.size(), 2u);
    EXPECT_EQ(parent.recs[0].text, "parent before");
    EXPECT_EQ(parent.recs[1].text, "parent after");
    EXPECT_EQ(parent.recs[1].seq, 1u);

    auto mine = read_ring(ring_path(446, child));
    ASSERT_EQ(mine.open_rc, 0);
    EXPECT_EQ(mine.info.pid, child);
    EXPECT_EQ(mine.info.file_size, 0x80000u);
    ASSERT_EQ(mine.recs.size(), 1u);
    EXPECT_EQ(mine.recs[0].text, "child");
    EXPECT_EQ(mine.recs[0].seq, 0u);
}

TEST(ChronRing, ConcurrentRecordCallsAreWrittenOrCountedAsDropped)
{
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    const int threads = 4, per_thread = 20000;
    std::atomic<uint64_t> written{0}, dropped{0}, failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string text = "thread " + std::to_string(t) + " " + std::to_string(i);
                int rc = chron_his_log_event_for_uuid_inst(446, event, t, 0, 1024, text.c_str());
                (rc == 0 ? written : rc == -EBUSY ? dropped : failed)++;
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(written + dropped, static_cast<uint64_t>(threads * per_thread));

    auto d = read_ring(ring_path(446));
    ASSERT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.next_rc, 0);
    EXPECT_EQ(d.info.next_seq, written.load());
    EXPECT_EQ(d.info.dropped, dropped.load());
    ASSERT_FALSE(d.recs.empty());
    EXPECT_EQ(d.recs.back().seq, written - 1);
    for (size_t i = 0; i < d.recs.size(); ++i) {
        ASSERT_EQ(d.recs[i].seq, d.recs.front().seq + i);
        ASSERT_EQ(d.recs[i].text.rfind("thread " + std::to_string(d.recs[i].inst) + " ", 0), 0u)
            << d.recs[i].text;
    }
}
