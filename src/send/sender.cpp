// The fragmenting sender: slices a payload into fragments of at most PLAIT_MAX_FRAG_DATA
// bytes and seven data segments, each sent as a transport message that starts with the
// fragment header. No payload byte is copied: the scatter entries point into the caller's
// pieces or into the compressed buffer. A send prepares its pieces (send/payload.h), builds
// the header, then sends one fragment after another, each followed by its reply or release.
#include "send/sender.h"

#include <cerrno>
#include <cstring>

#include <chron.h>

#include "frame/msg_view.h"
#include "frame/options.h"
#include "frame/probes.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "send/buffers.h"
#include "send/payload.h"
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

// A send under way: what its request and the opcode's options decided, and how far its
// fragments have gone.
struct send_run {
    const plait::send_request &r;
    tarn_send_attrs *sa; // the caller's attributes or the defaults
    tarn_msg *rec;       // the caller's record or the send's own
    bool own;            // the record is the send's own
    bool sync;           // each fragment waits for its reply in the caller's record
    bool hist;           // each fragment records a transport event
    PLAIT_HDR *h;        // in host order but while a fragment is in the transport's hands
    plait_iovec *iov;
    const plait_iovec *pieces;
    cursor c;
    uint32_t remaining;   // payload bytes not yet sent
    uint32_t relate_id;   // 0 until the first fragment is sent
    uint32_t last_gather; // the result of the latest reply's gather
};

// Allocates the header and fills the fields every fragment of the payload shares.
uint32_t header_build(const plait::send_request &r, const plait::send_payload &p,
                      plait::send_buffers &bufs)
{
    bufs.hdr = static_cast<uint8_t *>(plait::mem_zalloc(PLAIT_HDR_LEN));
    if (bufs.hdr == nullptr) {
        plait::trace(LINE_NOMEM_HDR);
        return PLAIT_ERR_NOMEM;
    }
    auto *h = reinterpret_cast<PLAIT_HDR *>(bufs.hdr);
    h->total_len = p.total;
    h->total_frags = plait_num_frags_get(p.pieces, p.count);
    if (r.compress)
        h->flags |= PLAIT_FLAG_COMPRESSED;
    if (h->total_frags > 1)
        h->card_state = static_cast<uint8_t>(plait_card_state_get(r.q));
    // The compressed unit never has empty pieces, whatever the caller's had.
    if (!r.compress && p.count > p.valid)
        plait::trace(LINE_EMPTY_PIECES, static_cast<int>(p.count), static_cast<int>(p.valid));
    return PLAIT_OK;
}

// Sends the next fragment: the header and up to PLAIT_MAX_FRAG_DATA bytes from the cursor
// on. The first fragment's token becomes the relate id of the others.
uint32_t fragment_send(send_run &s)
{
    PLAIT_HDR *h = s.h;
    plait_iovec *iov = s.iov;
    h->frag_size = s.remaining < PLAIT_MAX_FRAG_DATA ? s.remaining : PLAIT_MAX_FRAG_DATA;
    h->frag_offset = h->total_len - s.remaining;
    h->relate_id = s.relate_id;
    h->src_sap = tarn_sap_get(s.r.q);
    iov[0] = plait_iovec{h, PLAIT_HDR_LEN};
    if (h->frag_offset == 0)
        plait::trace(LINE_FIRST_FRAG, h->total_len, h->total_frags, h->relate_id, h->src_sap);
    uint32_t entries = 1;
    h->frag_size = slice(s.pieces, s.c, h->frag_size, [&](uint8_t *base, uint32_t len) {
        iov[entries++] = plait_iovec{base, len};
    });
    s.remaining -= h->frag_size;
    h->is_last_frag = s.remaining == 0 ? 1 : 0;
    if (h->is_last_frag)
        plait::trace(LINE_LAST_FRAG, h->total_len, h->total_frags, h->relate_id, h->src_sap);

    plait_hdr_hton(h);
    s.sa->iov = reinterpret_cast<tarn_iovec *>(iov);
    s.sa->iov_count = entries;
    s.sa->opc_ver |= PLAIT_OPC_VER_MARK;
    if (tarn_send(s.r.q, s.r.dest, s.r.opc, 0, 0, s.rec, s.r.request, s.sa) < 0) {
        plait::trace(LINE_SEND_FAILED);
        return transport_error(s.r.q);
    }
    const plait::msg_view sent(s.rec);
    plait::trace_msg_desc(sent, 0, LINE_SENT_DESC);
    if (s.hist)
        chron_hist_tarn_event(CHRON_TARN_SENT, s.rec, s.last_gather, 0);
    plait_hdr_ntoh(h);
    if (h->frag_offset == 0) {
        s.relate_id = sent.rr_token();
        if (s.relate_id == 0)
            s.relate_id = sent.msg_id();
    }
    return PLAIT_OK;
}

