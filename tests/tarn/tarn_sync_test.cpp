// tarn requests and responses: routing of responses and notifications, synchronous sends
// answered, timed out and rejected, and late responses.
#include "tarn_fixture.h"

#include <string>

namespace {

// The peer's two addresses share node 40 and the requesters' two share node 41, so a message
// routed by node alone would not be told apart from one routed by the full address.
constexpr tarn_addr peer_addr{40, 1};
constexpr tarn_addr peer_side_addr{40, 2};
constexpr tarn_addr req_a{41, 1};
constexpr tarn_addr req_b{41, 2};
// Destination of answers and notifications. When a request is passed with the send, the message
// goes to that request's source; without one it goes to the queue's notification peer. The SAP has
// to be 0, as the refusal test at the end shows with SAP 5.
constexpr tarn_addr reply_to{TARN_NODE_REPLY, 0};
// This opcode is synchronous just on a queue where a test sets TARN_OPT_SYNC for it; the option
// belongs to the sending queue, so the peers that receive such requests do not set it.
constexpr uint32_t sync_opc = 7;

std::string payload_of(const tarn_msg &m)
{
    // A null payload becomes an empty string, so callers that must tell "no payload" from other
    // results check the pointer themselves. The length is passed explicitly because the payload
    // need not end in a zero byte.
    const char *p = static_cast<const char *>(tarn_payload_get(&m));
    return p == nullptr ? std::string() : std::string(p, tarn_payload_len_get(&m));
}

bool same(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

// Answers each request on q with "re:" + its payload; false on any failure.
bool respond_echo(tarn_q q, const tarn_msg &req)
{
    // The send fills rec with a record of what went out. The checks below use it to show that the
    // symbolic reply address was resolved to the request's source and that the request's token was
    // carried over, 0 for an ordinary request.
    std::string text = "re:" + payload_of(req);
    tarn_msg rec;
    if (send_bytes(q, reply_to, 0, text.data(), static_cast<uint32_t>(text.size()), &rec, &req) !=
        0)
        return false;
    tarn_addr src, dst;
    bool ok = tarn_msg_type_get(&rec) == TARN_MSG_SENT &&
              tarn_rr_token_get(&rec) == tarn_rr_token_get(&req) &&
              tarn_saddr_get(&req, &src) == 0 && tarn_daddr_get(&rec, &dst) == 0 && same(src, dst);
    // The drop stands before ok so that the record is released even when a check has failed; the
    // other order would leave it counted as live. The request stays with the caller.
    return tarn_drop(q, &rec) == 0 && ok;
}

TEST(TarnSync, ResponsesGoBackToTheRequestSource)
{
    ready_signal ready;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
        CHILD_CHECK(ready.post());
        // One round for each requester. Either request may come first, since the echo is built
        // from the request itself.
        for (int i = 0; i < 2; ++i) {
            tarn_msg req;
            CHILD_CHECK(tarn_recv(q, &req, 20000) == 0);
            CHILD_CHECK(tarn_msg_type_get(&req) == TARN_MSG_DATA);
            CHILD_CHECK(respond_echo(q, req));
            CHILD_CHECK(tarn_drop(q, &req) == 0);
        }
        // Both requests and both send records have been dropped by now, so a remaining count would
        // mean that one of them leaked.
        CHILD_CHECK(tarn_live_count(q) == 0);
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    test_queue a(req_a);
    test_queue b(req_b);
    ASSERT_EQ(send_bytes(a, peer_addr, 3, "from a", 6), 0);
    ASSERT_EQ(send_bytes(b, peer_addr, 3, "from b", 6), 0);
    // Each queue is read separately and its text compared with what that queue sent, so swapped
    // responses fail here even though both would arrive.
    for (tarn_q q : {a.get(), b.get()}) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(q, &m, 20000), 0);
        EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_RESPONSE);
        EXPECT_EQ(payload_of(m), q == a ? "re:from a" : "re:from b");
        EXPECT_EQ(tarn_rr_token_get(&m), 0u) << "the requests were not synchronous";
        tarn_addr src;
        ASSERT_EQ(tarn_saddr_get(&m, &src), 0);
        EXPECT_TRUE(same(src, peer_addr));
        tarn_drop(q, &m);
    }
    EXPECT_EQ(child_wait(pid), 0);
}

