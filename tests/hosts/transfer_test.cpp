// The library between two hosts: a 64 MiB message and ten thousand 1 KB messages arrive
// byte for byte, and a synchronous opcode is answered fragment by fragment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cluster.h"
#include "harness.h"
#include "scenario.h"

namespace {

// The tests list these two nodes to the cluster in the same order as the hosts, so node 0x10 runs
// on host 0 and node 0x20 on host 1.
constexpr tarn_addr sender_addr{0x10, 1};
constexpr tarn_addr receiver_addr{0x20, 2};
constexpr uint32_t opcode = 21;
constexpr int sender_host = 0, receiver_host = 1;

// The messages of a run: count of len bytes, message i of pattern seed first_seed + i.
struct batch {
    uint32_t len;
    uint32_t count;
    uint32_t first_seed;
};
// The seeds are 1 for the large message and 100 to 10099 for the small ones, so no two messages
// share a seed and one that arrives in another's place compares as wrong.
const batch batches[] = {{64u << 20, 1, 1}, {1000, 10000, 100}};

// Goes through the pipe between processes as raw bytes, so it may hold plain values only, no
// pointers or containers.
struct rx_report {
    uint32_t whole; // messages gathered whole and byte for byte, in order
    uint32_t wrong; // gathered whole with other bytes, or out of order
    uint32_t refused;
    hosts::held held;
};

// Exits with 10 when the queue does not open, 11 when a step finds nothing for 30 s and 12 when
// the report cannot be written. On the time-out the counts so far are still sent, but held stays
// zero, so there the exit status is what tells of the failure.
int receive_batches(const hosts::report_pipe &pipe, const std::function<void()> &ready)
{
    tarn_q q;
    if (!hosts::queue_open(receiver_addr, &q))
        return 10;
    ready();
    rx_report r{};
    for (const batch &b : batches) {
        // Only a whole message moves i on. Absorbed or refused fragments and peer-lost notices
        // leave the same message expected.
        for (uint32_t i = 0; i < b.count;) {
            hosts::rx_event ev = hosts::rx_next(q, 30000, true);
            if (ev.what == hosts::got::nothing)
                return pipe.put(&r, sizeof r) ? 11 : 12;
            r.refused += ev.what == hosts::got::refused;
            if (ev.what != hosts::got::whole)
                continue;
            // The bytes are compared before the drop releases them. A wrong message still uses up
            // its number, so the next one is checked against its own seed.
            ++(hosts::payload_is(q, &ev.msg, b.len, b.first_seed + i) ? r.whole : r.wrong);
            plait_drop(q, &ev.msg);
            ++i;
        }
    }
    // Taken after the last drop and before the close, because the live count is asked of the open
    // queue.
    r.held = hosts::held_now(q);
    tarn_close(q);
    return pipe.put(&r, sizeof r) ? 0 : 12;
}

int send_batches(const std::function<void()> &ready)
{
    tarn_q q;
    if (!hosts::queue_open(sender_addr, &q))
        return 10;
    ready();
    for (const batch &b : batches) {
        for (uint32_t i = 0; i < b.count; ++i) {
            std::vector<uint8_t> bytes = harness::pattern(b.len, b.first_seed + i);
            plait_iovec piece{bytes.data(), b.len};
            uint32_t rc = plait_send(q, receiver_addr, opcode, &piece, 1, nullptr, nullptr);
            if (rc != PLAIT_OK) {
                std::fprintf(stderr, "send %u of %u bytes: %s\n", i, b.len, plait_result_name(rc));
                return 11;
            }
        }
    }
    tarn_close(q);
    return 0;
}

// The answer to the fragment at offset: a text that names it.
std::string answer_text(uint32_t offset)
{
    return "fragment at " + std::to_string(offset) + " taken";
}

// Answers every fragment of one synchronous message, then reports as receive_batches.
int answer_each_fragment(const hosts::report_pipe &pipe, uint32_t len,
                         const std::function<void()> &ready)
{
    tarn_q q;
    if (!hosts::queue_open(receiver_addr, &q))
        return 10;
    ready();
    rx_report r{};
    // Ends at the first whole or wrong message; the limit of 100 stops a run in which fragments
    // keep being refused.
    for (int i = 0; i < 100 && r.whole + r.wrong == 0; ++i) {
        tarn_msg m;
        // Received directly, not with rx_next, which would gather the fragment before its token
        // and header could be looked at.
        if (tarn_recv(q, &m, 30000) != 0)
            return 11;
        if (tarn_rr_token_get(&m) == 0) {
            ++r.wrong; // every fragment of a synchronous sender asks for an answer
            tarn_drop(q, &m);
            continue;
        }
        PLAIT_HDR h{};
        // The offset is read before gathering, since after the last fragment m stands for the
        // whole message.
        plait_hdr_get(&m, &h);
        uint32_t rc = plait_gather(q, &m, nullptr);
        std::string text = answer_text(h.frag_offset);
        plait_iovec piece{text.data(), static_cast<uint32_t>(text.size())};
        // Sent whatever the gather returned, and before any drop, because the answer is addressed
        // through m.
        if (plait_send_response(q, &piece, 1, nullptr, &m, nullptr) != PLAIT_OK)
            return 12;
        // An incomplete result needs no drop: the library has absorbed the fragment.
        if (rc == PLAIT_OK) {
            ++(hosts::payload_is(q, &m, len, 7) ? r.whole : r.wrong);
            plait_drop(q, &m);
        } else if (rc != PLAIT_ERR_INCOMPLETE) {
            ++r.refused;
            plait_drop(q, &m);
        }
    }
    r.held = hosts::held_now(q);
    tarn_close(q);
    return pipe.put(&r, sizeof r) ? 0 : 13;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define CLUSTER_OR_SKIP(cl)                                                                        \
    if (!(cl).ok())                                                                                \
    GTEST_SKIP() << (cl).why()

} // namespace

TEST(HostsTransfer, LargeAndManySmallMessagesArriveByteForByte)
{
    hosts::network net(2);
    hosts::cluster cl(net, {sender_addr.node, receiver_addr.node}, {sender_host, receiver_host});
    CLUSTER_OR_SKIP(cl);
    hosts::report_pipe pipe;
    e2e::child rx = cl.run(receiver_host, [&](const std::function<void()> &ready) {
        return receive_batches(pipe, ready);
    });
    // The sender starts only once the receiver's queue is open.
    ASSERT_TRUE(e2e::child_ready(rx));
    e2e::child tx = cl.run(sender_host, send_batches);
    EXPECT_EQ(e2e::child_wait(tx, 240000), 0);
    rx_report r{};
    ASSERT_TRUE(pipe.get(&r, sizeof r, 240000));
    EXPECT_EQ(e2e::child_wait(rx), 0);
    // One message of 64 MiB and 10000 of 1000 bytes.
    EXPECT_EQ(r.whole, 10001u);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_EQ(r.refused, 0u);
    hosts::nothing_held_expect(r.held);
}

TEST(HostsTransfer, ASynchronousOpcodeIsAnsweredFragmentByFragment)
{
    hosts::network net(2);
    hosts::cluster cl(net, {sender_addr.node, receiver_addr.node}, {sender_host, receiver_host});
    CLUSTER_OR_SKIP(cl);
    // Three full fragments and a fourth of 17 bytes, at offsets 0, 1, 2 and 3 times
    // PLAIT_MAX_FRAG_DATA.
    const uint32_t len = 3 * PLAIT_MAX_FRAG_DATA + 17;
    hosts::report_pipe pipe;
    e2e::child rx = cl.run(receiver_host, [&](const std::function<void()> &ready) {
        return answer_each_fragment(pipe, len, ready);
    });
    ASSERT_TRUE(e2e::child_ready(rx));
    e2e::child tx = cl.run(sender_host, [&](const std::function<void()> &) {
        tarn_q q;
        // Set before the send, so that each fragment carries the token the receiver checks for.
        if (!hosts::queue_open(sender_addr, &q) || tarn_options_set(q, opcode, TARN_OPT_SYNC) != 0)
            return 10;
        std::vector<uint8_t> bytes = harness::pattern(len, 7);
        plait_iovec piece{bytes.data(), len};
        tarn_msg rec{};
        if (plait_send(q, receiver_addr, opcode, &piece, 1, &rec, nullptr) != PLAIT_OK)
            return 11;
        // The last fragment's answer is ours, gathered into the record.
        const std::string want = answer_text(3 * PLAIT_MAX_FRAG_DATA);
        const char *got = static_cast<const char *>(plait_payload_get(q, &rec));
        // The null test comes before the string is built, and the size is passed because the
        // payload carries no terminator.
        if (tarn_msg_type_get(&rec) != TARN_MSG_RESPONSE || got == nullptr ||
            std::string(got, plait_payload_size(q, &rec)) != want)
            return 12;
        // The record is dropped first; only then must the queue's live count and the bucket table
        // be at zero.
        if (plait_drop(q, &rec) != 0 || tarn_live_count(q) != 0 || ordtab_size(&plait_table) != 0)
            return 13;
        tarn_close(q);
        return 0;
    });
    EXPECT_EQ(e2e::child_wait(tx, 60000), 0);
    rx_report r{};
    ASSERT_TRUE(pipe.get(&r, sizeof r, 60000));
    EXPECT_EQ(e2e::child_wait(rx), 0);
    EXPECT_EQ(r.whole, 1u);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_EQ(r.refused, 0u);
    hosts::nothing_held_expect(r.held);
}
