// Bounded memory between processes: senders that flood a receiver with messages they never
// finish, or that are killed mid-message, cannot grow the receiver's resident memory past
// its limits plus a fixed allowance, and a legitimate message still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <tarn_test.h>

#include "harness.h"
#include "process.h"

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
constexpr tarn_addr receiver_addr{0x01000000, 700};
constexpr uint32_t opcode = 21;
// Beyond what incomplete messages hold, the receiver may grow by: the transport's pool of
// released receive buffers (held to 16 MiB here), the library's pool of large blocks (a
// few of the largest messages), the legitimate message's buffers once complete, and the
// heap's and the test's own slack.
constexpr uint64_t pool_bytes = 16 * mib;
constexpr uint64_t allowance = 96 * mib;

using harness::rss_tells;

// Checks the RSS bound where RSS tells what the process holds.
void expect_rss_within(uint64_t growth, uint64_t bound)
{
    if (!rss_tells) {
        std::printf("RSS bound not checked under AddressSanitizer\n");
        return;
    }
    EXPECT_LE(growth, bound);
}

// The receiving side: gathers until `want` messages of legit_len bytes (pattern legit_seed)
// have completed and been checked, releasing everything else; tracks the peak RSS.
struct receiver {
    harness::queue rx{receiver_addr};
    uint64_t base_rss = 0;
    uint64_t peak_rss = 0;
    uint32_t refused = 0;
    uint32_t whole = 0;

    uint64_t taken_before = 0;

    receiver()
    {
        tarn_recv_pool_limit_set(rx.q(), pool_bytes);
        base_rss = e2e::rss_bytes();
        plait_stats st;
        plait_stats_get(&st);
        taken_before = st.frags_absorbed + st.frags_refused;
    }

    // Runs until `want` messages of `len` bytes with pattern `seed` have arrived whole, or
    // nothing arrives for timeout_ms; returns how many did.
    uint32_t run(uint32_t want, uint32_t len, uint32_t seed, int timeout_ms = 20000)
    {
        const std::vector<uint8_t> expect = harness::pattern(len, seed);
        uint32_t got = 0;
        uint32_t seen = 0;
        while (got < want) {
            tarn_msg m;
            if (tarn_recv(rx.q(), &m, timeout_ms) != 0)
                break;
            if (++seen % 64 == 0)
                peak_rss = std::max(peak_rss, e2e::rss_bytes());
            uint32_t rc = plait_gather(rx.q(), &m, nullptr);
            if (rc == PLAIT_ERR_INCOMPLETE)
                continue;
            if (rc != PLAIT_OK) {
                ++refused;
                tarn_drop(rx.q(), &m); // not absorbed: ours to release
                continue;
            }
            peak_rss = std::max(peak_rss, e2e::rss_bytes());
            const uint32_t size = plait_payload_size(rx.q(), &m);
            if (size == len && std::memcmp(plait_payload_get(rx.q(), &m), expect.data(), len) == 0)
                ++got;
            else
                ++whole; // a message of the flood that happened to complete
            plait_drop(rx.q(), &m);
        }
        return got;
    }

    // Gathers until `frags` fragments in all have been absorbed or refused since the
    // receiver began; false when nothing arrives for 20 s first.
    bool take(uint64_t frags)
    {
        for (;;) {
            plait_stats st;
            plait_stats_get(&st);
            if (st.frags_absorbed + st.frags_refused - taken_before >= frags)
                return true;
            tarn_msg m;
            if (tarn_recv(rx.q(), &m, 20000) != 0)
                return false;
            const uint32_t rc = plait_gather(rx.q(), &m, nullptr);
            if (rc == PLAIT_OK)
                plait_drop(rx.q(), &m);
            else if (rc != PLAIT_ERR_INCOMPLETE)
                tarn_drop(rx.q(), &m);
        }
    }

    uint64_t growth() const { return peak_rss > base_rss ? peak_rss - base_rss : 0; }
};

