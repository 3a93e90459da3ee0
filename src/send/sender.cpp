// The fragmenting sender: slices a payload into fragments of at most PLAIT_MAX_FRAG_DATA
// bytes and seven data segments, each sent as a transport message that starts with the
// fragment header. No payload byte is copied: the scatter entries point into the caller's
// pieces or into the compressed buffer.
//
// Where the plain rules would lose data or leak, the sender takes the sound path:
// - A compressed send joins all its pieces into one compressed unit (one zlib stream of
//   their bytes, prefixed with their summed length), so any receiver restores the whole
//   payload from the first unit; a single piece gives exactly the unit it always did.
//   This also takes any number of pieces: only one compression buffer is ever used.
//   A compressed send whose piece array is null counts as an empty payload.
// - A payload whose pieces add up to more than a 32-bit total_len can describe is
//   refused with PLAIT_ERR_BAD_FRAG before anything is sent.
// - A synchronous send of several fragments gathers each reply into the caller's record;
//   a reply that completed its message is released before the next fragment's reply
//   overwrites the record, since the caller could never reach it again; when that release
//   fails, the send ends with the transport's code and the reply stays in the record for
//   the caller. After a successful call the record holds the last reply.
#include "send/sender.h"

#include <cerrno>
#include <cstring>

#include <chron.h>

#include "codec/compress.h"
#include "frame/options.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "wire/hdr.h"

namespace {

constexpr uint32_t data_slots = PLAIT_IOV_SLOTS - 1;

// Where the slicing stands in the pieces: the current piece and the offset in it.
struct cursor {
    uint32_t piece = 0;
    uint32_t offset = 0;
};

// Takes the data segments of one fragment of at most size bytes from the cursor on;
// calls emit(base, len) for each (at most seven) and returns the bytes taken.
template <typename Emit>
uint32_t slice(const plait_iovec *pieces, cursor &c, uint32_t size, Emit emit)
{
    uint32_t left = size;
    uint32_t used = 0;
    while (left != 0) {
        while (pieces[c.piece].len == 0) // empty pieces take no entry
            ++c.piece;
        const plait_iovec &p = pieces[c.piece];
        uint32_t avail = p.len - c.offset;
        uint32_t take = avail < left ? avail : left;
        emit(static_cast<uint8_t *>(p.base) + c.offset, take);
        left -= take;
        if (take == avail) {
            ++c.piece;
            c.offset = 0;
        } else {
            c.offset += take;
        }
        if (++used == data_slots) // the fragment ends early with its seven segments
            break;
    }
    return size - left;
}

uint32_t transport_error(tarn_q q)
{
    return PLAIT_ERR_TRANSPORT +
           (static_cast<uint32_t>(tarn_errno_get(q)) & PLAIT_ERR_TRANSPORT_MASK);
}

// The pieces a send works on, and the call's own buffers, released on every exit in the
// order: compressed buffer and its table, scatter list, header.
struct send_buffers {
    plait_iovec *ztable = nullptr;
    plait_iovec *iov = nullptr;
    uint8_t *hdr = nullptr;

    send_buffers() = default;
    send_buffers(const send_buffers &) = delete;
    send_buffers &operator=(const send_buffers &) = delete;
    ~send_buffers()
    {
        if (ztable != nullptr)
            plait_free_iovecs(ztable, PLAIT_IOV_SLOTS);
        plait::mem_free(iov);
        plait::mem_free(hdr);
    }
};

// Compresses the payload into one unit in entry 0 of a new compressed piece table.
uint32_t payload_compress(send_buffers &bufs, const plait_iovec *pieces, uint32_t count,
                          uint32_t total)
{
    bufs.ztable =
        static_cast<plait_iovec *>(plait::mem_zalloc(PLAIT_IOV_SLOTS * sizeof(plait_iovec)));
    if (bufs.ztable == nullptr) {
        plait::trace(LINE_NOMEM_ZIOVECS);
        return PLAIT_ERR_NOMEM;
    }
    plait_iovec &unit = bufs.ztable[0];
    unit.len = plait_max_compressed_size(total);
    unit.base = plait::mem_alloc(unit.len);
    if (unit.base == nullptr) {
        plait::trace(LINE_NOMEM_ZBUF);
        return PLAIT_ERR_NOMEM;
    }
    uint32_t out_len = 0;
    uint32_t rc = plait::compress_join(pieces, count, total, unit.len, &out_len,
                                       static_cast<uint8_t *>(unit.base));
    if (rc != PLAIT_OK)
        return rc;
    unit.len = out_len;
    plait::trace(LINE_COMPRESSED, static_cast<int>(total), static_cast<int>(out_len));
    return PLAIT_OK;
}

} // namespace

uint32_t plait_num_frags_get(const plait_iovec *pieces, uint32_t count) noexcept
{
    uint64_t remaining = 0;
    for (uint32_t i = 0; pieces != nullptr && i < count; ++i)
        remaining += pieces[i].len;
    cursor c;
    uint32_t frags = 0;
    do {
        uint32_t size = remaining < PLAIT_MAX_FRAG_DATA ? static_cast<uint32_t>(remaining)
                                                        : PLAIT_MAX_FRAG_DATA;
        remaining -= slice(pieces, c, size, [](uint8_t *, uint32_t) {});
        ++frags;
    } while (remaining != 0);
    return frags;
}

