// Releasing messages with plait_drop: whichever stored fragment it is given, a message is
// released whole and once, and only that message, also when completed messages share a
// gathering key because their sender reused a relate id.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "harness.h"
#include "mem/alloc.h"

using harness::frag;
using harness::message_frags;
using harness::pattern;
using harness::traced_starting;

namespace {

// True while the transport still holds the message a record names.
bool live(const tarn_msg &m)
{
    return tarn_payload_get(&m) != nullptr;
}

// A sender as the receiver sees it: source, rr token (0: none) and sync event.
struct origin {
    tarn_addr src;
    uint32_t rr_token;
    uint32_t sync_event;
};

} // namespace

// On in-process queues, whose transport delivers any source address and rr token, so
// that one process plays senders that reuse relate ids. Every test ends with the table
// empty, no message held and no block of the library left allocated.
class Drop : public ::testing::Test {
  protected:
    void SetUp() override
    {
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    void TearDown() override
    {
        tarn_fault_clear_all();
        ordtab_fault_clear_all();
        EXPECT_EQ(ordtab_size(&plait_table), 0u) << "buckets left in the table";
        EXPECT_EQ(tarn_live_count(rx.q()), 0u) << "messages still held";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
    }

    // One message delivered as if o had sent it: its received records and gather results.
    struct message {
        std::vector<tarn_msg> m;
        std::vector<uint32_t> rc;
        uint32_t len = 0;
        uint32_t seed = 0;

        // A copy of the completing record, as the application holds it.
        tarn_msg handle() const { return m.back(); }
    };

    // Delivers f to rx as sent by o, under a fresh message id.
    tarn_msg inject(const origin &o, const frag &f)
    {
        std::vector<uint8_t> payload = harness::frag_bytes(f, o.src.sap);
        tarn_wire_hdr h{};
        h.msg_type = TARN_MSG_DATA;
        h.opc_ver = f.opc_ver;
        h.opc = f.opc;
        h.msg_id = ++msg_id_;
        h.rr_token = o.rr_token;
        h.sync_event = o.sync_event;
        h.src_node = o.src.node;
        h.src_sap = o.src.sap;
        EXPECT_EQ(
            tarn_test_inject(rx.q(), &h, payload.data(), static_cast<uint32_t>(payload.size())), 0);
        tarn_msg m{};
        EXPECT_EQ(tarn_recv(rx.q(), &m, 0), 0);
        return m;
    }

    // Gathers the fragments of a message of len bytes in pieces of chunk, in `order`
    // (all of them in turn when empty), as sent by o.
    message deliver(const origin &o, uint32_t len, uint32_t chunk, uint32_t seed,
                    std::vector<size_t> order = {})
    {
        message out;
        out.len = len;
        out.seed = seed;
        auto frags = message_frags(len, chunk, seed);
        if (order.empty())
            for (size_t i = 0; i < frags.size(); ++i)
                order.push_back(i);
        const uint32_t relate = o.rr_token != 0 ? o.rr_token : msg_id_ + 1;
        for (size_t i : order) {
            frag f = frags[i];
            if (f.frag_offset != 0)
                f.relate_id = relate;
            out.m.push_back(inject(o, f));
            out.rc.push_back(plait_gather(rx.q(), &out.m.back(), nullptr));
        }
        return out;
    }

    // The message reads whole through its handle.
    void expect_whole(const message &msg)
    {
        auto want = pattern(msg.len, msg.seed);
        tarn_msg h = msg.handle();
        ASSERT_EQ(plait_payload_size(rx.q(), &h), msg.len);
        auto *p = static_cast<const uint8_t *>(plait_payload_get(rx.q(), &h));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), p));
    }

    // Drops record i of msg: every record of the message is released, each once (one
    // drop line apiece), and the table holds one bucket less.
    void drop_expect_whole(const message &msg, size_t i)
    {
        const uint32_t before = ordtab_size(&plait_table);
        harness::trace_reset();
        tarn_msg given = msg.m[i];
        EXPECT_EQ(plait_drop(rx.q(), &given), PLAIT_OK);
        EXPECT_EQ(ordtab_size(&plait_table), before - 1);
        EXPECT_EQ(traced_starting("(PLAIT) Dropping mesg:").size(), msg.m.size());
        for (const tarn_msg &r : msg.m)
            EXPECT_FALSE(live(r)) << "a record of the message is still held";
    }

    // The bucket keyed by m with m's own local id, or null.
    plait_bucket *bucket_of(const tarn_msg &m)
    {
        for (uint32_t i = 1; i <= ordtab_size(&plait_table); ++i) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, i));
            if (b->local_id == tarn_msg_local_id(&m))
                return b;
        }
        return nullptr;
    }

    // Opened first and closed last: the queue lives in an in-process domain.
    struct domain {
        domain() { EXPECT_EQ(tarn_domain_set("mem:drop"), 0); }
        ~domain() { tarn_domain_set(nullptr); }
    } domain_;
    harness::queue rx{{0x01000000, 100}};
    uint32_t msg_id_ = 1000;

  private:
    size_t blocks_ = 0;
};

