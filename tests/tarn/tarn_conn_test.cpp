// tarn connections between processes: a sender that the receiver has heard from sends on
// a connection of its own, which holds more than the kernel's few datagrams per receiver,
// keeps the order across the change, survives the receiver's restart and still carries
// only messages that name their sender.
#include "tarn_fixture.h"

#include <memory>
#include <string>

namespace {

constexpr tarn_addr rx_addr{60, 1};
constexpr tarn_addr tx_addr{61, 1};

// Receives message n (opcode n, pattern n of len bytes) within timeout_ms; "" or what
// was wrong.
std::string expect_message(tarn_q q, uint32_t n, uint32_t len, int timeout_ms = 20000)
{
    tarn_msg m;
    if (tarn_recv(q, &m, timeout_ms) != 0)
        return "no message " + std::to_string(n) + ", errno " + std::to_string(tarn_errno_get(q));
    std::string wrong;
    if (tarn_opc_get(&m) != n)
        wrong = "message " + std::to_string(tarn_opc_get(&m)) + " instead of " + std::to_string(n);
    else if (tarn_payload_len_get(&m) != len)
        wrong = "message " + std::to_string(n) + " has another length";
    else if (len != 0 && std::memcmp(tarn_payload_get(&m), pattern(n, len).data(), len) != 0)
        wrong = "message " + std::to_string(n) + " has other bytes";
    tarn_drop(q, &m);
    return wrong;
}

int send_n(tarn_q q, uint32_t n, uint32_t len)
{
    std::vector<unsigned char> data = pattern(n, len);
    return send_bytes(q, rx_addr, n, data.data(), len);
}

TEST(TarnConn, ConnectedSenderIsNotHeldToAFewDatagramsAndKeepsItsOrder)
{
    constexpr uint32_t queued = 100; // ten times what the kernel keeps for a named socket
    constexpr uint32_t streamed = 5000;
    test_queue rx(rx_addr);
    ready_signal first, go, done;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_n(q, 0, 1000) == 0);
        CHILD_CHECK(first.post());
        CHILD_CHECK(go.wait());
        // The receiver has taken the first message and with it the connection: nothing
        // waits for room now.
        CHILD_CHECK(tarn_send_timeout_set(q, 0) == 0);
        for (uint32_t n = 1; n <= queued; ++n)
            CHILD_CHECK(send_n(q, n, 1000) == 0);
        CHILD_CHECK(done.post());
        CHILD_CHECK(tarn_send_timeout_set(q, 5000) == 0);
        for (uint32_t n = queued + 1; n <= queued + streamed; ++n)
            CHILD_CHECK(send_n(q, n, n % 7 == 0 ? 20000 : n % 300) == 0);
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(expect_message(rx, 0, 1000), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(done.wait());
    // What waits on the connection makes the queue's descriptor readable.
    pollfd p{tarn_fd_get(rx), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    for (uint32_t n = 1; n <= queued; ++n)
        ASSERT_EQ(expect_message(rx, n, 1000), "");
    for (uint32_t n = queued + 1; n <= queued + streamed; ++n)
        ASSERT_EQ(expect_message(rx, n, n % 7 == 0 ? 20000 : n % 300), "");
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_discarded_count(rx), 0u);
    EXPECT_EQ(tarn_live_count(rx), 0u);
    // The sender closed its queue: its connection ends without a message and nothing waits.
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
    EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
}

TEST(TarnConn, SenderReachesAReceiverThatOpenedAgain)
{
    ready_signal sent, opened;
    // The receiver opens after the fork, so that the sender holds no copy of its socket
    // and the name is free again once it closes.
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(opened.wait());
        CHILD_CHECK(send_n(q, 1, 10) == 0); // the connect goes with it
        CHILD_CHECK(sent.post());
        CHILD_CHECK(opened.wait());
        CHILD_CHECK(send_n(q, 2, 10) == 0); // on the connection
        CHILD_CHECK(sent.post());
        CHILD_CHECK(opened.wait());
        // The receiver closed the connection: these reach the queue open now, first by
        // datagram, then on a new connection.
        for (uint32_t n = 3; n < 40; ++n)
            CHILD_CHECK(send_n(q, n, n * 100) == 0);
        tarn_close(q);
        return 0;
    });
    auto rx = std::make_unique<test_queue>(rx_addr);
    ASSERT_TRUE(opened.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(*rx, 1, 10), "");
    ASSERT_TRUE(opened.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(*rx, 2, 10), "");
    rx.reset();
    rx = std::make_unique<test_queue>(rx_addr);
    ASSERT_GT(rx->get(), 0);
    ASSERT_TRUE(opened.post());
    for (uint32_t n = 3; n < 40; ++n)
        ASSERT_EQ(expect_message(*rx, n, n * 100), "");
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_discarded_count(*rx), 0u);
}

TEST(TarnConn, MessagesOnAConnectionMustNameItsSender)
{
    test_queue rx(rx_addr);
    ready_signal sent, go;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_n(q, 1, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        CHILD_CHECK(send_n(q, 2, 10) == 0); // switches to the connection
        // Well formed but for the source: another queue's address, then a broken header.
        tarn_wire_hdr h{};
        h.magic = TARN_WIRE_MAGIC;
        h.version = TARN_WIRE_VERSION;
        h.msg_type = TARN_MSG_DATA;
        h.opc = 3;
        h.msg_id = 77;
        h.src_node = tx_addr.node + 1;
        h.src_sap = tx_addr.sap;
        h.dst_node = rx_addr.node;
        h.dst_sap = rx_addr.sap;
        CHILD_CHECK(tarn_test_send_raw(q, rx_addr, &h, sizeof h) == 0);
        h.src_node = tx_addr.node;
        h.payload_len = 5;
        CHILD_CHECK(tarn_test_send_raw(q, rx_addr, &h, sizeof h) == 0);
        CHILD_CHECK(send_n(q, 4, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 1, 10), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 2, 10), "");
    ASSERT_EQ(expect_message(rx, 4, 10), "");
    EXPECT_EQ(tarn_discarded_count(rx), 2u);
    ASSERT_TRUE(go.post());
    EXPECT_EQ(child_wait(pid), 0);
}

} // namespace