uint32_t plait_send_common(const plait::send_request &r) noexcept
{
    const tarn_q q = r.q;
    const tarn_addr dest = r.dest;
    const uint32_t opc = r.opc;
    plait_iovec *pieces = r.pieces;
    uint32_t count = r.count;
    tarn_msg *msg = r.msg;
    tarn_msg *request = r.request;
    tarn_send_attrs *attrs = r.attrs;
    const bool compress = r.compress;
    tarn_send_attrs default_attrs{};
    default_attrs.version = 1;
    const uint16_t options = tarn_options_get(q, opc);
    tarn_send_attrs *sa = attrs != nullptr ? attrs : &default_attrs;
    const bool hist = plait_opc_hist_enabled(static_cast<int32_t>(opc));

    send_buffers bufs;
    bufs.iov = static_cast<plait_iovec *>(plait::mem_zalloc(PLAIT_IOV_SLOTS * sizeof(plait_iovec)));
    if (bufs.iov == nullptr) {
        plait::trace(LINE_NOMEM_IOVECS);
        return PLAIT_ERR_NOMEM;
    }
    if (pieces == nullptr)
        count = 0; // a null array is an empty payload
    uint64_t sum = 0;
    uint32_t valid = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += pieces[i].len;
        valid += pieces[i].len != 0;
    }
    if (sum > UINT32_MAX)
        return PLAIT_ERR_BAD_FRAG;

    const plait_iovec *use = pieces;
    uint32_t use_count = count;
    if (compress && count != 0) {
        if (uint32_t rc = payload_compress(bufs, pieces, count, static_cast<uint32_t>(sum));
            rc != PLAIT_OK)
            return rc;
        use = bufs.ztable;
        use_count = 1;
        sum = bufs.ztable[0].len;
        valid = 1;
    }

    bufs.hdr = static_cast<uint8_t *>(plait::mem_zalloc(PLAIT_HDR_LEN));
    if (bufs.hdr == nullptr) {
        plait::trace(LINE_NOMEM_HDR);
        return PLAIT_ERR_NOMEM;
    }
    tarn_msg own_record{};
    const bool own = msg == nullptr;
    tarn_msg *rec = own ? &own_record : msg;

    // The header buffer holds host order but while a fragment is in the transport's hands.
    auto *h = reinterpret_cast<PLAIT_HDR *>(bufs.hdr);
    h->total_len = static_cast<uint32_t>(sum);
    h->total_frags = plait_num_frags_get(use, use_count);
    if (compress)
        h->flags |= PLAIT_FLAG_COMPRESSED;
    if (h->total_frags > 1)
        h->card_state = static_cast<uint8_t>(plait_card_state_get(q));
    // The compressed unit never has empty pieces, whatever the caller's had.
    if (!compress && count > valid)
        plait::trace(LINE_EMPTY_PIECES, static_cast<int>(count), static_cast<int>(valid));

    const bool sync = (options & TARN_OPT_SYNC) != 0 && !own;
    uint32_t remaining = h->total_len;
    uint32_t relate_id = 0;
    uint32_t last_gather = 0;
    cursor c;
    plait_iovec *iov = bufs.iov;
    do {
        h->frag_size = remaining < PLAIT_MAX_FRAG_DATA ? remaining : PLAIT_MAX_FRAG_DATA;
        h->frag_offset = h->total_len - remaining;
        h->relate_id = relate_id;
        h->src_sap = tarn_sap_get(q);
        iov[0] = plait_iovec{bufs.hdr, PLAIT_HDR_LEN};
        if (h->frag_offset == 0)
            plait::trace(LINE_FIRST_FRAG, h->total_len, h->total_frags, h->relate_id, h->src_sap);
        uint32_t entries = 1;
        h->frag_size = slice(use, c, h->frag_size, [&](uint8_t *base, uint32_t len) {
            iov[entries++] = plait_iovec{base, len};
        });
        remaining -= h->frag_size;
        h->is_last_frag = remaining == 0 ? 1 : 0;
        if (h->is_last_frag)
            plait::trace(LINE_LAST_FRAG, h->total_len, h->total_frags, h->relate_id, h->src_sap);

        plait_hdr_hton(h);
        sa->iov = reinterpret_cast<tarn_iovec *>(iov);
        sa->iov_count = entries;
        sa->opc_ver |= PLAIT_OPC_VER_MARK;
        if (tarn_send(q, dest, opc, 0, 0, rec, request, sa) < 0) {
            plait::trace(LINE_SEND_FAILED);
            return transport_error(q);
        }
        if (plait_msg_desc_fill(rec, &plait_global.msg_desc) == 0)
            plait::trace_desc(LINE_SENT_DESC);
        if (hist)
            chron_hist_tarn_event(CHRON_TARN_SENT, rec, last_gather, 0);
        plait_hdr_ntoh(h);
        if (h->frag_offset == 0) {
            relate_id = tarn_rr_token_get(rec);
            if (relate_id == 0)
                relate_id = tarn_msg_id_get(rec);
        }

        if (sync) {
            last_gather = plait_gather(q, rec, nullptr);
            if (last_gather != PLAIT_OK && last_gather != PLAIT_ERR_INCOMPLETE) {
                plait::trace(LINE_SYNC_GATHER_FAILED, std::strerror(errno), last_gather);
                return transport_error(q);
            }
            // The next reply overwrites the record: release a completed reply first. When
            // that fails the send ends, leaving the reply in the record to the caller.
            if (h->is_last_frag == 0 && last_gather == PLAIT_OK && plait_drop(q, rec) != 0) {
                plait::trace(LINE_SENT_DROP_FAILED, std::strerror(errno));
                return transport_error(q);
            }
        } else if (own || h->is_last_frag == 0) {
            if (tarn_drop(q, rec) != 0) {
                plait::trace(LINE_SENT_DROP_FAILED, std::strerror(errno));
                return transport_error(q);
            }
        }
    } while (remaining != 0);
    return PLAIT_OK;
}
