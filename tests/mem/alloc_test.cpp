// The library's heap: large blocks come back through a bounded pool and read as zeros when
// handed out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mem/alloc.h"
#include "mem/stream.h"

using plait::mem_alloc;
using plait::mem_free;
using plait::mem_large_min;
using plait::mem_zalloc;
namespace pt = plait::testing;

// Below and past the size from which blocks are zeroed with streaming stores; whole, or
// from an offset on for a caller that writes the bytes before it.
TEST(Alloc, AReusedLargeBlockReadsAsZeros)
{
    struct zero_case {
        size_t size;
        size_t from;
    };
    const zero_case cases[] = {
        {3 * mem_large_min + 123, 0},
        {plait::stream_min + 4097, 0},
        {3 * mem_large_min + 123, 1000},
        {plait::stream_min + 4097, 70001},
        {3 * mem_large_min + 123, 3 * mem_large_min + 123},
    };
    for (const zero_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " from " << c.from);
        const size_t live = pt::alloc_live();
        auto *p = static_cast<unsigned char *>(mem_zalloc(c.size));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, c.size);
        mem_free(p);
        EXPECT_EQ(pt::alloc_live(), live) << "a pooled block is not live";
        EXPECT_GE(pt::alloc_pool_blocks(), 1u);

        auto *q = static_cast<unsigned char *>(
            c.from == 0 ? mem_zalloc(c.size) : plait::mem_zalloc_from(c.size, c.from));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q, p) << "the block came back from the pool";
        EXPECT_TRUE(std::all_of(q + c.from, q + c.size, [](unsigned char x) { return x == 0; }));
        EXPECT_EQ(pt::alloc_live(), live + 1);
        mem_free(q);
    }
}

TEST(Alloc, ThePoolKeepsABoundedNumberOfBlocks)
{
    std::vector<void *> blocks;
    // All 40 blocks are held at once; freeing each in turn could recycle a single block and never
    // reach the limit.
    for (int i = 0; i < 40; ++i)
        blocks.push_back(mem_alloc(mem_large_min * 2));
    for (void *b : blocks) {
        ASSERT_NE(b, nullptr);
        mem_free(b);
    }
    // At least 32 of the 40 freed blocks must therefore have left the pool.
    EXPECT_LE(pt::alloc_pool_blocks(), 8u);
    EXPECT_LE(pt::alloc_pool_bytes(), std::size_t{256} << 20);
}

TEST(Alloc, TheFaultPointRefusesLargeBlocksToo)
{
    pt::alloc_fault_set(1, false);
    EXPECT_EQ(mem_zalloc(mem_large_min * 4), nullptr);
    // The armed refusal was used up by the call above, so the same size now succeeds.
    void *p = mem_zalloc(mem_large_min * 4);
    EXPECT_NE(p, nullptr);
    mem_free(p);
}
