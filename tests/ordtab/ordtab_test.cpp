// Tests of the ordered table against a reference container, its handle rules and its
// fault points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ordtab.h"
#include "ordtab_test.h"

#if defined(__SANITIZE_ADDRESS__)
// A huge allocation is to fail as it would without the sanitizer, not abort the test.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Stored objects and keys are different types, so that a comparator called with its
// arguments swapped is caught.
constexpr uint32_t record_magic = 0x5245434f;
constexpr uint64_t probe_tag = 0x50524f4245000000ull;

struct record {
    uint32_t magic = record_magic;
    int key = 0;
};

struct probe {
    uint64_t tag = probe_tag;
    int key = 0;
};

unsigned long compare_calls = 0;
unsigned long swapped_calls = 0;

int record_compare(const void *stored, const void *key)
{
    ++compare_calls;
    const auto *r = static_cast<const record *>(stored);
    const auto *p = static_cast<const probe *>(key);
    if (r->magic != record_magic || p->tag != probe_tag) {
        ++swapped_calls;
        return 0;
    }
    if (p->key < r->key)
        return -1;
    return p->key > r->key ? 1 : 0;
}

probe key_of(int k)
{
    probe p;
    p.key = k;
    return p;
}

// A table with the comparator above, its objects and helpers that go by key.
class OrdtabTable : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ordtab_fault_clear_all();
        compare_calls = swapped_calls = 0;
        std::memset(&t, 0, sizeof t);
        ASSERT_EQ(ordtab_create(&t, 0, 10, record_compare, 1), ORDTAB_SUCCESS);
    }
    void TearDown() override
    {
        ordtab_fault_clear_all();
        ordtab_destroy(&t);
        EXPECT_EQ(swapped_calls, 0u) << "comparator called as compare(key, stored)";
    }
    record *make(int k)
    {
        objects.push_back(std::make_unique<record>());
        objects.back()->key = k;
        return objects.back().get();
    }
    int add(int k) { return ordtab_add(&t, &keys_hold(k), make(k)); }
    record *find(int k)
    {
        probe p = key_of(k);
        return static_cast<record *>(ordtab_find(&t, &p, 0));
    }
    record *remove(int k)
    {
        probe p = key_of(k);
        return static_cast<record *>(ordtab_remove(&t, &p));
    }
    record *nth(uint32_t n) { return static_cast<record *>(ordtab_find_nth_obj(&t, n)); }
    // Keys live only during the call, as the table's users keep them.
    probe &keys_hold(int k)
    {
        scratch = key_of(k);
        return scratch;
    }

    // Whole-table comparison: size, positions 1..size in key order, and nothing outside.
    void expect_matches(const std::map<int, record *> &ref)
    {
        ASSERT_EQ(ordtab_size(&t), ref.size());
        uint32_t pos = 1;
        for (const auto &[k, obj] : ref) {
            ASSERT_EQ(nth(pos), obj) << "position " << pos << " key " << k;
            ++pos;
        }
        EXPECT_EQ(nth(0), nullptr);
        EXPECT_EQ(nth(pos), nullptr);
    }

    ordtab t;
    probe scratch;
    std::vector<std::unique_ptr<record>> objects;
};

uint32_t test_seed()
{
    if (const char *s = std::getenv("ORDTAB_TEST_SEED"))
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
    return std::random_device{}();
}

