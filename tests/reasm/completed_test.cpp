// The index of completed buckets: a bucket is found from any record it stores under any
// local id of its gathering key, and only from its own; buckets leave in any order, by
// completed_remove or by bucket_free; keys that come sorted do not make the tree deep.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mem/alloc.h"
#include "reasm/bucket.h"
#include "reasm/completed.h"
#include "seed.h"

using plait::bucket_rec;

namespace {

// A record no other test record equals: tag and index in its first words.
tarn_msg record(uint32_t tag, uint32_t i)
{
    tarn_msg m{};
    std::memcpy(m.bytes, &tag, sizeof tag);
    std::memcpy(m.bytes + 8, &i, sizeof i);
    return m;
}

// The number of buckets in the index and its depth, after checking that it is a treap in
// plait_table's order whose buckets all say they are indexed.
struct shape {
    uint32_t count = 0;
    uint32_t depth = 0;
};

shape checked_shape()
{
    shape s;
    std::vector<std::pair<const bucket_rec *, uint32_t>> path; // in-order walk
    const bucket_rec *prev = nullptr;
    const bucket_rec *t = plait::testing::completed_root();
    uint32_t d = 1;
    while (t != nullptr || !path.empty()) {
        for (; t != nullptr; t = t->done.left, ++d) {
            path.emplace_back(t, d);
            s.depth = std::max(s.depth, d);
        }
        const auto [n, nd] = path.back();
        path.pop_back();
        EXPECT_TRUE(n->done.indexed);
        for (const bucket_rec *c : {n->done.left, n->done.right}) {
            if (c != nullptr) {
                EXPECT_LE(c->done.prio, n->done.prio);
            }
        }
        if (prev != nullptr) {
            const plait_bucket_key k = plait::bucket_key_of(&prev->pub);
            EXPECT_LT(plait_compare(&n->pub, &k), 0)
                << "out of order at local id " << n->pub.local_id;
        }
        prev = n;
        if (++s.count > 1000000)
            break; // a cycle
        t = n->done.right;
        d = nd + 1;
    }
    return s;
}

// A completed bucket under key with `records` stored records, tagged tag.
bucket_rec *completed_bucket(const plait_bucket_key &key, uint32_t records, uint32_t tag)
{
    plait::bucket_part failed{};
    bucket_rec *r = plait::bucket_create(0, 0, records, &failed);
    if (r == nullptr) {
        ADD_FAILURE() << "bucket_create failed at part " << static_cast<int>(failed);
        return nullptr;
    }
    r->pub = plait_bucket{.relate_id = key.relate_id,
                          .sync_event = key.sync_event,
                          .src_node = key.src_node,
                          .msg_refs = r->pub.msg_refs,
                          .num_frags = records,
                          .src_sap = key.src_sap,
                          .tarn_q = key.tarn_q,
                          .msg_id = 0,
                          .complete = 1,
                          .payload_len = 0,
                          .user_data = 0,
                          .payload = nullptr,
                          .decomp_payload = nullptr,
                          .local_id = key.local_id,
                          .zel = key.zel,
                          .flags = 0};
    for (uint32_t i = 0; i < records; ++i)
        r->pub.msg_refs[i] = record(tag, i);
    return r;
}

// key with one of its gathering fields moved by delta: they are its first six words.
plait_bucket_key shifted(plait_bucket_key key, int field, int delta)
{
    static_assert(sizeof key == 7 * sizeof(uint32_t));
    uint32_t words[7];
    std::memcpy(words, &key, sizeof key);
    words[field] += static_cast<uint32_t>(delta);
    std::memcpy(&key, words, sizeof key);
    return key;
}

} // namespace

// Every test ends with the index empty and no block of the library left allocated.
class Completed : public ::testing::Test {
  protected:
    void SetUp() override { blocks_ = plait::testing::alloc_live(); }

    void TearDown() override
    {
        EXPECT_EQ(plait::testing::completed_root(), nullptr) << "buckets left in the index";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
    }

    // The bucket completed_holding finds for m under key's gathering key, and m's index.
    static std::pair<const bucket_rec *, int32_t> holding(plait_bucket_key key, const tarn_msg &m)
    {
        int32_t self = -1;
        const plait_bucket *b = plait::completed_holding(key, &m, &self);
        return {b != nullptr ? plait::rec_of(const_cast<plait_bucket *>(b)) : nullptr, self};
    }

  private:
    size_t blocks_ = 0;
};