// Sends one message of len bytes (pattern seed) from addr, or dies after die_after
// fragments.
int sender_run(tarn_addr addr, uint32_t len, uint32_t seed, uint32_t die_after,
               const std::function<void()> &ready)
{
    return e2e::send_run({addr, receiver_addr, opcode, len, seed, die_after}, ready);
}

// Sends first fragments of messages that never complete: `count` of each size, each under
// a sync event of its own so that none makes the last one stale, and declarations of
// 4 GiB - 1; ends with a single-fragment message.
int flood_run(tarn_addr addr, uint32_t count, const std::function<void()> &ready)
{
    tarn_q q;
    if (tarn_open(addr, &q) != 0)
        return 10;
    ready();
    struct kind {
        uint32_t frag;
        uint32_t total;
    } kinds[] = {{100, 1000},
                 {4000, 40000},
                 {PLAIT_MAX_FRAG_DATA, 8 * PLAIT_MAX_FRAG_DATA},
                 {100, UINT32_MAX}};
    uint32_t event = 1;
    for (uint32_t i = 0; i < count; ++i) {
        for (const kind &k : kinds) {
            harness::frag f;
            f.total_len = k.total;
            f.total_frags = 8;
            f.is_last = 0;
            f.data = std::vector<uint8_t>(k.frag, static_cast<uint8_t>(i));
            f.sync_event = event++;
            f.opc = opcode;
            if (harness::frag_post(q, receiver_addr, f) < 0)
                return 12;
        }
    }
    return 0;
}

// Waits for one byte on fd: the receiver's word to go on.
bool go_wait(int fd)
{
    char c;
    return read(fd, &c, 1) == 1;
}

bool go_give(int fd)
{
    const char c = 1;
    return write(fd, &c, 1) == 1;
}

// Opens `queues` queues from first_sap on and, once told to go, sends from them in turn `rounds`
// first fragments each of messages of declared_len bytes that never complete, each under a sync
// event of its own.
int queues_flood_run(uint32_t first_sap, uint32_t queues, uint32_t rounds, uint32_t declared_len,
                     int go, const std::function<void()> &ready)
{
    std::vector<tarn_q> qs(queues);
    for (uint32_t i = 0; i < queues; ++i) {
        if (tarn_open({0x70, first_sap + i}, &qs[i]) != 0)
            return 10;
        tarn_send_timeout_set(qs[i], 60000);
    }
    ready();
    if (!go_wait(go))
        return 11;
    harness::frag f;
    f.total_len = declared_len;
    f.total_frags = (declared_len + PLAIT_MAX_FRAG_DATA - 1) / PLAIT_MAX_FRAG_DATA;
    f.is_last = 0;
    f.data = std::vector<uint8_t>(PLAIT_MAX_FRAG_DATA, 0x5a);
    f.opc = opcode;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (tarn_q q : qs) {
            f.sync_event = r + 1;
            if (harness::frag_post(q, receiver_addr, f) < 0)
                return 12;
        }
    }
    return 0;
}

// Sends the first fragment of a message of len bytes (pattern seed) from addr and, once
// told to go, the rest.
int paused_send_run(tarn_addr addr, uint32_t len, uint32_t seed, int go,
                    const std::function<void()> &ready)
{
    harness::queue tx(addr);
    tarn_send_timeout_set(tx.q(), 60000);
    std::vector<harness::frag> frags = harness::message_frags(len, PLAIT_MAX_FRAG_DATA, seed);
    for (harness::frag &f : frags)
        f.opc = opcode;
    uint32_t relate = 0;
    if (harness::frag_post(tx.q(), receiver_addr, frags[0], &relate) < 0)
        return 12;
    ready();
    if (!go_wait(go))
        return 11;
    for (size_t i = 1; i < frags.size(); ++i) {
        frags[i].relate_id = relate;
        if (harness::frag_post(tx.q(), receiver_addr, frags[i]) < 0)
            return 12;
    }
    return 0;
}

// Losses by reason of one source node, as the handler saw them.
struct losses_of {
    uint32_t node;
    uint32_t by_reason[16];
};

