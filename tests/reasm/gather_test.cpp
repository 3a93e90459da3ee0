// Gathering fragments over the real transport: completion, order, rejections.
#include "reasm_fixture.h"

#include "mem/alloc.h"
#include "mem/stream.h"

using harness::frag;
using harness::message_frags;
using harness::pattern;
using harness::traced_has;
using harness::traced_starting;

// A message that fits in one fragment goes through the whole cycle in one call: the bucket is
// opened, filled and completed, and the message passed in becomes the handle for reading and
// dropping it.
TEST_F(Reasm, SingleFragmentCompletesInOneCall)
{
    frag f = message_frags(1000, 1000, 1)[0];
    tarn_msg m;
    ASSERT_EQ(gather(f, &m), PLAIT_OK);
    plait_bucket *b = bucket_of(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->num_frags, 1u);
    // A complete bucket carries the local id of the fragment that completed it, which ties that
    // message to the payload.
    EXPECT_EQ(b->local_id, tarn_msg_local_id(&m));
    // The first fragment's message id doubles as the relate id of the whole message. Here the
    // first fragment is also the last, so both getters below return the same value.
    EXPECT_EQ(b->relate_id, last_msg_id);
    EXPECT_EQ(plait_payload_size(rx.q(), &m), 1000u);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m), f.data.data(), 1000), 0);
    EXPECT_EQ(plait_relate_id_get(rx.q(), &m), last_msg_id);
    EXPECT_EQ(plait_msg_id_get(rx.q(), &m), last_msg_id);

    // Resetting here leaves just the lines of the drop in the trace, so their number can be
    // checked exactly.
    harness::trace_reset();
    EXPECT_EQ(plait_drop(rx.q(), &m), 0u);
    ASSERT_EQ(harness::traced().size(), 1u);
    EXPECT_EQ(harness::traced()[0].level, 1);
    EXPECT_EQ(harness::traced()[0].text.rfind("(PLAIT) Dropping mesg:", 0), 0u);
}

TEST_F(Reasm, IntermediateFragmentsMayArriveInAnyOrder)
{
    // 4000 bytes in pieces of 1000 give fragments 0 to 3, with fragment 3 flagged as last.
    auto frags = message_frags(4000, 1000, 2);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    // The messages in m are indexed by fragment number, while rc is in order of arrival. With {0,
    // 2, 1, 3}, rc[1] is the result for fragment 2, whose message is m[2].
    gather_order(frags, {0, 2, 1, 3}, &m, &rc);
    EXPECT_EQ(rc, (std::vector<uint32_t>{PLAIT_ERR_INCOMPLETE, PLAIT_ERR_INCOMPLETE,
                                         PLAIT_ERR_INCOMPLETE, PLAIT_OK}));
    auto want = pattern(4000, 2);
    ASSERT_EQ(plait_payload_size(rx.q(), &m[3]), 4000u);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m[3]), want.data(), 4000), 0);
    // Only the completing fragment is the handle of the message.
    EXPECT_EQ(plait_payload_get(rx.q(), &m[1]), nullptr);
    EXPECT_EQ(plait_payload_size(rx.q(), &m[1]), 0u);
    // The getter reports a missing bucket through its return value, so the error code comes back
    // in place of an id.
    EXPECT_EQ(plait_relate_id_get(rx.q(), &m[1]), PLAIT_ERR_NO_BUCKET);

    harness::trace_reset();
    // The relate id has to be read before the drop, since the bucket that supplies it goes with
    // the message. The second reset then discards whatever the read traced.
    uint32_t relate = plait_relate_id_get(rx.q(), &m[3]);
    harness::trace_reset();
    EXPECT_EQ(plait_drop(rx.q(), &m[3]), 0u);
    auto lines = traced_starting("(PLAIT) Dropping mesg:");
    ASSERT_EQ(lines.size(), 4u);
    // Dropping the handle traces one line per stored fragment: the first three at level 2 and the
    // final one at level 1, the level a single-fragment message gets.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].level, i < 3 ? 2 : 1);
        // Including the newline makes the match exact; without it, relate id 12 would also be
        // found in a line for 123.
        EXPECT_NE(lines[i].text.find("relate_id:" + std::to_string(relate) + "\n"),
                  std::string::npos);
    }
}

