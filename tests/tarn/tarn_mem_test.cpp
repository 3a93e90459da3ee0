// tarn in-process queues (a domain named "mem:..."): the same records and calls as over
// sockets, sends that never wait, answers from another thread, raw and injected messages.
#include "tarn_fixture.h"

#include <string>
#include <thread>

namespace {

// Exercises queues of an in-process domain, mostly on one thread. The fixture selects "mem:test"
// before each test, and a queue belongs to the domain that was current when it was opened, so a
// test may switch domains while older queues stay where they are. A message sent here is in the
// receiver's inbox once the send returns, so the tests can receive with a time-out of 0. A record
// then counts as live on its queue until it is dropped there or the queue closes.
constexpr tarn_addr rx_addr{0x01000000, 100};
constexpr tarn_addr tx_addr{0x40, 200};
constexpr uint32_t sync_opc = 9;

// Copies by length rather than to a terminator, so zero bytes in a payload survive. An empty
// message or a released record has a null payload and gives an empty string.
std::string payload_of(const tarn_msg &m)
{
    const char *p = static_cast<const char *>(tarn_payload_get(&m));
    return p == nullptr ? std::string() : std::string(p, tarn_payload_len_get(&m));
}

class TarnMem : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(tarn_domain_set("mem:test"), 0); }
    // The queues a test body holds as test_queue objects are closed by now. The domain is
    // process-wide, so leaving it set would put the next test's queues in memory too.
    void TearDown() override
    {
        tarn_fault_clear_all();
        tarn_domain_set(nullptr);
    }
};

TEST_F(TarnMem, NamesAreTakenAndFreedPerDomain)
{
    tarn_q a, b;
    ASSERT_EQ(tarn_open(rx_addr, &a), 0);
    // A failed open yields no handle to ask with tarn_errno_get, so the error is the negative
    // return value itself.
    EXPECT_EQ(tarn_open(rx_addr, &b), -EADDRINUSE);
    // Nobody at the address: refused at once.
    EXPECT_EQ(send_bytes(a, tarn_addr{5, 5}, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(a), ECONNREFUSED);
    // Another in-process domain and the socket domain are other worlds.
    ASSERT_EQ(tarn_domain_set("mem:other"), 0);
    // The first queue still holds rx_addr in "mem:test"; this open succeeds because a name is
    // taken only within its own domain.
    ASSERT_EQ(tarn_open(rx_addr, &b), 0);
    EXPECT_EQ(send_bytes(b, tx_addr, 1, "x", 1), -1);
    tarn_close(b);
    ASSERT_EQ(tarn_domain_set(nullptr), 0);
    ASSERT_EQ(tarn_open(rx_addr, &b), 0);
    tarn_close(b);
    // Back to the domain of the first queue: only there does reopening rx_addr show that closing
    // freed the name.
    ASSERT_EQ(tarn_domain_set("mem:test"), 0);
    EXPECT_EQ(tarn_close(a), 0);
    ASSERT_EQ(tarn_open(rx_addr, &a), 0) << "the name is free again";
    EXPECT_EQ(tarn_send_timeout_set(a, 0), 0);
    tarn_close(a);
}

TEST_F(TarnMem, MessagesKeepTheRecordSemantics)
{
    test_queue rx(rx_addr), tx(tx_addr);
    std::vector<unsigned char> big = pattern(3, TARN_MAX_PAYLOAD - 10);
    // The pieces add up to 10 + 0 + (TARN_MAX_PAYLOAD - 20) = TARN_MAX_PAYLOAD - 10 bytes, the
    // whole of big. The null piece of length 0 must be accepted and add nothing.
    tarn_iovec iov[3] = {{big.data(), 10}, {nullptr, 0}, {big.data() + 10, TARN_MAX_PAYLOAD - 20}};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = iov;
    attrs.iov_count = 3;
    attrs.opc_ver = 0x2A;
    attrs.sync_event = 77;
    attrs.ha_seqno_lo = 5;
    attrs.ha_seqno_hi = 1;
    tarn_msg sent;
    ASSERT_EQ(tarn_send(tx, rx_addr, 12, 0, 0, &sent, nullptr, &attrs), 0);
    EXPECT_EQ(tarn_msg_type_get(&sent), TARN_MSG_SENT);
    EXPECT_EQ(tarn_payload_get(&sent), nullptr);
    // The record of a sent message is live on the sending queue although it has no payload, and
    // has to be dropped like a received one.
    EXPECT_EQ(tarn_live_count(tx), 1u);

    tarn_msg m;
    ASSERT_EQ(tarn_recv(rx, &m, 0), 0);
    EXPECT_NE(tarn_msg_local_id(&m), 0u);
    EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_DATA);
    EXPECT_EQ(tarn_payload_len_get(&m), TARN_MAX_PAYLOAD - 10);
    EXPECT_EQ(std::memcmp(tarn_payload_get(&m), big.data(), TARN_MAX_PAYLOAD - 10), 0);
    EXPECT_EQ(tarn_msg_id_get(&m), tarn_msg_id_get(&sent));
    EXPECT_NE(tarn_msg_id_get(&m), 0u);
    EXPECT_EQ(tarn_rr_token_get(&m), 0u);
    EXPECT_EQ(tarn_opc_get(&m), 12u);
    EXPECT_EQ(tarn_opc_version_get(&m), 0x2A);
    EXPECT_EQ(tarn_sync_event_get(&m), 77u);
    // The high half is 1 and the low half 5, so the joined number is 4294967296 + 5 = 4294967301.
    EXPECT_EQ(tarn_ha_seqno_get(&m), (int64_t{1} << 32) + 5);
    tarn_addr s{}, d{};
    ASSERT_EQ(tarn_saddr_get(&m, &s), 0);
    ASSERT_EQ(tarn_daddr_get(&m, &d), 0);
    EXPECT_EQ(s.node, tx_addr.node);
    EXPECT_EQ(s.sap, tx_addr.sap);
    EXPECT_EQ(d.node, rx_addr.node);

    // A byte copy releases the message; the original and a second release are refused.
    tarn_msg copy;
    std::memcpy(&copy, &m, sizeof copy);
    // Copying the bytes of a record takes no further hold on the message, so the count stays at 1
    // and one release through either copy ends both.
    EXPECT_EQ(tarn_live_count(rx), 1u);
    EXPECT_EQ(tarn_drop(rx, &copy), 0);
    EXPECT_EQ(tarn_drop(rx, &m), -1);
    EXPECT_EQ(tarn_errno_get(rx), EINVAL);
    EXPECT_EQ(tarn_payload_get(&m), nullptr);
    EXPECT_EQ(tarn_drop(rx, &sent), -1) << "a record of another queue";
    EXPECT_EQ(tarn_drop(tx, &sent), 0);
    // The refused drops above must not have lowered a count; each message was released exactly
    // once.
    EXPECT_EQ(tarn_live_count(rx) + tarn_live_count(tx), 0u);

    // Larger than the transport carries.
    iov[1] = {big.data(), 100};
    // attrs still points at iov, so the new middle piece counts: 10 + 100 + (TARN_MAX_PAYLOAD -
    // 20) is 90 bytes over the limit.
    EXPECT_EQ(tarn_send(tx, rx_addr, 12, 0, 0, nullptr, nullptr, &attrs), -1);
    EXPECT_EQ(tarn_errno_get(tx), EMSGSIZE);
}

