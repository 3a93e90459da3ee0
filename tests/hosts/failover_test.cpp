// Failover across hosts: the active card on host A goes (killed, or cut off by the
// network) in the middle of a message, the standby on host B takes over, and the receiver
// on host C drops A's part by the old-active rule and gets B's message whole.
#include <gtest/gtest.h>

#include <csignal>

#include "cluster.h"
#include "harness.h"
#include "scenario.h"

namespace {

constexpr tarn_addr receiver_addr{0x01000000, 600};
// Two cards: different nodes, the same SAP and the same ZEL number (bits 2-7 of the node).
constexpr tarn_addr card_a{0x40, 601};
constexpr tarn_addr card_b{0x41, 601};
constexpr uint32_t opcode = 12;
constexpr uint32_t transport_active = 6; // card state 1
constexpr uint32_t len = 5 * PLAIT_MAX_FRAG_DATA;
constexpr int host_a = 0, host_b = 1, host_c = 2;

// What the receiver on C saw, and what it held at the end.
struct c_report {
    uint32_t a_frags;      // fragments of A's message absorbed before B began
    uint32_t b_whole;      // B's message came whole and byte for byte
    uint32_t from_a_after; // anything of A gathered after B began
    uint32_t old_active;   // losses reported by the old-active rule
    uint32_t other_losses;
    hosts::held held;
};

// The receiver: two fragments of A's message, then B's message whole. The peer-lost notice
// about A is released without purging, so that the failover rule is what clears A.
int receiver_run(const hosts::report_pipe &pipe, const std::function<void()> &ready)
{
    tarn_q q;
    if (!hosts::receiver_open(receiver_addr, &q, ready))
        return 10;
    c_report r{};
    for (int i = 0; i < 100 && r.a_frags < 2; ++i) {
        hosts::rx_event ev = hosts::rx_next(q, 20000, false);
        if (ev.what == hosts::got::nothing)
            return 11;
        if (ev.what == hosts::got::incomplete && ev.from.node == card_a.node)
            ++r.a_frags;
    }
    if (!pipe.put(&r.a_frags, sizeof r.a_frags))
        return 12;
    for (int i = 0; i < 1000 && r.b_whole == 0; ++i) {
        hosts::rx_event ev = hosts::rx_next(q, 30000, false);
        if (ev.what == hosts::got::nothing)
            break;
        if (ev.what != hosts::got::lost && ev.from.node == card_a.node)
            ++r.from_a_after;
        if (ev.what == hosts::got::whole) {
            r.b_whole = ev.from.node == card_b.node && hosts::payload_is(q, &ev.msg, len, 2);
            plait_drop(q, &ev.msg);
        }
    }
    for (uint32_t reason : hosts::losses())
        ++(reason == PLAIT_LOSS_OLD_ACTIVE ? r.old_active : r.other_losses);
    r.held = hosts::held_now(q);
    tarn_close(q);
    return pipe.put(&r, sizeof r) ? 0 : 13;
}

int card_run(tarn_addr addr, uint32_t seed, uint32_t die_after, const std::function<void()> &ready)
{
    return e2e::send_run({addr, receiver_addr, opcode, len, seed, die_after, transport_active},
                         ready);
}

struct way_out {
    const char *name;
    bool cut; // cut off by the network instead of killed
};

class HostsFailover : public ::testing::TestWithParam<way_out> {};

} // namespace

TEST_P(HostsFailover, TheStandbyOnAnotherHostTakesOverAndNothingOfTheOldActiveIsHeld)
{
    hosts::network net(3);
    hosts::cluster cl(net, {card_a.node, card_b.node, receiver_addr.node},
                      {host_a, host_b, host_c});
    if (!cl.ok())
        GTEST_SKIP() << cl.why();
    hosts::report_pipe pipe;
    e2e::child c = cl.run(
        host_c, [&](const std::function<void()> &ready) { return receiver_run(pipe, ready); });
    ASSERT_TRUE(e2e::child_ready(c));

    // A, active, sends two of its five fragments and stops there.
    e2e::child a = cl.run(
        host_a, [](const std::function<void()> &ready) { return card_run(card_a, 1, 2, ready); });
    uint32_t a_frags = 0;
    ASSERT_TRUE(pipe.get(&a_frags, sizeof a_frags, 60000)) << "A's fragments never reached C";
    EXPECT_EQ(a_frags, 2u);
    if (GetParam().cut) {
        ASSERT_TRUE(net.cut(host_a, host_c));
        ASSERT_TRUE(net.cut(host_a, host_b));
    } else {
        kill(a.pid, SIGKILL);
        EXPECT_EQ(e2e::child_wait(a), -1);
    }

    // B, active on its own node, sends a new message whole.
    e2e::child b = cl.run(
        host_b, [](const std::function<void()> &ready) { return card_run(card_b, 2, 0, ready); });
    EXPECT_EQ(e2e::child_wait(b, 60000), 0);
    c_report r{};
    ASSERT_TRUE(pipe.get(&r, sizeof r, 120000)) << "no report from C";
    EXPECT_EQ(e2e::child_wait(c), 0);
    EXPECT_EQ(r.b_whole, 1u);
    EXPECT_EQ(r.from_a_after, 0u);
    EXPECT_EQ(r.old_active, 1u);
    EXPECT_EQ(r.other_losses, 0u);
    hosts::nothing_held_expect(r.held);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, HostsFailover,
                         ::testing::Values(way_out{"killed", false}, way_out{"cut_off", true}),
                         [](const ::testing::TestParamInfo<way_out> &i) { return i.param.name; });