TEST_F(OrdtabTable, RandomInsertsAndRemovesKeepReferenceOrder)
{
    const uint32_t seed = test_seed();
    std::printf("ordtab random test seed %u (set ORDTAB_TEST_SEED to repeat)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key(0, 1999);
    std::uniform_int_distribution<int> action(0, 9);
    std::map<int, record *> ref;
    for (int step = 0; step < 20000; ++step) {
        int k = key(rng);
        int a = action(rng);
        if (a < 5) {
            record *obj = make(k);
            int rc = ordtab_add(&t, &keys_hold(k), obj);
            if (ref.count(k)) {
                ASSERT_EQ(rc, ORDTAB_ERR_EXISTS);
            } else {
                ASSERT_EQ(rc, ORDTAB_SUCCESS);
                ref[k] = obj;
            }
        } else if (a < 8) {
            auto it = ref.find(k);
            ASSERT_EQ(remove(k), it == ref.end() ? nullptr : it->second) << "key " << k;
            if (it != ref.end())
                ref.erase(it);
        } else {
            auto it = ref.find(k);
            ASSERT_EQ(find(k), it == ref.end() ? nullptr : it->second) << "key " << k;
        }
        if (step % 997 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_matches(ref));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(ref));
    // Empty it completely in random order.
    std::vector<int> rest;
    for (const auto &kv : ref)
        rest.push_back(kv.first);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (int k : rest) {
        ASSERT_EQ(remove(k), ref[k]);
        ref.erase(k);
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(ref));
}

// The walk of a clean-up pass: positions from the size down to 1, removing some objects
// as it goes. Every object present at the start is visited once, and a removal leaves
// the positions still to come in place.
TEST_F(OrdtabTable, TopDownWalkSurvivesRemovalAtVisitedPosition)
{
    const int n = 200;
    std::set<int> ref;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(add(i * 7 % n), ORDTAB_SUCCESS);
        ref.insert(i * 7 % n);
    }
    std::vector<int> sorted(ref.begin(), ref.end());
    std::vector<int> visited;
    for (uint32_t pos = ordtab_size(&t); pos >= 1; --pos) {
        record *obj = nth(pos);
        ASSERT_NE(obj, nullptr) << "position " << pos;
        ASSERT_EQ(obj->key, sorted[pos - 1]);
        visited.push_back(obj->key);
        if (obj->key % 3 == 0 || obj->key % 5 == 0) {
            ASSERT_EQ(remove(obj->key), obj);
            // Lower positions are untouched by the removal.
            for (uint32_t below = 1; below < pos; ++below)
                ASSERT_EQ(nth(below)->key, sorted[below - 1]);
        }
    }
    std::reverse(visited.begin(), visited.end());
    EXPECT_EQ(visited, sorted);
    uint32_t kept = 0;
    for (int k : sorted)
        kept += (k % 3 != 0 && k % 5 != 0);
    EXPECT_EQ(ordtab_size(&t), kept);
}

// Positional walks mixed with changes, against a sorted reference: steps up and down,
// repeated and random positions, positions outside the table, inserts and removals
// before, at and after the position last fetched, and the clean-up pattern of removing
// the object just fetched and going on one position down.
TEST_F(OrdtabTable, PositionalWalksMixedWithChangesMatchReference)
{
    const uint32_t seed = test_seed();
    std::printf("ordtab walk test seed %u (set ORDTAB_TEST_SEED to repeat)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key(0, 599);
    std::uniform_int_distribution<int> action(0, 99);
    std::vector<std::pair<int, record *>> ref; // sorted by key
    auto lower = [&](int k) {
        return std::lower_bound(ref.begin(), ref.end(), k,
                                [](const auto &e, int v) { return e.first < v; });
    };
    auto expected = [&](uint32_t pos) -> record * {
        return pos >= 1 && pos <= ref.size() ? ref[pos - 1].second : nullptr;
    };
    for (int k = 0; k < 600; k += 2) {
        ASSERT_EQ(add(k), ORDTAB_SUCCESS);
        ref.emplace_back(k, objects.back().get());
    }
    uint32_t pos = 1;
    int dir = 1;
    for (int step = 0; step < 60000; ++step) {
        const auto size = static_cast<uint32_t>(ref.size());
        int a = action(rng);
        if (a < 50) {
            // Walk on; past an end the fetch finds nothing and the walk turns.
            pos += dir;
            if (pos == 0 || pos > size)
                dir = -dir;
        } else if (a < 55) {
            // Same position again.
        } else if (a < 62) {
            pos = std::uniform_int_distribution<uint32_t>(0, size + 1)(rng);
        } else if (a < 64) {
            ASSERT_EQ(nth(UINT32_MAX), nullptr);
        } else if (a < 76) {
            int k = key(rng);
            auto it = lower(k);
            bool present = it != ref.end() && it->first == k;
            ASSERT_EQ(add(k), present ? ORDTAB_ERR_EXISTS : ORDTAB_SUCCESS) << "key " << k;
            if (!present)
                ref.insert(it, {k, objects.back().get()});
        } else if (a < 88) {
            int k = key(rng);
            auto it = lower(k);
            bool present = it != ref.end() && it->first == k;
            ASSERT_EQ(remove(k), present ? it->second : nullptr) << "key " << k;
            if (present)
                ref.erase(it);
        } else if (pos >= 1 && pos <= size) {
            // Remove the object at the position, then fetch the one below (or, now in
            // its place, the one above).
            record *here = ref[pos - 1].second;
            ASSERT_EQ(nth(pos), here);
            ASSERT_EQ(remove(here->key), here);
            ref.erase(ref.begin() + (pos - 1));
            if (a < 96)
                --pos;
        }
        ASSERT_EQ(nth(pos), expected(pos)) << "step " << step << " position " << pos;
        if (step % 4999 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_matches({ref.begin(), ref.end()}));
        }
        // Keep the table from draining or filling up for good.
        if (ref.size() < 20 || ref.size() > 580)
            for (int k = 0; k < 600; k += 3) {
                auto it = lower(k);
                bool present = it != ref.end() && it->first == k;
                if (ref.size() < 20 && !present) {
                    ASSERT_EQ(add(k), ORDTAB_SUCCESS);
                    ref.insert(it, {k, objects.back().get()});
                } else if (ref.size() > 580 && present) {
                    ASSERT_EQ(remove(k), it->second);
                    ref.erase(it);
                }
            }
    }
}

