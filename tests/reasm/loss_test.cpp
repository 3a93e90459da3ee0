// Every message the library gives up on is reported once, after its release, with the
// reason and what had arrived; a message the application got whole never is.
#include <functional>
#include <string>
#include <vector>

#include "reasm/bucket.h"
#include "reasm_fixture.h"

using harness::frag;
using harness::message_frags;

namespace {

// Global because the loss handler is a plain function; its ctx argument is already taken by the
// table size.
std::vector<plait_loss> losses;

void record_loss(const plait_loss *l, void *ctx)
{
    // After the release: the bucket is gone from the table by now.
    *static_cast<uint32_t *>(ctx) = ordtab_size(&plait_table);
    losses.push_back(*l);
}

// The using lines make protected members of the base public here, since the lambdas in the case
// table reach them through a Loss reference.
class Loss : public Reasm {
  public:
    using Reasm::gather;
    using Reasm::relate_;
    using Reasm::rx;
    using Reasm::tx;

  protected:
    void SetUp() override
    {
        Reasm::SetUp();
        losses.clear();
        plait_loss_handler_set(record_loss, &table_at_report);
    }
    // The handler goes first because its ctx points into this fixture. The limits return to their
    // defaults so that the next test does not inherit those a case has set.
    void TearDown() override
    {
        plait_loss_handler_set(nullptr, nullptr);
        plait_limits_set(nullptr);
        Reasm::TearDown();
    }

    // Gathers the first `n` fragments of a message of len bytes in chunks of chunk.
    std::vector<tarn_msg> begin(uint32_t len, uint32_t chunk, uint32_t n, uint32_t seed,
                                const harness::queue &from, uint8_t card = 0)
    {
        // n must stay below the number of fragments, since each gather is expected to leave the
        // message incomplete. The id the first fragment was sent with becomes the relate id of the
        // rest.
        std::vector<frag> frags = message_frags(len, chunk, seed);
        std::vector<tarn_msg> msgs(n);
        uint32_t relate = 0;
        for (uint32_t i = 0; i < n; ++i) {
            frag f = frags[i];
            f.card_state = card;
            if (i != 0)
                f.relate_id = relate;
            EXPECT_EQ(gather(f, &msgs[i], from), PLAIT_ERR_INCOMPLETE) << i;
            if (i == 0)
                relate = last_msg_id;
        }
        // Kept for the cases that send one more fragment of this same message.
        relate_ = relate;
        return msgs;
    }

  public:
    uint32_t table_at_report = 0;
    std::vector<tarn_msg> held; // the records of the message given up on
};

struct loss_case {
    const char *name;
    uint32_t reason;
    // Gives up on the one incomplete message: 3000 bytes, of which tx sent 2 fragments of
    // 1000 as the active card.
    std::function<void(Loss &)> give_up;
};

} // namespace

// Sets a limit, the total or the source's, that the message held leaves no room under, and
// opens another message from `from` (null: the same queue, under a sync event of its own,
// so that only the limit makes room); then purges that one.
void make_room(Loss &t, bool source, const harness::queue *from)
{
    plait_stats st;
    plait_stats_get(&st);
    const uint64_t room = st.incomplete_bytes + 1;
    const plait_limits l{0, 0, source ? 0 : room, source ? room : 0};
    plait_limits_set(&l);
    frag f = message_frags(3000, 1000, 9)[0];
    f.sync_event = 77;
    tarn_msg m;
    EXPECT_EQ(t.gather(f, &m, from != nullptr ? *from : t.tx), PLAIT_ERR_INCOMPLETE);
    EXPECT_EQ(plait_purge_older_than(0), 1u);
    losses.pop_back();
}