void loss_count(const plait_loss *loss, void *ctx)
{
    auto *l = static_cast<losses_of *>(ctx);
    if (loss->key.src_node == l->node && loss->reason < 16)
        ++l->by_reason[loss->reason];
}

} // namespace

TEST(MemoryBound, AFloodFromManyQueuesNeverEvictsAnotherSendersMessage)
{
    // One 64 MiB message counts about twice its size; each flood message declares more, so
    // that every flood queue holds more than the message in progress as soon as it holds
    // anything, and the total holds only a few of them.
    const uint32_t len = 64 * mib;
    const plait_limits limits{1u << 30, 0, 384 * mib, 192 * mib};
    const uint32_t declared = 80 * mib;
    const struct {
        uint32_t processes, queues; // queues of each process
    } cases[] = {{1, 1}, {1, 3}, {1, 10}, {1, 100}, {10, 1}, {10, 10}};
    for (const auto &c : cases) {
        const uint32_t queues = c.processes * c.queues;
        SCOPED_TRACE(std::to_string(c.processes) + " processes of " + std::to_string(c.queues) +
                     " flood queues");
        receiver r;
        plait_limits_set(&limits);
        losses_of flood_losses{0x70, {}};
        plait_loss_handler_set(loss_count, &flood_losses);
        plait_stats before;
        plait_stats_get(&before);
        int flood_go[2], legit_go[2];
        ASSERT_EQ(pipe(flood_go), 0);
        ASSERT_EQ(pipe(legit_go), 0);
        // At least 300 declarations in all, sent while the other message is in progress.
        const uint32_t rounds = std::max(3u, 300 / queues);
        std::vector<e2e::child> flood;
        for (uint32_t p = 0; p < c.processes; ++p)
            flood.push_back(e2e::child_start([&](const std::function<void()> &ready) {
                return queues_flood_run(1000 + p * c.queues, c.queues, rounds, declared,
                                        flood_go[0], ready);
            }));
        e2e::child legit = e2e::child_start([&](const std::function<void()> &ready) {
            return paused_send_run({0x71, 730}, len, 31, legit_go[0], ready);
        });
        for (const e2e::child &f : flood)
            ASSERT_TRUE(e2e::child_ready(f));
        ASSERT_TRUE(e2e::child_ready(legit));
        EXPECT_TRUE(r.take(1)) << "the other message's first fragment";
        for (uint32_t p = 0; p < c.processes; ++p)
            EXPECT_TRUE(go_give(flood_go[1]));
        EXPECT_TRUE(r.take(1 + uint64_t{queues} * rounds)) << "the whole flood";
        EXPECT_TRUE(go_give(legit_go[1]));
        EXPECT_EQ(r.run(1, len, 31), 1u) << "the other sender's message is stored whole";
        EXPECT_EQ(e2e::child_wait(legit), 0);
        for (e2e::child &f : flood)
            EXPECT_EQ(e2e::child_wait(f), 0);
        for (int fd : {flood_go[0], flood_go[1], legit_go[0], legit_go[1]})
            close(fd);
        plait_stats st;
        plait_stats_get(&st);
        const uint64_t lost = st.lost_msgs - before.lost_msgs;
        const uint32_t *by = flood_losses.by_reason;
        std::printf("%u x %u flood queues: %llu flood messages lost (memory limit %u, fair share "
                    "%u, source limit %u)\n",
                    c.processes, c.queues, static_cast<unsigned long long>(lost),
                    by[PLAIT_LOSS_MEMORY_LIMIT], by[PLAIT_LOSS_FAIR_SHARE],
                    by[PLAIT_LOSS_SOURCE_LIMIT]);
        std::fflush(stdout); // not again from the next children
        EXPECT_GT(lost, 0u) << "the flood passed the limits";
        EXPECT_EQ(lost, uint64_t{by[PLAIT_LOSS_MEMORY_LIMIT]} + by[PLAIT_LOSS_FAIR_SHARE] +
                            by[PLAIT_LOSS_SOURCE_LIMIT])
            << "every message lost was the flood's, for a limit";
        plait_loss_handler_set(nullptr, nullptr);
        plait_purge_older_than(0);
        EXPECT_EQ(tarn_live_count(r.rx.q()), 0u);
        plait_limits_set(nullptr);
    }
}

