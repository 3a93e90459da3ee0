// Payloads of several compressed units: restore unit after unit, and the declared total.
#include "unit_support.h"

#include "codec/units.h"

#include <cstring>

namespace {

struct restored {
    uint32_t result;
    bytes data;
    bool allocated;
};

// units_restore on an exact heap copy of the payload; frees what it hands out.
restored restore(const bytes &payload)
{
    auto in = exact_copy(payload.data(), payload.size());
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 12345;
    const uint32_t r =
        plait::units_restore(in.get(), static_cast<uint32_t>(payload.size()), &out, &size);
    restored res{r, {}, out != nullptr};
    if (out != nullptr)
        res.data.assign(out, out + size);
    else
        EXPECT_EQ(size, 0u);
    plait::mem_free(out);
    return res;
}

uint32_t declared_size(const bytes &payload, uint32_t *size)
{
    auto in = exact_copy(payload.data(), payload.size());
    return plait::units_declared_size(in.get(), static_cast<uint32_t>(payload.size()), size);
}

class Units : public ::testing::Test {
  protected:
    void SetUp() override
    {
        capture_start();
        live_ = plait::testing::alloc_live();
    }
    void TearDown() override
    {
        plait::testing::alloc_fault_set(0, false);
        EXPECT_EQ(plait::testing::alloc_live(), live_) << "heap blocks leaked";
    }
    size_t live_ = 0;
};

using UnitsRestore = Units;
using UnitsDeclaredSize = Units;

TEST_F(UnitsRestore, SeveralUnitsBackToBack)
{
    const bytes a = text_piece(1000, 1), b = bytes(70000, 'b'), c = text_piece(150000, 3);
    const struct {
        std::vector<bytes> pieces;
    } cases[] = {{{a, b}}, {{b, a}}, {{a, b, c}}, {{c, c, a}}, {{bytes(64, 0), bytes(64, 0)}}};
    for (const auto &tc : cases) {
        bytes payload, expect;
        for (const auto &p : tc.pieces) {
            const bytes u = unit_make(p);
            payload.insert(payload.end(), u.begin(), u.end());
            expect.insert(expect.end(), p.begin(), p.end());
        }
        const restored r = restore(payload);
        EXPECT_EQ(r.result, PLAIT_OK);
        EXPECT_EQ(r.data, expect);
        uint32_t size = 0;
        EXPECT_EQ(declared_size(payload, &size), PLAIT_OK);
        EXPECT_EQ(size, expect.size());
    }
    EXPECT_TRUE(captured().empty());
}

// Many small and large pieces in random order, with the seed in every failure.
TEST_F(UnitsRestore, RandomPayloads)
{
    const uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        bytes payload, expect;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const uint32_t len = 64 + rng() % (rng() % 4 == 0 ? 200000 : 3000);
            const bytes p = text_piece(len, rng());
            const bytes u = unit_make(p);
            payload.insert(payload.end(), u.begin(), u.end());
            expect.insert(expect.end(), p.begin(), p.end());
        }
        const restored r = restore(payload);
        ASSERT_EQ(r.result, PLAIT_OK) << "round " << round;
        ASSERT_EQ(r.data, expect) << "round " << round;
    }
}

// One unit: the buffer, result and lines of the one-call path (declared size allocated,
// plait_decompress over the whole payload).
TEST_F(UnitsRestore, SingleUnitIsOneCallPath)
{
    const bytes piece = text_piece(5000, 4);
    const bytes good = unit_make(piece);
    bytes altered = good;
    altered.back() ^= 0x80;
    const bytes cut(good.begin(), good.end() - 1);
    bytes too_long = good; // declares less than the stream holds
    prefix_set(too_long, 4999);
    for (const bytes &payload : {good, altered, cut, too_long}) {
        capture_start();
        const uint32_t size = plait_decompressed_size_get(payload.data());
        bytes one(size);
        const uint32_t one_result = plait_decompress(static_cast<uint32_t>(payload.size()),
                                                     payload.data(), size, one.data());
        const auto one_lines = captured();

        capture_start();
        const restored r = restore(payload);
        EXPECT_EQ(r.result, one_result);
        EXPECT_EQ(captured(), one_lines);
        EXPECT_TRUE(r.allocated);
        EXPECT_EQ(r.data.size(), size);
        if (one_result == PLAIT_OK) {
            EXPECT_EQ(r.data, one);
        }
    }
}

