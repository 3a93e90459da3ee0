// Compressed units: a 4-byte big-endian uncompressed length followed by one zlib stream
// whose header is 78 DA. The sender turns its payload into one unit; the receiver restores
// units (codec/units.h).
#ifndef PLAIT_COMPRESS_H
#define PLAIT_COMPRESS_H

#include <cstdint>

#include "plait_api.h"

// Compresses in_len bytes at in into a unit at out (out_size bytes), at the level set by
// plait_compression_level_set. The prefix is written first; *out_len gets the prefix plus
// the stream bytes written, on failure too, except when the compressor could not start.
// PLAIT_OK only when the stream ended with at least one byte of out left over;
// PLAIT_ERR_ZBUF when it could not (*out_len is then out_size); PLAIT_ERR_ZDATA for a null
// in with a length (unless out has no room after the prefix: PLAIT_ERR_ZBUF);
// PLAIT_ERR_ZINIT when the compressor could not start, out of memory included. No trace
// line. An out_size below 4 has no room for the prefix: PLAIT_ERR_ZBUF with nothing
// written to out and *out_len 0.
uint32_t plait_compress(uint32_t in_len, const void *in, uint32_t out_size, uint32_t *out_len,
                        void *out) noexcept;

// Inflates the first zlib stream of the unit at in (in_len bytes, prefix included, the
// prefix not read) into out (out_size bytes). PLAIT_OK once that stream ended, however
// much of out it filled (the rest is left as it was); input after it is ignored. Else a
// failure with its trace line: PLAIT_ERR_ZDATA for corrupt data, PLAIT_ERR_NOMEM when
// zlib ran out of memory inflating, PLAIT_ERR_ZDATA with zlib's result shown for any other
// outcome (a stream cut short or longer than out_size, a dictionary asked for), and
// PLAIT_ERR_ZINIT without a line when the decompressor could not start, out of memory
// included. A unit shorter than its prefix (in_len < 4) or a null in is corrupt data:
// PLAIT_ERR_ZDATA and its line, nothing read.
uint32_t plait_decompress(uint32_t in_len, const void *in, uint32_t out_size, void *out) noexcept;

namespace plait {

inline constexpr uint32_t unit_prefix_len = 4;

// plait_compress of several pieces joined into one unit: one zlib stream of all their
// bytes, in order, with total (their summed length) as the prefix. The same results; one
// piece gives exactly the unit plait_compress makes of it. A payload large enough is
// compressed by the pool's threads when there are any (plait_compression_threads_set).
uint32_t compress_join(const plait_iovec *pieces, uint32_t count, uint32_t total, uint32_t out_size,
                       uint32_t *out_len, uint8_t *out) noexcept;

// Big-endian u32 at p (no bounds: the caller checked 4 bytes are there).
inline uint32_t unit_prefix_read(const uint8_t *p) noexcept
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Stores v big-endian at p.
inline void unit_prefix_write(uint8_t *p, uint32_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The zlib header every unit carries: deflate with a 32 KiB window, FLEVEL 3, no
// dictionary, and the check bits that make it a multiple of 31.
inline constexpr uint8_t zlib_cmf = 0x78;
inline constexpr uint8_t zlib_flg = 0xDA;

// What unit_inflate tells beyond its result.
struct unit_inflated {
    uint32_t stream_len = 0; // on PLAIT_OK: bytes the stream took after the prefix
    uint32_t written = 0;    // on every return: bytes written at the start of out
};

// plait_decompress that also fills *got when given, so that the next unit can be found and
// the bytes the stream did not write can be set; traced false leaves out the trace lines.
uint32_t unit_inflate(uint32_t in_len, const uint8_t *in, uint32_t out_size, uint8_t *out,
                      unit_inflated *got = nullptr, bool traced = true) noexcept;

} // namespace plait

#endif
