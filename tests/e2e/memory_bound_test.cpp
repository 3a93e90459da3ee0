// Bounded memory between processes: senders that flood a receiver with messages they never
// finish, or that are killed mid-message, cannot grow the receiver's resident memory past
// its limits plus a fixed allowance, and a legitimate message still arrives whole.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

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

    receiver()
    {
        tarn_recv_pool_limit_set(rx.q(), pool_bytes);
        base_rss = e2e::rss_bytes();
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

} // namespace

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
