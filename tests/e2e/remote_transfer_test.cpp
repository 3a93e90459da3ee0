// The library between two hosts on loopback: a large message sent with plait_send over
// the transport's remote path and gathered whole by the other host's process, and the
// partial message of a sender that vanished released by its node's loss notice, leaving
// the receiver's resident memory where it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tarn/tarn_remote_fixture.h"
#include "harness.h"
#include "process.h"

namespace {

constexpr tarn_addr receiver_addr{1, 500};
constexpr tarn_addr sender_addr{2, 501};
constexpr uint32_t opcode = 34;

struct tables {
    std::string receiver, sender;
};

// Node 1 (the receiver's host) and node 2 (the sender's) on 127.0.0.1 with their keys.
tables tables_make()
{
    EXPECT_NE(keypair_make("rx"), "");
    EXPECT_NE(keypair_make("tx"), "");
    const std::vector<table_node> nodes = {{1, "127.0.0.1", free_port(), "rx.pub"},
                                           {2, "127.0.0.1", free_port(), "tx.pub"}};
    return {table_write("rx", nodes, "rx.key", false), table_write("tx", nodes, "tx.key", false)};
}

// The next message of q that plait gathered whole; PLAIT_OK or the gather's result.
uint32_t gather_one(tarn_q q, tarn_msg &m)
{
    uint32_t rc;
    do {
        if (tarn_recv(q, &m, 30000) != 0)
            return PLAIT_ERR_INCOMPLETE;
        rc = plait_gather(q, &m, nullptr);
    } while (rc == PLAIT_ERR_INCOMPLETE);
    return rc;
}

// The sending host: runs plan (which sends its fragments and waits to be killed).
e2e::child sender_start(const tables &t, const e2e::send_plan &plan)
{
    return e2e::child_start([&](const std::function<void()> &ready) {
        if (tarn_nodes_load(t.sender.c_str()) != 0)
            return 20;
        return e2e::send_run(plan, ready);
    });
}

// Receives the notice that the node of `from` is gone and purges what it left: how many
// partial messages went.
uint32_t lost_node_purge(harness::queue &rx, tarn_addr from)
{
    tarn_msg lost = rx.recv(20000);
    EXPECT_EQ(tarn_msg_type_get(&lost), TARN_MSG_PEER_LOST);
    tarn_addr node{};
    EXPECT_EQ(tarn_saddr_get(&lost, &node), 0);
    EXPECT_EQ(node.node, from.node);
    EXPECT_EQ(tarn_drop(rx.q(), &lost), 0);
    // Every source of the lost node goes.
    plait_inflight held[4];
    const uint32_t n = plait_inflight_get(held, 4);
    uint32_t purged = 0;
    for (uint32_t i = 0; i < n && i < 4; ++i) {
        if (held[i].key.src_node == node.node)
            purged += plait_purge_source(held[i].key.src_node, held[i].key.src_sap);
    }
    return purged;
}

TEST(RemoteTransfer, SixteenMebibytesArriveWholeAcrossHostsAndAreAnswered)
{
    const tables t = tables_make();
    constexpr uint32_t len = 16u << 20;
    e2e::child rx = e2e::child_start([&](const std::function<void()> &ready) {
        // This host names its table in the environment; the first open reads it.
        if (setenv("TARN_NODES", t.receiver.c_str(), 1) != 0)
            return 10;
        tarn_q q;
        if (tarn_open(receiver_addr, &q) != 0)
            return 11;
        ready();
        tarn_msg m;
        if (gather_one(q, m) != PLAIT_OK)
            return 12;
        const std::vector<uint8_t> want = harness::pattern(len, 7);
        const void *got = plait_payload_get(q, &m);
        if (plait_payload_size(q, &m) != len || got == nullptr ||
            std::memcmp(got, want.data(), len) != 0)
            return 13;
        std::vector<uint8_t> answer = harness::pattern(2 * PLAIT_MAX_FRAG_DATA + 5, 8);
        plait_iovec piece{answer.data(), static_cast<uint32_t>(answer.size())};
        if (plait_send_response(q, &piece, 1, nullptr, &m, nullptr) != PLAIT_OK)
            return 14;
        if (plait_drop(q, &m) != 0 || tarn_live_count(q) != 0 || ordtab_size(&plait_table) != 0)
            return 15;
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(e2e::child_ready(rx));
    ASSERT_EQ(tarn_nodes_load(t.sender.c_str()), 0) << tarn_nodes_error();
    harness::queue tx(sender_addr);
    std::vector<uint8_t> bytes = harness::pattern(len, 7);
    plait_iovec piece{bytes.data(), len};
    ASSERT_EQ(plait_send(tx.q(), receiver_addr, opcode, &piece, 1, nullptr, nullptr), PLAIT_OK);
    tarn_msg m;
    ASSERT_EQ(gather_one(tx.q(), m), PLAIT_OK);
    const std::vector<uint8_t> answer = harness::pattern(2 * PLAIT_MAX_FRAG_DATA + 5, 8);
    ASSERT_EQ(plait_payload_size(tx.q(), &m), answer.size());
    EXPECT_EQ(std::memcmp(plait_payload_get(tx.q(), &m), answer.data(), answer.size()), 0);
    EXPECT_EQ(plait_drop(tx.q(), &m), 0u);
    EXPECT_EQ(e2e::child_wait(rx), 0);
    EXPECT_EQ(tarn_live_count(tx.q()), 0u);
}

TEST(RemoteTransfer, PartialMessageOfAVanishedNodeIsPurgedOnItsLossNotice)
{
    ASSERT_EQ(setenv("TARN_HEARTBEAT_MS", "100", 1), 0);
    const tables t = tables_make();
    e2e::send_plan plan{sender_addr, receiver_addr, opcode, 8 * PLAIT_MAX_FRAG_DATA, 3, 3};
    e2e::child tx = sender_start(t, plan);
    ASSERT_EQ(tarn_nodes_load(t.receiver.c_str()), 0) << tarn_nodes_error();
    harness::queue rx(receiver_addr);
    ASSERT_TRUE(e2e::child_ready(tx, 30000));
    // Its three fragments are held, incomplete.
    for (int i = 0; i < 3; ++i) {
        tarn_msg m = rx.recv(10000);
        ASSERT_EQ(plait_gather(rx.q(), &m, nullptr), PLAIT_ERR_INCOMPLETE);
    }
    ASSERT_EQ(plait_inflight_get(nullptr, 0), 1u);
    kill(tx.pid, SIGKILL);
    EXPECT_EQ(e2e::child_wait(tx), -1);
    EXPECT_EQ(lost_node_purge(rx, sender_addr), 1u);
    EXPECT_EQ(plait_inflight_get(nullptr, 0), 0u);
    EXPECT_EQ(tarn_live_count(rx.q()), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}

TEST(RemoteTransfer, LostMessageOf128MebibytesLeavesNothingResident)
{
    // What the receiver may keep of a lost message: the heap's and the test's own slack.
    constexpr uint64_t slack = uint64_t{16} << 20;
    constexpr uint32_t len = 128u << 20;
    constexpr uint32_t sent_frags = 1000; // of 1119: 114 MiB held when the sender dies
    ASSERT_EQ(setenv("TARN_HEARTBEAT_MS", "100", 1), 0);
    const tables t = tables_make();
    e2e::send_plan plan{sender_addr, receiver_addr, opcode, len, 5, sent_frags};
    e2e::child tx = sender_start(t, plan);
    ASSERT_EQ(tarn_nodes_load(t.receiver.c_str()), 0) << tarn_nodes_error();
    harness::queue rx(receiver_addr);
    const uint64_t before = e2e::rss_bytes();
    for (uint32_t i = 0; i < sent_frags; ++i) {
        tarn_msg m = rx.recv(30000);
        ASSERT_EQ(plait_gather(rx.q(), &m, nullptr), PLAIT_ERR_INCOMPLETE) << i;
    }
    const uint64_t holding = e2e::rss_bytes();
    ASSERT_TRUE(e2e::child_ready(tx, 30000));
    kill(tx.pid, SIGKILL);
    EXPECT_EQ(e2e::child_wait(tx), -1);
    EXPECT_EQ(lost_node_purge(rx, sender_addr), 1u);
    EXPECT_EQ(tarn_live_count(rx.q()), 0u);
    const uint64_t after = e2e::rss_bytes();
    std::printf("receiver RSS: %.1f MiB before, %.1f MiB holding the partial message, %.1f MiB "
                "after its loss\n",
                static_cast<double>(before) / 1048576, static_cast<double>(holding) / 1048576,
                static_cast<double>(after) / 1048576);
    if (!e2e::rss_tells)
        GTEST_SKIP() << "RSS not checked under AddressSanitizer";
    // The partial message was resident: its buffer and its fragments' both.
    EXPECT_GE(holding, before + (uint64_t{160} << 20));
    EXPECT_LE(after, before + slack);
}

} // namespace