// The peer of a synchronous send: before answering, it sends two messages from another
// queue and one from its own, which the requester must keep in order.
int busy_responder(ready_signal &ready)
{
    tarn_q q, side;
    CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
    CHILD_CHECK(tarn_open(peer_side_addr, &side) == 0);
    CHILD_CHECK(ready.post());
    tarn_msg req;
    CHILD_CHECK(tarn_recv(q, &req, 20000) == 0);
    // The token is how a requester recognises its answer. A synchronous request carries its own
    // message id as the token, while an ordinary one carries 0.
    uint32_t token = tarn_rr_token_get(&req);
    CHILD_CHECK(token != 0);
    CHILD_CHECK(token == tarn_msg_id_get(&req));
    // These three go out before the answer, while the requester is still waiting inside its send.
    // They alternate between two queues so that order is tested across senders and not just within
    // one.
    CHILD_CHECK(send_bytes(side, req_a, 100, "side 1", 6) == 0);
    CHILD_CHECK(send_bytes(q, req_a, 101, "own", 3) == 0);
    CHILD_CHECK(send_bytes(side, req_a, 102, "side 2", 6) == 0);
    // Sending the token back as text lets the requester compare what the peer saw with the token
    // in its reply record.
    std::string text = "token " + std::to_string(token);
    CHILD_CHECK(send_bytes(q, reply_to, 0, text.data(), uint32_t(text.size()), nullptr, &req) == 0);
    CHILD_CHECK(tarn_drop(q, &req) == 0);
    return 0;
}

TEST(TarnSync, SynchronousSendGetsTheResponseAndKeepsOtherMessages)
{
    ready_signal ready;
    pid_t pid = child_start([&] { return busy_responder(ready); });
    ASSERT_TRUE(ready.wait());
    test_queue a(req_a);
    ASSERT_EQ(tarn_options_set(a, sync_opc, TARN_OPT_SYNC), 0);
    tarn_msg reply;
    // The call returns when the response is there, and reply then holds the response itself, not a
    // record of the sent message.
    ASSERT_EQ(send_bytes(a, peer_addr, sync_opc, "request", 7, &reply), 0)
        << "errno " << tarn_errno_get(a);
    EXPECT_EQ(tarn_msg_type_get(&reply), TARN_MSG_RESPONSE);
    EXPECT_EQ(payload_of(reply), "token " + std::to_string(tarn_rr_token_get(&reply)));
    EXPECT_NE(tarn_rr_token_get(&reply), 0u);
    tarn_addr src;
    ASSERT_EQ(tarn_saddr_get(&reply, &src), 0);
    EXPECT_TRUE(same(src, peer_addr));
    EXPECT_EQ(tarn_live_count(a), 1u) << "kept messages count once received";

    // The kept messages make the queue's descriptor readable and come out in order.
    pollfd p{tarn_fd_get(a), POLLIN, 0};
    // With a poll time-out of 0 nothing can arrive to rescue the result: messages set aside during
    // the synchronous send must already make the descriptor readable.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    std::vector<std::string> got;
    tarn_msg m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tarn_recv(a, &m, 20000), 0);
        got.push_back(payload_of(m));
        tarn_drop(a, &m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"side 1", "own", "side 2"}));
    // The responder's end (its connections closing) makes the descriptor readable
    // whenever it comes: once it has ended, one receive that finds nothing takes it, and
    // the descriptor is quiet.
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_recv(a, &m, 0), -1);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(tarn_drop(a, &reply), 0);
    EXPECT_EQ(tarn_live_count(a), 0u);
}

