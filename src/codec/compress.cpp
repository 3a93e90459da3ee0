// The compressed unit: its size helpers, the compressor and the one-unit decompressor.
#include "codec/compress.h"

#include <cstddef>

#define ZLIB_CONST
#include <zlib.h>

#include "frame/trace_lines.h"
#include "mem/alloc.h"

static_assert(sizeof(uInt) == sizeof(uint32_t), "zlib counts must hold any u32 length");

namespace {

constexpr uint32_t prefix_len = 4;
constexpr int level = 9;

// Stores v big-endian at p.
void prefix_write(uint8_t *p, uint32_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// zlib's allocator: items * size bytes from the arena in opaque or the library's heap;
// null when the product does not fit a size_t (it can on a 32-bit build) or the heap
// refuses.
voidpf zmem_alloc(voidpf opaque, uInt items, uInt size) noexcept
{
    if (size != 0 && items > SIZE_MAX / size)
        return Z_NULL;
    const std::size_t n = std::size_t{items} * size;
    if (opaque != Z_NULL)
        return static_cast<plait::zarena *>(opaque)->take(n);
    return plait::mem_alloc(n);
}

void zmem_free(voidpf opaque, voidpf p) noexcept
{
    if (opaque != Z_NULL)
        static_cast<plait::zarena *>(opaque)->give(p);
    else
        plait::mem_free(p);
}

} // namespace

namespace plait {

void *zarena::take(std::size_t n) noexcept
{
    constexpr std::size_t align = alignof(std::max_align_t);
    if (block_ == nullptr) {
        block_.reset(static_cast<uint8_t *>(mem_alloc(cap_)));
        if (block_ == nullptr)
            return nullptr;
    }
    if (n <= cap_ - used_) {
        void *p = block_.get() + used_;
        const std::size_t rounded = (n + align - 1) & ~(align - 1);
        used_ = rounded < cap_ - used_ ? used_ + rounded : cap_;
        return p;
    }
    return mem_alloc(n);
}

void zarena::give(void *p) noexcept
{
    // Carved pieces go with the block; only the blocks of their own are freed here.
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(block_.get());
    if (block_ == nullptr || at < base || at - base >= cap_)
        mem_free(p);
}

void zstream_prepare(z_stream &s, zarena *arena) noexcept
{
    s.zalloc = zmem_alloc;
    s.zfree = zmem_free;
    s.opaque = arena;
}

// One zlib stream of the pieces joined, after the prefix; see compress.h for the results.
uint32_t compress_join(const plait_iovec *pieces, uint32_t count, uint32_t total, uint32_t out_size,
                       uint32_t *out_len, uint8_t *out) noexcept
{
    // Writing the prefix into a smaller buffer would overrun it.
    if (out_size < prefix_len) {
        *out_len = 0;
        return PLAIT_ERR_ZBUF;
    }
    prefix_write(out, total);

    zarena arena(deflate_arena_size); // outlives the stream
    z_stream s{};
    zstream_prepare(s, &arena);
    if (const int init = deflateInit(&s, level); init != Z_OK) {
        if (init != Z_MEM_ERROR)
            return PLAIT_ERR_ZINIT;
        trace(LINE_NOMEM_ZBUF);
        return PLAIT_ERR_NOMEM;
    }
    const zstream_end end(s, deflateEnd);
    s.next_out = out + prefix_len;
    s.avail_out = out_size - prefix_len;
    int ret = Z_OK;
    // Every piece but the last goes in without flushing, so the pieces make one stream;
    // no pieces at all still make a (finished, empty) stream.
    for (uint32_t i = 0; i == 0 || i < count; ++i) {
        bool last = i + 1 >= count;
        s.next_in = count != 0 ? static_cast<const Bytef *>(pieces[i].base) : nullptr;
        s.avail_in = count != 0 ? pieces[i].len : 0;
        ret = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
        if (ret == Z_STREAM_ERROR || ret == Z_MEM_ERROR || s.avail_out == 0)
            break;
    }

    *out_len = out_size - s.avail_out;
    // A stream that fills the buffer exactly is refused, whatever else happened: the
    // sender's buffer is the payload length + 4, so an accepted unit is always shorter.
    if (s.avail_out == 0)
        return PLAIT_ERR_ZBUF;
    if (ret == Z_STREAM_ERROR)
        return PLAIT_ERR_ZDATA;
    // The zlib in use takes all its memory when the stream starts; one that allocates
    // later is met the same way.
    if (ret == Z_MEM_ERROR) {
        trace(LINE_NOMEM_ZBUF);
        return PLAIT_ERR_NOMEM;
    }
    return PLAIT_OK;
}

} // namespace plait

// One deflate with Z_FINISH into out after the prefix; see compress.h for the results.
uint32_t plait_compress(uint32_t in_len, const void *in, uint32_t out_size, uint32_t *out_len,
                        void *out) noexcept
{
    plait_iovec piece{const_cast<void *>(in), in_len};
    return plait::compress_join(&piece, 1, in_len, out_size, out_len, static_cast<uint8_t *>(out));
}

namespace plait {

// One inflate with Z_FINISH; the result table of plait_decompress, with its trace lines.
uint32_t unit_inflate(uint32_t in_len, const uint8_t *in, uint32_t out_size, uint8_t *out,
                      unit_inflated *got, bool traced) noexcept
{
    unit_inflated none;
    unit_inflated &info = got != nullptr ? *got : none;
    info = unit_inflated{};
    // Without its prefix a unit has nothing to read; its length - 4 would wrap.
    if (in == nullptr || in_len < prefix_len) {
        if (traced)
            trace(LINE_Z_CORRUPT);
        return PLAIT_ERR_ZDATA;
    }
    z_stream s{};
    zstream_prepare(s);
    if (const int init = inflateInit(&s); init != Z_OK) {
        if (init != Z_MEM_ERROR)
            return PLAIT_ERR_ZINIT;
        if (traced)
            trace(LINE_Z_NOMEM);
        return PLAIT_ERR_NOMEM;
    }
    const zstream_end end(s, inflateEnd);
    s.next_in = in + prefix_len;
    s.avail_in = in_len - prefix_len;
    s.next_out = out;
    s.avail_out = out_size;
    const int ret = inflate(&s, Z_FINISH);
    info.written = out_size - s.avail_out;

    switch (ret) {
    case Z_STREAM_END:
        info.stream_len = in_len - prefix_len - s.avail_in;
        return PLAIT_OK;
    case Z_DATA_ERROR:
        if (traced)
            trace(LINE_Z_CORRUPT);
        return PLAIT_ERR_ZDATA;
    case Z_MEM_ERROR:
        if (traced)
            trace(LINE_Z_NOMEM);
        return PLAIT_ERR_NOMEM;
    default:
        // Cut short, longer than the declared size, or asking for a dictionary: the unit
        // does not hold what its prefix says, so it counts as bad data too.
        if (traced)
            trace(LINE_Z_ERROR, ret);
        return PLAIT_ERR_ZDATA;
    }
}

} // namespace plait

// The one-unit decompressor: unit_inflate without what it tells beyond its result.
uint32_t plait_decompress(uint32_t in_len, const void *in, uint32_t out_size, void *out) noexcept
{
    return plait::unit_inflate(in_len, static_cast<const uint8_t *>(in), out_size,
                               static_cast<uint8_t *>(out));
}

// The unit size for a piece of len bytes; a len within 4 of the u32 maximum wraps.
extern "C" uint32_t plait_max_compressed_size(uint32_t len) noexcept
{
    return len + prefix_len;
}

// The declared size of a unit; 0 for a null pointer rather than a crash.
extern "C" uint32_t plait_decompressed_size_get(const void *unit) noexcept
{
    if (unit == nullptr)
        return 0;
    return plait::unit_prefix_read(static_cast<const uint8_t *>(unit));
}

// Frees the sender's compression buffers and their list; copes with either never made.
extern "C" void plait_free_iovecs(plait_iovec *list, uint32_t count) noexcept
{
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        plait::mem_free(list[i].base);
    plait::mem_free(list);
}