// Fragment 2 carries the last flag but arrives when just one of the two fragments before it is
// held. That gives up the whole message, so fragment 1 then finds no bucket to join.
TEST_F(Reasm, LastBeforeIntermediatesReleasesTheMessage)
{
    auto frags = message_frags(3000, 1000, 3);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    gather_order(frags, {0, 2, 1}, &m, &rc);
    EXPECT_EQ(rc, (std::vector<uint32_t>{PLAIT_ERR_INCOMPLETE, PLAIT_ERR_OUT_OF_ORDER,
                                         PLAIT_ERR_UNKNOWN_FRAG}));
    EXPECT_EQ(traced_starting("Recieved Last fragment before intermediate fragments.").size(), 1u);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    // The first was released with its bucket; the other two are still the caller's.
    EXPECT_EQ(tarn_drop(rx.q(), &m[0]), -1);
    EXPECT_EQ(tarn_drop(rx.q(), &m[1]), 0);
    EXPECT_EQ(tarn_drop(rx.q(), &m[2]), 0);
}

// The refusal must come before any side effect of a new first fragment: the older unfinished
// message from the same source survives, and the sender's card state is not recorded.
TEST_F(Reasm, FirstFragmentMarkedLastOfSeveralIsRefusedBeforeCleanUp)
{
    auto stale = message_frags(2000, 1000, 4);
    tarn_msg s;
    ASSERT_EQ(gather(stale[0], &s), PLAIT_ERR_INCOMPLETE);
    // One fragment holds all 2000 bytes and is flagged last; raising total_frags to 2 makes it
    // contradict itself as both the first and the last of several.
    frag f = message_frags(2000, 2000, 5)[0];
    f.total_frags = 2;
    f.card_state = PLAIT_CARD_ACTIVE;
    tarn_msg m;
    EXPECT_EQ(gather(f, &m), PLAIT_ERR_OUT_OF_ORDER);
    EXPECT_EQ(traced_starting("Received a out of order fragment.").size(), 1u);
    EXPECT_EQ(ordtab_size(&plait_table), 1u); // the stale bucket stays
    // The active card state would have stored the sender's node here had the fragment got past the
    // order check.
    EXPECT_EQ(src_act_node, 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    EXPECT_EQ(plait_drop(rx.q(), &s), 0u);
}

// Extension TLVs are checked later than the fragment order. By then the older message has been
// cleaned up and the card state recorded, so this refusal leaves traces that the previous test's
// does not.
TEST_F(Reasm, ExtensionTlvsRefuseAFirstFragmentButNotALaterOne)
{
    auto stale = message_frags(2000, 1000, 6);
    tarn_msg s;
    ASSERT_EQ(gather(stale[0], &s), PLAIT_ERR_INCOMPLETE);

    auto frags = message_frags(2000, 1000, 7);
    frags[0].ext = {0, 1, 0, 4, 0, 9, 0, 0}; // one TLV, empty value: 8 bytes
    frags[0].card_state = PLAIT_CARD_STANDBY;
    tarn_msg m;
    EXPECT_EQ(gather(frags[0], &m), PLAIT_ERR_NO_PAYLOAD);
    EXPECT_TRUE(traced_has(3, "(PLAIT):Found a Unknown header\n"));
    EXPECT_TRUE(traced_has(3, "(PLAIT) Drop issued while freeing incomplete messages\n"));
    // The standby node is set even though the fragment that announced it was refused.
    EXPECT_EQ(src_std_node, tx.addr().node);
    // Zero shows two things: the stale bucket was released, and the refused fragment left no
    // bucket of its own.
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    // The sender gets a reject message back. It is taken off the tx queue and dropped here so that
    // it does not linger into the second half of the test.
    tarn_msg reject = tx.recv();
    EXPECT_EQ(tarn_msg_type_get(&reject), TARN_MSG_REJECT);
    tarn_drop(tx.q(), &reject);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);

    // A later fragment's array is skipped by its size.
    frags[0].ext = {0, 0, 0, 0};
    // The same eight bytes now sit in front of fragment 1's data. If they were not skipped, bytes
    // 1000 to 1999 of the payload would be shifted and the comparison below would fail.
    frags[1].ext = {0, 1, 0, 4, 0, 9, 0, 0};
    std::vector<tarn_msg> msgs;
    std::vector<uint32_t> rc;
    EXPECT_EQ(gather_order(frags, {0, 1}, &msgs, &rc), PLAIT_OK);
    auto want = pattern(2000, 7);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &msgs[1]), want.data(), 2000), 0);
    plait_drop(rx.q(), &msgs[1]);
}