// Gathers the reply to the fragment just sent into the caller's record. After the last
// fragment the record holds the last reply.
uint32_t reply_gather(send_run &s)
{
    s.last_gather = plait_gather(s.r.q, s.rec, nullptr);
    if (s.last_gather != PLAIT_OK && s.last_gather != PLAIT_ERR_INCOMPLETE) {
        plait::trace(LINE_SYNC_GATHER_FAILED, std::strerror(errno), s.last_gather);
        return transport_error(s.r.q);
    }
    // The next reply overwrites the record and the caller could never reach a completed one
    // again: release it first. When that fails the send ends, the reply left to the caller.
    if (s.h->is_last_frag == 0 && s.last_gather == PLAIT_OK && plait_drop(s.r.q, s.rec) != 0) {
        plait::trace(LINE_SENT_DROP_FAILED, std::strerror(errno));
        return transport_error(s.r.q);
    }
    return PLAIT_OK;
}

// Drops the record of the fragment just sent, unless it is the last one and the caller's.
uint32_t record_release(send_run &s)
{
    if (!s.own && s.h->is_last_frag != 0)
        return PLAIT_OK;
    if (tarn_drop(s.r.q, s.rec) != 0) {
        plait::trace(LINE_SENT_DROP_FAILED, std::strerror(errno));
        return transport_error(s.r.q);
    }
    return PLAIT_OK;
}

// Sends every fragment, each followed by its reply or its release; ends at the first
// failure with its code.
uint32_t fragments_send(send_run &s)
{
    do {
        uint32_t rc = fragment_send(s);
        if (rc == PLAIT_OK)
            rc = s.sync ? reply_gather(s) : record_release(s);
        if (rc != PLAIT_OK)
            return rc;
    } while (s.remaining != 0);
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
    tarn_send_attrs default_attrs{};
    default_attrs.version = 1;
    const uint16_t options = tarn_options_get(r.q, r.opc);
    tarn_send_attrs *sa = r.attrs != nullptr ? r.attrs : &default_attrs;
    const bool hist = plait_opc_hist_enabled(static_cast<int32_t>(r.opc));

    plait::send_buffers bufs;
    bufs.iov = static_cast<plait_iovec *>(plait::mem_zalloc(PLAIT_IOV_SLOTS * sizeof(plait_iovec)));
    if (bufs.iov == nullptr) {
        plait::trace(LINE_NOMEM_IOVECS);
        return PLAIT_ERR_NOMEM;
    }
    plait::send_payload p{};
    if (uint32_t rc = plait::payload_prepare(r, bufs, p); rc != PLAIT_OK)
        return rc;
    if (uint32_t rc = header_build(r, p, bufs); rc != PLAIT_OK)
        return rc;

    tarn_msg own_record{};
    const bool own = r.msg == nullptr;
    auto *h = reinterpret_cast<PLAIT_HDR *>(bufs.hdr);
    send_run s{.r = r,
               .sa = sa,
               .rec = own ? &own_record : r.msg,
               .own = own,
               .sync = (options & TARN_OPT_SYNC) != 0 && !own,
               .hist = hist,
               .h = h,
               .iov = bufs.iov,
               .pieces = p.pieces,
               .c = {},
               .remaining = h->total_len,
               .relate_id = 0,
               .last_gather = 0};
    PLAIT_PROBE4(send_started, r.q, r.opc, h->total_len, h->total_frags);
    const uint32_t rc = fragments_send(s);
    PLAIT_PROBE2(send_ended, r.q, rc);
    return rc;
}