// A stream that ends before its declared size leaves zeros, in one unit or between two.
TEST_F(UnitsRestore, ShortStreamLeavesZeros)
{
    const bytes a = text_piece(1000, 5), b = text_piece(2000, 6);
    bytes ua = unit_make(a);
    prefix_set(ua, 1300);
    // Leave a dirty block of that size for the allocator to hand out again.
    void *dirty = plait::mem_alloc(1300);
    std::memset(dirty, 0xFF, 1300);
    plait::mem_free(dirty);
    const restored one = restore(ua);
    ASSERT_EQ(one.result, PLAIT_OK);
    bytes expect = a;
    expect.resize(1300, 0);
    EXPECT_EQ(one.data, expect);

    const restored two = restore(concat({ua, unit_make(b)}));
    ASSERT_EQ(two.result, PLAIT_OK);
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(two.data, expect);

    // A large output comes from the pool of large blocks, which hands blocks back as they
    // were left.
    const bytes big = text_piece(300000, 21);
    bytes ubig = unit_make(big);
    prefix_set(ubig, 400000);
    void *pooled = plait::mem_alloc(400000);
    std::memset(pooled, 0xFF, 400000);
    plait::mem_free(pooled);
    ASSERT_GE(plait::testing::alloc_pool_blocks(), 1u);
    const restored large = restore(ubig);
    ASSERT_EQ(large.result, PLAIT_OK);
    expect = big;
    expect.resize(400000, 0);
    EXPECT_TRUE(large.data == expect);
}

TEST_F(UnitsRestore, BadLaterUnitFails)
{
    const bytes a = text_piece(1000, 7), b = text_piece(2000, 8);
    const bytes ua = unit_make(a), ub = unit_make(b);
    bytes ub_altered = ub;
    ub_altered.back() ^= 0x01;
    const bytes cut_payload = concat({ua, bytes(ub.begin(), ub.end() - 1)});
    const struct {
        bytes payload;
        trace_line line;
    } cases[] = {
        {concat({ua, ub_altered}), corrupt_line},
        {cut_payload, error_line(Z_BUF_ERROR)},
        {concat({ua, bytes{0x00, 0x00, 0x00, 0x00}}), error_line(Z_BUF_ERROR)},
    };
    for (const auto &c : cases) {
        capture_start();
        const restored r = restore(c.payload);
        EXPECT_EQ(r.result, PLAIT_ERR_ZDATA);
        EXPECT_EQ(captured(), std::vector<trace_line>{c.line});
        EXPECT_TRUE(r.allocated); // what was restored is handed out for the caller to free
        EXPECT_GE(r.data.size(), a.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), r.data.begin()));
    }
}

// One to three bytes after a unit cannot hold a prefix: no unit, and ignored like any
// input after a stream; the units before them are the payload, and its size.
TEST_F(UnitsRestore, StrayBytesAfterAUnitAreIgnored)
{
    const bytes a = text_piece(1000, 7), b = text_piece(2000, 8);
    const bytes ua = unit_make(a), ub = unit_make(b);
    const struct {
        bytes payload, expect;
    } cases[] = {
        {concat({ua, bytes{0x00}}), a},
        {concat({ua, bytes{0xAB, 0xCD}}), a},
        {concat({ua, bytes{0x00, 0x00, 0x00}}), a},
        {concat({ua, ub, ua, bytes{0xFF}}), concat({a, b, a})},
    };
    for (const auto &c : cases) {
        capture_start();
        const restored r = restore(c.payload);
        EXPECT_EQ(r.result, PLAIT_OK) << c.payload.size();
        EXPECT_TRUE(r.data == c.expect) << c.payload.size();
        EXPECT_TRUE(captured().empty()) << c.payload.size();
        uint32_t size = 0;
        EXPECT_EQ(declared_size(c.payload, &size), PLAIT_OK);
        EXPECT_EQ(size, c.expect.size());
    }
}

TEST_F(UnitsRestore, PayloadShorterThanPrefixFails)
{
    for (uint32_t len = 0; len < 4; ++len) {
        capture_start();
        const restored r = restore(bytes(len, 0));
        EXPECT_EQ(r.result, PLAIT_ERR_ZDATA) << len;
        EXPECT_FALSE(r.allocated) << len;
        EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line}) << len;
    }
    capture_start();
    uint8_t *out = nullptr;
    uint32_t size = 1;
    EXPECT_EQ(plait::units_restore(nullptr, 0, &out, &size), PLAIT_ERR_ZDATA);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
}