TEST_F(Reasm, UserDataComesFromTheFirstFragment)
{
    auto frags = message_frags(2000, 1000, 8);
    uint32_t first = 0xABCD, later = 0x1234;
    tarn_msg m0, m1;
    ASSERT_EQ(gather(frags[0], &m0, &first), PLAIT_ERR_INCOMPLETE);
    // A later fragment finds its bucket through the first fragment's message id. It must be copied
    // before the next gather, which overwrites last_msg_id.
    frags[1].relate_id = last_msg_id;
    ASSERT_EQ(gather(frags[1], &m1, &later), PLAIT_OK);
    // The value passed with the completing fragment, 0x1234, is ignored; the bucket keeps what was
    // given when it was opened.
    EXPECT_EQ(bucket_of(m1)->user_data, 0xABCDu);
    plait_drop(rx.q(), &m1);
}

// What no fragment has written reads as zeros, also in a block that the pool hands out
// again after a message filled it, and every byte that a fragment wrote is that
// fragment's: for a buffer from the pool, and for one too large for the cache, which is
// written past it.
TEST_F(Reasm, ALargeBufferReadsZeroWhereNoFragmentWroteYet)
{
    const uint32_t chunk = PLAIT_MAX_FRAG_DATA;
    for (const uint32_t len : {static_cast<uint32_t>(plait::mem_large_min) + 3 * chunk + 1001,
                               static_cast<uint32_t>(plait::stream_min) + 1001}) {
        // Restarted for each length, because the two sizes come from different blocks; reuse is
        // expected just between the two seeds of one length.
        uint8_t *first_buffer = nullptr;
        // The second seed fills the message with different data, so bytes left over from the first
        // message would show up as a mismatch instead of passing by chance.
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << len << " bytes, seed " << seed);
            auto frags = message_frags(len, chunk, seed);
            const size_t n = frags.size();
            std::vector<tarn_msg> m(n);
            uint32_t relate = 0;
            // Sends fragment i under the relate id of fragment 0, which therefore has to go first:
            // its message id is saved in relate for all the others.
            auto send = [&](size_t i) {
                frag f = frags[i];
                if (i != 0)
                    f.relate_id = relate;
                uint32_t rc = gather(f, &m[i]);
                if (i == 0)
                    relate = last_msg_id;
                return rc;
            };
            ASSERT_EQ(send(0), PLAIT_ERR_INCOMPLETE);
            // Skipping fragment 1 leaves a hole between two written chunks, besides the unwritten
            // tail after fragment 2.
            ASSERT_EQ(send(2), PLAIT_ERR_INCOMPLETE);
            ASSERT_EQ(ordtab_size(&plait_table), 1u);
            // The message is still incomplete, so no handle leads to its payload yet. The bucket
            // is fetched from the table by position, counted from 1, which is unambiguous because
            // the table holds exactly one.
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
            if (first_buffer != nullptr) {
                EXPECT_EQ(b->payload, first_buffer) << "the second message reuses the block";
            }
            first_buffer = b->payload;

            const auto want = pattern(len, seed);
            // The expected picture is all zeros except for two chunks: 0 up to chunk, and 2 *
            // chunk up to 3 * chunk. The comparison covers the full length, so both the hole and
            // the tail are checked.
            std::vector<uint8_t> expect(len, 0);
            std::memcpy(expect.data(), want.data(), chunk);
            std::memcpy(expect.data() + 2 * chunk, want.data() + 2 * chunk, chunk);
            EXPECT_EQ(std::memcmp(b->payload, expect.data(), len), 0);

            // The rest arrives in descending order. With n = 6 the full order is 0, 2, 4, 3, 1, 5.
            // The loop stops at 1, as fragment 0 is already in and an unsigned index could not go
            // below zero.
            for (size_t i = n - 2; i >= 1; --i) {
                // Fragment 2 is already stored; sending it again would be refused as a duplicate.
                if (i != 2) {
                    ASSERT_EQ(send(i), PLAIT_ERR_INCOMPLETE);
                }
            }
            // The fragment flagged last has to come after all the others, or the message would be
            // released as out of order.
            ASSERT_EQ(send(n - 1), PLAIT_OK);
            ASSERT_EQ(plait_payload_size(rx.q(), &m[n - 1]), len);
            EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m[n - 1]), want.data(), len), 0);
            // This drop returns the buffer to the pool, which is what lets the second seed get the
            // same block.
            EXPECT_EQ(plait_drop(rx.q(), &m[n - 1]), 0u);
        }
    }
}