// Four buckets of one gathering key (a sender that reused a relate id), beside neighbours
// whose gathering keys differ by one in one field, both ways, some with the same local ids:
// all twelve at once, and each alone, so that each comes right after or before the four in
// the index. Each record leads to its own bucket, whichever local id the query carries,
// until that bucket leaves.
TEST_F(Completed, EachRecordFindsItsOwnBucketAmongThoseOfItsGatheringKey)
{
    const plait_bucket_key g{0x1000, 0x2000, 0x01000010, 40, 5, 7, 0};
    const uint32_t local_ids[] = {0, 7, 1000, 0xFFFFFFFF};
    for (int alone = -1; alone < 12; ++alone) { // -1: all neighbours; else field * 2 + way
        SCOPED_TRACE(alone < 0 ? std::string("all neighbours")
                               : "neighbour " + std::to_string(alone) + " alone");
        std::vector<bucket_rec *> ours, neighbours;
        uint32_t tag = 1;
        for (uint32_t id : local_ids) {
            plait_bucket_key k = g;
            k.local_id = id;
            ours.push_back(completed_bucket(k, 3, tag++));
        }
        for (int field = 0; field < 6; ++field)
            for (int way = 0; way < 2; ++way)
                for (uint32_t id : {7u, 8u}) {
                    if (alone >= 0 && alone != field * 2 + way)
                        continue;
                    plait_bucket_key k = shifted(g, field, way == 0 ? -1 : 1);
                    k.local_id = id;
                    neighbours.push_back(completed_bucket(k, 2, tag++));
                }
        std::vector<bucket_rec *> all(ours);
        all.insert(all.end(), neighbours.begin(), neighbours.end());
        std::shuffle(all.begin(), all.end(), std::mt19937(11));
        for (bucket_rec *r : all)
            plait::completed_add(r);
        EXPECT_EQ(checked_shape().count, all.size());

        const tarn_msg stranger = record(tag, 0);
        for (size_t gone = 0; gone <= ours.size(); ++gone) {
            SCOPED_TRACE(std::to_string(gone) + " of ours removed");
            for (size_t i = 0; i < ours.size(); ++i)
                for (uint32_t j = 0; j < 3; ++j)
                    for (uint32_t query_id : {0u, 7u, 0xFFFFFFFFu}) {
                        plait_bucket_key k = g;
                        k.local_id = query_id;
                        const auto [b, self] = holding(k, ours[i]->pub.msg_refs[j]);
                        if (i < gone) {
                            EXPECT_EQ(b, nullptr) << "bucket " << i << " was removed";
                        } else {
                            EXPECT_EQ(b, ours[i]) << "bucket " << i << " record " << j;
                            EXPECT_EQ(self, static_cast<int32_t>(j));
                        }
                    }
            for (bucket_rec *n : neighbours) {
                EXPECT_EQ(holding(g, n->pub.msg_refs[1]).first, nullptr);
                EXPECT_EQ(holding(plait::bucket_key_of(&n->pub), n->pub.msg_refs[1]).first, n);
            }
            EXPECT_EQ(holding(g, stranger).first, nullptr);
            if (gone < ours.size()) {
                plait::completed_remove(ours[gone]);
                EXPECT_FALSE(ours[gone]->done.indexed);
            }
        }
        for (bucket_rec *r : ours)
            plait::bucket_free(r);
        for (bucket_rec *r : neighbours)
            plait::bucket_free(r); // still indexed: bucket_free takes them out
    }
}

// 300 buckets of 1536 keys, few values a field, so that many share a gathering key, added and
// then taken out in random order, half by completed_remove (once more is nothing) and half by
// bucket_free: after each, the index holds exactly the others, in order, each found from
// its records. PLAIT_TREE_SEED replays a seed.
TEST_F(Completed, RandomAddsAndRemovesKeepTheIndexWhole)
{
    const uint32_t seed = tree_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int32_t, uint32_t, uint32_t>> keys;
    std::vector<bucket_rec *> live;
    for (uint32_t tag = 1; live.size() < 300; ++tag) {
        const plait_bucket_key k{
            below(3),     below(2), 0x01000000 + below(2), below(2), static_cast<int32_t>(below(2)),
            7 + below(2), below(16)};
        if (keys.emplace(k.relate_id, k.sync_event, k.src_node, k.src_sap, k.tarn_q, k.zel,
                         k.local_id)
                .second)
            live.push_back(completed_bucket(k, 1 + below(3), tag));
    }
    for (bucket_rec *r : live)
        plait::completed_add(r);
    EXPECT_EQ(checked_shape().count, live.size());
    std::shuffle(live.begin(), live.end(), rng);
    while (!live.empty()) {
        bucket_rec *r = live.back();
        live.pop_back();
        const tarn_msg m = r->pub.msg_refs[0];
        const plait_bucket_key k = plait::bucket_key_of(&r->pub);
        if (below(2) == 0) {
            plait::completed_remove(r);
            plait::completed_remove(r);
            plait::bucket_free(r);
        } else {
            plait::bucket_free(r);
        }
        ASSERT_EQ(holding(k, m).first, nullptr) << live.size() << " left";
        ASSERT_EQ(checked_shape().count, live.size());
        for (const bucket_rec *o : live) {
            const uint32_t last = o->pub.num_frags - 1;
            const auto [b, self] = holding(plait::bucket_key_of(&o->pub), o->pub.msg_refs[last]);
            ASSERT_EQ(b, o) << live.size() << " left";
            ASSERT_EQ(self, static_cast<int32_t>(last));
        }
    }
}

// Keys added in increasing or decreasing order, by local id under one gathering key (a
// sender that reuses one relate id) or by relate id, leave the tree shallow; the buckets
// then leave in the same order.
TEST_F(Completed, SortedKeysKeepTheTreeShallow)
{
    constexpr uint32_t n = 20000;
    const struct {
        const char *name;
        bool by_local_id;
        bool decreasing;
    } orders[] = {{"local id up", true, false},
                  {"local id down", true, true},
                  {"relate id up", false, false},
                  {"relate id down", false, true}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.name);
        std::vector<bucket_rec> recs(n); // zeroed; they store no record
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = o.decreasing ? n - i : i + 1;
            plait_bucket &b = recs[i].pub;
            b.relate_id = o.by_local_id ? 0x1000 : v;
            b.local_id = o.by_local_id ? v : 1;
            b.src_node = 0x01000010;
            plait::completed_add(&recs[i]);
        }
        const shape s = checked_shape();
        EXPECT_EQ(s.count, n);
        EXPECT_LT(s.depth, 100u);
        for (bucket_rec &r : recs)
            plait::completed_remove(&r);
        EXPECT_EQ(plait::testing::completed_root(), nullptr);
    }
}