// Every way a message completes, dropped through each of its stored fragments in turn.
TEST_F(Drop, AnyStoredFragmentOfACompletedMessageReleasesItWhole)
{
    struct way {
        const char *name;
        uint8_t last_flag; // is_last_frag of the fragment that arrives last
    };
    const way ways[] = {{"last flag 1", 1}, {"last flag 7", 7}, {"by the count, flag 0", 0}};
    const origin o{{0x80, 300}, 0, 5};
    for (const way &w : ways) {
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(w.name) + ", record " + std::to_string(i));
            auto frags = message_frags(4000, 1000, 21);
            frags[3].is_last = w.last_flag;
            // Stored as 0, 2, 1, 3: the completing fragment is record 3.
            message msg;
            msg.len = 4000;
            msg.seed = 21;
            const uint32_t relate = msg_id_ + 1;
            for (size_t k : {0, 2, 1, 3}) {
                if (frags[k].frag_offset != 0)
                    frags[k].relate_id = relate;
                msg.m.push_back(inject(o, frags[k]));
                msg.rc.push_back(plait_gather(rx.q(), &msg.m.back(), nullptr));
            }
            ASSERT_EQ(msg.rc.back(), PLAIT_OK);
            expect_whole(msg);
            drop_expect_whole(msg, i);
            EXPECT_EQ(ordtab_size(&plait_table), 0u);
        }
    }
}

// Three completed messages and a gathering one under one gathering key: each drop takes
// the message that stores the given record, first, middle or last in key order, and
// leaves the others readable; the purge then finds nothing stale.
TEST_F(Drop, CompletedMessagesSharingAGatheringKeyAreReleasedApart)
{
    const origin o{{0x80, 300}, 4242, 9};
    message done[3];
    for (uint32_t k = 0; k < 3; ++k) {
        done[k] = deliver(o, 3000, 1000, 30 + k);
        ASSERT_EQ(done[k].rc.back(), PLAIT_OK);
    }
    message open = deliver(o, 3000, 1000, 40, {0, 1});
    ASSERT_EQ(open.rc, (std::vector<uint32_t>{PLAIT_ERR_INCOMPLETE, PLAIT_ERR_INCOMPLETE}));
    ASSERT_EQ(ordtab_size(&plait_table), 4u);
    for (const message &d : done) {
        const tarn_msg h = d.handle();
        plait_bucket *b = bucket_of(h);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->relate_id, 4242u) << "one gathering key";
        EXPECT_EQ(b->local_id, tarn_msg_local_id(&h));
    }

    drop_expect_whole(done[1], 1); // the middle message, by its middle fragment
    expect_whole(done[0]);
    expect_whole(done[2]);
    drop_expect_whole(done[2], 0); // the last, by its first fragment
    expect_whole(done[0]);
    drop_expect_whole(done[0], 1);
    for (const tarn_msg &r : open.m)
        EXPECT_TRUE(live(r)) << "the gathering message is not touched";

    // The gathering message completes and goes the same way.
    frag rest = message_frags(3000, 1000, 40)[2];
    rest.relate_id = 4242;
    open.m.push_back(inject(o, rest));
    ASSERT_EQ(plait_gather(rx.q(), &open.m.back(), nullptr), PLAIT_OK);
    expect_whole(open);
    drop_expect_whole(open, 1);

    ASSERT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(plait_purge_older_than(0), 0u);
    plait_stats st{};
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 0u);
    // A new message of the same sender and relate id: its purge meets nothing.
    harness::trace_reset();
    message again = deliver(o, 500, 500, 50);
    ASSERT_EQ(again.rc.back(), PLAIT_OK);
    EXPECT_TRUE(traced_starting("(PLAIT) Drop issued while freeing").empty());
    expect_whole(again);
    drop_expect_whole(again, 0);
}

