// A peer whose key the other side's node table does not hold gets nothing through, in
// either direction, and the receiving side counts the refusal.
#include <gtest/gtest.h>

#include "cluster.h"
#include "harness.h"
#include "scenario.h"

namespace {

constexpr tarn_addr sender_addr{0x10, 1};
constexpr tarn_addr receiver_addr{0x20, 2};
constexpr int sender_host = 0, receiver_host = 1;

struct stranger {
    const char *name;
    int rekeyed;         // the host whose key the other does not know
    bool counts_refusal; // the receiver sees (and counts) a peer it refuses
};

class HostsKeys : public ::testing::TestWithParam<stranger> {};

struct rx_report {
    uint32_t got; // messages of any kind that reached the queue
    uint64_t peers_refused;
};

} // namespace

TEST_P(HostsKeys, APeerWithoutTheRightKeyIsRefused)
{
    hosts::network net(2);
    hosts::cluster cl(net, {sender_addr.node, receiver_addr.node}, {sender_host, receiver_host});
    if (!cl.ok())
        GTEST_SKIP() << cl.why();
    ASSERT_TRUE(cl.rekey(GetParam().rekeyed));
    hosts::report_pipe pipe;
    hosts::report_pipe sent;
    e2e::child rx = cl.run(receiver_host, [&](const std::function<void()> &ready) {
        tarn_q q;
        if (!hosts::queue_open(receiver_addr, &q))
            return 10;
        ready();
        // Until the sender gave up, then a little more for anything late. The receive
        // thread counts a refusal when it answers the handshake, which a loaded machine may
        // get to after the sender gave up: a count that is due is waited for.
        const auto refused = [] {
            tarn_remote_counts counts{};
            tarn_remote_counts_get(&counts);
            return counts.peers_refused;
        };
        rx_report r{};
        char done = 0;
        for (int i = 0; i < 60 && !sent.get(&done, 1, 0); ++i)
            r.got += hosts::rx_next(q, 1000, true).what != hosts::got::nothing;
        r.got += hosts::rx_next(q, 1000, true).what != hosts::got::nothing;
        for (int i = 0; i < 30 && GetParam().counts_refusal && refused() == 0; ++i)
            r.got += hosts::rx_next(q, 1000, true).what != hosts::got::nothing;
        r.peers_refused = refused();
        return pipe.put(&r, sizeof r) ? 0 : 11;
    });
    ASSERT_TRUE(e2e::child_ready(rx));
    e2e::child tx = cl.run(sender_host, [&](const std::function<void()> &) {
        tarn_q q;
        if (!hosts::queue_open(sender_addr, &q))
            return 10;
        tarn_send_timeout_set(q, 3000);
        std::vector<uint8_t> bytes = harness::pattern(2 * PLAIT_MAX_FRAG_DATA, 3);
        plait_iovec piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
        uint32_t rc = plait_send(q, receiver_addr, 5, &piece, 1, nullptr, nullptr);
        char done = 1;
        sent.put(&done, 1);
        return rc == PLAIT_OK ? 1 : 0;
    });
    EXPECT_EQ(e2e::child_wait(tx, 60000), 0) << "the send went through";
    rx_report r{};
    ASSERT_TRUE(pipe.get(&r, sizeof r, 90000));
    EXPECT_EQ(e2e::child_wait(rx), 0);
    EXPECT_EQ(r.got, 0u);
    if (GetParam().counts_refusal) {
        EXPECT_GE(r.peers_refused, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Strangers, HostsKeys,
                         ::testing::Values(stranger{"unknown_sender", sender_host, true},
                                           stranger{"receiver_with_another_key", receiver_host,
                                                    false}),
                         [](const ::testing::TestParamInfo<stranger> &i) { return i.param.name; });