TEST_F(TarnMem, SendsNeverWaitAndOrderIsKept)
{
    test_queue rx(rx_addr), tx(tx_addr);
    pollfd p{tarn_fd_get(rx), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 10), -1);
    EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
    // Far more than a socket queue holds, with nobody receiving meanwhile.
    constexpr uint32_t count = 2000;
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(send_bytes(tx, rx_addr, i, &i, sizeof i), 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(tarn_recv(rx, &m, 0), 0);
        EXPECT_EQ(tarn_opc_get(&m), i);
        // Messages 1997 to 1999 are not dropped and m is overwritten, so no record of the first
        // two is left to release them with; closing the queue has to do it.
        if (i < count - 3)
            tarn_drop(rx, &m);
    }
    // The descriptor follows the inbox, not the messages held: three are still live, yet nothing
    // waits to be received.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(tarn_live_count(rx), 3u);
    // Closing releases held messages and what is still in the inbox.
    ASSERT_EQ(send_bytes(tx, rx_addr, 1, "left", 4), 0);
}

TEST_F(TarnMem, SynchronousSendIsAnsweredByAnotherThread)
{
    // Opened before the thread starts, so that the responder finds a queue at tx_addr. The thread
    // alone changes failures, and it is read only after the join.
    test_queue tx(tx_addr);
    int failures = 0;
    ready_signal ready;
    std::thread responder([&] {
        tarn_q q;
        if (tarn_open(rx_addr, &q) != 0) {
            ++failures;
            return;
        }
        ready.post();
        tarn_msg req;
        // A synchronous request carries its own message id as its token, which is how the
        // responder can tell that an answer is expected.
        if (tarn_recv(q, &req, 10000) != 0 || tarn_rr_token_get(&req) != tarn_msg_id_get(&req)) {
            ++failures;
            tarn_close(q);
            return;
        }
        send_bytes(q, tx_addr, 50, "meanwhile", 9); // kept for the requester's tarn_recv
        std::string text = "re:" + payload_of(req);
        // TARN_NODE_REPLY names no real queue; the way back comes from req, which therefore has to
        // be held until this send is done.
        if (send_bytes(q, tarn_addr{TARN_NODE_REPLY, 0}, 0, text.data(),
                       static_cast<uint32_t>(text.size()), nullptr, &req) != 0)
            ++failures;
        tarn_drop(q, &req);
        tarn_close(q);
    });
    // The responder posts only after its open succeeded; a request sent earlier could be refused
    // because nobody is at rx_addr.
    ASSERT_TRUE(ready.wait());
    ASSERT_EQ(tarn_options_set(tx, sync_opc, TARN_OPT_SYNC), 0);
    tarn_msg reply;
    // With TARN_OPT_SYNC set for this opcode the send waits for the answer, and reply receives the
    // response instead of a send record.
    EXPECT_EQ(send_bytes(tx, rx_addr, sync_opc, "ask", 3, &reply), 0) << tarn_errno_get(tx);
    responder.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(tarn_msg_type_get(&reply), TARN_MSG_RESPONSE);
    EXPECT_EQ(payload_of(reply), "re:ask");
    EXPECT_NE(tarn_rr_token_get(&reply), 0u);
    EXPECT_EQ(tarn_drop(tx, &reply), 0);
    tarn_msg kept;
    // The unrelated message arrived during the synchronous wait and was set aside, so it is here
    // without waiting.
    ASSERT_EQ(tarn_recv(tx, &kept, 0), 0);
    EXPECT_EQ(payload_of(kept), "meanwhile");
    tarn_drop(tx, &kept);
    EXPECT_EQ(tarn_live_count(tx), 0u);
}

