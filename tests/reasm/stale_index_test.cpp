// The clean-up of a new first fragment through the stale index releases exactly what a walk
// of the whole table releases, in the same order and with the same lines, and falls back to
// the walk while the table holds a bucket the library did not put there.
#include "reasm_fixture.h"

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reasm/bucket.h"
#include "reasm/key.h"
#include "reasm/stale_index.h"
#include "reasm/table.h"

using plait::bucket_rec;

namespace {

// Nodes of three ZEL numbers (0x40 and 0x41 share one), SAPs, sync events to draw from.
constexpr uint32_t nodes[] = {0x40, 0x41, 0x44, 0x01050000};
constexpr uint32_t saps[] = {200, 201};
constexpr uint32_t syncs[] = {0, 1, 2};

// What a bucket is made of; the record it stores is not a live message.
struct bucket_fields {
    uint32_t relate = 0;
    uint32_t sync = 0;
    uint32_t node = 0;
    uint32_t sap = 0;
    tarn_q q = 0;
    bool complete = false;
    uint32_t local_id = 0;
    uint32_t frags = 1;
};

bucket_rec *bucket_made(const bucket_fields &f)
{
    plait::bucket_part failed{};
    bucket_rec *r = plait::bucket_create(0, 0, 1, &failed);
    if (r == nullptr) {
        ADD_FAILURE() << "bucket_create failed at part " << static_cast<int>(failed);
        return nullptr;
    }
    plait_bucket &b = r->pub;
    b.relate_id = f.relate;
    b.sync_event = f.sync;
    b.src_node = f.node;
    b.src_sap = f.sap;
    b.tarn_q = f.q;
    b.zel = plait::zel_of(f.node);
    b.complete = f.complete ? 1 : 0;
    b.local_id = f.local_id;
    b.num_frags = f.frags;
    std::memcpy(b.msg_refs[0].bytes, &f.relate, sizeof f.relate);
    return r;
}

// The messages given up on, each as its key and reason, in order.
std::vector<std::string> &losses()
{
    static std::vector<std::string> seen;
    return seen;
}

void loss_seen(const plait_loss *l, void *)
{
    std::ostringstream os;
    os << "reason " << l->reason << " relate " << l->key.relate_id << " sync " << l->key.sync_event
       << " node " << l->key.src_node << " sap " << l->key.src_sap << " q " << l->key.tarn_q
       << " zel " << l->key.zel;
    losses().push_back(os.str());
}

// What one clean-up did: every line it traced, the losses it reported, and the relate ids
// left in the table from the first position to the last.
struct outcome {
    std::vector<std::string> lines;
    std::vector<std::string> lost;
    std::vector<uint32_t> left;
    bool operator==(const outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    os << o.lines.size() << " lines:\n";
    for (const std::string &l : o.lines)
        os << "  " << l;
    for (const std::string &l : o.lost)
        os << "  lost " << l << "\n";
    os << "  left:";
    for (uint32_t r : o.left)
        os << " " << r;
    return os;
}

} // namespace

class StaleIndex : public Reasm {
  protected:
    void SetUp() override
    {
        Reasm::SetUp();
        plait_loss_handler_set(loss_seen, nullptr);
    }
    void TearDown() override
    {
        plait_loss_handler_set(nullptr, nullptr);
        src_act_node = src_std_node = 0;
        Reasm::TearDown();
    }

    // The sender queue on node:sap, opened on first use; the fixture's tx for its address.
    const harness::queue &from(uint32_t node, uint32_t sap)
    {
        if (node == tx.addr().node && sap == tx.addr().sap)
            return tx;
        auto &q = senders_[{node, sap}];
        if (!q)
            q = std::make_unique<harness::queue>(tarn_addr{node, sap});
        return *q;
    }

    // Enters the buckets as the library's own, runs purge with the first fragment m,
    // records what it did and takes the buckets that stay out again.
    template <typename Purge>
    outcome run(const std::vector<bucket_fields> &table, tarn_msg *m, Purge purge)
    {
        std::vector<bucket_rec *> entered;
        for (const bucket_fields &f : table) {
            bucket_rec *r = bucket_made(f);
            if (r == nullptr)
                break;
            EXPECT_EQ(plait::testing::bucket_table_enter(r), ORDTAB_SUCCESS);
            entered.push_back(r);
        }
        EXPECT_TRUE(plait::table_is_own());
        harness::trace_reset();
        losses().clear();
        purge(rx.q(), m);
        outcome o;
        for (const harness::line &l : harness::traced())
            o.lines.push_back(std::to_string(l.level) + " " + l.text);
        o.lost = losses();
        const uint32_t n = ordtab_size(&plait_table);
        for (uint32_t i = 1; i <= n; ++i) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, i));
            o.left.push_back(b->relate_id);
        }
        while (ordtab_size(&plait_table) != 0) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
            if (!plait::testing::bucket_table_leave(plait::rec_of(b))) {
                ADD_FAILURE() << "the table kept a bucket";
                break;
            }
        }
        return o;
    }

    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<harness::queue>> senders_;
};

