// A compressed payload of several units back to back, one per piece the sender compressed,
// restored unit after unit into one buffer: the receiving side of compressed messages.
//
// Nothing but inflating a unit's stream tells where it ends and so where the next unit's
// prefix lies. The total size of a payload therefore cannot be read from its first bytes
// once it may hold more than one unit: units_declared_size walks the streams (one inflate
// pass, no output kept), and a caller that holds the restored copy takes its size instead.
#ifndef PLAIT_UNITS_H
#define PLAIT_UNITS_H

#include <cstdint>

namespace plait {

// The largest output that n bytes of zlib stream can yield. A deflate code is at least one
// bit, so each byte of deflate data yields at most 1032 bytes (a 258-byte match in two
// 1-bit codes) and the six header and check bytes yield none.
inline uint64_t unit_expansion_max(uint32_t n) noexcept
{
    return uint64_t{n} * 1032u;
}

// Restores the payload (len bytes) into one new buffer: unit i at the sum of the declared
// sizes of the units before it, *out_size the sum of all. A unit whose stream ends early,
// or fails, leaves zeros in the rest of its part. A single-unit payload is exactly the
// one-call path: a buffer of the declared size, plait_decompress's results and trace lines.
// Failures: PLAIT_ERR_NOMEM without a line when the buffer cannot be had; the results and
// lines of plait_decompress for a unit that does not inflate (PLAIT_ERR_ZINIT without a
// line when the decompressor cannot start); PLAIT_ERR_ZDATA with "Corrupt compressed data"
// and nothing allocated for it when the payload is shorter than a prefix, a declared size
// exceeds what the rest of the payload could inflate to, or the sizes add up beyond u32.
// Bytes after a complete stream are taken as a further unit when they can hold a prefix;
// fewer (1 to 3) are ignored.
// On every return *out is the buffer made so far (null when none) with *out_size its
// bytes; the caller frees it with plait::mem_free, whatever the result. traced false
// leaves out every trace line.
uint32_t units_restore(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_size,
                       bool traced = true) noexcept;

// The sum of the declared sizes of the payload's units, found without keeping any output
// (one inflate pass into a small window). Allocation failures aside, PLAIT_OK exactly when
// units_restore succeeds, with *size its *out_size; else the same failure code and *size 0.
// Writes no trace line.
uint32_t units_declared_size(const uint8_t *payload, uint32_t len, uint32_t *size) noexcept;

} // namespace plait

#endif