// A declared size beyond what the bytes left could inflate to is refused before anything
// is allocated for it; the bound itself is accepted.
TEST_F(UnitsRestore, DeclaredSizeBeyondExpansionBound)
{
    const bytes a = text_piece(1000, 9);
    bytes ua = unit_make(a);
    const auto stream_len = static_cast<uint32_t>(ua.size() - 4);
    const auto bound = static_cast<uint32_t>(plait::unit_expansion_max(stream_len));

    prefix_set(ua, bound);
    const restored at_bound = restore(ua);
    EXPECT_EQ(at_bound.result, PLAIT_OK);
    EXPECT_EQ(at_bound.data.size(), bound);

    for (uint32_t declared : {bound + 1, 0xFFFFFFFFu}) {
        prefix_set(ua, declared);
        capture_start();
        plait::testing::alloc_fault_set(1000, false); // only to count the allocations
        const restored r = restore(ua);
        EXPECT_EQ(plait::testing::alloc_fault_calls(), 0u);
        plait::testing::alloc_fault_set(0, false);
        EXPECT_EQ(r.result, PLAIT_ERR_ZDATA);
        EXPECT_FALSE(r.allocated);
        EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
    }
}

TEST_F(UnitsRestore, LaterDeclaredSizeBeyondBound)
{
    const bytes a = text_piece(1000, 10), b = text_piece(1000, 11);
    const bytes ua = unit_make(a);
    bytes ub = unit_make(b);
    prefix_set(ub, static_cast<uint32_t>(plait::unit_expansion_max(ub.size() - 4)) + 1);
    const restored r = restore(concat({ua, ub}));
    EXPECT_EQ(r.result, PLAIT_ERR_ZDATA);
    EXPECT_EQ(r.data, a); // nothing grown for the refused unit
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
}