TEST(TarnSync, SynchronousSendTimesOutAndTheLateResponseIsDiscarded)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    ASSERT_EQ(tarn_options_set(a, sync_opc, TARN_OPT_SYNC), 0);
    // The queue and the argument both say 60000 ms and attrs says 100, so a prompt failure also
    // shows that attrs comes first.
    ASSERT_EQ(tarn_sync_timeout_set(a, 60000), 0);
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.timeout_ms = 100; // nobody answers while we wait
    tarn_msg reply;
    ASSERT_EQ(tarn_send(a, peer_addr, sync_opc, 0, 60000, &reply, nullptr, &attrs), -1);
    EXPECT_EQ(tarn_errno_get(a), ETIMEDOUT);
    // A send that failed leaves no record behind, so reply must not be dropped.
    EXPECT_EQ(tarn_live_count(a), 0u);

    tarn_msg req;
    // The time-out ends the waiting but does not recall the request, which is still there for the
    // peer to read and answer.
    ASSERT_EQ(tarn_recv(peer, &req, 5000), 0);
    ASSERT_TRUE(respond_echo(peer, req));
    tarn_drop(peer, &req);
    tarn_msg m;
    // The receive gives the queue a chance to take in the late response. It must discard and count
    // it, then go on waiting until its own 200 ms are over.
    EXPECT_EQ(tarn_recv(a, &m, 200), -1);
    EXPECT_EQ(tarn_errno_get(a), ETIMEDOUT);
    EXPECT_EQ(tarn_discarded_count(a), 1u);
    EXPECT_EQ(tarn_live_count(a), 0u);
}

// Each source of the time-out is used when the ones before it are 0; the others are a
// minute, so a wrong choice shows as a test that runs into its own time limit.
TEST(TarnSync, TimeOutComesFromAttrsThenArgumentThenQueue)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    ASSERT_EQ(tarn_options_set(a, sync_opc, TARN_OPT_SYNC), 0);
    // The 50 moves one place to the right in each case: first attrs supplies it, then attrs is 0
    // and the argument does, then both are 0 and the queue's setting does.
    struct timeout_case {
        uint32_t attrs_ms, arg_ms, queue_ms;
    } cases[] = {{50, 60000, 60000}, {0, 50, 60000}, {0, 0, 50}};
    for (const timeout_case &c : cases) {
        ASSERT_EQ(tarn_sync_timeout_set(a, c.queue_ms), 0);
        tarn_send_attrs attrs{};
        attrs.timeout_ms = c.attrs_ms;
        tarn_msg reply;
        int64_t start = time(nullptr);
        EXPECT_EQ(tarn_send(a, peer_addr, sync_opc, 0, c.arg_ms, &reply, nullptr, &attrs), -1);
        EXPECT_EQ(tarn_errno_get(a), ETIMEDOUT);
        // The clock counts whole seconds, so a 50 ms wait measures as 0 or 1. The limit of 30
        // leaves room for a slow machine and is still well below the wrong choice of 60.
        EXPECT_LT(time(nullptr) - start, 30);
    }
    // The queue's setting is the last fallback, so 0, which elsewhere means "use the next source",
    // is refused.
    EXPECT_EQ(tarn_sync_timeout_set(a, 0), -1);
}

TEST(TarnSync, LateResponseArrivingDuringTheNextWaitIsDiscarded)
{
    ready_signal ready;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
        CHILD_CHECK(ready.post());
        tarn_msg first, second;
        CHILD_CHECK(tarn_recv(q, &first, 20000) == 0);
        // The second request comes only after the first send has timed out.
        CHILD_CHECK(tarn_recv(q, &second, 20000) == 0);
        // The stale answer goes first so that it reaches the requester during its second wait.
        // Answering in the other order would let that wait end before the stale one was seen.
        CHILD_CHECK(respond_echo(q, first));
        CHILD_CHECK(respond_echo(q, second));
        tarn_drop(q, &first);
        tarn_drop(q, &second);
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    test_queue a(req_a);
    ASSERT_EQ(tarn_options_set(a, sync_opc, TARN_OPT_SYNC), 0);
    tarn_msg reply;
    // The first send has to expire quickly and the second has to outlast both answers, hence the
    // change from 100 to 20000 ms between them.
    ASSERT_EQ(tarn_sync_timeout_set(a, 100), 0);
    ASSERT_EQ(send_bytes(a, peer_addr, sync_opc, "one", 3, &reply), -1);
    EXPECT_EQ(tarn_errno_get(a), ETIMEDOUT);
    ASSERT_EQ(tarn_sync_timeout_set(a, 20000), 0);
    ASSERT_EQ(send_bytes(a, peer_addr, sync_opc, "two", 3, &reply), 0);
    // "re:one" here would mean that the wait had accepted a response without matching its token.
    EXPECT_EQ(payload_of(reply), "re:two");
    EXPECT_EQ(tarn_discarded_count(a), 1u);
    tarn_drop(a, &reply);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(a, &m, 0), -1);
    EXPECT_EQ(tarn_live_count(a), 0u);
    EXPECT_EQ(child_wait(pid), 0);
}

