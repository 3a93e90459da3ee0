// The compressed unit: its size helpers, the compressor and the one-unit decompressor.
#include "codec/compress.h"

#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

#include "codec/engine.h"
#include "codec/parallel.h"
#include "codec/zmem.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"

static_assert(sizeof(uInt) == sizeof(uint32_t), "zlib counts must hold any u32 length");

namespace plait {

namespace {

// libdeflate refuses a stream that comes within a few bytes of the end of its buffer, so a
// stream is first written where it has this much more room than it may take: on the stack
// for a small one, and for a larger one, only when the buffer itself was refused, in a copy.
constexpr std::size_t engine_slack = 64;
// Also the largest input that zlib gets a second try at when libdeflate's stream does not
// fit: libdeflate stores inputs of a few dozen bytes as they are, where zlib's fixed codes
// can fit repetitive ones; beyond this both give streams of the same order.
constexpr std::size_t small_bound = 1024;

// Compresses in (len bytes) with c into out, where the stream may take fewer than room
// bytes, and gives it the units' header. PLAIT_OK with *n its length; PLAIT_ERR_ZBUF when
// it does not fit; PLAIT_ERR_ZINIT when the room to try it in cannot be had.
uint32_t stream_write(libdeflate_compressor *c, const void *in, std::size_t len, uint8_t *out,
                      std::size_t room, std::size_t *n) noexcept
{
    uint8_t small[small_bound + engine_slack];
    mem_ptr<uint8_t> wide; // the larger room, for a stream that libdeflate refused in out
    const uint8_t *from = out;
    if (libdeflate_zlib_compress_bound(c, len) <= small_bound) {
        *n = libdeflate_zlib_compress(c, in, len, small, sizeof small);
        from = small;
    } else {
        *n = libdeflate_zlib_compress(c, in, len, out, room);
        if (*n == 0) {
            wide.reset(static_cast<uint8_t *>(mem_alloc(room + engine_slack)));
            if (wide == nullptr)
                return PLAIT_ERR_ZINIT;
            *n = libdeflate_zlib_compress(c, in, len, wide.get(), room + engine_slack);
            from = wide.get();
        }
    }
    // A stream that fills the room exactly is refused too.
    if (*n == 0 || *n >= room)
        return PLAIT_ERR_ZBUF;
    if (from != out)
        std::memcpy(out, from, *n);
    // The header of the level it ran at becomes that of every unit; its check bits too.
    out[1] = zlib_flg;
    return PLAIT_OK;
}

// zlib at level 9 on in (len bytes) into out, where the stream may take fewer than room
// bytes: for an input so small that libdeflate writes it as a stored block, which never
// fits, where zlib's codes may. The results of stream_write.
uint32_t zlib_write(const uint8_t *in, std::size_t len, uint8_t *out, std::size_t room,
                    std::size_t *n) noexcept
{
    z_stream s{};
    zstream_prepare(s);
    if (deflateInit(&s, Z_BEST_COMPRESSION) != Z_OK)
        return PLAIT_ERR_ZINIT;
    const zstream_end end(s, deflateEnd);
    s.next_in = in;
    s.avail_in = static_cast<uInt>(len);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(room);
    const int ret = deflate(&s, Z_FINISH);
    *n = room - s.avail_out;
    if (ret == Z_MEM_ERROR)
        return PLAIT_ERR_ZINIT;
    if (ret != Z_STREAM_END || *n >= room)
        return PLAIT_ERR_ZBUF;
    out[1] = zlib_flg;
    return PLAIT_OK;
}

// The pieces as one run of bytes: the one piece that holds any, or a copy of all of them
// (null when the heap refuses it).
const uint8_t *pieces_flat(const plait_iovec *pieces, uint32_t count, uint32_t total,
                           mem_ptr<uint8_t> &copy) noexcept
{
    static const uint8_t none = 0;
    const uint8_t *only = &none;
    uint32_t held = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (pieces[i].len != 0) {
            only = static_cast<const uint8_t *>(pieces[i].base);
            ++held;
        }
    if (held <= 1)
        return only;
    copy.reset(static_cast<uint8_t *>(mem_alloc(total)));
    if (copy == nullptr)
        return nullptr;
    uint8_t *at = copy.get();
    for (uint32_t i = 0; i < count; ++i) {
        if (pieces[i].len != 0)
            std::memcpy(at, pieces[i].base, pieces[i].len);
        at += pieces[i].len;
    }
    return copy.get();
}

} // namespace

// One stream of the pieces joined, after the prefix; see compress.h for the results.
uint32_t compress_join(const plait_iovec *pieces, uint32_t count, uint32_t total, uint32_t out_size,
                       uint32_t *out_len, uint8_t *out) noexcept
{
    // Writing the prefix into a smaller buffer would overrun it.
    if (out_size < unit_prefix_len) {
        *out_len = 0;
        return PLAIT_ERR_ZBUF;
    }
    unit_prefix_write(out, total);
    if (parallel_wanted(total, out_size)) {
        const uint32_t rc = parallel_compress(pieces, count, total, out_size, out_len, out);
        if (rc != parallel_declined)
            return rc;
    }
    const compressor_ptr c = compressor_make(level_get());
    if (c == nullptr)
        return PLAIT_ERR_ZINIT;
    const uint32_t room = out_size - unit_prefix_len;
    if (room == 0) {
        *out_len = out_size;
        return PLAIT_ERR_ZBUF;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (pieces[i].base == nullptr && pieces[i].len != 0) {
            *out_len = unit_prefix_len;
            return PLAIT_ERR_ZDATA;
        }
    mem_ptr<uint8_t> copy;
    const uint8_t *in = pieces_flat(pieces, count, total, copy);
    if (in == nullptr)
        return PLAIT_ERR_ZINIT;
    // At least one byte of the buffer stays free: an accepted unit is shorter than the
    // sender's buffer, the payload length + 4.
    std::size_t n = 0;
    uint32_t rc = stream_write(c.get(), in, total, out + unit_prefix_len, room, &n);
    if (rc == PLAIT_ERR_ZBUF && total <= small_bound)
        rc = zlib_write(in, total, out + unit_prefix_len, room, &n);
    if (rc == PLAIT_ERR_ZBUF)
        *out_len = out_size;
    else if (rc == PLAIT_OK)
        *out_len = unit_prefix_len + static_cast<uint32_t>(n);
    return rc;
}

namespace {

// zlib's verdict on a unit that libdeflate did not restore, with the trace lines of
// plait_decompress; zlib alone says how a bad unit is bad.
uint32_t inflate_classify(uint32_t in_len, const uint8_t *in, uint32_t out_size, uint8_t *out,
                          unit_inflated &info, bool traced) noexcept
{
    z_stream s{};
    zstream_prepare(s);
    if (inflateInit(&s) != Z_OK)
        return PLAIT_ERR_ZINIT;
    const zstream_end end(s, inflateEnd);
    s.next_in = in + unit_prefix_len;
    s.avail_in = in_len - unit_prefix_len;
    s.next_out = out;
    s.avail_out = out_size;
    const int ret = inflate(&s, Z_FINISH);
    info.written = out_size - s.avail_out;

    switch (ret) {
    case Z_STREAM_END:
        info.stream_len = in_len - unit_prefix_len - s.avail_in;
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

} // namespace

// libdeflate first; any failure goes to zlib. The result table of plait_decompress.
uint32_t unit_inflate(uint32_t in_len, const uint8_t *in, uint32_t out_size, uint8_t *out,
                      unit_inflated *got, bool traced) noexcept
{
    unit_inflated none;
    unit_inflated &info = got != nullptr ? *got : none;
    info = unit_inflated{};
    // Without its prefix a unit has nothing to read; its length - 4 would wrap.
    if (in == nullptr || in_len < unit_prefix_len) {
        if (traced)
            trace(LINE_Z_CORRUPT);
        return PLAIT_ERR_ZDATA;
    }
    const decompressor_ptr d = decompressor_make();
    if (d == nullptr)
        return PLAIT_ERR_ZINIT;
    std::size_t took = 0, wrote = 0;
    if (libdeflate_zlib_decompress_ex(d.get(), in + unit_prefix_len, in_len - unit_prefix_len, out,
                                      out_size, &took, &wrote) == LIBDEFLATE_SUCCESS) {
        info.stream_len = static_cast<uint32_t>(took);
        info.written = static_cast<uint32_t>(wrote);
        return PLAIT_OK;
    }
    return inflate_classify(in_len, in, out_size, out, info, traced);
}

} // namespace plait

// plait_compress is compress_join of one piece.
uint32_t plait_compress(uint32_t in_len, const void *in, uint32_t out_size, uint32_t *out_len,
                        void *out) noexcept
{
    plait_iovec piece{const_cast<void *>(in), in_len};
    return plait::compress_join(&piece, 1, in_len, out_size, out_len, static_cast<uint8_t *>(out));
}

// The one-unit decompressor: unit_inflate without what it tells beyond its result.
uint32_t plait_decompress(uint32_t in_len, const void *in, uint32_t out_size, void *out) noexcept
{
    return plait::unit_inflate(in_len, static_cast<const uint8_t *>(in), out_size,
                               static_cast<uint8_t *>(out));
}

// The unit size for a piece of len bytes; a len within 4 of the u32 maximum wraps.
extern "C" uint32_t plait_max_compressed_size(uint32_t len) noexcept
{
    return len + plait::unit_prefix_len;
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
