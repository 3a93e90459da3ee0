// The library's heap: large blocks come back through a bounded pool and read as zeros when
// handed out again.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mem/alloc.h"
#include "mem/stream.h"

using plait::mem_alloc;
using plait::mem_free;
using plait::mem_large_min;
using plait::mem_zalloc;
namespace pt = plait::testing;

// Below and past the size from which blocks are zeroed with streaming stores.
TEST(Alloc, AReusedLargeBlockReadsAsZeros)
{
    for (const size_t size : {3 * mem_large_min + 123, plait::stream_min + 4097}) {
        SCOPED_TRACE(size);
        // Taken as a baseline because blocks allocated elsewhere may already be live; the later
        // checks compare against it, not against zero.
        const size_t live = pt::alloc_live();
        auto *p = static_cast<unsigned char *>(mem_zalloc(size));
        ASSERT_NE(p, nullptr);
        // Dirties every byte, so zeros read after reuse can only come from clearing the block
        // again.
        std::memset(p, 0xAB, size);
        mem_free(p);
        EXPECT_EQ(pt::alloc_live(), live) << "a pooled block is not live";
        EXPECT_GE(pt::alloc_pool_blocks(), 1u);

        auto *q = static_cast<unsigned char *>(mem_zalloc(size));
        ASSERT_NE(q, nullptr);
        // Without this match the zero check below would prove little, since memory fresh from the
        // system may read as zeros anyway.
        EXPECT_EQ(q, p) << "the block came back from the pool";
        std::vector<unsigned char> zeros(size, 0);
        EXPECT_EQ(std::memcmp(q, zeros.data(), size), 0);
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