// A position remembered from before a change must not be trusted after it: each case
// fetches a position, changes the table, and fetches a neighbouring position.
TEST_F(OrdtabTable, PositionFetchAfterChangeSeesTheChange)
{
    struct Case {
        const char *name;
        uint32_t before;
        char change; // 'a': add change_key, 'r': remove it, 0: nothing
        int change_key;
        uint32_t after;
        int expect_key; // -1: nothing there
    };
    // Keys 10, 20, ..., 100 at positions 1 to 10.
    const Case cases[] = {
        {"insert below, step up", 5, 'a', 5, 6, 50},
        {"insert below, same position", 5, 'a', 5, 5, 40},
        {"insert above, step up", 5, 'a', 55, 6, 55},
        {"remove below, step down", 5, 'r', 10, 4, 50},
        {"remove above, step up", 5, 'r', 60, 6, 70},
        {"remove current, step down", 5, 'r', 50, 4, 40},
        {"remove current, same position", 5, 'r', 50, 5, 60},
        {"remove last, same position", 10, 'r', 100, 10, -1},
        {"remove first, step down to it", 2, 'r', 10, 1, 20},
        {"refused duplicate, step up", 5, 'a', 30, 6, 60},
        {"absent removal, step down", 5, 'r', 35, 4, 40},
        {"past the end, then the end", 11, 0, 0, 10, 100},
        {"position 0, then the first", 0, 0, 0, 1, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ordtab_destroy(&t);
        ASSERT_EQ(ordtab_create(&t, 0, 10, record_compare, 1), ORDTAB_SUCCESS);
        for (int k = 10; k <= 100; k += 10)
            ASSERT_EQ(add(k), ORDTAB_SUCCESS);
        nth(c.before);
        if (c.change == 'a')
            add(c.change_key);
        else if (c.change == 'r')
            remove(c.change_key);
        record *got = nth(c.after);
        if (c.expect_key < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->key, c.expect_key);
        }
    }
}

TEST_F(OrdtabTable, DuplicateKeyIsRefusedAndFirstObjectStays)
{
    ASSERT_EQ(add(5), ORDTAB_SUCCESS);
    record *first = find(5);
    ASSERT_NE(first, nullptr);
    record *second = make(5);
    EXPECT_EQ(ordtab_add(&t, &keys_hold(5), second), ORDTAB_ERR_EXISTS);
    EXPECT_EQ(ordtab_add(&t, &keys_hold(5), first), ORDTAB_ERR_EXISTS);
    EXPECT_EQ(ordtab_size(&t), 1u);
    EXPECT_EQ(find(5), first);
    EXPECT_EQ(remove(5), first);
    EXPECT_EQ(remove(5), nullptr);
    // Re-keying: removed, then added again under another key.
    first->key = 6;
    EXPECT_EQ(ordtab_add(&t, &keys_hold(6), first), ORDTAB_SUCCESS);
    EXPECT_EQ(find(6), first);
    EXPECT_EQ(find(5), nullptr);
}

