// Gathering: absorbing one received fragment into the bucket of its message. A fragment
// is absorbed only when it fits its payload, its header and its bucket; otherwise it is
// refused and stays the caller's, and its bucket stays intact or is released whole (the
// rule for each case is stated at its branch). The bucket's life itself is reasm/table.h's.
#include <cstring>

#include "frame/counters.h"
#include "frame/msg_view.h"
#include "frame/optional_calls.h"
#include "frame/probes.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "mem/stream.h"
#include "reasm/bucket.h"
#include "reasm/key.h"
#include "reasm/loss.h"
#include "reasm/table.h"
#include "wire/hdr.h"

namespace {

using plait::bucket_rec;

// One received fragment: its payload, the host-order copy of its header and the key.
struct fragment {
    tarn_q q;
    tarn_msg *msg;
    const plait::msg_view *view; // msg as this call reads it
    tarn_addr saddr;
    const uint8_t *payload;
    uint32_t payload_len;
    uint32_t hdr_len;
    PLAIT_HDR h;
    plait_bucket_key key;

    bool first() const { return h.frag_offset == 0; }
    const uint8_t *data() const { return payload + hdr_len; }
};

#define PLAIT_HDR_ARGS_(h)                                                                         \
    (h).frag_size, (h).frag_offset, (h).total_len, (h).total_frags, (h).flags, (h).relate_id,      \
        (h).src_sap, (h).is_last_frag

// True when the header is consistent in itself and with the payload that carries it.
bool fragment_fits(const fragment &f)
{
    const PLAIT_HDR &h = f.h;
    // The data must be in the payload, after the header and its extension TLVs.
    if (h.frag_size > f.payload_len - f.hdr_len)
        return false;
    if (h.frag_offset > h.total_len || h.frag_size > h.total_len - h.frag_offset)
        return false;
    // Only an empty message has an empty fragment: any other could never add to it.
    if (h.frag_size == 0 && h.total_len != 0)
        return false;
    if (!f.first())
        return true;
    // The buffers are sized from the first header: at least one fragment, and no more
    // fragments than bytes, so that a peer cannot make record room out of nothing.
    uint32_t most_frags = h.total_len == 0 ? 1 : h.total_len;
    if (h.total_frags == 0 || h.total_frags > most_frags)
        return false;
    // The bucket keeps the header's SAP while its fragments search with the transport's:
    // a first fragment whose two differ would make a bucket none of them could reach.
    if (h.src_sap != f.saddr.sap)
        return false;
    // A first fragment that completes its message at once must carry all of it.
    if ((h.total_frags == 1 || h.is_last_frag == 1) && h.frag_size != h.total_len)
        return false;
    return true;
}

// Absorbs the fragment into its bucket.
uint32_t fragment_absorb(const fragment &f, plait_bucket *b)
{
    const PLAIT_HDR &h = f.h;
    bucket_rec *r = plait::rec_of(b);
    // The buffers were sized from the first header; a later one must describe the same
    // message, or its offsets and counts mean nothing here. The bucket stays intact.
    if (!f.first() && (h.total_len != b->payload_len || h.total_frags != r->room)) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_BAD_FRAG;
    }
    // Data already there is never written twice: a repeat or an overlap is refused and
    // the bucket stays intact.
    if (h.frag_size != 0 && !r->spans.disjoint(h.frag_offset, h.frag_offset + h.frag_size)) {
        plait::trace(LINE_DUP_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_DUP_FRAG;
    }
    // A message completes only when every byte has arrived: a last fragment that leaves
    // bytes missing came before intermediate fragments, whatever the count says.
    bool whole = r->spans.covered + h.frag_size == b->payload_len;
    if (h.is_last_frag == 1 && (b->num_frags + 1 < h.total_frags || !whole)) {
        plait::trace(LINE_LAST_TOO_EARLY, h.frag_size, h.frag_offset, h.total_len, h.total_frags,
                     h.relate_id, h.src_sap, h.is_last_frag);
        plait::bucket_release(b, PLAIT_LOSS_CANNOT_COMPLETE);
        return PLAIT_ERR_OUT_OF_ORDER;
    }
    // Taking the last record slot with bytes still missing leaves a message that can no
    // longer complete: it goes now rather than waiting for a purge.
    bool room_full = b->num_frags + 1 >= r->room;
    if (room_full && !whole) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        plait::bucket_release(b, PLAIT_LOSS_CANNOT_COMPLETE);
        return PLAIT_ERR_BAD_FRAG;
    }
    bool completes = whole && (h.is_last_frag != 0 || room_full);
    if (completes) {
        bool released = false;
        if (uint32_t rc = plait::bucket_rekey(b, tarn_msg_local_id(f.msg), &released);
            rc != PLAIT_OK) {
            // A bucket that this call opened holds nothing yet: it goes with the refusal.
            // One the table will not give up stays empty on the incomplete list until the
            // oldest-first release or the age purge takes it.
            if (!released && b->num_frags == 0)
                plait::bucket_release(b, plait::loss_none);
            return rc;
        }
    }
    if (h.frag_size != 0) {
        if (b->payload_len >= plait::stream_min)
            plait::stream_copy(b->payload + h.frag_offset, f.data(), h.frag_size);
        else
            std::memcpy(b->payload + h.frag_offset, f.data(), h.frag_size);
        r->spans.insert(h.frag_offset, h.frag_offset + h.frag_size);
    }
    std::memcpy(&b->msg_refs[b->num_frags], f.msg, sizeof(tarn_msg));
    ++b->num_frags;
    PLAIT_PROBE5(fragment_absorbed, b->relate_id, b->src_node, b->src_sap, h.frag_offset,
                 h.frag_size);
    if (!completes)
        return PLAIT_ERR_INCOMPLETE;
    b->complete = 1;
    b->msg_id = f.view->msg_id();
    plait::counted().completed_bytes += b->payload_len;
    PLAIT_PROBE5(message_completed, b->relate_id, b->src_node, b->src_sap, b->payload_len,
                 b->num_frags);
    plait::trace(LINE_COMPLETED, b->relate_id, b->sync_event, b->num_frags,
                 static_cast<uint32_t>(b->tarn_q), b->src_node, b->src_sap, b->msg_id,
                 static_cast<uint32_t>(b->complete), b->payload_len, b->local_id,
                 static_cast<int>(b->zel));
    return PLAIT_OK;
}

} // namespace

