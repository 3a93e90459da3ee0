// Streaming stores write exactly the bytes asked for, at any alignment and length, and
// nothing around them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "mem/stream.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLAIT_STREAM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAIT_STREAM_TEST_ASAN 1
#endif
#endif

namespace {

struct span_case {
    size_t dst_off; // from a 64-byte boundary
    size_t src_off;
    size_t len;
};

// Lengths around a cache line and a few lines, heads and tails of every kind.
const span_case cases[] = {
    {0, 0, 0},    {0, 0, 1},     {0, 0, 63},   {0, 0, 64},     {0, 0, 65},
    {1, 0, 64},   {63, 5, 2},    {63, 5, 130}, {17, 40, 4096}, {40, 1, 119968},
    {32, 3, 200}, {0, 7, 65536}, {5, 5, 129},
};

constexpr size_t guard = 96;
constexpr uint8_t fill = 0xC5;

// A 64-byte aligned buffer of len bytes at off with guard bytes on both sides.
struct guarded {
    explicit guarded(size_t off, size_t len) : bytes(off + len + 2 * guard + 64, fill)
    {
        auto base = reinterpret_cast<uintptr_t>(bytes.data()) + guard;
        at = reinterpret_cast<uint8_t *>((base + 63) & ~uintptr_t{63}) + off;
    }
    // True when every byte outside [at, at + len) still holds the fill.
    bool guards_intact(size_t len) const
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint8_t *p = bytes.data() + i;
            if ((p < at || p >= at + len) && *p != fill)
                return false;
        }
        return true;
    }
    std::vector<uint8_t> bytes;
    uint8_t *at;
};

} // namespace

TEST(Stream, CopyWritesExactlyTheBytesGiven)
{
    for (const span_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "dst+" << c.dst_off << " src+" << c.src_off << " len " << c.len);
        std::vector<uint8_t> src =
            harness::pattern(static_cast<uint32_t>(c.src_off + c.len + 1), 9);
        guarded dst(c.dst_off, c.len);
        plait::stream_copy(dst.at, src.data() + c.src_off, c.len);
        EXPECT_EQ(std::memcmp(dst.at, src.data() + c.src_off, c.len), 0);
        EXPECT_TRUE(dst.guards_intact(c.len));
    }
}

TEST(Stream, ZeroClearsExactlyTheBytesGiven)
{
    for (const span_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dst+" << c.dst_off << " len " << c.len);
        guarded dst(c.dst_off, c.len);
        plait::stream_zero(dst.at, c.len);
        std::vector<uint8_t> zeros(c.len + 1, 0);
        EXPECT_EQ(std::memcmp(dst.at, zeros.data(), c.len), 0);
        EXPECT_TRUE(dst.guards_intact(c.len));
    }
}

// A write past the end of a heap block is reported where it is a streaming store, in the
// whole cache lines of a long write that ordinary stores do not cover.
TEST(StreamDeathTest, AWritePastAHeapBlockIsReported)
{
#if !defined(PLAIT_STREAM_TEST_ASAN)
    GTEST_SKIP() << "needs AddressSanitizer";
#else
    struct overrun_case {
        bool copy;
        size_t off; // from the start of the block, which is 64-byte aligned
        size_t len; // ends on a cache line past the block's end
    };
    constexpr size_t block = 4096;
    const overrun_case overruns[] = {
        {false, 0, block + 64},
        {true, 0, block + 64},
        {false, 40, block + 128 - 40},
        {true, 7, block + 192 - 7},
    };
    const std::vector<uint8_t> src = harness::pattern(2 * block, 3);
    for (const overrun_case &c : overruns) {
        SCOPED_TRACE(testing::Message()
                     << (c.copy ? "copy" : "zero") << " at +" << c.off << " len " << c.len);
        EXPECT_DEATH(
            {
                auto *p = static_cast<uint8_t *>(std::aligned_alloc(64, block));
                if (c.copy)
                    plait::stream_copy(p + c.off, src.data(), c.len);
                else
                    plait::stream_zero(p + c.off, c.len);
                std::free(p);
            },
            "heap-buffer-overflow.*WRITE of size");
    }
#endif
}
