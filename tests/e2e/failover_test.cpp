// Failover between processes: the active sender dies in the middle of a message, the
// standby takes over on its own node, and the receiver drops what the dead one left.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <tarn_test.h>

#include "harness.h"
#include "process.h"

namespace {

constexpr tarn_addr receiver_addr{0x01000000, 600};
// Two cards: different nodes, the same SAP and the same ZEL number (bits 2-7 of the node).
constexpr tarn_addr card_a{0x40, 601};
constexpr tarn_addr card_b{0x41, 601};
constexpr uint32_t opcode = 12;
constexpr uint32_t transport_active = 6; // card state 1

// A sender card that goes active and sends len bytes; with die_after, it sends that many
// fragments of the message and then waits to be killed.
int card_run(tarn_addr addr, uint32_t len, uint32_t seed, uint32_t die_after,
             const std::function<void()> &ready)
{
    return e2e::send_run({addr, receiver_addr, opcode, len, seed, die_after, transport_active},
                         ready);
}

// Gathers until a message completes or nothing comes for a while.
uint32_t gather_until_complete(const harness::queue &rx, tarn_msg *m, int *absorbed)
{
    uint32_t rc;
    do {
        *m = rx.recv(10000);
        rc = plait_gather(rx.q(), m, nullptr);
        ++*absorbed;
    } while (rc == PLAIT_ERR_INCOMPLETE);
    return rc;
}

} // namespace

TEST(Failover, TheStandbyTakesOverAndTheDeadCardsMessageIsDropped)
{
    harness::trace_reset();
    harness::queue rx(receiver_addr);
    const uint32_t len = 5 * PLAIT_MAX_FRAG_DATA;

    // Card A, active, dies after two of its five fragments.
    e2e::child a = e2e::child_start(
        [&](const std::function<void()> &ready) { return card_run(card_a, len, 1, 2, ready); });
    ASSERT_TRUE(e2e::child_ready(a));
    tarn_msg first = rx.recv(), second = rx.recv();
    EXPECT_EQ(plait_gather(rx.q(), &first, nullptr), PLAIT_ERR_INCOMPLETE);
    EXPECT_EQ(plait_gather(rx.q(), &second, nullptr), PLAIT_ERR_INCOMPLETE);
    EXPECT_EQ(src_act_node, card_a.node);
    kill(a.pid, SIGKILL);
    EXPECT_EQ(e2e::child_wait(a), -1);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);

    // Card B takes over, active on its own node, and sends a new message whole.
    e2e::child b = e2e::child_start(
        [&](const std::function<void()> &ready) { return card_run(card_b, len, 2, 0, ready); });
    tarn_msg m;
    int absorbed = 0;
    ASSERT_EQ(gather_until_complete(rx, &m, &absorbed), PLAIT_OK);
    EXPECT_EQ(absorbed, 5);
    EXPECT_EQ(e2e::child_wait(b), 0);
    EXPECT_TRUE(harness::traced_has(
        3, "(PLAIT) Drop issued while freeing incomplete messages for old active\n"));
    EXPECT_EQ(src_act_node, card_b.node);

    std::vector<uint8_t> want = harness::pattern(len, 2);
    ASSERT_EQ(plait_payload_size(rx.q(), &m), len);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m), want.data(), len), 0);
    EXPECT_EQ(plait_drop(rx.q(), &m), 0u);
    // Nothing of the dead card is held any more.
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_live_count(rx.q()), 0u);
}
