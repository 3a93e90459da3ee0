// What the sender does with the transport's record of each fragment (dropped, left to
// the caller, or gathered as a synchronous peer's reply), where responses and
// notifications go, and the transport events it records in the history.
#include "sender_fixture.h"

#include <ordtab.h>

using harness::traced_starting;

namespace {

constexpr tarn_addr peer_addr{0x02000000, 300};
constexpr tarn_addr reply_addr{TARN_NODE_REPLY, 0};

// The text of a reply a synchronous peer gives to the fragment at offset.
std::string answer_text(uint32_t offset)
{
    return "answer to the fragment at " + std::to_string(offset);
}

// The peer of a synchronous sender: gathers every request fragment on its own queue and
// answers each one with a one-fragment response naming the fragment's offset. Checks
// every completed message against want and releases it; ends after `messages` messages
// with nothing held.
int respond_each_fragment(peer_process &peer, uint32_t messages, const bytes &want)
{
    tarn_q q;
    CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
    CHILD_CHECK(peer.post());
    for (uint32_t done = 0; done < messages;) {
        tarn_msg m;
        CHILD_CHECK(tarn_recv(q, &m, 20000) == 0);
        CHILD_CHECK(tarn_rr_token_get(&m) != 0); // a synchronous request
        fragment f = fragment_read(m);
        uint32_t rc = plait_gather(q, &m, nullptr);
        CHILD_CHECK(rc == PLAIT_OK || rc == PLAIT_ERR_INCOMPLETE);
        std::string text = answer_text(f.frag_offset);
        plait_iovec piece{text.data(), static_cast<uint32_t>(text.size())};
        CHILD_CHECK(plait_send_response(q, &piece, 1, nullptr, &m, nullptr) == PLAIT_OK);
        if (rc == PLAIT_OK) {
            const auto *p = static_cast<const uint8_t *>(plait_payload_get(q, &m));
            CHILD_CHECK(plait_payload_size(q, &m) == want.size());
            CHILD_CHECK(p != nullptr && std::equal(want.begin(), want.end(), p));
            CHILD_CHECK(plait_drop(q, &m) == 0);
            ++done;
        }
    }
    CHILD_CHECK(ordtab_size(&plait_table) == 0);
    CHILD_CHECK(tarn_live_count(q) == 0);
    tarn_close(q);
    return 0;
}

// A peer that answers the first request fragment with a response that is not a plait
// message, then checks that no further fragment comes.
int answer_without_marker(peer_process &peer)
{
    tarn_q q;
    CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
    CHILD_CHECK(peer.post());
    tarn_msg m;
    CHILD_CHECK(tarn_recv(q, &m, 20000) == 0);
    CHILD_CHECK(plait_gather(q, &m, nullptr) == PLAIT_ERR_INCOMPLETE);
    char text[] = "plain reply";
    tarn_iovec iov{text, sizeof text};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    tarn_msg sent;
    CHILD_CHECK(tarn_send(q, reply_addr, 0, 0, 0, &sent, &m, &attrs) == 0);
    CHILD_CHECK(tarn_drop(q, &sent) == 0);
    tarn_msg more;
    CHILD_CHECK(tarn_recv(q, &more, 1000) != 0);
    CHILD_CHECK(tarn_errno_get(q) == ETIMEDOUT);
    tarn_close(q);
    return 0;
}

} // namespace

TEST_F(Sender, WithoutRecordEveryFragmentsRecordIsDropped)
{
    payload p({2 * max + 100});
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, nullptr), PLAIT_OK);
    EXPECT_EQ(tarn_live_count(tx.q()), 0u);
    auto frags = receive(3);
    EXPECT_EQ(gather(frags), p.joined);
}

