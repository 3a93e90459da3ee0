// zlib's memory from the library's heap, and the end of a zlib stream tied to a scope.
#ifndef PLAIT_ZMEM_H
#define PLAIT_ZMEM_H

#include <cstddef>
#include <cstdint>

#include "mem/alloc.h"

struct z_stream_s;

namespace plait {

// Memory for one zlib stream: its requests are carved in order from one block of the
// library's heap, taken at the first request, while they fit; any beyond that are blocks
// of their own, or refused when the arena may not spill (a stream used on a thread of the
// pool, which must not call the heap). Destroy it only after the stream has ended.
class zarena {
  public:
    explicit zarena(std::size_t cap, bool spill = true) noexcept : cap_(cap), spill_(spill) {}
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
    bool spill_;
};

// Points the stream's allocator at the library's heap, so that zlib's memory counts as the
// library's and the allocation fault point reaches it: at arena when given, else at
// mem_alloc and mem_free for each request. Call on a zeroed stream before inflateInit.
void zstream_prepare(z_stream_s &s, zarena *arena = nullptr) noexcept;

// Ends a started stream (with inflateEnd or deflateEnd) when the scope that started it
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

} // namespace plait

#endif