// Tables of up to 40 buckets from a few senders, queues, sync events, SAPs and ZEL numbers,
// complete and incomplete, some without a record; first fragments of every card state with
// the recorded nodes unset, equal to the sender or another node.
TEST_F(StaleIndex, ReleasesWhatTheWalkReleasesInTheSameOrder)
{
    const tarn_q other_q = rx.q() + 1000; // a queue the buckets name but nothing gathers on
    for (uint32_t seed : {1u, 2u, 3u, 17u, 99u, 2024u}) {
        std::mt19937 rng(seed);
        auto pick = [&rng](const auto &from) {
            return from[std::uniform_int_distribution<size_t>(0, std::size(from) - 1)(rng)];
        };
        auto chance = [&rng](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            std::vector<bucket_fields> table;
            const int count = std::uniform_int_distribution<int>(0, 40)(rng);
            for (int i = 0; i < count; ++i) {
                bucket_fields f;
                // Unique relate ids keep the keys apart and name the buckets in the lines;
                // their random order mixes the buckets of a sender through the table.
                f.relate = (std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(rng) << 8) |
                           static_cast<uint32_t>(i);
                f.sync = pick(syncs);
                f.node = pick(nodes);
                f.sap = pick(saps);
                f.q = chance(70) ? rx.q() : other_q;
                f.complete = chance(25);
                f.local_id = f.complete ? static_cast<uint32_t>(i + 1) : 0;
                f.frags = chance(10) ? 0 : 1;
                table.push_back(f);
            }
            const uint32_t node = pick(nodes);
            const uint32_t sap = pick(saps);
            harness::frag first = harness::message_frags(1000, 500, seed)[0];
            first.sync_event = pick(syncs);
            first.card_state = static_cast<uint8_t>(round % 4);
            const uint32_t recorded[] = {0, node, nodes[(round / 4) % std::size(nodes)]};
            const uint32_t active = pick(recorded);
            const uint32_t standby = pick(recorded);
            tarn_msg m = harness::frag_send(from(node, sap), rx, first);

            src_act_node = active;
            src_std_node = standby;
            const outcome walked = run(table, &m, plait::testing::purge_by_walk);
            src_act_node = active;
            src_std_node = standby;
            const outcome indexed = run(table, &m, plait_free_incomplete_msgs);
            EXPECT_EQ(indexed, walked);
            ASSERT_EQ(tarn_drop(rx.q(), &m), 0);
            if (HasFailure())
                return;
        }
    }
}

// A bucket the application put in the table by hand is still found and released, by the
// walk; once it is gone, the table is the library's own again.
TEST_F(StaleIndex, ABucketPutInTheTableByHandIsStillPurged)
{
    bucket_fields own{.relate = 5, .sync = 0, .node = 0x40, .sap = 200, .q = rx.q()};
    bucket_fields by_hand = own;
    by_hand.relate = 6;
    bucket_rec *o = bucket_made(own);
    bucket_rec *h = bucket_made(by_hand);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(plait::testing::bucket_table_enter(o), ORDTAB_SUCCESS);
    plait_bucket_key key = plait::bucket_key_of(&h->pub);
    ASSERT_EQ(ordtab_add(&plait_table, &key, &h->pub), ORDTAB_SUCCESS);
    EXPECT_FALSE(plait::table_is_own());

    tarn_msg m = harness::frag_send(tx, rx, harness::message_frags(1000, 500, 1)[0]);
    losses().clear();
    plait_free_incomplete_msgs(rx.q(), &m);
    ASSERT_EQ(losses().size(), 2u);
    EXPECT_NE(losses()[0].find("relate 6 "), std::string::npos) << losses()[0];
    EXPECT_NE(losses()[1].find("relate 5 "), std::string::npos) << losses()[1];
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_TRUE(plait::table_is_own());
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
}

// A completing fragment that the table would not re-key leaves its message incomplete, and
// in the index: the sender's next first fragment still ends it.
TEST_F(StaleIndex, AMessageTheTableWouldNotReKeyIsStillPurged)
{
    auto frags = harness::message_frags(2000, 1000, 30);
    tarn_msg first{}, second{};
    ASSERT_EQ(gather(frags[0], &first), PLAIT_ERR_INCOMPLETE);
    const uint32_t relate = last_msg_id;
    frags[1].relate_id = relate;
    ordtab_fault_set(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
    EXPECT_EQ(gather(frags[1], &second), PLAIT_ERR_NOMEM);
    ordtab_fault_clear_all();
    EXPECT_EQ(tarn_drop(rx.q(), &second), 0) << "the refused fragment stays the caller's";
    ASSERT_EQ(ordtab_size(&plait_table), 1u);
    EXPECT_TRUE(plait::table_is_own());

    losses().clear();
    tarn_msg next{};
    ASSERT_EQ(gather(harness::message_frags(1000, 500, 31)[0], &next), PLAIT_ERR_INCOMPLETE);
    ASSERT_EQ(losses().size(), 1u);
    EXPECT_NE(losses()[0].find("relate " + std::to_string(relate) + " "), std::string::npos)
        << losses()[0];
    EXPECT_EQ(tarn_drop(rx.q(), &first), -1) << "released with its bucket";
    EXPECT_EQ(plait_drop(rx.q(), &next), 0u);
}