TEST_F(OrdtabTable, AbsentKeysFindAndRemoveNothing)
{
    EXPECT_EQ(find(1), nullptr);
    EXPECT_EQ(remove(1), nullptr);
    for (int k : {10, 20, 30})
        ASSERT_EQ(add(k), ORDTAB_SUCCESS);
    for (int k : {-5, 0, 15, 25, 35, 1000}) {
        EXPECT_EQ(find(k), nullptr) << k;
        EXPECT_EQ(remove(k), nullptr) << k;
    }
    EXPECT_EQ(ordtab_size(&t), 3u);
    EXPECT_EQ(nth(1)->key, 10);
    EXPECT_EQ(nth(3)->key, 30);
}

TEST_F(OrdtabTable, PositionsOutsideRangeAndFlagsOtherThanZeroFindNothing)
{
    EXPECT_EQ(nth(0), nullptr);
    EXPECT_EQ(nth(1), nullptr);
    ASSERT_EQ(add(1), ORDTAB_SUCCESS);
    probe p = key_of(1);
    EXPECT_EQ(ordtab_find(&t, &p, 1), nullptr);
    EXPECT_NE(ordtab_find(&t, &p, 0), nullptr);
    EXPECT_EQ(nth(0), nullptr);
    EXPECT_EQ(nth(2), nullptr);
    EXPECT_EQ(nth(UINT32_MAX), nullptr);
}

TEST_F(OrdtabTable, NullObjectIsRefused)
{
    EXPECT_EQ(ordtab_add(&t, &keys_hold(1), nullptr), ORDTAB_ERR_INVAL);
    EXPECT_EQ(ordtab_size(&t), 0u);
}

// Ascending keys make an unbalanced tree a list; comparator calls per lookup show the
// height without timing anything.
TEST_F(OrdtabTable, LargeTableStaysBalanced)
{
    const int n = 100000;
    for (int k = 0; k < n; ++k)
        ASSERT_EQ(add(k), ORDTAB_SUCCESS);
    ASSERT_EQ(ordtab_size(&t), static_cast<uint32_t>(n));
    // An AVL tree of 100000 nodes is at most 24 levels high.
    const unsigned long bound = 25;
    for (int k : {0, 1, n / 2, n - 2, n - 1, n}) {
        compare_calls = 0;
        find(k);
        EXPECT_LE(compare_calls, bound) << "key " << k;
    }
    for (uint32_t pos = 1; pos <= static_cast<uint32_t>(n); pos += 37)
        ASSERT_EQ(nth(pos)->key, static_cast<int>(pos - 1));
    for (int k = 0; k < n; k += 2)
        ASSERT_NE(remove(k), nullptr);
    ASSERT_EQ(ordtab_size(&t), static_cast<uint32_t>(n / 2));
    for (uint32_t pos = 1; pos <= static_cast<uint32_t>(n / 2); pos += 41)
        ASSERT_EQ(nth(pos)->key, static_cast<int>(2 * pos - 1));
    compare_calls = 0;
    remove(n - 1);
    EXPECT_LE(compare_calls, bound);
}

int int_compare(const void *stored, const void *key)
{
    int a = *static_cast<const int *>(stored);
    int b = *static_cast<const int *>(key);
    return b < a ? -1 : (b > a ? 1 : 0);
}

struct CreateCase {
    const char *name;
    int capacity, growth, unique;
    bool null_compare;
    int expect;
};

TEST(OrdtabCreate, ArgumentsTable)
{
    const CreateCase cases[] = {
        {"bucket table form", 0, 10, 1, false, ORDTAB_SUCCESS},
        {"opcode table form", 10, 5, 1, false, ORDTAB_SUCCESS},
        {"doubling growth", 0, 0, 1, false, ORDTAB_SUCCESS},
        {"room up front, doubling", 100, 0, 1, false, ORDTAB_SUCCESS},
        {"negative capacity", -1, 10, 1, false, ORDTAB_ERR_INVAL},
        {"negative growth", 0, -1, 1, false, ORDTAB_ERR_INVAL},
        {"non-unique", 0, 10, 0, false, ORDTAB_ERR_INVAL},
        {"unique 2", 0, 10, 2, false, ORDTAB_ERR_INVAL},
        {"null comparator", 0, 10, 1, true, ORDTAB_ERR_INVAL},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.name);
        ordtab t{};
        ASSERT_EQ(ordtab_create(&t, c.capacity, c.growth, c.null_compare ? nullptr : int_compare,
                                c.unique),
                  c.expect);
        if (c.expect != ORDTAB_SUCCESS) {
            EXPECT_EQ(ordtab_size(&t), 0u);
            continue;
        }
        // Past the room made up front and through several growth steps.
        std::vector<int> vals(300);
        for (int i = 0; i < 300; ++i) {
            vals[i] = 299 - i;
            ASSERT_EQ(ordtab_add(&t, &vals[i], &vals[i]), ORDTAB_SUCCESS);
        }
        EXPECT_EQ(ordtab_size(&t), 300u);
        EXPECT_EQ(*static_cast<int *>(ordtab_find_nth_obj(&t, 1)), 0);
        ordtab_destroy(&t);
    }
    EXPECT_EQ(ordtab_create(nullptr, 0, 10, int_compare, 1), ORDTAB_ERR_INVAL);
}