TEST(TarnSync, RejectFailsTheSynchronousSend)
{
    ready_signal ready;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(peer_addr, &q) == 0);
        CHILD_CHECK(ready.post());
        // Two rounds: one for the send with a reply record and one for the send without.
        for (int i = 0; i < 2; ++i) {
            tarn_msg req, scratch;
            // The pattern shows whether the reject writes to the record passed to it; bytes 0 and
            // 28 must still hold 0xAB afterwards.
            std::memset(&scratch, 0xAB, sizeof scratch);
            CHILD_CHECK(tarn_recv(q, &req, 20000) == 0);
            CHILD_CHECK(tarn_respond_reject(q, 0, 0, &req, &scratch, 0) == 0);
            CHILD_CHECK(scratch.bytes[0] == 0xAB && scratch.bytes[28] == 0xAB);
            CHILD_CHECK(tarn_live_count(q) == 1); // the request stays held
            CHILD_CHECK(tarn_drop(q, &req) == 0);
        }
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    test_queue a(req_a);
    ASSERT_EQ(tarn_options_set(a, sync_opc, TARN_OPT_SYNC), 0);
    tarn_msg reply;
    EXPECT_EQ(send_bytes(a, peer_addr, sync_opc, "please", 6, &reply), -1);
    // A reject is told apart from silence by its errno: ECONNREFUSED here, ETIMEDOUT when nobody
    // answers.
    EXPECT_EQ(tarn_errno_get(a), ECONNREFUSED);
    EXPECT_EQ(tarn_live_count(a), 0u);
    // Without a record of its own the outcome is the same.
    tarn_send_attrs attrs{};
    EXPECT_EQ(tarn_send(a, peer_addr, sync_opc, 0, 0, nullptr, nullptr, &attrs), -1);
    EXPECT_EQ(tarn_errno_get(a), ECONNREFUSED);
    EXPECT_EQ(tarn_live_count(a), 0u);
    EXPECT_EQ(child_wait(pid), 0);
}

TEST(TarnSync, RejectOfAnOrdinaryRequestIsDelivered)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    tarn_msg rec;
    // Opcode 12 is not synchronous on this queue, so the send returns at once with a record, and
    // the reject must later come in as a message of its own.
    ASSERT_EQ(send_bytes(a, peer_addr, 12, "x", 1, &rec, nullptr, 0x09), 0);
    tarn_msg req;
    ASSERT_EQ(tarn_recv(peer, &req, 5000), 0);
    EXPECT_EQ(tarn_respond_reject(peer, 0, 77, &req, nullptr, 0), 0);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(a, &m, 5000), 0);
    EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_REJECT);
    EXPECT_EQ(tarn_reject_reason_get(&m), 77u);
    // The reject carries the opcode of the request it refuses, and the reason given by the peer,
    // but no payload.
    EXPECT_EQ(tarn_opc_get(&m), 12u);
    EXPECT_EQ(tarn_rr_token_get(&m), 0u);
    EXPECT_EQ(tarn_payload_get(&m), nullptr);
    tarn_drop(a, &m);
    tarn_drop(a, &rec);
    tarn_drop(peer, &req);
}

TEST(TarnSync, ResponsesNeverWait)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    // Opcode 0 is synchronous on the peer, but an answer does not wait for an answer.
    ASSERT_EQ(tarn_options_set(peer, 0, TARN_OPT_SYNC), 0);
    ASSERT_EQ(send_bytes(a, peer_addr, 3, "q", 1), 0);
    tarn_msg req, rec;
    ASSERT_EQ(tarn_recv(peer, &req, 5000), 0);
    // Both queues belong to this one thread, so a send that waited here could not be answered. A
    // record of type TARN_MSG_SENT shows that it returned without waiting.
    ASSERT_EQ(send_bytes(peer, reply_to, 0, "r", 1, &rec, &req), 0);
    EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_SENT);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(a, &m, 5000), 0);
    EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_RESPONSE);
    tarn_drop(a, &m);
    tarn_drop(peer, &rec);
    tarn_drop(peer, &req);
}

