// Compressed units: a 4-byte big-endian uncompressed length followed by one zlib stream
// written at level 9. The sender turns each piece into one unit; the receiver restores
// them (codec/units.h).
#ifndef PLAIT_COMPRESS_H
#define PLAIT_COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "mem/alloc.h"
#include "plait_api.h"

struct z_stream_s;

// Compresses in_len bytes at in into a unit at out (out_size bytes). The prefix is written
// first; *out_len gets the prefix plus the stream bytes written, on failure too. PLAIT_OK
// only when the stream ended with at least one byte of out left over; PLAIT_ERR_ZBUF when
// out was filled; PLAIT_ERR_ZDATA when zlib refused the input; PLAIT_ERR_NOMEM with the
// line "(PLAIT): Not enough memory for compression buffer\n" when zlib's memory could not
// be allocated, the only line the compressor writes; PLAIT_ERR_ZINIT when zlib could not
// start for another reason. An out_size below 4 has no room for the prefix: PLAIT_ERR_ZBUF
// with nothing written to out and *out_len 0.
uint32_t plait_compress(uint32_t in_len, const void *in, uint32_t out_size, uint32_t *out_len,
                        void *out) noexcept;

// Inflates the first zlib stream of the unit at in (in_len bytes, prefix included, the
// prefix not read) into out (out_size bytes). PLAIT_OK once that stream ended, however
// much of out it filled (the rest is left as it was); input after it is ignored. Else a
// failure with its trace line: PLAIT_ERR_ZDATA for corrupt data, PLAIT_ERR_NOMEM when
// zlib ran out of memory (in starting or in inflating), PLAIT_ERR_ZDATA with zlib's
// result shown for any other outcome (a stream cut short or longer than out_size, a
// dictionary asked for), PLAIT_ERR_ZINIT without a line when zlib could not start for
// another reason. A unit shorter than its prefix (in_len < 4) or a null in is corrupt
// data: PLAIT_ERR_ZDATA and its line, nothing read.
uint32_t plait_decompress(uint32_t in_len, const void *in, uint32_t out_size, void *out) noexcept;

namespace plait {

// Memory for one zlib stream: its requests are carved in order from one block of the
// library's heap, taken at the first request, while they fit; any beyond that are blocks
// of their own. A compressor's few large tables then cost one allocation, which comes from
// the pool of large blocks with its pages already mapped, instead of one heap block each,
// which a heap that shrinks as they are freed would have to fault in again every time.
// Destroy it only after the stream has ended.
class zarena {
  public:
    explicit zarena(std::size_t cap) noexcept : cap_(cap) {}
    zarena(const zarena &) = delete;
    zarena &operator=(const zarena &) = delete;

    // n bytes, aligned for any object; null when the library's heap refuses.
    void *take(std::size_t n) noexcept;
    // Gives back p, taken from this arena.
    void give(void *p) noexcept;

  private:
    mem_ptr<uint8_t> block_;
    std::size_t cap_;
    std::size_t used_ = 0;
};

// What zlib asks for when it starts a stream that compresses at level 9 with its
// default window and memory level: four tables of 64 KiB and its state of a few KiB.
inline constexpr std::size_t deflate_arena_size = std::size_t{272} << 10;

// Points the stream's allocator at the library's heap, so that zlib's memory counts as the
// library's and the allocation fault point reaches it: at arena when given, else at
// mem_alloc and mem_free for each request. Call on a zeroed stream before deflateInit or
// inflateInit.
void zstream_prepare(z_stream_s &s, zarena *arena = nullptr) noexcept;

// Ends a started stream (with deflateEnd or inflateEnd) when the scope that started it
// is left, whichever way.
class zstream_end {
  public:
    zstream_end(z_stream_s &s, int (*end)(z_stream_s *)) noexcept : s_(s), end_(end) {}
    zstream_end(const zstream_end &) = delete;
    zstream_end &operator=(const zstream_end &) = delete;
    ~zstream_end() { end_(&s_); }

  private:
    z_stream_s &s_;
    int (*end_)(z_stream_s *);
};

// plait_compress of several pieces joined into one unit: one zlib stream of all their
// bytes, in order, with total (their summed length) as the prefix. The same results; one
// piece gives exactly the unit plait_compress makes of it.
uint32_t compress_join(const plait_iovec *pieces, uint32_t count, uint32_t total, uint32_t out_size,
                       uint32_t *out_len, uint8_t *out) noexcept;

// Big-endian u32 at p (no bounds: the caller checked 4 bytes are there).
inline uint32_t unit_prefix_read(const uint8_t *p) noexcept
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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
