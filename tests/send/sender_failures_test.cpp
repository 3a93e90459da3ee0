// How a send fails: the transport refusing a fragment or the release of a record, and
// each allocation of a plain and of a compressed send failing in turn. Every failure ends
// the send at once with nothing leaked.
#include "sender_fixture.h"

using harness::traced_has;
using harness::traced_starting;

// The third of five fragments is refused: two have gone out, no later one does, and the
// result carries the transport's error.
TEST_F(Sender, SendFailureMidMessageStopsIt)
{
    payload p({4 * max + 10});
    for (bool callers_record : {false, true}) {
        SCOPED_TRACE(callers_record ? "caller's record" : "own record");
        harness::trace_reset();
        tarn_msg rec{};
        ASSERT_EQ(tarn_fault_arm(TARN_FAULT_SEND, 3, -1, EPIPE), 0);
        uint32_t rc = plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(),
                                 callers_record ? &rec : nullptr, nullptr);
        tarn_fault_clear_all();
        EXPECT_EQ(rc, transport_code(EPIPE));
        EXPECT_EQ(tarn_errno_get(tx.q()), EPIPE);
        EXPECT_TRUE(traced_has(3, "(PLAIT):tarn_send() failed\n"));
        EXPECT_TRUE(traced_starting("(PLAIT): Last fragment").empty());
        EXPECT_EQ(tarn_live_count(tx.q()), 0u) << "records of the sent fragments kept";

        auto frags = receive(2);
        EXPECT_TRUE(rx.idle()) << "a fragment after the failed one was sent";
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(frags[i].frag_offset, i * max);
            EXPECT_EQ(frags[i].frag_size, max);
            EXPECT_EQ(frags[i].total_frags, 5u);
            EXPECT_EQ(frags[i].is_last, 0u);
        }
        discard(frags);
    }

    // A compressed send releases its compression buffer on the way out too.
    payload z = payload::of({nibbles(400000, 5)});
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_SEND, 2, -1, EPIPE), 0);
    EXPECT_EQ(plait_send_compressed(tx.q(), rx.addr(), opc, z.iov(), z.count(), nullptr, nullptr),
              transport_code(EPIPE));
    tarn_fault_clear_all();
    auto frags = receive(1);
    EXPECT_TRUE(rx.idle());
    EXPECT_EQ(frags[0].flags, PLAIT_FLAG_COMPRESSED);
    EXPECT_GT(frags[0].total_frags, 1u);
    discard(frags);
}

TEST_F(Sender, NotificationWithoutPeerFails)
{
    payload p({10});
    EXPECT_EQ(plait_send_notify(tx.q(), opc, p.iov(), p.count(), nullptr),
              transport_code(ENOTCONN));
    EXPECT_TRUE(traced_has(3, "(PLAIT):tarn_send() failed\n"));
}

// Releasing a sent fragment's record fails: the send ends there with the transport's
// error, and the record that could not be released is still the caller's.
TEST_F(Sender, DropFailureEndsTheSend)
{
    payload p({2 * max + 100});
    for (uint32_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        harness::trace_reset();
        tarn_msg rec{};
        ASSERT_EQ(tarn_fault_arm(TARN_FAULT_DROP, nth, -1, EIO), 0);
        uint32_t rc = plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), &rec, nullptr);
        tarn_fault_clear_all();
        EXPECT_EQ(rc, transport_code(EIO));
        EXPECT_TRUE(
            traced_has(3, std::string("(PLAIT):") + std::strerror(EIO) + " tarn_drop() failed\n"));
        auto frags = receive(nth);
        EXPECT_TRUE(rx.idle()) << "a fragment after the failed release was sent";
        EXPECT_EQ(tarn_msg_id_get(&rec), frags.back().msg_id);
        EXPECT_EQ(tarn_live_count(tx.q()), 1u);
        EXPECT_EQ(tarn_drop(tx.q(), &rec), 0);
        discard(frags);
    }
}

// Each allocation of a send fails in turn, until the send succeeds: each failure is
// PLAIT_ERR_NOMEM with its line, or PLAIT_ERR_ZINIT without one when the compressor cannot
// start; it sends nothing, leaves the caller's attributes as they were and releases
// whatever the send had allocated.
TEST_F(Sender, EachAllocationFailureEndsTheSendCleanly)
{
    struct {
        const char *name;
        bool compressed;
        std::vector<const char *> lines; // one per allocation, in order
    } cases[] = {
        {"plain",
         false,
         {"(PLAIT):Not enough memory to allocate iovecs\n",
          "(PLAIT):Not enough memory to allocate header\n"}},
        // After the compression buffer, the compressor and the copy that joins the two
        // pieces for it: the compressor could not start (null: no line).
        {"compressed",
         true,
         {"(PLAIT):Not enough memory to allocate iovecs\n",
          "(PLAIT):Not enough memory to allocate compression iovecs\n",
          "(PLAIT): Not enough memory for compression buffer\n", nullptr, nullptr,
          "(PLAIT):Not enough memory to allocate header\n"}},
    };
    const size_t blocks = plait::testing::alloc_live();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        payload p = c.compressed ? payload::of({compressible(50000, 3), compressible(900, 4)})
                                 : payload({max + 1, 5});
        uint32_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LE(n, c.lines.size() + 1) << "more allocations than expected";
            harness::trace_reset();
            tarn_send_attrs attrs{};
            attrs.version = 1;
            plait::testing::alloc_fault_set(n, false);
            uint32_t rc = c.compressed ? plait_send_compressed(tx.q(), rx.addr(), opc, p.iov(),
                                                               p.count(), nullptr, &attrs)
                                       : plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(),
                                                    nullptr, &attrs);
            plait::testing::alloc_fault_set(0, false);
            if (rc == PLAIT_OK)
                break;
            ASSERT_LE(n, c.lines.size());
            const char *line = c.lines[n - 1];
            EXPECT_EQ(rc, line != nullptr ? PLAIT_ERR_NOMEM : PLAIT_ERR_ZINIT);
            if (line != nullptr) {
                EXPECT_TRUE(traced_has(3, line));
            }
            EXPECT_EQ(traced_starting("(PLAIT):Not enough").size() +
                          traced_starting("(PLAIT): Not enough").size(),
                      line != nullptr ? 1u : 0u);
            EXPECT_TRUE(traced_starting("(PLAIT):First fragment").empty());
            EXPECT_TRUE(rx.idle()) << "sent after a failed allocation";
            EXPECT_EQ(attrs.iov_count, 0u);
            EXPECT_EQ(attrs.opc_ver, 0u);
            EXPECT_EQ(plait::testing::alloc_live(), blocks) << "leaked";
        }
        EXPECT_EQ(n, c.lines.size() + 1);
        auto frags = receive(c.compressed ? 1 : 2);
        EXPECT_EQ(gather(frags), p.joined);
    }
}
