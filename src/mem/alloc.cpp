// Heap allocation with a fault point, a count of live blocks and a pool of large blocks.
//
// A large block is a private anonymous mapping of whole pages (whole 2 MiB huge pages
// from 2 MiB on, asked for with MADV_HUGEPAGE), which the kernel hands out zeroed. When it
// is freed it goes back to the pool, within a bound on what the pool keeps; a later
// request of a size it fits takes it again, zeroed when zeroes were asked for.
// Rewriting pages that stay mapped costs a fraction of faulting in fresh ones, which a
// reassembly buffer allocated per message otherwise pays on every page.
//
// The library takes no locks (its calls are made one at a time), so neither does this.
#include "mem/alloc.h"

#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include <fault_point.h>
#include <sys/mman.h>

#include "mem/stream.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A pooled block is unreachable while the pool keeps it, and beyond its size while in use.
#define PLAIT_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define PLAIT_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define PLAIT_POOL_POISON(p, n) ((void)(p), (void)(n))
#define PLAIT_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace plait {

namespace {

fault::point alloc_fault;
std::size_t live_blocks;

constexpr std::size_t page = 4096;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// What the pool keeps at most: a few messages' worth, less in a 32-bit address space.
constexpr std::size_t pool_keep_blocks = 8;
constexpr std::size_t pool_keep_bytes =
    sizeof(void *) == 8 ? std::size_t{256} << 20 : std::size_t{64} << 20;
// Large blocks handed out at once that the pool can recognise; more fall back to malloc.
constexpr std::size_t large_slots = 64;

struct large_block {
    void *base = nullptr; // the mapping, huge-page aligned when cap is a multiple of 2 MiB
    std::size_t cap = 0;  // bytes mapped
};

// Blocks in use and idle blocks in the pool. The in-use list lets mem_free tell a large
// block from a malloc block without reading outside either.
large_block in_use[large_slots];
std::size_t in_use_count;
large_block idle[pool_keep_blocks];
std::size_t idle_count;
std::size_t idle_bytes;

// The mapping size for a request: whole pages, or whole huge pages from 2 MiB on. 0 when
// the rounding would wrap.
std::size_t cap_for(std::size_t size) noexcept
{
    const std::size_t unit = size >= huge_page ? huge_page : page;
    if (size > SIZE_MAX - (unit - 1))
        return 0;
    return (size + unit - 1) & ~(unit - 1);
}

// A fresh zeroed mapping of cap bytes, aligned to a huge page when cap is their multiple.
void *map_fresh(std::size_t cap) noexcept
{
    const bool huge = cap % huge_page == 0;
    const std::size_t extra = huge ? huge_page : 0;
    if (cap > SIZE_MAX - extra)
        return nullptr;
    void *m =
        mmap(nullptr, cap + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto *base = static_cast<uint8_t *>(m);
    if (huge) {
        // Trim to a huge-page boundary so that the kernel can back it with huge pages.
        auto addr = reinterpret_cast<uintptr_t>(base);
        std::size_t head = (huge_page - (addr & (huge_page - 1))) & (huge_page - 1);
        if (head != 0)
            munmap(base, head);
        if (extra - head != 0)
            munmap(base + head + cap, extra - head);
        base += head;
        madvise(base, cap, MADV_HUGEPAGE);
    }
    return base;
}

// The idle block that fits size best without wasting more than it holds; or -1.
int idle_pick(std::size_t size, std::size_t cap) noexcept
{
    int best = -1;
    for (std::size_t i = 0; i < idle_count; ++i) {
        const std::size_t c = idle[i].cap;
        if (c < cap || c / 2 > size)
            continue;
        if (best < 0 || c < idle[best].cap)
            best = static_cast<int>(i);
    }
    return best;
}

// A large block of at least size bytes, zeroed from offset zero_from on (none when that
// is size); null when the in-use list is full or the system refuses.
void *large_take(std::size_t size, std::size_t zero_from) noexcept
{
    const std::size_t cap = cap_for(size);
    if (cap == 0 || in_use_count == large_slots)
        return nullptr;
    large_block b;
    if (int i = idle_pick(size, cap); i >= 0) {
        b = idle[i];
        idle[i] = idle[--idle_count];
        idle_bytes -= b.cap;
        PLAIT_POOL_UNPOISON(b.base, size);
        auto *tail = static_cast<uint8_t *>(b.base) + zero_from;
        if (size >= stream_min)
            stream_zero(tail, size - zero_from);
        else
            std::memset(tail, 0, size - zero_from);
    } else {
        b.base = map_fresh(cap);
        if (b.base == nullptr)
            return nullptr;
        b.cap = cap;
        PLAIT_POOL_POISON(static_cast<uint8_t *>(b.base) + size, cap - size);
    }
    in_use[in_use_count++] = b;
    return b.base;
}

// Takes back p when it is a large block in use: into the pool when keep and the pool has
// room, else unmapped. False when p is not one.
bool large_give(void *p, bool keep) noexcept
{
    // Mappings are page aligned; malloc blocks, which sit behind a chunk header, never are.
    if (in_use_count == 0 || reinterpret_cast<uintptr_t>(p) % page != 0)
        return false;
    std::size_t i = 0;
    while (i < in_use_count && in_use[i].base != p)
        ++i;
    if (i == in_use_count)
        return false;
    large_block b = in_use[i];
    in_use[i] = in_use[--in_use_count];
    if (keep && idle_count < pool_keep_blocks && b.cap <= pool_keep_bytes - idle_bytes) {
        PLAIT_POOL_POISON(b.base, b.cap);
        idle[idle_count++] = b;
        idle_bytes += b.cap;
    } else {
        PLAIT_POOL_UNPOISON(b.base, b.cap);
        munmap(b.base, b.cap);
    }
    return true;
}

// size bytes, zeroed from offset zero_from on (none when that is size).
void *block_get(std::size_t size, std::size_t zero_from) noexcept
{
    if (fault::hit(alloc_fault))
        return nullptr;
    void *p = nullptr;
    const bool zero = zero_from < size;
    if (size >= mem_large_min)
        p = large_take(size, zero_from);
    // calloc, not malloc and memset: a large buffer then takes zero pages from the
    // system lazily instead of being written through at once. malloc(0) may return null;
    // every block of ours is real so that null means failure.
    if (p == nullptr)
        p = zero ? std::calloc(1, size == 0 ? 1 : size) : std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
        ++live_blocks;
    return p;
}

} // namespace

void *mem_alloc(std::size_t size) noexcept
{
    return block_get(size, size);
}

void *mem_zalloc(std::size_t size) noexcept
{
    return block_get(size, 0);
}

void *mem_zalloc_from(std::size_t size, std::size_t from) noexcept
{
    return block_get(size, from < size ? from : size);
}

namespace {

// Frees p: a large block into the pool when keep (and it has room), else to the system.
void block_put(void *p, bool keep) noexcept
{
    if (p == nullptr)
        return;
    --live_blocks;
    if (!large_give(p, keep))
        std::free(p);
}

} // namespace

void mem_free(void *p) noexcept
{
    block_put(p, true);
}

void mem_free_cold(void *p) noexcept
{
    block_put(p, false);
}

void mem_trim() noexcept
{
    (void)malloc_trim(0);
}

namespace testing {

void alloc_fault_set(uint32_t nth, bool sticky) noexcept
{
    fault::arm(alloc_fault, nth, 0, 0, sticky);
}

uint32_t alloc_fault_calls() noexcept
{
    return alloc_fault.calls;
}

std::size_t alloc_live() noexcept
{
    return live_blocks;
}

std::size_t alloc_pool_blocks() noexcept
{
    return idle_count;
}

std::size_t alloc_pool_bytes() noexcept
{
    return idle_bytes;
}

} // namespace testing

} // namespace plait
