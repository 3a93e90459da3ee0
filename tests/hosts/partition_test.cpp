// A partition in the middle of a message, healed after five seconds: the message arrives
// whole or is reported lost with a reason, never half, and the sender's word agrees.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cluster.h"
#include "harness.h"
#include "scenario.h"

namespace {

constexpr tarn_addr sender_addr{0x10, 1};
constexpr tarn_addr receiver_addr{0x20, 2};
constexpr uint32_t opcode = 9;
constexpr int sender_host = 0, receiver_host = 1;
constexpr uint32_t frags = 8;
constexpr uint32_t len = frags * PLAIT_MAX_FRAG_DATA;
// Fragments answered before the cut: the sender waits for each answer (a synchronous
// opcode), so the cut falls between fragments 3 and 4 for certain.
constexpr uint32_t before_cut = 3;

struct rx_report {
    uint32_t whole;       // the message came whole, byte for byte
    uint32_t wrong;       // it came whole with other bytes
    uint32_t notices;     // peer-lost notices
    uint32_t losses;      // messages the library reported lost, with their reason
    uint32_t loss_reason; // the last one's
    hosts::held held;
};

} // namespace

TEST(HostsPartition, AMessageCutForFiveSecondsArrivesWholeOrIsReportedLost)
{
    hosts::network net(2);
    hosts::cluster cl(net, {sender_addr.node, receiver_addr.node}, {sender_host, receiver_host});
    if (!cl.ok())
        GTEST_SKIP() << cl.why();
    hosts::report_pipe pipe;
    hosts::report_pipe go; // the parent: the cut is in place
    e2e::child rx = cl.run(receiver_host, [&](const std::function<void()> &ready) {
        tarn_q q;
        if (!hosts::receiver_open(receiver_addr, &q, ready))
            return 10;
        rx_report r{};
        uint32_t answered = 0;
        // Until the message is whole, or lost and nothing more comes for a while.
        for (int i = 0; i < 200 && r.whole + r.wrong == 0; ++i) {
            hosts::rx_event ev = hosts::rx_next(q, 15000, true);
            if (ev.what == hosts::got::nothing)
                break;
            r.notices += ev.what == hosts::got::lost;
            if (ev.what != hosts::got::incomplete && ev.what != hosts::got::whole)
                continue;
            if (++answered == before_cut) {
                char c = 0;
                if (!pipe.put(&c, 1) || !go.get(&c, 1, 30000))
                    return 11;
            }
            plait_send_response(q, nullptr, 0, nullptr, &ev.msg, nullptr);
            if (ev.what == hosts::got::whole) {
                ++(hosts::payload_is(q, &ev.msg, len, 4) ? r.whole : r.wrong);
                plait_drop(q, &ev.msg);
            }
        }
        r.losses = static_cast<uint32_t>(hosts::losses().size());
        r.loss_reason = r.losses != 0 ? hosts::losses().back() : 0;
        r.held = hosts::held_now(q);
        // The last answer reaches the sender before the process ends: over a connection
        // that just came back from a partition it may take a while to go.
        tarn_close(q);
        return pipe.put(&r, sizeof r) ? 0 : 12;
    });
    ASSERT_TRUE(e2e::child_ready(rx));
    e2e::child tx = cl.run(sender_host, [](const std::function<void()> &) {
        tarn_q q;
        if (!hosts::queue_open(sender_addr, &q) || tarn_options_set(q, opcode, TARN_OPT_SYNC) != 0)
            return 10;
        // Long enough to outlast the partition, should the transport carry on after it.
        tarn_sync_timeout_set(q, 20000);
        std::vector<uint8_t> bytes = harness::pattern(len, 4);
        plait_iovec piece{bytes.data(), len};
        return plait_send(q, receiver_addr, opcode, &piece, 1, nullptr, nullptr) == PLAIT_OK ? 0
                                                                                             : 1;
    });
    char c;
    ASSERT_TRUE(pipe.get(&c, 1, 60000)) << "the first fragments never came";
    ASSERT_TRUE(net.cut(sender_host, receiver_host));
    ASSERT_TRUE(go.put(&c, 1));
    sleep(5);
    ASSERT_TRUE(net.heal(sender_host, receiver_host));

    const int sent = e2e::child_wait(tx, 90000);
    rx_report r{};
    ASSERT_TRUE(pipe.get(&r, sizeof r, 90000));
    EXPECT_EQ(e2e::child_wait(rx), 0);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_EQ(r.whole + r.losses, 1u) << "whole or reported lost, once";
    if (r.losses != 0) {
        EXPECT_GE(r.notices, 1u);
        EXPECT_EQ(r.loss_reason, PLAIT_LOSS_PURGED);
        EXPECT_NE(sent, 0) << "the sender was told a lost message went out";
    } else {
        EXPECT_EQ(sent, 0);
    }
    hosts::nothing_held_expect(r.held);
    std::printf("after a 5 s partition the message %s\n",
                r.whole != 0 ? "arrived whole" : "was reported lost");
}
