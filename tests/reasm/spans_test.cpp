// The byte ranges a bucket has absorbed: which ranges the set refuses, what it counts, and
// that no order of arrival makes its tree deep.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reasm/spans.h"
#include "seed.h"

namespace {

// A set over a node array of its own with room for `room` ranges, as a bucket has.
class spans {
  public:
    explicit spans(uint32_t room) : nodes_(room)
    {
        set.nodes = nodes_.data();
        set.room = room;
    }
    spans(const spans &) = delete;
    spans &operator=(const spans &) = delete;

    plait::span_set set{};

  private:
    std::vector<plait::span_node> nodes_;
};

// The depth of s's tree, after checking that it is a treap of disjoint ranges in order of
// start (every node between the bounds its ancestors set, no child above its parent in
// priority) that reaches every node once and covers s.covered bytes.
uint32_t checked_depth(const plait::span_set &s)
{
    struct visit {
        uint32_t node;
        uint32_t depth;
        uint64_t lo, hi; // where the node's range must lie
    };
    std::vector<visit> todo;
    if (s.root != 0)
        todo.push_back({s.root, 1, 0, uint64_t{1} << 32});
    uint32_t depth = 0;
    uint32_t reached = 0;
    uint64_t bytes = 0;
    while (!todo.empty()) {
        const visit v = todo.back();
        todo.pop_back();
        const plait::span_node &n = s.nodes[v.node - 1];
        EXPECT_LT(n.start, n.end) << "node " << v.node;
        EXPECT_TRUE(v.lo <= n.start && n.end <= v.hi)
            << "node " << v.node << " [" << n.start << ", " << n.end << ") outside [" << v.lo
            << ", " << v.hi << ")";
        for (uint32_t c : {n.left, n.right}) {
            if (c != 0) {
                EXPECT_LE(s.nodes[c - 1].prio, n.prio) << "node " << c << " under " << v.node;
            }
        }
        depth = std::max(depth, v.depth);
        bytes += n.end - n.start;
        if (++reached > s.used)
            break; // a cycle
        if (n.left != 0)
            todo.push_back({n.left, v.depth + 1, v.lo, n.start});
        if (n.right != 0)
            todo.push_back({n.right, v.depth + 1, n.end, v.hi});
    }
    EXPECT_EQ(reached, s.used);
    EXPECT_EQ(bytes, s.covered);
    return depth;
}

struct range {
    uint32_t start, end;
};

} // namespace

// Three stored ranges, inserted in every order, against ranges that touch them, overlap
// one at either end, contain them, lie inside them or inside a gap.
TEST(Spans, DisjointAnswersTheSameForEveryOrderOfInsertion)
{
    std::array<range, 3> stored{{{10, 20}, {30, 40}, {50, 60}}};
    const struct {
        range r;
        bool disjoint;
    } cases[] = {
        {{0, 10}, true},           // touches the first from below
        {{20, 30}, true},          // fills a gap exactly
        {{60, 61}, true},          // touches the last from above
        {{25, 28}, true},          // inside a gap
        {{0, 5}, true},            // before all
        {{100, 0xFFFFFFFF}, true}, // after all, to the end of the offsets
        {{5, 11}, false},          // over the first byte of a range
        {{19, 25}, false},         // over the last byte of a range
        {{59, 60}, false},         // the last byte of the last range
        {{10, 20}, false},         // the same range
        {{12, 18}, false},         // inside a range
        {{5, 65}, false},          // around all of them
        {{25, 45}, false},         // around one, from gap to gap
        {{15, 35}, false},         // from one range into the next
        {{0, 0xFFFFFFFF}, false},  // every offset
    };
    std::sort(stored.begin(), stored.end(), [](range a, range b) { return a.start < b.start; });
    do {
        std::string order;
        for (range r : stored)
            order += " [" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
        SCOPED_TRACE("inserted" + order);
        spans s(static_cast<uint32_t>(stored.size()));
        for (range r : stored) {
            ASSERT_TRUE(s.set.disjoint(r.start, r.end));
            s.set.insert(r.start, r.end);
        }
        EXPECT_EQ(s.set.covered, 30u);
        checked_depth(s.set);
        for (const auto &c : cases)
            EXPECT_EQ(s.set.disjoint(c.r.start, c.r.end), c.disjoint)
                << "[" << c.r.start << ", " << c.r.end << ")";
    } while (std::next_permutation(stored.begin(), stored.end(),
                                   [](range a, range b) { return a.start < b.start; }));
}