// Without the synchronous option the caller's record is left describing the last
// fragment; the records of the others are dropped.
TEST_F(Sender, CallersRecordDescribesTheLastFragment)
{
    for (uint32_t len : {100u, 2 * max + 100}) {
        SCOPED_TRACE(len);
        payload p({len});
        tarn_msg rec{};
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), &rec, nullptr), PLAIT_OK);
        EXPECT_EQ(tarn_live_count(tx.q()), 1u) << "only the caller's record is held";
        auto frags = receive(len > max ? 3 : 1);
        EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_SENT);
        EXPECT_EQ(tarn_msg_id_get(&rec), frags.back().msg_id);
        tarn_addr dst{};
        ASSERT_EQ(tarn_daddr_get(&rec, &dst), 0);
        EXPECT_TRUE(same_addr(dst, rx.addr()));
        EXPECT_EQ(tarn_drop(tx.q(), &rec), 0);
        EXPECT_EQ(gather(frags), p.joined);
    }
}

// On a synchronous opcode every fragment's reply is gathered into the caller's record; the
// record ends holding the last reply, and the earlier ones were released by the sender.
TEST_F(Sender, SynchronousSendGathersEveryReply)
{
    payload p({2 * max + 100});
    peer_process peer;
    peer.start([&] { return respond_each_fragment(peer, 1, p.joined); });
    ASSERT_TRUE(peer.ready());
    // Message ids count per sending queue: move ours away from the peer's, so that the
    // relate id can only be the request's token, not the reply's own id.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, nullptr, 0, nullptr, nullptr), PLAIT_OK);
        auto frags = receive(1);
        discard(frags);
    }
    ASSERT_EQ(tarn_options_set(tx.q(), opc, TARN_OPT_SYNC), 0);

    tarn_msg rec{};
    ASSERT_EQ(plait_send(tx.q(), peer_addr, opc, p.iov(), p.count(), &rec, nullptr), PLAIT_OK);
    EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_RESPONSE);
    EXPECT_EQ(ordtab_size(&plait_table), 1u) << "only the last reply's message is held";
    EXPECT_EQ(tarn_live_count(tx.q()), 1u) << "earlier replies not released";
    const char *reply = static_cast<const char *>(plait_payload_get(tx.q(), &rec));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, plait_payload_size(tx.q(), &rec)), answer_text(2 * max));
    EXPECT_EQ(plait_drop(tx.q(), &rec), 0u);
    EXPECT_EQ(peer.wait(), 0);
}

// Without a record of the caller the replies are the sender's own: each is dropped, and
// none is gathered, whatever the option word says.
TEST_F(Sender, SynchronousSendWithoutRecordDropsEveryReply)
{
    payload p({max + 1});
    peer_process peer;
    peer.start([&] { return respond_each_fragment(peer, 2, p.joined); });
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(tarn_options_set(tx.q(), opc, TARN_OPT_SYNC), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(plait_send(tx.q(), peer_addr, opc, p.iov(), p.count(), nullptr, nullptr),
                  PLAIT_OK);
        EXPECT_EQ(ordtab_size(&plait_table), 0u);
        EXPECT_EQ(tarn_live_count(tx.q()), 0u);
    }
    EXPECT_EQ(peer.wait(), 0);
}

// A reply that cannot be gathered ends the send with a transport code; the reply stays in
// the caller's record and no further fragment is sent.
TEST_F(Sender, SynchronousReplyThatCannotBeGatheredEndsTheSend)
{
    payload p({2 * max + 100});
    peer_process peer;
    peer.start([&] { return answer_without_marker(peer); });
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(tarn_options_set(tx.q(), opc, TARN_OPT_SYNC), 0);

    tarn_msg rec{};
    uint32_t rc = plait_send(tx.q(), peer_addr, opc, p.iov(), p.count(), &rec, nullptr);
    EXPECT_EQ(rc, transport_code(tarn_errno_get(tx.q())));
    EXPECT_EQ(rc & ~PLAIT_ERR_TRANSPORT_MASK, PLAIT_ERR_TRANSPORT);
    auto failed = traced_starting("(PLAIT):");
    auto line = std::find_if(failed.begin(), failed.end(), [](const harness::line &l) {
        const std::string tail = " plait_gather() failed. retval :41490005\n";
        return l.text.size() > tail.size() &&
               l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0;
    });
    ASSERT_NE(line, failed.end());
    EXPECT_EQ(line->level, 3);
    EXPECT_TRUE(traced_starting("(PLAIT): Last fragment").empty());
    EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_RESPONSE);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(tx.q(), &rec), 0) << "the reply is the caller's";
    EXPECT_EQ(peer.wait(), 0);
}

