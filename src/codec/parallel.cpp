// Compressing a large payload on several threads into one zlib stream.
//
// The payload is cut into blocks of parallel_block bytes (the last one takes the rest, so
// it is at least that long). Each thread compresses whole blocks into raw deflate streams,
// block i at its place in the unit's buffer (at i blocks from the stream's start, as if
// nothing shrank), finds with zlib where the last deflate block of each stream lies, and
// makes it continue into the next stream as a flush would. The caller's thread then moves
// the streams together and writes the Adler-32 of all the bytes, combined from each
// block's. Every allocation is made on the caller's thread before the run.
#include "codec/parallel.h"

#include <atomic>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

#include "codec/compress.h"
#include "codec/engine.h"
#include "codec/pool.h"
#include "codec/splice.h"
#include "codec/zmem.h"
#include "mem/alloc.h"

namespace plait {

namespace {

// What zlib's inflate takes: its state and a 32 KiB window, with room to spare.
constexpr std::size_t scan_arena = std::size_t{64} << 10;
constexpr uint32_t header_len = 2;
constexpr uint32_t adler_len = 4;

// A thread's tools: its compressor, and the inflate stream that finds a stream's ends.
struct worker {
    compressor_ptr comp;
    zarena arena{scan_arena, false};
    z_stream zs{};
    bool started = false;

    worker() = default;
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;
    ~worker()
    {
        if (started)
            inflateEnd(&zs);
    }

    // Ready for a run at level; false when its memory cannot be had.
    bool ready(int level) noexcept
    {
        comp = compressor_make(level);
        if (comp == nullptr)
            return false;
        zstream_prepare(zs, &arena);
        started = inflateInit2(&zs, -15) == Z_OK;
        return started;
    }
};

// What a block became.
struct block_out {
    uint32_t len;   // its stream's bytes
    uint32_t added; // bytes that make it continue into the next
    uint32_t adler; // the Adler-32 of its input
};

struct run {
    const plait_iovec *pieces;
    uint32_t count;
    uint32_t total;
    uint32_t blocks;
    uint8_t *streams;   // where block 0's stream goes; block i's at i blocks on
    uint32_t last_room; // what the last block's stream may take
    worker *workers;
    uint8_t *scratch; // per worker, worker_scratch bytes: a block's output for the scan,
                      // then room for a block's input gathered from pieces
    bool gather;      // whether blocks may span pieces
    block_out *out;
    std::atomic<bool> declined{false};
};

// The last block is the longest, shorter than two.
std::size_t worker_scratch(bool gather) noexcept
{
    return std::size_t{parallel_block} * (gather ? 3 : 1);
}

uint32_t block_start(uint32_t i) noexcept
{
    return i * parallel_block;
}

uint32_t block_len(const run &r, uint32_t i) noexcept
{
    return i + 1 < r.blocks ? parallel_block : r.total - block_start(i);
}

// The block's input: in place when one piece holds it, else gathered into to.
const uint8_t *block_input(const run &r, uint32_t i, uint8_t *to) noexcept
{
    const uint32_t start = block_start(i), len = block_len(r, i);
    uint32_t at = 0; // where piece p starts in the payload
    uint32_t copied = 0;
    for (uint32_t p = 0; p < r.count && copied < len; at += r.pieces[p].len, ++p) {
        const uint32_t plen = r.pieces[p].len;
        if (at + plen <= start + copied)
            continue;
        const auto *base = static_cast<const uint8_t *>(r.pieces[p].base);
        const uint32_t from = start + copied - at;
        const uint32_t take = plen - from < len - copied ? plen - from : len - copied;
        if (copied == 0 && take == len)
            return base + from;
        std::memcpy(to + copied, base + from, take);
        copied += take;
    }
    return to;
}

// One job: block i on worker w.
void block_compress(void *ctx, uint32_t i, uint32_t w) noexcept
{
    run &r = *static_cast<run *>(ctx);
    if (r.declined.load(std::memory_order_relaxed))
        return;
    worker &k = r.workers[w];
    uint8_t *scan = r.scratch + w * worker_scratch(r.gather);
    const uint8_t *in = block_input(r, i, scan + parallel_block);
    const uint32_t len = block_len(r, i);
    const bool last = i + 1 == r.blocks;
    uint8_t *stream = r.streams + std::size_t{block_start(i)};
    // A block's stream and what makes it continue stay in its own place.
    const std::size_t room = last ? r.last_room : parallel_block - continue_max;
    const std::size_t n = libdeflate_deflate_compress(k.comp.get(), in, len, stream, room);
    deflate_ends ends;
    if (n == 0 || (!last && !deflate_ends_find(k.zs, stream, n, scan, parallel_block, ends))) {
        r.declined.store(true, std::memory_order_relaxed);
        return;
    }
    r.out[i] = block_out{static_cast<uint32_t>(n), last ? 0 : deflate_continue(stream, n, ends),
                         libdeflate_adler32(1, in, len)};
}

// The streams moved together behind the header, then the Adler-32; the unit's length.
uint32_t streams_join(const run &r, uint8_t *out) noexcept
{
    uint8_t *at = out + unit_prefix_len;
    *at++ = zlib_cmf;
    *at++ = zlib_flg;
    uLong adler = adler32(0L, Z_NULL, 0);
    for (uint32_t i = 0; i < r.blocks; ++i) {
        const block_out &b = r.out[i];
        // Every stream moves towards the start, never over one not yet moved.
        std::memmove(at, r.streams + std::size_t{block_start(i)}, b.len + b.added);
        at += b.len + b.added;
        adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(block_len(r, i)));
    }
    unit_prefix_write(at, static_cast<uint32_t>(adler));
    return static_cast<uint32_t>(at + adler_len - out);
}

} // namespace

