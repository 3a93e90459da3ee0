// A sender on one host killed and restarted over and over while it sends to another host:
// every message is received whole once or reported lost, and the receiver holds nothing
// at the end. PLAIT_HOST_CYCLES sets the number of cycles (1000 unless told).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include <time.h>

#include "cluster.h"
#include "harness.h"
#include "scenario.h"

namespace {

constexpr tarn_addr sender_addr{0x10, 1};
constexpr tarn_addr receiver_addr{0x20, 2};
constexpr uint32_t data_opcode = 14;
constexpr uint32_t stop_opcode = 15;
constexpr int sender_host = 0, receiver_host = 1;
constexpr uint32_t len = 3 * PLAIT_MAX_FRAG_DATA;
constexpr uint32_t default_cycles = 1000;

uint32_t cycles_wanted()
{
    const char *v = std::getenv("PLAIT_HOST_CYCLES");
    long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 && n <= 100000 ? static_cast<uint32_t>(n) : default_cycles;
}

// What the receiver saw; the seeds of the whole messages follow it on the pipe.
struct rx_report {
    uint32_t whole;
    uint32_t wrong;   // whole with bytes of no message we sent
    uint32_t begun;   // first fragments gathered
    uint32_t losses;  // messages the library reported lost
    uint32_t notices; // peer-lost notices
    uint32_t missing; // messages those notices said were lost on the way
    uint32_t refused; // fragments the library refused
    tarn_remote_counts counts;
    uint32_t stopped; // the stop message came
    hosts::held held;
};

// Message seed: harness::pattern(len, seed) with the seed in its first four bytes.
std::vector<uint8_t> message_of(uint32_t seed)
{
    std::vector<uint8_t> bytes = harness::pattern(len, seed);
    std::memcpy(bytes.data(), &seed, sizeof seed);
    return bytes;
}

// The seed of a whole message when it is exactly one of ours, else 0.
uint32_t message_seed(tarn_q q, tarn_msg *m, uint32_t cycles)
{
    const auto *p = static_cast<const uint8_t *>(plait_payload_get(q, m));
    uint32_t s = 0;
    if (p == nullptr || plait_payload_size(q, m) != len)
        return 0;
    std::memcpy(&s, p, sizeof s);
    return s >= 1 && s <= cycles && std::memcmp(p, message_of(s).data(), len) == 0 ? s : 0;
}

int receive_until_stop(const hosts::report_pipe &pipe, uint32_t cycles,
                       const std::function<void()> &ready)
{
    tarn_q q;
    if (!hosts::receiver_open(receiver_addr, &q, ready))
        return 10;
    rx_report r{};
    std::vector<uint32_t> seeds;
    std::set<uint32_t> seen;
    const uint64_t bound = uint64_t{cycles} * 8 + 1000;
    for (uint64_t i = 0; i < bound && r.stopped == 0; ++i) {
        hosts::rx_event ev = hosts::rx_next(q, 30000, true);
        if (ev.what == hosts::got::nothing)
            break;
        r.notices += ev.what == hosts::got::lost;
        if (ev.what == hosts::got::lost && ev.lost.reason == TARN_LOST_MESSAGES)
            r.missing += ev.lost.lost_lo;
        r.refused += ev.what == hosts::got::refused;
        if (ev.what != hosts::got::incomplete && ev.what != hosts::got::whole)
            continue;
        PLAIT_HDR h{};
        plait_hdr_get(&ev.msg, &h);
        r.begun += h.frag_offset == 0;
        if (ev.what != hosts::got::whole)
            continue;
        if (tarn_opc_get(&ev.msg) == stop_opcode) {
            r.stopped = 1;
        } else if (uint32_t s = message_seed(q, &ev.msg, cycles); s != 0) {
            ++r.whole;
            seeds.push_back(s);
        } else {
            ++r.wrong;
        }
        plait_drop(q, &ev.msg);
    }
    r.losses = static_cast<uint32_t>(hosts::losses().size());
    r.held = hosts::held_now(q);
    tarn_remote_counts_get(&r.counts);
    tarn_close(q);
    uint32_t n = static_cast<uint32_t>(seeds.size());
    return pipe.put(&r, sizeof r) && pipe.put(&n, sizeof n) &&
                   (n == 0 || pipe.put(seeds.data(), n * sizeof(uint32_t)))
               ? 0
               : 11;
}

// Sends message seed (its first four bytes are the seed) and ends: 0 when the send
// succeeded and its node confirmed the close.
int send_one(uint32_t seed, uint32_t opcode)
{
    tarn_q q;
    if (!hosts::queue_open(sender_addr, &q))
        return 10;
    std::vector<uint8_t> bytes = message_of(seed);
    plait_iovec piece{bytes.data(), len};
    uint32_t rc = plait_send(q, receiver_addr, opcode, &piece, 1, nullptr, nullptr);
    const int closed = tarn_close(q);
    tarn_remote_counts c{};
    tarn_remote_counts_get(&c);
    if (rc != PLAIT_OK || closed != 0)
        return 11;
    // The receiver may end on the stop message before it answers that close.
    return c.unconfirmed == 0 || opcode == stop_opcode ? 0 : 12;
}

// What a run of cycles gave: the senders that finished, and what the receiver saw.
struct restart_outcome {
    bool ran = false;
    std::set<uint32_t> finished;
    std::vector<uint32_t> seeds; // of the messages received whole, in order
    rx_report r{};
};

// Runs the cycles: each sender is killed after a delay drawn from a seeded sequence, up to
// 40 ms, and some finish first. The seed is printed for a rerun.
void restart_run(restart_outcome &o)
{
    const uint32_t cycles = cycles_wanted();
    hosts::network net(2);
    hosts::cluster cl(net, {sender_addr.node, receiver_addr.node}, {sender_host, receiver_host});
    if (!cl.ok())
        GTEST_SKIP() << cl.why();
    hosts::report_pipe pipe;
    e2e::child rx = cl.run(receiver_host, [&](const std::function<void()> &ready) {
        return receive_until_stop(pipe, cycles, ready);
    });
    ASSERT_TRUE(e2e::child_ready(rx));
    const uint32_t seed = static_cast<uint32_t>(time(nullptr));
    std::printf("%u cycles, delays from seed %u\n", cycles, seed);
    std::fflush(stdout); // the senders are forked: they must not print it again
    uint32_t x = seed;
    uint32_t killed = 0;
    for (uint32_t i = 1; i <= cycles; ++i) {
        x = x * 1103515245u + 12345u;
        const long delay_us = static_cast<long>((x >> 8) % 40000);
        e2e::child tx = cl.run(
            sender_host, [&](const std::function<void()> &) { return send_one(i, data_opcode); });
        timespec ts{0, delay_us * 1000};
        nanosleep(&ts, nullptr);
        kill(tx.pid, SIGKILL);
        if (e2e::child_wait(tx, 30000) == 0)
            o.finished.insert(i);
        else
            ++killed;
    }
    e2e::child stop = cl.run(sender_host, [&](const std::function<void()> &) {
        return send_one(cycles + 1, stop_opcode);
    });
    EXPECT_EQ(e2e::child_wait(stop, 60000), 0);

    rx_report &r = o.r;
    uint32_t n = 0;
    ASSERT_TRUE(pipe.get(&r, sizeof r, 120000));
    ASSERT_TRUE(pipe.get(&n, sizeof n, 10000));
    o.seeds.resize(n);
    ASSERT_TRUE(n == 0 || pipe.get(o.seeds.data(), n * sizeof(uint32_t), 10000));
    EXPECT_EQ(e2e::child_wait(rx), 0);
    std::printf("%zu senders finished, %u killed; %u received whole, %u begun, %u reported "
                "lost, %u peer-lost notices (%u messages missing), %u fragments refused\n",
                o.finished.size(), killed, r.whole, r.begun, r.losses, r.notices, r.missing,
                r.refused);
    std::printf("transport: %llu peers refused, %llu forged, %llu malformed, %llu for no queue, "
                "%llu lost, %llu peers lost\n",
                static_cast<unsigned long long>(r.counts.peers_refused),
                static_cast<unsigned long long>(r.counts.forged),
                static_cast<unsigned long long>(r.counts.malformed),
                static_cast<unsigned long long>(r.counts.no_queue),
                static_cast<unsigned long long>(r.counts.lost),
                static_cast<unsigned long long>(r.counts.peers_lost));
    o.ran = true;
}

} // namespace

