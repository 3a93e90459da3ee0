// Writing buffers larger than the cache with streaming (non-temporal) stores. A
// reassembly buffer of many megabytes is zeroed and then filled piece by piece; ordinary
// stores would first read every line of it from memory, and push the fragments the
// application is about to read out of the cache, for bytes that no cache can hold.
#ifndef PLAIT_STREAM_H
#define PLAIT_STREAM_H

#include <cstddef>

namespace plait {

// Buffers of at least this many bytes are written past the cache: past the last-level
// cache of the machines we run on, so that smaller messages are still in the cache when
// the application reads them.
inline constexpr std::size_t stream_min = std::size_t{8} << 20;

// Sets n bytes at p to zero; the stores bypass the cache where the processor allows it.
void stream_zero(void *p, std::size_t n) noexcept;
// Copies n bytes from src to dst, which do not overlap; the stores to dst bypass the cache
// where the processor allows it.
void stream_copy(void *dst, const void *src, std::size_t n) noexcept;

} // namespace plait

#endif