// A unit followed by others is held to what its own stream can yield, not what the rest
// of the payload could: otherwise small units could claim a huge buffer one by one.
TEST_F(UnitsRestore, EarlierUnitHeldToItsOwnStream)
{
    const bytes a = text_piece(1000, 12);
    bytes ua = unit_make(a);
    const bytes ub = unit_make(text_piece(100000, 13));
    const auto own = static_cast<uint32_t>(plait::unit_expansion_max(ua.size() - 4));

    prefix_set(ua, own);
    EXPECT_EQ(restore(concat({ua, ub})).result, PLAIT_OK);
    prefix_set(ua, own + 1);
    capture_start();
    const restored r = restore(concat({ua, ub}));
    EXPECT_EQ(r.result, PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
    uint32_t size = 7;
    EXPECT_EQ(declared_size(concat({ua, ub}), &size), PLAIT_ERR_ZDATA);
    EXPECT_EQ(size, 0u);
}

// Fail each allocation in turn until the restore succeeds: each failure leaks nothing and
// writes no line; the restore's own buffer is PLAIT_ERR_NOMEM, the decompressor that
// cannot start PLAIT_ERR_ZINIT. The walk without output fails the same way: zlib's stream
// that cannot start is PLAIT_ERR_ZINIT, its window PLAIT_ERR_NOMEM.
TEST_F(UnitsRestore, EveryAllocationFailureIsNoMemOrZinit)
{
    const bytes a = text_piece(1000, 14), b = text_piece(5000, 15), c = text_piece(40000, 16);
    const struct {
        bytes payload, expect;
    } cases[] = {{unit_make(a), a},
                 {concat({unit_make(a), unit_make(b), unit_make(c)}), concat({a, b, c})}};
    // Runs f with the nth allocation failing for n = 1, 2, ... until it succeeds; counts
    // the failures by result, and expects at least zinit_min and nomem_min of each.
    auto sweep = [this](uint32_t nomem_min, uint32_t zinit_min, auto &&f) {
        uint32_t nomem = 0, zinit = 0;
        for (uint32_t nth = 1;; ++nth) {
            if (nth >= 100) {
                ADD_FAILURE() << "no end to the failures";
                break;
            }
            capture_start();
            plait::testing::alloc_fault_set(nth, false);
            const uint32_t r = f();
            plait::testing::alloc_fault_set(0, false);
            if (r == PLAIT_OK)
                break;
            nomem += r == PLAIT_ERR_NOMEM;
            zinit += r == PLAIT_ERR_ZINIT;
            EXPECT_TRUE(r == PLAIT_ERR_NOMEM || r == PLAIT_ERR_ZINIT) << nth << ": " << r;
            EXPECT_EQ(plait::testing::alloc_live(), live_) << nth;
            EXPECT_TRUE(captured().empty()) << nth;
        }
        EXPECT_GE(nomem, nomem_min);
        EXPECT_GE(zinit, zinit_min);
    };
    for (const auto &tc : cases) {
        sweep(1, 1, [&] {
            const restored r = restore(tc.payload);
            if (r.result == PLAIT_OK) {
                EXPECT_EQ(r.data, tc.expect);
            }
            return r.result;
        });
        // A short stream needs no window of zlib's: only its state can fail.
        sweep(0, 1, [&] {
            uint32_t size = 7;
            const uint32_t result = declared_size(tc.payload, &size);
            EXPECT_EQ(size, result == PLAIT_OK ? tc.expect.size() : 0u);
            return result;
        });
    }
}

// Untraced, a restore gives the same results and bytes, and writes no line.
TEST_F(UnitsRestore, UntracedRestoreWritesNoLines)
{
    const bytes a = text_piece(1000, 19), b = text_piece(2000, 20);
    const bytes ua = unit_make(a), ub = unit_make(b);
    bytes ub_altered = ub;
    ub_altered.back() ^= 0x01;
    const std::vector<bytes> payloads = {concat({ua, ub}), concat({ua, ub_altered}),
                                         bytes(ua.begin(), ua.end() - 1), concat({ua, bytes{0x00}}),
                                         bytes{0x00, 0x00}};
    for (size_t i = 0; i < payloads.size(); ++i) {
        const restored traced = restore(payloads[i]);
        capture_start();
        auto in = exact_copy(payloads[i].data(), payloads[i].size());
        uint8_t *out = nullptr;
        uint32_t size = 0;
        const uint32_t r = plait::units_restore(in.get(), static_cast<uint32_t>(payloads[i].size()),
                                                &out, &size, false);
        EXPECT_EQ(r, traced.result) << i;
        EXPECT_EQ(out != nullptr ? bytes(out, out + size) : bytes{}, traced.data) << i;
        EXPECT_TRUE(captured().empty()) << i;
        plait::mem_free(out);
    }
}

// The walk without output agrees with the restore on every kind of payload.
TEST_F(UnitsDeclaredSize, AgreesWithRestore)
{
    const bytes a = text_piece(3000, 17), b = bytes(10000, 0);
    const bytes ua = unit_make(a), ub = unit_make(b);
    bytes ub_altered = ub;
    ub_altered.back() ^= 0x10;
    bytes ua_long = ua; // ends early
    prefix_set(ua_long, 3500);
    bytes ua_short = ua; // declares too little
    prefix_set(ua_short, 2999);
    const std::vector<bytes> payloads = {
        ua,
        concat({ua, ub}),
        concat({ub, ua, ub}),
        concat({ua_long, ub}),
        concat({ua, ua_short}),
        concat({ua, ub_altered}),
        bytes(ua.begin(), ua.end() - 1),
        concat({ua, bytes{0, 0}}),
        bytes{0, 0, 0},
        bytes{},
        {0, 0, 0, 16, 0x78, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x4B, 0x04, 0x00},
    };
    for (size_t i = 0; i < payloads.size(); ++i) {
        const restored r = restore(payloads[i]);
        uint32_t size = 99;
        EXPECT_EQ(declared_size(payloads[i], &size), r.result) << i;
        EXPECT_EQ(size, r.result == PLAIT_OK ? r.data.size() : 0u) << i;
    }
}

// Declared sizes that each pass their bound but add up beyond u32 are refused. Only the
// walk is run: a restore would need the first 2 GiB.
TEST_F(UnitsDeclaredSize, SumBeyondU32IsCorrupt)
{
    const bytes noise = random_piece(0x210000, 18); // its stream allows 2 GiB and more
    bytes u1 = unit_make_zlib(noise, 1);
    bytes u2 = u1;
    prefix_set(u1, 0x80000000u);
    prefix_set(u2, 0x7FFFFFFFu);
    uint32_t size = 0;
    EXPECT_EQ(declared_size(concat({u1, u2}), &size), PLAIT_OK);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    prefix_set(u2, 0x80000000u);
    EXPECT_EQ(declared_size(concat({u1, u2}), &size), PLAIT_ERR_ZDATA);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(captured().empty());
}

} // namespace
