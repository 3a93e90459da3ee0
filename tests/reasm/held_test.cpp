// The incomplete lists: totals, per-source entries and the one that holds the most against
// a plain reference under random opening and releasing, with more sources than the table
// keeps apart (the rest share one entry).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "reasm/held.h"

namespace {

using source = std::pair<uint32_t, uint32_t>;

TEST(Held, SourcesAreCountedApartUntilTheTableIsFull)
{
    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const uint32_t capacity = plait::testing::held_source_capacity();
    // More sources than entries, so that some share one; few enough that they repeat.
    const uint32_t sources = capacity + capacity / 2;
    constexpr int rounds = 20000;
    std::vector<plait::bucket_rec> recs(rounds);
    std::vector<plait::bucket_rec *> open;
    std::map<source, uint64_t> bytes_of;
    uint64_t total = 0;
    uint64_t shared_bytes = 0;
    auto check = [&] {
        EXPECT_EQ(plait::held_all().count, open.size());
        EXPECT_EQ(plait::held_all().bytes, total);
        for (const auto &[src, bytes] : bytes_of) {
            const plait::source_held *e = plait::held_by(src.first, src.second);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->node, src.first);
            EXPECT_EQ(e->sap, src.second);
            EXPECT_EQ(e->bytes, bytes);
        }
    };
    // The entry that holds the most, the shared one included, is the one found.
    auto check_most = [&] {
        uint64_t most = shared_bytes;
        for (const auto &[src, bytes] : bytes_of)
            most = std::max(most, bytes);
        const plait::source_held *m = plait::held_most(nullptr, 1);
        EXPECT_EQ(m != nullptr ? m->bytes : 0, most);
    };
    size_t next = 0;
    uint32_t shared = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool add = open.empty() || rng() % 3 != 0;
        if (add) {
            plait::bucket_rec *r = &recs[next++];
            r->pub.src_node = 0x100u + rng() % sources;
            r->pub.src_sap = 7;
            const uint64_t bytes = 1 + rng() % 5000;
            plait::incomplete_add(r, bytes);
            open.push_back(r);
            if (!r->incomplete.src_shared)
                bytes_of[{r->pub.src_node, r->pub.src_sap}] += bytes;
            shared += r->incomplete.src_shared;
            shared_bytes += r->incomplete.src_shared ? bytes : 0;
            total += bytes;
        } else {
            const size_t i = rng() % open.size();
            plait::bucket_rec *r = open[i];
            open[i] = open.back();
            open.pop_back();
            const source src{r->pub.src_node, r->pub.src_sap};
            if (!r->incomplete.src_shared && (bytes_of[src] -= r->incomplete.held_bytes) == 0)
                bytes_of.erase(src);
            shared_bytes -= r->incomplete.src_shared ? r->incomplete.held_bytes : 0;
            total -= r->incomplete.held_bytes;
            plait::incomplete_remove(r);
        }
        check_most();
        if (round % 1000 == 0)
            check();
    }
    check();
    EXPECT_GT(shared, 0u) << "the table never filled";
    for (plait::bucket_rec *r : open)
        plait::incomplete_remove(r);
    EXPECT_EQ(plait::held_all().count, 0u);
    EXPECT_EQ(plait::held_all().bytes, 0u);
    EXPECT_EQ(plait::held_by(0x100, 7), nullptr);
}

} // namespace