TEST(Spans, AnEmptySetMeetsNothing)
{
    spans s(1);
    EXPECT_TRUE(s.set.disjoint(0, 1));
    EXPECT_TRUE(s.set.disjoint(0, 0xFFFFFFFF));
    EXPECT_EQ(checked_depth(s.set), 0u);
}

// Random ranges against a bitmap of the bytes taken: the set refuses exactly the ranges
// that meet a taken byte, and counts the bytes it holds. PLAIT_TREE_SEED replays a seed.
TEST(Spans, AgreesWithABitmapOnRandomRanges)
{
    const uint32_t seed = tree_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (uint32_t len : {64u, 1000u, 65536u}) {
        SCOPED_TRACE("message of " + std::to_string(len) + " bytes");
        std::vector<bool> taken(len);
        uint64_t held = 0;
        spans s(len);
        const uint32_t widest = std::max(2u, len / 16);
        for (int i = 0; i < 20000 && s.set.used < len; ++i) {
            const uint32_t start = below(len);
            const uint32_t end = std::min(len, start + 1 + below(below(4) == 0 ? widest : 4));
            bool free = true;
            for (uint32_t b = start; b < end; ++b)
                free = free && !taken[b];
            ASSERT_EQ(s.set.disjoint(start, end), free)
                << "[" << start << ", " << end << ") at step " << i;
            if (!free)
                continue;
            s.set.insert(start, end);
            for (uint32_t b = start; b < end; ++b)
                taken[b] = true;
            held += end - start;
            ASSERT_EQ(s.set.covered, held);
        }
        checked_depth(s.set);
        for (uint32_t b = 0; b < len; ++b)
            ASSERT_EQ(s.set.disjoint(b, b + 1), !taken[b]) << "byte " << b;
    }
}

// A message may announce a fragment per byte. Whatever the order of its offsets, the tree
// stays shallow, and inserting does not recurse: a path of this many nodes would overflow
// the stack of a recursive insert.
TEST(Spans, OneByteFragmentsInAnyOrderKeepTheTreeShallow)
{
    constexpr uint32_t n = 200000;
    std::vector<uint32_t> increasing(n);
    for (uint32_t i = 0; i < n; ++i)
        increasing[i] = i;
    std::vector<uint32_t> decreasing(increasing.rbegin(), increasing.rend());
    std::vector<uint32_t> zigzag; // from both ends towards the middle
    for (uint32_t i = 0; i < n / 2; ++i) {
        zigzag.push_back(i);
        zigzag.push_back(n - 1 - i);
    }
    // A peer that saw which priority the k-th node of one message got sends the k-th
    // offset of the next in order of those priorities, highest first: were a priority fixed
    // by the node's place in the array, that message's tree would be a path.
    std::vector<uint32_t> learned(n);
    {
        spans seen(n);
        for (uint32_t off : increasing)
            seen.set.insert(off, off + 1);
        std::vector<uint32_t> by_prio(n); // node indices, highest priority first
        for (uint32_t k = 0; k < n; ++k)
            by_prio[k] = k;
        std::stable_sort(by_prio.begin(), by_prio.end(), [&](uint32_t a, uint32_t b) {
            return seen.set.nodes[a].prio > seen.set.nodes[b].prio;
        });
        for (uint32_t rank = 0; rank < n; ++rank)
            learned[by_prio[rank]] = rank;
    }
    const struct {
        const char *name;
        const std::vector<uint32_t> &offsets;
    } orders[] = {{"increasing", increasing},
                  {"decreasing", decreasing},
                  {"zigzag", zigzag},
                  {"learned priorities", learned}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.name);
        spans s(n);
        uint32_t depth = 0;
        for (uint32_t off : o.offsets) {
            s.set.insert(off, off + 1);
            // Looked at as it grows, so that a tree turning into a list fails while small.
            if (s.set.used % 16384 == 0 || s.set.used == n) {
                depth = checked_depth(s.set);
                if (depth >= 100)
                    break;
            }
        }
        EXPECT_LT(depth, 100u) << "with " << s.set.used << " ranges";
        if (depth >= 100)
            continue;
        EXPECT_EQ(s.set.covered, n);
        EXPECT_FALSE(s.set.disjoint(0, 1));
        EXPECT_FALSE(s.set.disjoint(n - 1, n));
        EXPECT_FALSE(s.set.disjoint(n / 2, n / 2 + 1));
        EXPECT_TRUE(s.set.disjoint(n, n + 1));
    }
}