namespace {

// Absorbs one fragment; plait_gather counts what came of it.
uint32_t gather_one(tarn_q q, tarn_msg *msg, uint32_t *user)
{
    const plait::msg_view m(msg);
    fragment f{};
    f.q = q;
    f.msg = msg;
    f.view = &m;
    if (m.saddr(&f.saddr) != 0) {
        plait::trace(LINE_NO_SADDR);
        return PLAIT_ERR_NO_SADDR;
    }
    if (!plait::opc_ver_marked(m.opc_ver())) {
        plait::trace(LINE_NOT_PLAIT, f.saddr.node, f.saddr.sap, m.opc(),
                     static_cast<unsigned>(m.opc_ver() & 0xFFu));
        return PLAIT_ERR_NOT_PLAIT;
    }
    // The payload must hold the fixed header and the whole TLV array it announces.
    f.payload = static_cast<const uint8_t *>(m.payload());
    f.payload_len = m.payload_len();
    uint32_t ext_len = 0;
    if (f.payload == nullptr || f.payload_len < PLAIT_HDR_FIXED_LEN ||
        plait::tlv_size_bounded(f.payload + PLAIT_HDR_FIXED_LEN,
                                f.payload_len - PLAIT_HDR_FIXED_LEN, &ext_len) != 0) {
        plait::trace(LINE_UNKNOWN_HDR);
        return PLAIT_ERR_NO_PAYLOAD;
    }
    f.hdr_len = PLAIT_HDR_FIXED_LEN + ext_len;
    plait::mem_ptr<uint8_t> copy(static_cast<uint8_t *>(plait::mem_alloc(f.hdr_len)));
    if (!copy) {
        plait::trace(LINE_NOMEM_HDR_COPY);
        return PLAIT_ERR_NOMEM;
    }
    std::memcpy(copy.get(), f.payload, f.hdr_len);
    f.h = plait::hdr_decode(copy.get());
    const PLAIT_HDR &h = f.h;

    plait::trace_msg_desc(m, 0, LINE_GATHERED_DESC);
    plait::trace(LINE_GATHER_HDR, PLAIT_HDR_ARGS_(h));
    f.key = plait::key_of(q, m, f.payload, f.saddr, 0);
    plait::trace(LINE_GATHER_KEY, f.key.relate_id, f.key.sync_event, f.key.src_node, f.key.src_sap,
                 static_cast<uint32_t>(q), static_cast<int>(f.key.zel));

    auto *b = static_cast<plait_bucket *>(ordtab_find(&plait_table, &f.key, 0));
    if (h.is_last_frag == 1 && f.first() && h.total_frags >= 2) {
        plait::trace(LINE_FIRST_IS_LAST, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_OUT_OF_ORDER;
    }
    if (b != nullptr && f.first() && b->complete == 1)
        return PLAIT_ERR_DUP_FIRST;
    // A misfit is refused before any clean-up: it must not purge what it cannot replace.
    if (!fragment_fits(f)) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_BAD_FRAG;
    }

    if (f.first()) {
        plait_free_incomplete_msgs(q, msg);
        plait_update_global_nodes(f.saddr, h.card_state);
        uint32_t tlvs = 0;
        if (plait::tlv_count_bounded(copy.get() + PLAIT_HDR_FIXED_LEN, ext_len, &tlvs) != 0 ||
            tlvs != 0) {
            tarn_msg scratch{};
            tarn_respond_reject(q, 0, 0, msg, &scratch, 0);
            plait::trace(LINE_EXT_TLVS);
            return PLAIT_ERR_NO_PAYLOAD;
        }
        b = nullptr;
        if (uint32_t rc = plait::bucket_open({f.key, &f.h, f.view, f.payload_len, user}, &b);
            rc != PLAIT_OK)
            return rc;
    } else if (b == nullptr) {
        plait::trace(LINE_UNKNOWN_FRAG);
        return PLAIT_ERR_UNKNOWN_FRAG;
    }
    return fragment_absorb(f, b);
}

} // namespace

extern "C" uint32_t plait_gather(tarn_q q, tarn_msg *msg, uint32_t *user) noexcept
{
    const uint32_t rc = gather_one(q, msg, user);
    plait_stats &counts = plait::counted();
    if (rc == PLAIT_OK || rc == PLAIT_ERR_INCOMPLETE) {
        ++counts.frags_absorbed;
        counts.completed_msgs += rc == PLAIT_OK;
    } else {
        ++counts.frags_refused;
        counts.frags_dup += rc == PLAIT_ERR_DUP_FRAG;
    }
    return rc;
}