// A response goes back to the request's source with opcode 0, whatever the request's
// opcode and its options on the answering queue.
TEST_F(Sender, ResponseGoesToTheRequestSourceWithOpcodeZero)
{
    constexpr uint32_t request_opc = 12;
    char text[] = "request";
    tarn_iovec iov{text, sizeof text};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    tarn_msg sent;
    ASSERT_EQ(tarn_send(tx.q(), rx.addr(), request_opc, 0, 0, &sent, nullptr, &attrs), 0);
    ASSERT_EQ(tarn_drop(tx.q(), &sent), 0);
    tarn_msg request = rx.recv();
    // Were the request's opcode looked up, its reply record would be gathered and fail.
    ASSERT_EQ(tarn_options_set(rx.q(), request_opc, TARN_OPT_SYNC), 0);

    payload p({max + 1});
    tarn_msg rec{};
    ASSERT_EQ(plait_send_response(rx.q(), p.iov(), p.count(), &rec, &request, nullptr), PLAIT_OK);
    EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_SENT);
    tarn_addr dst{};
    ASSERT_EQ(tarn_daddr_get(&rec, &dst), 0);
    EXPECT_TRUE(same_addr(dst, tx.addr()));
    EXPECT_EQ(tarn_drop(rx.q(), &rec), 0);
    EXPECT_EQ(tarn_drop(rx.q(), &request), 0);

    auto frags = receive(2, tx);
    expect_message(frags, max + 1, 0, PLAIT_CARD_NONE, &p.joined, rx.addr().sap);
    for (const fragment &f : frags) {
        EXPECT_EQ(f.opc, 0u);
        EXPECT_EQ(f.msg_type, TARN_MSG_RESPONSE);
        tarn_addr src{};
        ASSERT_EQ(tarn_saddr_get(&f.msg, &src), 0);
        EXPECT_TRUE(same_addr(src, rx.addr()));
    }
    EXPECT_EQ(gather(frags, tx.q()), p.joined);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}

TEST_F(Sender, NotificationGoesToTheNotifyPeerWithTheCallersOpcode)
{
    constexpr uint32_t notify_opc = 33;
    ASSERT_EQ(tarn_notify_peer_set(tx.q(), rx.addr()), 0);
    payload p({max + 1});
    tarn_msg rec{};
    ASSERT_EQ(plait_send_notify(tx.q(), notify_opc, p.iov(), p.count(), &rec), PLAIT_OK);
    tarn_addr dst{};
    ASSERT_EQ(tarn_daddr_get(&rec, &dst), 0);
    EXPECT_TRUE(same_addr(dst, rx.addr()));
    EXPECT_EQ(tarn_drop(tx.q(), &rec), 0);

    auto frags = receive(2);
    expect_message(frags, max + 1, 0, PLAIT_CARD_NONE, &p.joined);
    for (const fragment &f : frags) {
        EXPECT_EQ(f.opc, notify_opc);
        EXPECT_EQ(f.msg_type, TARN_MSG_DATA);
        EXPECT_EQ(f.opc_ver, PLAIT_OPC_VER_MARK) << "default attributes: the marker only";
    }
    EXPECT_EQ(gather(frags), p.joined);
}