TEST(HostsRestart, KilledAndRestartedSendersLeaveNothingHeldAndNothingHalf)
{
    restart_outcome o;
    restart_run(o);
    if (!o.ran)
        return;
    const rx_report &r = o.r;
    EXPECT_EQ(r.stopped, 1u);
    EXPECT_EQ(r.wrong, 0u);
    std::set<uint32_t> once(o.seeds.begin(), o.seeds.end());
    EXPECT_EQ(once.size(), o.seeds.size()) << "a message came twice";
    // Every message begun here (the stop message among them) came whole or was reported
    // lost with a reason.
    EXPECT_EQ(r.begun, r.whole + 1 + r.losses);
    hosts::nothing_held_expect(r.held);
}

// A sender that finished (its plait_send and tarn_close succeeded and its node confirmed
// the close, it exited 0) has its message received, though the previous sender on its
// node and address was killed a moment before: that one's loss must not end the
// newcomer's message, nor its close be taken for the newcomer's.
TEST(HostsRestart, EveryFinishedSendersMessageArrives)
{
    restart_outcome o;
    restart_run(o);
    if (!o.ran)
        return;
    std::set<uint32_t> once(o.seeds.begin(), o.seeds.end());
    for (uint32_t s : o.finished)
        EXPECT_EQ(once.count(s), 1u) << "message " << s << " was sent but never came";
}