TEST_F(TarnMem, RawDatagramsAreCheckedAndInjectedOnesComeFromTheirNamedSource)
{
    test_queue rx(rx_addr), tx(tx_addr);
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = TARN_MSG_DATA;
    h.msg_id = 3;
    h.src_node = 0x99; // not the sender's name
    h.src_sap = 1;
    h.dst_node = rx_addr.node;
    h.dst_sap = rx_addr.sap;
    ASSERT_EQ(tarn_test_send_raw(tx, rx_addr, &h, sizeof h), 0);
    ASSERT_EQ(tarn_test_send_raw(tx, rx_addr, "short", 5), 0);
    tarn_msg m;
    // Both raw sends succeed because the checks are made on the receiving side: the first datagram
    // claims source 0x99 while tx is at 0x40, the second is shorter than a header.
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
    EXPECT_EQ(tarn_discarded_count(rx), 2u);

    // Injected: any source, id, token and event, whether or not a queue is there.
    h.msg_type = TARN_MSG_DATA;
    h.msg_id = 0xABCDEF;
    h.rr_token = 17;
    h.sync_event = 4;
    h.opc_ver = 0x08;
    h.dst_node = 0; // filled in
    // The first injected message gets local id 0xFFFFFFFF; the next would wrap to 0 and gets 1
    // instead.
    ASSERT_EQ(tarn_test_local_id_next_set(rx, 0xFFFFFFFFu), 0);
    ASSERT_EQ(tarn_test_inject(rx, &h, "abc", 3), 0);
    ASSERT_EQ(tarn_test_inject(rx, &h, nullptr, 0), 0);
    ASSERT_EQ(tarn_recv(rx, &m, 0), 0);
    tarn_addr s{};
    ASSERT_EQ(tarn_saddr_get(&m, &s), 0);
    EXPECT_EQ(s.node, 0x99u);
    EXPECT_EQ(tarn_msg_id_get(&m), 0xABCDEFu);
    EXPECT_EQ(tarn_rr_token_get(&m), 17u);
    EXPECT_EQ(tarn_sync_event_get(&m), 4u);
    EXPECT_EQ(payload_of(m), "abc");
    EXPECT_EQ(tarn_msg_local_id(&m), 0xFFFFFFFFu);
    tarn_msg empty;
    ASSERT_EQ(tarn_recv(rx, &empty, 0), 0);
    EXPECT_EQ(tarn_msg_local_id(&empty), 1u) << "local ids skip 0";
    EXPECT_EQ(tarn_payload_get(&empty), nullptr);
    EXPECT_EQ(tarn_payload_len_get(&empty), 0u);
    tarn_drop(rx, &m);
    tarn_drop(rx, &empty);

    h.msg_id = 0;
    EXPECT_EQ(tarn_test_inject(rx, &h, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(rx), EINVAL);
    h.msg_id = 1;
    h.msg_type = TARN_MSG_SENT;
    EXPECT_EQ(tarn_test_inject(rx, &h, "x", 1), -1);
    // The two refused injections, one with message id 0 and one of a type that is never received,
    // left nothing in the inbox.
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);

    // Only in-process queues take injected messages.
    ASSERT_EQ(tarn_domain_set(nullptr), 0);
    // Can share rx_addr with rx, which is still open in "mem:test". The header is valid again, so
    // the kind of queue is the one reason left for the refusal.
    test_queue sock_q(rx_addr);
    h.msg_type = TARN_MSG_DATA;
    EXPECT_EQ(tarn_test_inject(sock_q, &h, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(sock_q), EINVAL);
}

} // namespace