TEST(TarnSync, NotificationsGoToTheNotificationPeer)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    tarn_msg rec;
    // With neither a request nor a notification peer, the reply address leads nowhere and the send
    // fails. The reply address cannot itself be set as the peer.
    EXPECT_EQ(send_bytes(a, reply_to, 5, "n", 1, &rec), -1);
    EXPECT_EQ(tarn_errno_get(a), ENOTCONN);
    EXPECT_EQ(tarn_notify_peer_set(a, reply_to), -1);
    ASSERT_EQ(tarn_notify_peer_set(a, peer_addr), 0);
    ASSERT_EQ(send_bytes(a, reply_to, 5, "n", 1, &rec), 0);
    tarn_addr d;
    // The record names the real destination, not the reply address that was passed.
    ASSERT_EQ(tarn_daddr_get(&rec, &d), 0);
    EXPECT_TRUE(same(d, peer_addr));
    tarn_msg m;
    ASSERT_EQ(tarn_recv(peer, &m, 5000), 0);
    EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_DATA);
    EXPECT_EQ(tarn_opc_get(&m), 5u);
    EXPECT_EQ(tarn_msg_id_get(&m), tarn_msg_id_get(&rec));
    tarn_drop(peer, &m);
    tarn_drop(a, &rec);
}

TEST(TarnSync, BadRequestsAndRepliesRefused)
{
    test_queue a(req_a);
    test_queue peer(peer_addr);
    tarn_msg sent, req, garbage, rec;
    // Filled with a fixed pattern so that the refusal does not depend on whatever the
    // uninitialised record held.
    std::memset(&garbage, 0x33, sizeof garbage);
    ASSERT_EQ(send_bytes(a, peer_addr, 1, "x", 1, &sent), 0);
    ASSERT_EQ(tarn_recv(peer, &req, 5000), 0);
    // Each case spoils one thing in an otherwise valid answer. The SAP case is left out of the
    // reject check because tarn_respond_reject takes no destination: its request and flags are
    // valid, so the reject would really go out.
    struct refusal {
        const char *name;
        tarn_q q;
        tarn_addr dest;
        uint32_t flags;
        const tarn_msg *request;
        bool reject_refused; // tarn_respond_reject with the same request and flags
    } cases[] = {
        {"garbage request", peer, reply_to, 0, &garbage, true},
        {"request of another queue", a, reply_to, 0, &req, true},
        {"a send record as request", a, reply_to, 0, &sent, true},
        {"reply node with a SAP", peer, tarn_addr{TARN_NODE_REPLY, 5}, 0, &req, false},
        {"reserved flags", peer, reply_to, 1, &req, true},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarn_send(c.q, c.dest, 0, c.flags, 0, &rec, c.request, nullptr), -1);
        EXPECT_EQ(tarn_errno_get(c.q), EINVAL);
        if (c.reject_refused) {
            EXPECT_EQ(tarn_respond_reject(c.q, c.flags, 0, c.request, nullptr, 0), -1);
            EXPECT_EQ(tarn_errno_get(c.q), EINVAL);
        }
    }
    // The last argument must be 0; the same request with 1 is refused.
    EXPECT_EQ(tarn_respond_reject(peer, 0, 0, &req, nullptr, 1), -1);
    tarn_q reply_queue;
    // There is no queue yet to ask for an errno, so tarn_open returns the negative code itself.
    EXPECT_EQ(tarn_open(reply_to, &reply_queue), -EINVAL);
    // The refused calls neither used up the two held records nor added new ones, so both still
    // have to be dropped.
    EXPECT_EQ(tarn_live_count(peer), 1u);
    EXPECT_EQ(tarn_live_count(a), 1u);
    tarn_drop(peer, &req);
    tarn_drop(a, &sent);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(a, &m, 0), -1) << "nothing was sent";
}

} // namespace
