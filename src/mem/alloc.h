// Heap allocation of the library, with a fault point so that tests can make the Nth
// allocation fail. Small blocks come from malloc; large ones (reassembly payloads, their
// restored copies, compression buffers) from a bounded pool of page-aligned mappings that
// takes them back on mem_free, so that a stream of large messages reuses pages that are
// already mapped instead of faulting in fresh ones for every message.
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
// size bytes of which those from offset from on are zero, or null; the first from bytes
// hold anything, for a caller that writes them before anyone reads them.
void *mem_zalloc_from(std::size_t size, std::size_t from) noexcept;
void mem_free(void *p) noexcept;
// Frees p, a large block's pages going back to the system rather than into the pool: the
// buffer of a message given up on, which says nothing about the messages to come.
void mem_free_cold(void *p) noexcept;
// Gives the memory that malloc holds free back to the system: after a message given up on
// whose transport buffers (freed on this thread, allocated on the transport's) would stay
// resident in their thread's heap.
void mem_trim() noexcept;

struct mem_deleter {
    void operator()(void *p) const noexcept { mem_free(p); }
};
// The owner of one block of the library's heap.
template <typename T> using mem_ptr = std::unique_ptr<T, mem_deleter>;

// Blocks of at least this many bytes come from the pool of large blocks.
inline constexpr std::size_t mem_large_min = std::size_t{256} << 10;
// A message given up on after this many bytes came is followed by mem_trim. Measured with
// a 128 MiB message lost across hosts after 114 MiB of it came: without the trim its
// fragments' buffers stayed resident (115 MiB in a test, 4 to 30 MiB behind the listener of
// the transfer tool) in the heap of the transport's I/O thread, which allocated them;
// the trim gave them back in 11 to 13 ms (0.5 ms for 4 MiB), once per lost message. What
// a smaller loss leaves is within the heap's own slack.
inline constexpr std::size_t mem_trim_after_loss = std::size_t{4} << 20;

namespace testing {
// Makes the nth allocation from now fail (1 = the next); sticky: every one from the nth
// on. nth 0 disarms.
void alloc_fault_set(uint32_t nth, bool sticky) noexcept;
// Allocations seen since the fault point was armed.
uint32_t alloc_fault_calls() noexcept;
// Blocks allocated and not yet freed; a large block kept in the pool after mem_free is
// not counted.
std::size_t alloc_live() noexcept;
// Large blocks kept in the pool for reuse, and their bytes.
std::size_t alloc_pool_blocks() noexcept;
std::size_t alloc_pool_bytes() noexcept;
} // namespace testing

} // namespace plait

#endif