// Many completed messages, several to a gathering key, completed and dropped in a mixed
// order through random stored fragments: the index follows every change of the table.
TEST_F(Drop, EveryDropTakesExactlyItsMessageAmongMany)
{
    std::mt19937 rng(7);
    const origin senders[] = {{{0x80, 300}, 11, 1}, {{0x80, 300}, 12, 1}, {{0x84, 301}, 11, 2}};
    std::vector<message> held;
    uint32_t seed = 100;
    auto complete_some = [&](int n) {
        for (int k = 0; k < n; ++k) {
            const origin &o = senders[rng() % std::size(senders)];
            const uint32_t len = 1 + rng() % 4000;
            held.push_back(deliver(o, len, 1000, ++seed));
            ASSERT_EQ(held.back().rc.back(), PLAIT_OK);
        }
    };
    auto drop_some = [&](size_t n) {
        for (; n != 0 && !held.empty(); --n) {
            size_t pick = rng() % held.size();
            drop_expect_whole(held[pick], rng() % held[pick].m.size());
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
            for (const message &other : held) {
                tarn_msg h = other.handle();
                ASSERT_EQ(plait_msg_id_get(rx.q(), &h), tarn_msg_id_get(&h))
                    << "another message lost its bucket";
            }
        }
    };
    complete_some(40);
    drop_some(25);
    complete_some(40);
    drop_some(held.size());
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}

// The transport refuses to release the given record, which is the bucket's own (the purges
// pass their stored records): the bucket is freed all the same, so a purge ends and
// nothing stays in the table. The transport refuses only records it no longer holds; here
// a fault keeps it, and the test's own copy of the record still releases it.
TEST_F(Drop, ARefusedReleaseOfTheGivenStoredRecordStillFreesTheBucket)
{
    const origin o{{0x80, 300}, 0, 3};
    message open = deliver(o, 2000, 1000, 60, {0});
    ASSERT_EQ(open.rc[0], PLAIT_ERR_INCOMPLETE);
    tarn_fault_arm(TARN_FAULT_DROP, 1, -1, EINVAL);
    EXPECT_EQ(plait_purge_older_than(0), 1u);
    tarn_fault_clear_all();
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    plait_stats st{};
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &open.m[0]), 0);
}

namespace {

const char refused_line[] = "(PLAIT):Bucket table refused the message:";

uint32_t incomplete_now()
{
    plait_stats st{};
    plait_stats_get(&st);
    return st.incomplete_msgs;
}

} // namespace

// The table refuses once to give up the bucket of the record dropped: nothing is released,
// the bucket stays whole where every lookup finds it (the table, the index of completed
// messages, the incomplete list), and the next drop releases the message whole.
TEST_F(Drop, ARefusedRemovalReleasesNothingAndTheNextDropReleasesItWhole)
{
    struct way {
        const char *name;
        size_t delivered; // fragments of the three delivered
        size_t record;    // the record dropped
    };
    const way ways[] = {
        {"completed, by its completing record", 3, 2},
        {"completed, by its first record", 3, 0},
        {"gathering, by its second record", 2, 1},
    };
    const origin o{{0x80, 300}, 0, 4};
    for (const way &w : ways) {
        SCOPED_TRACE(w.name);
        std::vector<size_t> order;
        for (size_t i = 0; i < w.delivered; ++i)
            order.push_back(i);
        message msg = deliver(o, 3000, 1000, 70, order);
        const bool complete = msg.rc.back() == PLAIT_OK;
        ASSERT_EQ(complete, w.delivered == 3);
        const uint32_t incomplete = incomplete_now();

        harness::trace_reset();
        ordtab_fault_set(ORDTAB_FAULT_REMOVE, 1, 0);
        tarn_msg given = msg.m[w.record];
        EXPECT_EQ(plait_drop(rx.q(), &given), PLAIT_ERR_NOMEM);
        ordtab_fault_clear_all();
        EXPECT_EQ(harness::traced_starting(refused_line).size(), 1u);
        EXPECT_TRUE(harness::traced_starting("(PLAIT) Dropping mesg:").empty());
        EXPECT_EQ(ordtab_size(&plait_table), 1u);
        EXPECT_EQ(incomplete_now(), incomplete);
        for (const tarn_msg &r : msg.m)
            EXPECT_TRUE(live(r)) << "a record was released";
        if (complete)
            expect_whole(msg);

        // Through the same record: for the first one, the index must still hold the bucket.
        drop_expect_whole(msg, w.record);
        EXPECT_EQ(incomplete_now(), complete ? incomplete : incomplete - 1);
    }
}

