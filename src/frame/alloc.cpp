// Heap allocation with a fault point and a count of live blocks.
#include "frame/alloc.h"

#include <cstdlib>

#include <fault_point.h>

namespace plait {

namespace {
fault::point alloc_fault;
std::size_t live_blocks;
} // namespace

void *mem_alloc(std::size_t size) noexcept
{
    if (fault::hit(alloc_fault))
        return nullptr;
    // malloc(0) may return null; every block of ours is real so that null means failure.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
        ++live_blocks;
    return p;
}

void *mem_zalloc(std::size_t size) noexcept
{
    if (fault::hit(alloc_fault))
        return nullptr;
    // calloc, not malloc and memset: a large buffer then takes zero pages from the
    // system lazily instead of being written through at once.
    void *p = std::calloc(1, size == 0 ? 1 : size);
    if (p != nullptr)
        ++live_blocks;
    return p;
}

void mem_free(void *p) noexcept
{
    if (p == nullptr)
        return;
    --live_blocks;
    std::free(p);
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

} // namespace testing

} // namespace plait
