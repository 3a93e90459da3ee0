// A large payload compressed by the pool's threads into the one zlib stream of a unit.
#ifndef PLAIT_PARALLEL_H
#define PLAIT_PARALLEL_H

#include <cstdint>

#include "plait_api.h"

namespace plait {

// The input of each block that a thread compresses on its own.
inline constexpr uint32_t parallel_block = uint32_t{1} << 20;
// Payloads from this size on go to the threads, when there are any.
inline constexpr uint32_t parallel_min = 4 * parallel_block;

// What parallel_compress returns when it leaves the payload to one thread: a block did not
// shrink enough to keep its place in the buffer. No result code has this value.
inline constexpr uint32_t parallel_declined = 0xFFFFFFFFu;

// True when compress_join hands a payload of total bytes, with out_size bytes of buffer,
// to parallel_compress: there are threads, and the payload is large enough.
bool parallel_wanted(uint32_t total, uint32_t out_size) noexcept;

// compress_join's stream for a unit whose prefix is written at out: blocks compressed at
// once, each made to continue into the next, behind the units' header and ahead of the
// Adler-32 of all the bytes. The results of compress_join (PLAIT_ERR_ZINIT when the memory
// of the threads' compressors cannot be had, PLAIT_ERR_ZDATA for a null piece with a
// length), or parallel_declined, having written nothing but in out.
uint32_t parallel_compress(const plait_iovec *pieces, uint32_t count, uint32_t total,
                           uint32_t out_size, uint32_t *out_len, uint8_t *out) noexcept;

} // namespace plait

#endif