TEST_F(Loss, EveryPathReportsOnceWithItsReason)
{
    harness::queue other({0x41, 200}); // another node, same SAP and ZEL number
    const loss_case cases[] = {
        {"a new message from the same sender", PLAIT_LOSS_SENDER_RESTARTED,
         [](Loss &t) {
             tarn_msg m;
             EXPECT_EQ(t.gather(message_frags(10, 10, 9)[0], &m), PLAIT_OK);
             EXPECT_EQ(plait_drop(t.rx.q(), &m), 0u);
         }},
        {"another node turned active", PLAIT_LOSS_OLD_ACTIVE,
         [&other](Loss &t) {
             frag f = message_frags(3000, 1000, 9)[0];
             f.card_state = PLAIT_CARD_ACTIVE;
             tarn_msg m;
             EXPECT_EQ(t.gather(f, &m, other), PLAIT_ERR_INCOMPLETE);
             EXPECT_EQ(plait_purge_source(other.addr().node, other.addr().sap), 1u);
             losses.pop_back(); // the second message, given up on by the purge
         }},
        {"the age purge", PLAIT_LOSS_AGE, [](Loss &) { EXPECT_EQ(plait_purge_older_than(0), 1u); }},
        {"the application purges the source", PLAIT_LOSS_PURGED,
         [](Loss &t) { EXPECT_EQ(plait_purge_source(t.tx.addr().node, t.tx.addr().sap), 1u); }},
        {"the application drops a fragment", PLAIT_LOSS_DROPPED,
         [](Loss &t) {
             // The application gave the record to the library: it must not drop it, but
             // when it does, the whole message goes.
             EXPECT_EQ(plait_drop(t.rx.q(), &t.held[0]), 0u);
         }},
        {"a last fragment before the one between", PLAIT_LOSS_CANNOT_COMPLETE,
         [](Loss &t) {
             frag last = message_frags(3000, 1000, 1)[2];
             last.frag_offset = 2000;
             last.relate_id = t.relate_;
             last.data.resize(500); // leaves bytes missing, as a lost middle would
             last.total_len = 3000;
             tarn_msg m;
             EXPECT_EQ(t.gather(last, &m), PLAIT_ERR_OUT_OF_ORDER);
             EXPECT_EQ(tarn_drop(t.rx.q(), &m), 0);
         }},
        {"a table that keeps the message under neither key", PLAIT_LOSS_TABLE_REFUSED,
         [](Loss &t) {
             frag last = message_frags(3000, 1000, 1)[2];
             last.relate_id = t.relate_;
             ordtab_fault_set_sticky(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
             tarn_msg m;
             EXPECT_EQ(t.gather(last, &m), PLAIT_ERR_NOMEM);
             ordtab_fault_clear_all();
             EXPECT_EQ(tarn_drop(t.rx.q(), &m), 0);
         }},
        {"room for another source's new message", PLAIT_LOSS_FAIR_SHARE,
         [&other](Loss &t) { make_room(t, false, &other); }},
        {"room under the total for the same source's new message", PLAIT_LOSS_MEMORY_LIMIT,
         [](Loss &t) { make_room(t, false, nullptr); }},
        {"room for the same source's new message", PLAIT_LOSS_SOURCE_LIMIT,
         [](Loss &t) { make_room(t, true, nullptr); }},
    };
    plait_stats before;
    plait_stats_get(&before);
    for (const loss_case &c : cases) {
        SCOPED_TRACE(c.name);
        losses.clear();
        plait_limits_set(nullptr);
        held = begin(3000, 1000, 2, 1, tx, PLAIT_CARD_ACTIVE);
        ASSERT_EQ(ordtab_size(&plait_table), 1u);
        const plait_bucket_key key =
            plait::bucket_key_of(static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1)));
        c.give_up(*this);
        ASSERT_EQ(losses.size(), 1u);
        const plait_loss &l = losses[0];
        EXPECT_EQ(l.reason, c.reason);
        EXPECT_EQ(l.declared_len, 3000u);
        EXPECT_EQ(l.frags, 2u);
        EXPECT_EQ(l.bytes, 2000u);
        EXPECT_EQ(std::memcmp(&l.key, &key, sizeof key), 0);
        EXPECT_LT(l.age_ns, uint64_t{60} * 1000000000);
        EXPECT_EQ(table_at_report, 0u) << "reported after the release";
        EXPECT_EQ(tarn_live_count(rx.q()), 0u);
    }
    // The counters saw the same, with the second messages that some cases purged.
    plait_stats after;
    plait_stats_get(&after);
    uint64_t want[16] = {};
    for (const loss_case &c : cases)
        ++want[c.reason];
    want[PLAIT_LOSS_PURGED] += 1;
    want[PLAIT_LOSS_AGE] += 3;
    uint64_t total = 0;
    for (uint32_t r = 1; r < 16; ++r) {
        EXPECT_EQ(after.lost_by_reason[r] - before.lost_by_reason[r], want[r]) << "reason " << r;
        total += want[r];
    }
    EXPECT_EQ(after.lost_msgs - before.lost_msgs, total);
}

