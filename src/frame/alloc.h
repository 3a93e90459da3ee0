// Heap allocation of the library, with a fault point so that tests can make the Nth
// allocation fail. Blocks come from malloc and go back with plait::mem_free.
#ifndef PLAIT_ALLOC_H
#define PLAIT_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace plait {

// size bytes, or null; the fault point may refuse.
void *mem_alloc(std::size_t size) noexcept;
// size bytes set to zero, or null.
void *mem_zalloc(std::size_t size) noexcept;
void mem_free(void *p) noexcept;

struct mem_deleter {
    void operator()(void *p) const noexcept { mem_free(p); }
};
// The owner of one block of the library's heap.
template <typename T> using mem_ptr = std::unique_ptr<T, mem_deleter>;

namespace testing {
// Makes the nth allocation from now fail (1 = the next); sticky: every one from the nth
// on. nth 0 disarms.
void alloc_fault_set(uint32_t nth, bool sticky) noexcept;
// Allocations seen since the fault point was armed.
uint32_t alloc_fault_calls() noexcept;
// Blocks allocated and not yet freed.
std::size_t alloc_live() noexcept;
} // namespace testing

} // namespace plait

#endif