// Zero bytes is a valid message: it completes and has a bucket, so a null payload here means
// empty, whereas for an unknown handle the bucket itself is missing.
TEST_F(Reasm, EmptyMessageHasNoPayloadBuffer)
{
    frag f; // total_len 0, one fragment, last
    tarn_msg m;
    ASSERT_EQ(gather(f, &m), PLAIT_OK);
    plait_bucket *b = bucket_of(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->payload, nullptr);
    EXPECT_EQ(b->payload_len, 0u);
    EXPECT_EQ(plait_payload_get(rx.q(), &m), nullptr);
    EXPECT_EQ(plait_payload_size(rx.q(), &m), 0u);
    plait_drop(rx.q(), &m);
}

TEST_F(Reasm, MessagesThatCannotBeReadStayTheCallers)
{
    struct {
        const char *name;
        // TARN_FAULT_OP_COUNT, which is no operation, stands for a case that arms no fault.
        tarn_fault_op fault;
        uint8_t opc_ver;
        uint32_t result;
        // Null skips the check inside the loop; that case's line is compared in full after it.
        const char *line;
    } cases[] = {
        {"no source", TARN_FAULT_SADDR_GET, PLAIT_OPC_VER_MARK, PLAIT_ERR_NO_SADDR,
         "(PLAIT):Unable to get saddr\n"},
        {"no payload", TARN_FAULT_PAYLOAD_GET, PLAIT_OPC_VER_MARK, PLAIT_ERR_NO_PAYLOAD,
         "(PLAIT):Unknown header\n"},
        {"no marker", TARN_FAULT_OP_COUNT, 0x03, PLAIT_ERR_NOT_PLAIT, nullptr},
    };
    for (const auto &c : cases) {
        // Resetting at the start of each round, not at its end, keeps the lines of the last case
        // for the check after the loop. The case without the marker must therefore stay last in
        // the table.
        harness::trace_reset();
        frag f;
        f.opc_ver = c.opc_ver;
        tarn_msg m = harness::frag_send(tx, rx, f);
        // The fault is armed after the message has been sent and received, so that it hits
        // plait_gather and not the harness.
        if (c.fault != TARN_FAULT_OP_COUNT)
            tarn_fault_arm(c.fault, 1, -1, EINVAL);
        EXPECT_EQ(plait_gather(rx.q(), &m, nullptr), c.result) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(traced_has(3, c.line)) << c.name;
        }
        // Faults are cleared before the drop, whose result of 0 has to show that the message still
        // belonged to the caller.
        tarn_fault_clear_all();
        EXPECT_EQ(tarn_drop(rx.q(), &m), 0) << c.name;
    }
    // The version printed as 0x3 is the opc_ver of the last case.
    EXPECT_EQ(harness::traced().back().text,
              "(PLAIT):Not a plait message:Source(Node:64 SAP:200) Opcode:7 Opcode Version:0x3\n");
}