TEST_F(Loss, NoneForAMessageReceivedWholeNorForARefusedFragment)
{
    plait_stats before;
    plait_stats_get(&before);
    std::vector<frag> frags = message_frags(3000, 1000, 4);
    std::vector<tarn_msg> msgs;
    std::vector<uint32_t> results;
    EXPECT_EQ(gather_order(frags, {0, 1, 2}, &msgs, &results), PLAIT_OK);
    EXPECT_EQ(plait_drop(rx.q(), &msgs[2]), 0u);
    frag stray = frags[1];
    // No message is waiting under this relate id. The fragment is refused and stays with the
    // caller, which counts as a refusal and not as a loss.
    stray.relate_id = 12345;
    tarn_msg m;
    EXPECT_EQ(gather(stray, &m), PLAIT_ERR_UNKNOWN_FRAG);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    EXPECT_TRUE(losses.empty());
    plait_stats after;
    plait_stats_get(&after);
    EXPECT_EQ(after.frags_absorbed - before.frags_absorbed, 3u);
    EXPECT_EQ(after.completed_msgs - before.completed_msgs, 1u);
    EXPECT_EQ(after.completed_bytes - before.completed_bytes, 3000u);
    EXPECT_EQ(after.frags_refused - before.frags_refused, 1u);
    EXPECT_EQ(after.lost_msgs, before.lost_msgs);
    // A peak and not a sum, so it is checked directly: the message was incomplete until its third
    // fragment arrived.
    EXPECT_GE(after.peak_incomplete_msgs, 1u);
}

TEST_F(Loss, InflightListsTheIncompleteMessagesOldestFirst)
{
    harness::queue other({0x41, 300});
    // The order of these two calls sets the order expected in the list: tx began first, with 2 of
    // 3 fragments, then other with 1 of 5.
    std::vector<tarn_msg> first = begin(3000, 1000, 2, 1, tx);
    std::vector<tarn_msg> second = begin(5000, 1000, 1, 2, other);
    plait_inflight list[4];
    EXPECT_EQ(plait_inflight_get(nullptr, 0), 2u);
    // The result is the number of incomplete messages even when the array has room for fewer, so a
    // caller can ask with no array first and then size one.
    ASSERT_EQ(plait_inflight_get(list, 1), 2u);
    ASSERT_EQ(plait_inflight_get(list, 4), 2u);
    EXPECT_EQ(list[0].key.src_node, tx.addr().node);
    EXPECT_EQ(list[0].declared_len, 3000u);
    EXPECT_EQ(list[0].frags, 2u);
    EXPECT_EQ(list[0].bytes, 2000u);
    EXPECT_EQ(list[1].key.src_node, 0x41u);
    EXPECT_EQ(list[1].key.src_sap, 300u);
    EXPECT_EQ(list[1].declared_len, 5000u);
    EXPECT_EQ(list[1].frags, 1u);
    // Not strictly greater, because both messages may begin within one tick of the clock.
    EXPECT_GE(list[0].age_ns, list[1].age_ns);
    EXPECT_EQ(plait_purge_older_than(0), 2u);
    EXPECT_EQ(plait_inflight_get(list, 4), 0u);
}