// With history on for the opcode (the default) each fragment is one transport event of a
// sent message; the fragment lines are recorded, the trace-only descriptor lines are not.
TEST_F(Sender, HistoryRecordsOneTransportEventPerFragment)
{
    // The first line of the process only opens the history; send something first.
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, nullptr, 0, nullptr, nullptr), PLAIT_OK);
    auto opener = receive(1);
    discard(opener);
    const size_t before = harness::history_events().size();
    const size_t texts_before = harness::history_texts().size();

    payload p({2 * max + 100});
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, nullptr), PLAIT_OK);
    auto frags = receive(3);
    auto events = harness::history_events();
    ASSERT_EQ(events.size(), before + 3);
    for (size_t i = 0; i < 3; ++i) {
        const chron_record &e = events[before + i];
        SCOPED_TRACE(::testing::Message() << "fragment " << i);
        EXPECT_EQ(e.event, CHRON_TARN_SENT);
        EXPECT_EQ(e.tarn.msg_id, frags[i].msg_id);
        EXPECT_EQ(e.tarn.opc, opc);
        EXPECT_EQ(e.tarn.msg_type, TARN_MSG_SENT);
        EXPECT_EQ(e.tarn.status, 0u);
        EXPECT_EQ(e.flags, 0u);
        EXPECT_TRUE(e.tarn.addr_valid & CHRON_TARN_DADDR);
        EXPECT_TRUE(same_addr(e.tarn.daddr, rx.addr()));
    }
    auto texts = harness::history_texts();
    std::vector<std::string> added(texts.begin() + static_cast<long>(texts_before), texts.end());
    const uint32_t total = 2 * max + 100;
    auto recorded = [&](const std::string &t) {
        return std::find(added.begin(), added.end(), t) != added.end();
    };
    EXPECT_TRUE(recorded(first_line(total, 3, 0, tx.addr().sap)));
    EXPECT_TRUE(recorded(last_line(total, 3, frags[0].msg_id, tx.addr().sap)));
    for (const std::string &t : added)
        EXPECT_EQ(t.rfind("(PLAIT) plait sent msg desc", 0), std::string::npos) << t;
    EXPECT_EQ(gather(frags), p.joined);
}

// An opcode whose own options leave history out records no event; a response is looked up
// as opcode 0, whatever its request's opcode.
TEST_F(Sender, OpcodeWithoutHistoryRecordsNoEvent)
{
    constexpr uint32_t quiet = 21;
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, nullptr, 0, nullptr, nullptr), PLAIT_OK);
    auto opener = receive(1);
    discard(opener);
    // Option entries live as long as the process: make them first.
    ASSERT_EQ(plait_opc_options_set(quiet, 0), PLAIT_OK);
    ASSERT_EQ(plait_opc_options_set(0, 0), PLAIT_OK);
    blocks_rebase();
    const size_t before = harness::history_events().size();

    payload p({max + 1});
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), quiet, p.iov(), p.count(), nullptr, nullptr), PLAIT_OK);
    auto frags = receive(2);
    EXPECT_EQ(harness::history_events().size(), before);
    EXPECT_EQ(gather(frags), p.joined);

    // Requests of an opcode with history, answered with history off and then on for 0.
    for (uint32_t zero_opts : {0u, PLAIT_OPC_OPT_HIST}) {
        SCOPED_TRACE(zero_opts);
        ASSERT_EQ(plait_opc_options_set(0, zero_opts), PLAIT_OK);
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, nullptr, 0, nullptr, nullptr), PLAIT_OK);
        tarn_msg request = rx.recv();
        const size_t at = harness::history_events().size();
        ASSERT_EQ(plait_send_response(rx.q(), nullptr, 0, nullptr, &request, nullptr), PLAIT_OK);
        EXPECT_EQ(harness::history_events().size(), at + (zero_opts != 0 ? 1 : 0));
        EXPECT_EQ(tarn_drop(rx.q(), &request), 0);
        auto reply = receive(1, tx);
        EXPECT_EQ(reply[0].opc, 0u);
        EXPECT_EQ(tarn_drop(tx.q(), &reply[0].msg), 0);
    }
}