bool parallel_wanted(uint32_t total, uint32_t out_size) noexcept
{
    return total >= parallel_min && out_size - unit_prefix_len >= total && pool_width() > 1;
}

uint32_t parallel_compress(const plait_iovec *pieces, uint32_t count, uint32_t total,
                           uint32_t out_size, uint32_t *out_len, uint8_t *out) noexcept
{
    run r;
    r.pieces = pieces;
    r.count = count;
    r.total = total;
    r.blocks = total / parallel_block;
    r.streams = out + unit_prefix_len + header_len;
    // The last stream ends where the Adler-32 still leaves a byte of the buffer free.
    r.last_room = out_size - 1 - adler_len - static_cast<uint32_t>(r.streams - out) -
                  block_start(r.blocks - 1);
    uint32_t held = 0;
    for (uint32_t i = 0; i < count; ++i)
        held += pieces[i].len != 0;
    r.gather = held > 1;

    const uint32_t width = pool_width() < r.blocks ? pool_width() : r.blocks;
    worker workers[pool_threads_max];
    for (uint32_t w = 0; w < width; ++w)
        if (!workers[w].ready(level_get()))
            return PLAIT_ERR_ZINIT;
    r.workers = workers;
    const mem_ptr<uint8_t> scratch(
        static_cast<uint8_t *>(mem_alloc(width * worker_scratch(r.gather))));
    const mem_ptr<block_out> results(
        static_cast<block_out *>(mem_alloc(std::size_t{r.blocks} * sizeof(block_out))));
    if (scratch == nullptr || results == nullptr)
        return PLAIT_ERR_ZINIT;
    r.scratch = scratch.get();
    r.out = results.get();
    for (uint32_t i = 0; i < count; ++i)
        if (pieces[i].base == nullptr && pieces[i].len != 0) {
            *out_len = unit_prefix_len;
            return PLAIT_ERR_ZDATA;
        }
    // libdeflate picks its routines for this processor at their first use: here, once.
    const uint8_t probe = 0;
    (void)libdeflate_adler32(1, &probe, 1);

    pool_run(r.blocks, width, block_compress, &r);
    if (r.declined.load(std::memory_order_relaxed))
        return parallel_declined;
    *out_len = streams_join(r, out);
    return PLAIT_OK;
}

} // namespace plait