// Crafted fragments that do not fit: each is refused with its result, stays the caller's,
// and the message it claims to belong to still completes from its real fragments.
TEST_F(Reasm, FragmentsThatDoNotFitAreRefused)
{
    // Each case starts from a well-formed fragment, which craft then damages, so the result can be
    // put down to that one change.
    struct bad {
        const char *name;
        int target; // -1: a first fragment of its own; else replaces fragment 1 of 3
        uint32_t result;
        void (*craft)(frag &);
    };
    const bad cases[] = {
        {"payload shorter than the fixed header", -1, PLAIT_ERR_NO_PAYLOAD,
         [](frag &f) { f.payload_cut = 20; }},
        {"TLV array past the payload", -1, PLAIT_ERR_NO_PAYLOAD,
         [](frag &f) {
             f.ext = {0, 1, 0, 100};
         }},
        {"frag_size past the payload", -1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.frag_size = f.data.size() + 1; }},
        {"first fragment announcing no fragments", -1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.total_frags = 0; }},
        {"more fragments than bytes", -1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) {
             // 701 fragments for 700 bytes cannot work, since each fragment of several must carry
             // at least one byte. The last flag is cleared because a first fragment flagged last
             // of several is refused earlier, as out of order.
             f.total_frags = f.total_len + 1;
             f.is_last = 0;
         }},
        {"first fragment naming another source SAP", -1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.src_sap = 999; }},
        {"one fragment short of its total", -1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.total_len += 5; }},
        {"offset + size past total_len", 1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.frag_offset = 2500; }},
        {"offset + size wrapping 32 bits", 1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.frag_offset = 0xFFFFFF00u; }},
        {"total_len disagrees with the bucket", 1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.total_len = 4000; }},
        {"total_frags disagrees with the bucket", 1, PLAIT_ERR_BAD_FRAG,
         [](frag &f) { f.total_frags = 4; }},
        {"empty later fragment", 1, PLAIT_ERR_BAD_FRAG, [](frag &f) { f.data.clear(); }},
        {"overlap with the first fragment", 1, PLAIT_ERR_DUP_FRAG,
         [](frag &f) { f.frag_offset = 500; }},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.name);
        auto frags = message_frags(3000, 1000, 9);
        std::vector<tarn_msg> m(3);
        tarn_msg odd;
        // A crafted first fragment has no bucket to join, so the check is that none was left
        // behind: the table must be empty afterwards.
        if (c.target < 0) {
            frag f = message_frags(700, 700, 10)[0];
            c.craft(f);
            EXPECT_EQ(gather(f, &odd), c.result);
            EXPECT_EQ(tarn_drop(rx.q(), &odd), 0);
            EXPECT_EQ(ordtab_size(&plait_table), 0u);
            continue;
        }
        ASSERT_EQ(gather(frags[0], &m[0]), PLAIT_ERR_INCOMPLETE);
        // Saved at once, because gathering the crafted fragment changes last_msg_id.
        uint32_t relate = last_msg_id;
        // A copy is crafted, so frags[1] stays intact for the real delivery. Undamaged it covers
        // bytes 1000 to 1999 of 3000. Offset 2500 would end at 3500, and 0xFFFFFF00 plus 1000
        // wraps to 744, which looks in range unless the sum is checked for overflow.
        frag f = frags[1];
        // The relate id is set so that the crafted fragment really reaches the open bucket and is
        // judged against what that holds.
        f.relate_id = relate;
        c.craft(f);
        EXPECT_EQ(gather(f, &odd), c.result);
        EXPECT_EQ(tarn_drop(rx.q(), &odd), 0);
        // If the refused fragment had been counted or had marked its bytes as received, one of
        // these two would get a different result.
        for (int i : {1, 2}) {
            frags[i].relate_id = relate;
            EXPECT_EQ(gather(frags[i], &m[i]), i == 2 ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
        }
        auto want = pattern(3000, 9);
        EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m[2]), want.data(), 3000), 0);
        EXPECT_EQ(plait_drop(rx.q(), &m[2]), 0u);
    }
}

TEST_F(Reasm, ARepeatedFragmentIsRefusedAndTheMessageStillCompletes)
{
    // Fragments 0 and 1 are stored, then fragment 1 is sent a second time, as a new transport
    // message with the same offset and data.
    auto frags = message_frags(3000, 1000, 11);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    gather_order(frags, {0, 1}, &m, &rc);
    frag dup = frags[1];
    dup.relate_id = relate_;
    tarn_msg again;
    // Counted, it would bring the bucket to its three fragments with a hole in it.
    EXPECT_EQ(gather(dup, &again), PLAIT_ERR_DUP_FRAG);
    EXPECT_TRUE(
        harness::traced_starting("(PLAIT):Fragment repeats data already gathered:").size() == 1);
    EXPECT_EQ(tarn_drop(rx.q(), &again), 0);
    frags[2].relate_id = relate_;
    // Completion at this point shows that the repeat neither took the third slot nor disturbed the
    // bytes already stored.
    ASSERT_EQ(gather(frags[2], &m[2]), PLAIT_OK);
    auto want = pattern(3000, 11);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m[2]), want.data(), 3000), 0);
    plait_drop(rx.q(), &m[2]);
}