TEST(OrdtabCreate, HugeCapacityIsOutOfMemoryNotACrash)
{
    ordtab t{};
    int rc = ordtab_create(&t, INT32_MAX, 10, int_compare, 1);
    // A 64-bit host may overcommit and grant it; either way the table works.
    ASSERT_TRUE(rc == ORDTAB_SUCCESS || rc == ORDTAB_ERR_NOMEM) << rc;
    if (rc == ORDTAB_SUCCESS) {
        int v = 1;
        EXPECT_EQ(ordtab_add(&t, &v, &v), ORDTAB_SUCCESS);
    }
    ordtab_destroy(&t);
}

// Handles that hold no table: zero storage, a destroyed one, a byte copy.
TEST(OrdtabHandle, CallsWithoutTableFailSafely)
{
    ordtab zero{};
    int v = 3;
    auto check_dead = [&](ordtab *t) {
        EXPECT_EQ(ordtab_add(t, &v, &v), ORDTAB_ERR_INVAL);
        EXPECT_EQ(ordtab_find(t, &v, 0), nullptr);
        EXPECT_EQ(ordtab_remove(t, &v), nullptr);
        EXPECT_EQ(ordtab_size(t), 0u);
        EXPECT_EQ(ordtab_find_nth_obj(t, 1), nullptr);
    };
    check_dead(&zero);
    check_dead(nullptr);
    ordtab_destroy(&zero);
    ordtab_destroy(nullptr);

    ordtab t{};
    ASSERT_EQ(ordtab_create(&t, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
    ASSERT_EQ(ordtab_add(&t, &v, &v), ORDTAB_SUCCESS);
    ordtab copy;
    std::memcpy(&copy, &t, sizeof t);
    check_dead(&copy);
    ordtab_destroy(&copy); // not the owner: the table lives on
    EXPECT_EQ(ordtab_find(&t, &v, 0), &v);

    ordtab_destroy(&t);
    ordtab cleared{};
    EXPECT_EQ(std::memcmp(&t, &cleared, sizeof t), 0);
    check_dead(&t);
    ordtab_destroy(&t);
}

TEST(OrdtabHandle, RecreateStartsFreshTable)
{
    ordtab t{};
    int a = 1, b = 2;
    ASSERT_EQ(ordtab_create(&t, 10, 5, int_compare, 1), ORDTAB_SUCCESS);
    ASSERT_EQ(ordtab_add(&t, &a, &a), ORDTAB_SUCCESS);
    // The old table's memory is released (the leak checker of the sanitizer build sees it).
    ASSERT_EQ(ordtab_create(&t, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
    EXPECT_EQ(ordtab_size(&t), 0u);
    EXPECT_EQ(ordtab_find(&t, &a, 0), nullptr);
    ASSERT_EQ(ordtab_add(&t, &b, &b), ORDTAB_SUCCESS);

    // A failed re-creation leaves the table as it was.
    ordtab_fault_set(ORDTAB_FAULT_CREATE, 1, ORDTAB_ERR_NOMEM);
    EXPECT_EQ(ordtab_create(&t, 0, 10, int_compare, 1), ORDTAB_ERR_NOMEM);
    EXPECT_EQ(ordtab_create(&t, -1, 10, int_compare, 1), ORDTAB_ERR_INVAL);
    EXPECT_EQ(ordtab_find(&t, &b, 0), &b);
    ordtab_destroy(&t);
}

// Each table walks on its own, and a table created again in the same storage starts
// without any memory of the old one's positions.
TEST(OrdtabHandle, InterleavedWalksAndRecreationKeepTheirOwnPositions)
{
    std::vector<int> odd, even;
    for (int i = 0; i < 100; ++i) {
        odd.push_back(2 * i + 1);
        even.push_back(2 * i);
    }
    ordtab a{}, b{};
    ASSERT_EQ(ordtab_create(&a, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
    ASSERT_EQ(ordtab_create(&b, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ordtab_add(&a, &odd[i], &odd[i]), ORDTAB_SUCCESS);
        ASSERT_EQ(ordtab_add(&b, &even[i], &even[i]), ORDTAB_SUCCESS);
    }
    for (uint32_t up = 1, down = 100; up <= 100; ++up, --down) {
        ASSERT_EQ(ordtab_find_nth_obj(&a, up), &odd[up - 1]);
        ASSERT_EQ(ordtab_find_nth_obj(&b, down), &even[down - 1]);
    }
    ASSERT_EQ(ordtab_find_nth_obj(&a, 50), &odd[49]);
    ASSERT_EQ(ordtab_create(&a, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
    EXPECT_EQ(ordtab_find_nth_obj(&a, 50), nullptr);
    EXPECT_EQ(ordtab_find_nth_obj(&a, 51), nullptr);
    for (int i = 99; i >= 0; --i)
        ASSERT_EQ(ordtab_add(&a, &even[i], &even[i]), ORDTAB_SUCCESS);
    for (uint32_t pos : {49u, 50u, 51u, 50u, 1u, 100u, 101u, 100u})
        EXPECT_EQ(ordtab_find_nth_obj(&a, pos), pos <= 100 ? &even[pos - 1] : nullptr) << pos;
    ordtab_destroy(&a);
    ordtab_destroy(&b);
}

TEST(OrdtabHandle, TablesInManyThreadsStayApart)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int id = 0; id < 4; ++id) {
        threads.emplace_back([id, &failures] {
            std::vector<int> vals(64);
            for (int round = 0; round < 200; ++round) {
                ordtab t{};
                if (ordtab_create(&t, round % 3, round % 4, int_compare, 1) != ORDTAB_SUCCESS) {
                    ++failures[id];
                    continue;
                }
                for (int i = 0; i < 64; ++i) {
                    vals[i] = id * 1000 + i;
                    failures[id] += ordtab_add(&t, &vals[i], &vals[i]) != ORDTAB_SUCCESS;
                }
                failures[id] += ordtab_size(&t) != 64;
                ordtab_destroy(&t);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

class OrdtabFaults : public OrdtabTable {};

TEST_F(OrdtabFaults, CreateFailsOnChosenCallWithChosenResult)
{
    for (uint32_t nth : {1u, 2u}) {
        SCOPED_TRACE("nth " + std::to_string(nth));
        ordtab a{}, b{};
        ordtab_fault_set(ORDTAB_FAULT_CREATE, nth, ORDTAB_ERR_NOMEM);
        int ra = ordtab_create(&a, 0, 10, int_compare, 1);
        int rb = ordtab_create(&b, 10, 5, int_compare, 1);
        EXPECT_EQ(ra, nth == 1 ? ORDTAB_ERR_NOMEM : ORDTAB_SUCCESS);
        EXPECT_EQ(rb, nth == 2 ? ORDTAB_ERR_NOMEM : ORDTAB_SUCCESS);
        // The failed handle holds no table; a later creation works.
        ordtab &failed = nth == 1 ? a : b;
        EXPECT_EQ(ordtab_size(&failed), 0u);
        int v = 1;
        EXPECT_EQ(ordtab_add(&failed, &v, &v), ORDTAB_ERR_INVAL);
        EXPECT_EQ(ordtab_create(&failed, 0, 10, int_compare, 1), ORDTAB_SUCCESS);
        ordtab_destroy(&a);
        ordtab_destroy(&b);
    }
    // Any result, including one that is not an ordtab code.
    ordtab c{};
    ordtab_fault_set(ORDTAB_FAULT_CREATE, 1, 0);
    EXPECT_EQ(ordtab_create(&c, 0, 10, int_compare, 1), 0);
}

TEST_F(OrdtabFaults, StickyFailsEveryCallFromNthUntilCleared)
{
    ordtab_fault_set_sticky(ORDTAB_FAULT_ADD, 2, ORDTAB_ERR_NOMEM);
    EXPECT_EQ(add(1), ORDTAB_SUCCESS);
    EXPECT_EQ(add(2), ORDTAB_ERR_NOMEM);
    EXPECT_EQ(add(3), ORDTAB_ERR_NOMEM);
    EXPECT_EQ(ordtab_size(&t), 1u);
    ordtab_fault_clear(ORDTAB_FAULT_ADD);
    EXPECT_EQ(add(3), ORDTAB_SUCCESS);
    // Not sticky: only the nth call fails.
    ordtab_fault_set(ORDTAB_FAULT_ADD, 1, -42);
    EXPECT_EQ(add(4), -42);
    EXPECT_EQ(add(4), ORDTAB_SUCCESS);
    EXPECT_EQ(ordtab_size(&t), 3u);
}

TEST_F(OrdtabFaults, LookupsReturnNullAndChangeNothing)
{
    for (int k = 1; k <= 3; ++k)
        ASSERT_EQ(add(k), ORDTAB_SUCCESS);
    ordtab_fault_set(ORDTAB_FAULT_FIND, 2, 0);
    EXPECT_NE(find(1), nullptr);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_NE(find(1), nullptr);

    ordtab_fault_set(ORDTAB_FAULT_REMOVE, 1, 0);
    EXPECT_EQ(remove(2), nullptr);
    EXPECT_NE(find(2), nullptr) << "a failed remove keeps the object";
    EXPECT_NE(remove(2), nullptr);

    ordtab_fault_set(ORDTAB_FAULT_FIND_NTH, 1, 0);
    EXPECT_EQ(nth(1), nullptr);
    EXPECT_NE(nth(1), nullptr);

    ordtab_fault_set(ORDTAB_FAULT_SIZE, 1, 1000);
    EXPECT_EQ(ordtab_size(&t), 1000u);
    EXPECT_EQ(ordtab_size(&t), 2u);

    ordtab_fault_set_sticky(ORDTAB_FAULT_FIND, 1, 0);
    ordtab_fault_set_sticky(ORDTAB_FAULT_SIZE, 1, 0);
    ordtab_fault_clear_all();
    EXPECT_NE(find(1), nullptr);
    EXPECT_EQ(ordtab_size(&t), 2u);
}

// Fails the 1st, 2nd, ... allocation of a table's life until one runs clean: every
// failure is ORDTAB_ERR_NOMEM and leaves a consistent table.
TEST_F(OrdtabFaults, EveryAllocationFailureIsOutOfMemoryAndHarmless)
{
    bool clean = false;
    for (uint32_t fail_at = 1; !clean && fail_at < 100; ++fail_at) {
        SCOPED_TRACE(::testing::Message() << "allocation " << fail_at);
        ordtab_fault_set(ORDTAB_FAULT_ALLOC, fail_at, 0);
        ordtab u{};
        int rc = ordtab_create(&u, 3, 4, record_compare, 1);
        if (rc != ORDTAB_SUCCESS) {
            EXPECT_EQ(rc, ORDTAB_ERR_NOMEM);
            EXPECT_EQ(ordtab_size(&u), 0u);
            continue;
        }
        std::vector<std::unique_ptr<record>> mine;
        int failures = 0;
        for (int k = 0; k < 30; ++k) {
            mine.push_back(std::make_unique<record>());
            mine.back()->key = k;
            probe p = key_of(k);
            rc = ordtab_add(&u, &p, mine.back().get());
            if (rc != ORDTAB_SUCCESS) {
                EXPECT_EQ(rc, ORDTAB_ERR_NOMEM);
                EXPECT_EQ(ordtab_size(&u), static_cast<uint32_t>(k));
                ++failures;
                // The next add grows the pool and succeeds.
                ASSERT_EQ(ordtab_add(&u, &p, mine.back().get()), ORDTAB_SUCCESS);
            }
        }
        EXPECT_EQ(ordtab_size(&u), 30u);
        for (uint32_t pos = 1; pos <= 30; ++pos)
            EXPECT_EQ(static_cast<record *>(ordtab_find_nth_obj(&u, pos))->key,
                      static_cast<int>(pos - 1));
        clean = failures == 0;
        ordtab_destroy(&u);
    }
    EXPECT_TRUE(clean);
}

} // namespace