// A one-fragment message completes in the call that opens its bucket; with every removal
// refused, the completion's re-key and the clean-up after it both fail: the refusal is the
// result, the message stays the caller's and the empty bucket stays in the table, where the
// age purge, which cannot take it either, stops. Once the table gives it up, the purge does.
TEST_F(Drop, AOneFragmentMessageWhoseBucketCannotBeRemovedStaysTheCallers)
{
    const origin o{{0x80, 300}, 0, 6};
    harness::trace_reset();
    ordtab_fault_set_sticky(ORDTAB_FAULT_REMOVE, 1, 0);
    message msg = deliver(o, 500, 500, 80);
    EXPECT_EQ(msg.rc.back(), PLAIT_ERR_NOMEM);
    EXPECT_EQ(harness::traced_starting(refused_line).size(), 2u);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);
    EXPECT_EQ(incomplete_now(), 1u);
    EXPECT_EQ(plait_purge_older_than(0), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);
    ordtab_fault_clear_all();

    EXPECT_TRUE(live(msg.m[0]));
    EXPECT_EQ(tarn_drop(rx.q(), &msg.m[0]), 0) << "the message is the caller's";
    EXPECT_EQ(plait_purge_older_than(0), 1u);
    EXPECT_EQ(incomplete_now(), 0u);
}

// Every loop that releases buckets meets buckets the table will not give up: the
// switchover purge of a new first fragment passes over them, the memory limit refuses the
// new message rather than spin on the oldest, and the age purge stops. The buckets stay
// whole, and all of them go once the table gives them up.
TEST_F(Drop, PurgesMeetingRefusedRemovalsEndAndLeaveTheBucketsWhole)
{
    const origin o{{0x80, 300}, 0, 8};
    message open[2];
    open[0] = deliver(o, 3000, 1000, 90, {0, 1});
    harness::trace_reset();
    ordtab_fault_set_sticky(ORDTAB_FAULT_REMOVE, 1, 0);
    // Each new first fragment of the sender makes the messages it began before stale.
    open[1] = deliver(o, 3000, 1000, 91, {0});
    ASSERT_EQ(open[1].rc[0], PLAIT_ERR_INCOMPLETE);
    ASSERT_EQ(incomplete_now(), 2u);
    plait_stats before{};
    plait_stats_get(&before);
    const plait_limits limits{0, 0, before.incomplete_bytes + 1, 0};
    plait_limits_set(&limits);
    // This one needs room as well.
    message next = deliver(o, 3000, 1000, 92, {0});
    EXPECT_EQ(next.rc[0], PLAIT_ERR_LIMIT);
    EXPECT_EQ(harness::traced_starting("(PLAIT) Drop issued while freeing").size(), 1u + 2u);
    EXPECT_EQ(plait_purge_older_than(0), 0u);
    plait_limits_set(nullptr);
    ordtab_fault_clear_all();
    EXPECT_TRUE(harness::traced_starting("(PLAIT):Released an incomplete message").empty());
    EXPECT_TRUE(harness::traced_starting("(PLAIT) Dropping mesg:").empty());
    plait_stats after{};
    plait_stats_get(&after);
    EXPECT_EQ(after.incomplete_msgs, 2u);
    EXPECT_EQ(after.incomplete_bytes, before.incomplete_bytes);
    EXPECT_EQ(after.released_msgs, before.released_msgs);
    for (const message &m : open)
        for (const tarn_msg &r : m.m)
            EXPECT_TRUE(live(r)) << "a record of a kept bucket was released";
    EXPECT_EQ(ordtab_size(&plait_table), 2u);
    EXPECT_EQ(tarn_drop(rx.q(), &next.m[0]), 0) << "the refused message is the caller's";

    harness::trace_reset();
    EXPECT_EQ(plait_purge_older_than(0), 2u);
    EXPECT_EQ(harness::traced_starting("(PLAIT) Dropping mesg:").size(), 3u);
    for (const message &m : open)
        for (const tarn_msg &r : m.m)
            EXPECT_FALSE(live(r));
}
