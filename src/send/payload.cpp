// Preparing a send's pieces: the payload's length is checked and, for a compressed send,
// all its pieces become one compressed unit before the header is built.
#include "send/payload.h"

#include "codec/compress.h"
#include "frame/counters.h"
#include "frame/trace_lines.h"

namespace plait {

namespace {

// Compresses the payload into one unit in entry 0 of a new compressed piece table.
uint32_t payload_compress(send_buffers &bufs, const plait_iovec *pieces, uint32_t count,
                          uint32_t total)
{
    bufs.ztable = static_cast<plait_iovec *>(mem_zalloc(PLAIT_IOV_SLOTS * sizeof(plait_iovec)));
    if (bufs.ztable == nullptr) {
        trace(LINE_NOMEM_ZIOVECS);
        return PLAIT_ERR_NOMEM;
    }
    plait_iovec &unit = bufs.ztable[0];
    unit.len = plait_max_compressed_size(total);
    unit.base = mem_alloc(unit.len);
    if (unit.base == nullptr) {
        trace(LINE_NOMEM_ZBUF);
        return PLAIT_ERR_NOMEM;
    }
    uint32_t out_len = 0;
    uint32_t rc =
        compress_join(pieces, count, total, unit.len, &out_len, static_cast<uint8_t *>(unit.base));
    if (rc != PLAIT_OK)
        return rc;
    unit.len = out_len;
    trace(LINE_COMPRESSED, static_cast<int>(total), static_cast<int>(out_len));
    plait_stats &n = counted();
    ++n.compressed_msgs;
    n.compressed_in_bytes += total;
    n.compressed_out_bytes += out_len;
    return PLAIT_OK;
}

} // namespace

uint32_t payload_prepare(const send_request &r, send_buffers &bufs, send_payload &p) noexcept
{
    // A null array is an empty payload, for a compressed send too.
    const uint32_t count = r.pieces != nullptr ? r.count : 0;
    uint64_t sum = 0;
    uint32_t valid = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += r.pieces[i].len;
        valid += r.pieces[i].len != 0;
    }
    // More than a 32-bit total_len can describe: refused before anything is sent.
    if (sum > UINT32_MAX)
        return PLAIT_ERR_BAD_FRAG;
    p = send_payload{r.pieces, count, static_cast<uint32_t>(sum), valid};
    if (!r.compress || count == 0)
        return PLAIT_OK;

    // All the pieces join into one unit, so a receiver restores the whole payload from the
    // first unit and one compression buffer serves any number of pieces; a single piece
    // gives exactly the unit it always did.
    if (uint32_t rc = payload_compress(bufs, r.pieces, count, p.total); rc != PLAIT_OK)
        return rc;
    p = send_payload{bufs.ztable, 1, bufs.ztable[0].len, 1};
    return PLAIT_OK;
}

} // namespace plait