TEST_F(Reasm, OnlyAWholeMessageCompletes)
{
    // A last flag other than 1 on a fragment that leaves a hole does not complete.
    auto frags = message_frags(4000, 1000, 12);
    // The value 1 at this early position would release the message, as when the last fragment
    // overtakes the others. With 2 the fragment is stored like any other and completion waits for
    // the rest.
    frags[3].is_last = 2;
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    gather_order(frags, {0, 3, 1, 2}, &m, &rc);
    EXPECT_EQ(rc, (std::vector<uint32_t>{PLAIT_ERR_INCOMPLETE, PLAIT_ERR_INCOMPLETE,
                                         PLAIT_ERR_INCOMPLETE, PLAIT_OK}));
    auto want = pattern(4000, 12);
    // Fragment 2 arrived fourth and filled the message, so it is the handle even though fragment 3
    // holds the end of the data.
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m[2]), want.data(), 4000), 0);
    // Completed by the count, with a fragment whose flag is 0: its drop finds the bucket.
    EXPECT_EQ(plait_drop(rx.q(), &m[2]), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    // The drop of the handle already released these three, so the transport no longer knows them.
    for (int i : {0, 1, 3})
        EXPECT_EQ(tarn_drop(rx.q(), &m[static_cast<size_t>(i)]), -1) << "released once";
}

TEST_F(Reasm, ALastFlagOtherThanOneCompletesAWholeMessage)
{
    auto frags = message_frags(2000, 1000, 13);
    // Once all bytes are present, an unusual flag value does not hinder completion, nor the
    // release of the other fragments on drop.
    frags[1].is_last = 7;
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    EXPECT_EQ(gather_order(frags, {0, 1}, &m, &rc), PLAIT_OK);
    EXPECT_EQ(plait_drop(rx.q(), &m[1]), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m[0]), -1) << "released with its bucket";
}

// The pieces cover 0 to 999, 1000 to 1499 and 1500 to 1999: three fragments of three, but 2000
// bytes of 3000. No slot is left for the missing bytes, so the message can never complete and is
// given up.
TEST_F(Reasm, AFragmentTakingTheLastSlotWithBytesMissingReleasesTheMessage)
{
    auto frags = message_frags(3000, 1000, 14);
    frags[1].data.resize(500);
    frags[2].frag_offset = 1500;
    frags[2].data.resize(500);
    // Without the last flag, it is the fragment count alone that ends the message.
    frags[2].is_last = 0;
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    // gather_order returns the result of the final fragment it sent.
    EXPECT_EQ(gather_order(frags, {0, 1, 2}, &m, &rc), PLAIT_ERR_BAD_FRAG);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m[2]), 0) << "the refused fragment stays the caller's";
}

// An unfinished message can be dropped through any fragment its bucket holds. The transport then
// knows neither fragment, so each was released with the bucket and must not be dropped again.
TEST_F(Reasm, DroppingAnyStoredFragmentReleasesTheWholeMessageOnce)
{
    auto frags = message_frags(3000, 1000, 15);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    gather_order(frags, {0, 1}, &m, &rc);
    EXPECT_EQ(plait_drop(rx.q(), &m[0]), 0u); // not the last stored one
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m[0]), -1);
    EXPECT_EQ(tarn_drop(rx.q(), &m[1]), -1);
}

TEST_F(Reasm, DroppingAMessageTheBucketDoesNotHoldLeavesTheBucket)
{
    auto frags = message_frags(2000, 1000, 16);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    gather_order(frags, {0}, &m, &rc);
    tarn_msg refused;
    // A refused fragment keys the gathering bucket, yet its drop releases it alone.
    frag overlap = frags[1];
    overlap.relate_id = relate_;
    // Bytes 100 to 1099 overlap the stored 0 to 999.
    overlap.frag_offset = 100;
    ASSERT_EQ(gather(overlap, &refused), PLAIT_ERR_DUP_FRAG);
    EXPECT_EQ(plait_drop(rx.q(), &refused), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);
    frags[1].relate_id = relate_;
    // The proper fragment 1 still finds the bucket and completes it, which would fail had the drop
    // above taken the bucket along.
    ASSERT_EQ(gather(frags[1], &m[1]), PLAIT_OK);
    EXPECT_EQ(plait_drop(rx.q(), &m[1]), 0u);
}