TEST(MemoryBound, AFloodOfUnfinishedMessagesNeitherGrowsTheReceiverNorEvictsAnother)
{
    receiver r;
    const plait_limits limits{1u << 30, 0, 96 * mib, 48 * mib};
    plait_limits_set(&limits);

    e2e::child flood = e2e::child_start([](const std::function<void()> &ready) {
        return flood_run({0x50, 710}, 3000, ready);
    });
    ASSERT_TRUE(e2e::child_ready(flood));
    // A legitimate message from another sender, in the middle of the flood.
    const uint32_t len = 12 * mib;
    e2e::child legit = e2e::child_start([&](const std::function<void()> &ready) {
        return sender_run({0x51, 711}, len, 5, 0, ready);
    });
    EXPECT_EQ(r.run(1, len, 5), 1u) << "the legitimate message arrived whole";
    // Take what the flood still sends, until it has sent everything.
    r.run(1, 1, 0, 1000);
    EXPECT_EQ(e2e::child_wait(legit), 0);
    EXPECT_EQ(e2e::child_wait(flood), 0);
    std::printf("RSS grew by %llu MiB (limit %llu MiB + allowance %llu MiB); %u refused\n",
                static_cast<unsigned long long>(r.growth() / mib),
                static_cast<unsigned long long>(limits.max_incomplete_bytes / mib),
                static_cast<unsigned long long>(allowance / mib), r.refused);
    expect_rss_within(r.growth(), limits.max_incomplete_bytes + allowance);
    EXPECT_GT(r.refused, 0u) << "the declarations of 4 GiB - 1 are refused";
    plait_stats st;
    plait_stats_get(&st);
    EXPECT_LE(st.incomplete_bytes, limits.max_source_bytes) << "only the flood's share is held";
    EXPECT_GT(st.released_msgs, 0u);
    plait_purge_older_than(0);
    EXPECT_EQ(tarn_live_count(r.rx.q()), 0u);
    plait_limits_set(nullptr);
}

TEST(MemoryBound, SendersKilledMidMessageLeaveNoMoreThanTheLimit)
{
    receiver r;
    const plait_limits limits{1u << 30, 0, 128 * mib, 64 * mib};
    plait_limits_set(&limits);
    const uint32_t len = 24 * mib;
    // Ten senders in a row, each on a SAP of its own as the tool's are, die mid-message.
    for (uint32_t i = 0; i < 10; ++i) {
        e2e::child c = e2e::child_start([&](const std::function<void()> &ready) {
            return sender_run({0x60, 720 + i}, len, 10 + i, 100, ready);
        });
        r.run(1, 1, 0, 1000); // takes what the sender sends before it stops
        ASSERT_TRUE(e2e::child_ready(c));
        kill(c.pid, SIGKILL);
        EXPECT_EQ(e2e::child_wait(c), -1);
    }
    e2e::child last = e2e::child_start([&](const std::function<void()> &ready) {
        return sender_run({0x60, 799}, len, 99, 0, ready);
    });
    EXPECT_EQ(r.run(1, len, 99), 1u) << "a message after the dead ones arrives whole";
    EXPECT_EQ(e2e::child_wait(last), 0);
    std::printf("RSS grew by %llu MiB (limit %llu MiB + allowance %llu MiB)\n",
                static_cast<unsigned long long>(r.growth() / mib),
                static_cast<unsigned long long>(limits.max_incomplete_bytes / mib),
                static_cast<unsigned long long>(allowance / mib));
    expect_rss_within(r.growth(), limits.max_incomplete_bytes + allowance);
    plait_stats st;
    plait_stats_get(&st);
    EXPECT_LE(st.incomplete_bytes, limits.max_incomplete_bytes);
    EXPECT_GE(st.released_msgs, 7u) << "the oldest dead messages made room";
    plait_purge_older_than(0);
    EXPECT_EQ(tarn_live_count(r.rx.q()), 0u);
    plait_limits_set(nullptr);
}