TEST_F(Reasm, TableRefusalsLeaveNothingBehind)
{
    // A new bucket the table refuses is freed.
    ordtab_fault_set(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
    // The insertion that fails is the first one, which puts the new bucket into the table.
    frag single = message_frags(100, 100, 17)[0];
    tarn_msg m;
    EXPECT_EQ(gather(single, &m), PLAIT_ERR_NOMEM);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);

    // A single fragment whose re-keying is refused: its fresh bucket goes too.
    ordtab_fault_set(ORDTAB_FAULT_ADD, 2, ORDTAB_ERR_NOMEM);
    // A single-fragment message is inserted twice, once when opened and once under its new key on
    // completion. Failing the second insertion hits the re-keying.
    EXPECT_EQ(gather(single, &m), PLAIT_ERR_NOMEM);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);

    // A completing fragment whose re-keying is refused: the bucket is kept, gathering, and
    // the same fragment completes it when delivered again.
    auto frags = message_frags(2000, 1000, 18);
    std::vector<tarn_msg> ms;
    std::vector<uint32_t> rc;
    gather_order(frags, {0}, &ms, &rc);
    // The bucket went into the table before the fault was armed, so the first insertion counted
    // from here is already the re-keying. Putting the bucket back under its old key is the next
    // one, and it succeeds.
    ordtab_fault_set(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
    frags[1].relate_id = relate_;
    EXPECT_EQ(gather(frags[1], &m), PLAIT_ERR_NOMEM);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);
    // The refused attempt must have been undone completely; a slot or byte range still marked as
    // taken would make this a duplicate.
    ASSERT_EQ(gather(frags[1], &m), PLAIT_OK);
    auto want = pattern(2000, 18);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m), want.data(), 2000), 0);
    plait_drop(rx.q(), &m);

    // Both insertions refused: the bucket is released whole.
    gather_order(frags, {0}, &ms, &rc);
    // A sticky fault also fails the attempt to put the bucket back, so it cannot stay in the table
    // and is released with the fragment it held.
    ordtab_fault_set_sticky(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
    frags[1].relate_id = relate_;
    EXPECT_EQ(gather(frags[1], &m), PLAIT_ERR_NOMEM);
    ordtab_fault_clear_all();
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &ms[0]), -1);
    // The completing fragment was refused, so it is not released with the bucket and remains the
    // caller's.
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
}

// Every allocation of gathering fails in turn: each gives its result and line, nothing
// leaks, and the message is gathered whole once allocations succeed again.
TEST_F(Reasm, EachAllocationFailureIsReportedAndLeaksNothing)
{
    // The lines stand in the order of the allocations, so the failure of allocation n must trace
    // lines[n - 1].
    const char *lines[] = {"(PLAIT):Failed to allocated memory for plait header\n",
                           "(PLAIT):Failed to allocate memory for plait bucket\n",
                           "(PLAIT):Failed to allocate memory for payload\n",
                           "(PLAIT):Failed to allocate memory for plait message ref list\n"};
    frag single = message_frags(500, 500, 19)[0];
    // The loop has no fixed end: it stops at the first n that gathering does not reach. With four
    // allocations that is n = 5, where the call succeeds.
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        harness::trace_reset();
        tarn_msg m = harness::frag_send(tx, rx, single);
        // Armed after the send, so that allocations are counted from the start of plait_gather.
        plait::testing::alloc_fault_set(n, false);
        uint32_t rc = plait_gather(rx.q(), &m, nullptr);
        // Read before the fault is switched off below, while the counter still belongs to this
        // call.
        bool reached = plait::testing::alloc_fault_calls() >= n;
        plait::testing::alloc_fault_set(0, false);
        if (!reached) {
            ASSERT_EQ(rc, PLAIT_OK);
            EXPECT_EQ(n, 5u) << "allocations of a single-fragment message";
            plait_drop(rx.q(), &m);
            break;
        }
        // Also guards the index below: a fifth failing allocation would otherwise read past the
        // end of lines.
        ASSERT_LE(n, 4u);
        EXPECT_EQ(rc, PLAIT_ERR_NOMEM);
        EXPECT_TRUE(traced_has(3, lines[n - 1]));
        EXPECT_EQ(ordtab_size(&plait_table), 0u);
        EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    }
}
