// Gathering: absorbing one received fragment into the bucket of its message.
//
// Whatever a peer sends, a fragment is absorbed only when it fits; otherwise it is
// refused, the message stays the caller's and its bucket is kept intact or released
// whole. Beyond the plain rules:
// - the payload must hold the fixed header and the extension TLV array that the header
//   announces (else PLAIT_ERR_NO_PAYLOAD, "Unknown header"), and frag_size data bytes
//   after them (else PLAIT_ERR_BAD_FRAG);
// - frag_offset + frag_size must lie within total_len; a first fragment must announce at
//   least one fragment and no more fragments than bytes, and carry the whole payload when
//   it announces one fragment or is marked last, and name in its header the SAP that the
//   transport reports as its source; only an empty message may have an empty fragment
//   (else PLAIT_ERR_BAD_FRAG, before any clean-up);
// - a later fragment must agree with its bucket on total_len and total_frags (else
//   PLAIT_ERR_BAD_FRAG, bucket intact), and must not repeat or overlap data the bucket
//   already holds (else PLAIT_ERR_DUP_FRAG, bucket intact);
// - a message completes only when every byte has arrived: a last fragment (is_last_frag
//   1) that leaves bytes missing is "last before intermediate fragments"; a fragment that
//   would take the last record slot while bytes are missing releases the bucket, which can
//   no longer complete (PLAIT_ERR_BAD_FRAG);
// - with limits set (plait_limits_set), a first fragment beyond them is refused with
//   PLAIT_ERR_LIMIT, or makes room by releasing the oldest incomplete messages whole;
// - when the table refuses an insertion, nothing is left half in it: a new bucket is
//   freed (PLAIT_ERR_NOMEM, or PLAIT_ERR_DUP_FIRST for a key already present); a bucket
//   that cannot be re-keyed on completion is put back under its gathering key and the
//   fragment is refused (PLAIT_ERR_NOMEM or PLAIT_ERR_DUP_FRAG), or, should even that
//   fail, released whole (PLAIT_ERR_NOMEM);
// - when the table refuses to remove a bucket, the bucket stays in it whole and the
//   fragment stays the caller's: a bucket this call opened then stays empty on the
//   incomplete list until the oldest-first release or the age purge takes it out.
#include <cstring>

#include <tlv.h>

#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "mem/stream.h"
#include "reasm/bucket.h"
#include "reasm/completed.h"
#include "reasm/key.h"
#include "reasm/limits.h"
#include "wire/hdr.h"

namespace {

using plait::bucket_rec;

// One received fragment: its payload, the host-order copy of its header and the key.
struct fragment {
    tarn_q q;
    tarn_msg *msg;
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
    if (h.frag_size > f.payload_len - f.hdr_len)
        return false;
    if (h.frag_offset > h.total_len || h.frag_size > h.total_len - h.frag_offset)
        return false;
    if (h.frag_size == 0 && h.total_len != 0)
        return false;
    if (!f.first())
        return true;
    uint32_t most_frags = h.total_len == 0 ? 1 : h.total_len;
    if (h.total_frags == 0 || h.total_frags > most_frags)
        return false;
    // The bucket keeps the header's SAP while its fragments search with the transport's:
    // a first fragment whose two differ would make a bucket none of them could reach.
    if (h.src_sap != f.saddr.sap)
        return false;
    if ((h.total_frags == 1 || h.is_last_frag == 1) && h.frag_size != h.total_len)
        return false;
    return true;
}

// Releases a bucket that is in the table with every message it stores; when the table
// refuses to give it up, the bucket stays there whole (an empty one on the incomplete list,
// for the purges) and nothing is released.
void bucket_release(plait_bucket *b)
{
    if (b->num_frags != 0) {
        plait_drop(b->tarn_q, &b->msg_refs[b->num_frags - 1]);
        return;
    }
    plait::bucket_release_empty(b);
}

// Releases a bucket that is no longer in the table: its messages, then its memory.
void bucket_discard(plait_bucket *b)
{
    for (uint32_t i = 0; i < b->num_frags; ++i)
        tarn_drop(b->tarn_q, &b->msg_refs[i]);
    plait::bucket_free(plait::rec_of(b));
}

uint32_t table_refusal(int rc, uint32_t exists_code)
{
    plait::trace(LINE_TABLE_REFUSED, rc);
    return rc == ORDTAB_ERR_EXISTS ? exists_code : PLAIT_ERR_NOMEM;
}

// Creates, fills and inserts the bucket of a first fragment.
uint32_t bucket_open(const fragment &f, const uint32_t *user, plait_bucket **out)
{
    const uint64_t bytes = plait::bucket_bytes(f.h.total_len, f.h.total_frags);
    if (uint32_t rc = plait::limits_admit(f.h.total_len, bytes); rc != PLAIT_OK)
        return rc;
    int failed = 0;
    bucket_rec *r = plait::bucket_create(f.h.total_len, f.h.total_frags, &failed);
    if (r == nullptr) {
        if (failed == 0)
            plait::trace(LINE_NOMEM_BUCKET);
        else if (failed == 1)
            plait::trace(LINE_NOMEM_PAYLOAD);
        else
            plait::trace(LINE_NOMEM_REFS);
        return PLAIT_ERR_NOMEM;
    }
    plait_bucket *b = &r->pub;
    b->flags = f.h.flags;
    if (user != nullptr)
        b->user_data = *user;
    b->relate_id = f.key.relate_id;
    b->src_node = f.key.src_node;
    b->tarn_q = f.key.tarn_q;
    b->zel = f.key.zel;
    b->sync_event = tarn_sync_event_get(f.msg);
    b->src_sap = f.h.src_sap;
    if (plait_msg_desc_fill(f.msg, &plait_global.msg_desc) == 0) {
        plait_global.msg_desc.relate_id = b->relate_id;
        plait::trace_desc(LINE_GATHERED_DESC);
    }
    if (int rc = ordtab_add(&plait_table, &f.key, b); rc != ORDTAB_SUCCESS) {
        plait::bucket_free(r);
        return table_refusal(rc, PLAIT_ERR_DUP_FIRST);
    }
    plait::incomplete_add(r, bytes);
    *out = b;
    return PLAIT_OK;
}

// Moves a bucket whose message completes from its gathering key to the key with the
// completing message's local id. On failure the bucket is back under its gathering key,
// or, when even that fails, released whole (*released).
uint32_t bucket_rekey(plait_bucket *b, plait_bucket_key key, uint32_t local_id, bool *released)
{
    if (!plait::bucket_untable(b))
        return PLAIT_ERR_NOMEM;
    b->local_id = key.local_id = local_id;
    int rc = ordtab_add(&plait_table, &key, b);
    if (rc == ORDTAB_SUCCESS)
        return PLAIT_OK;
    b->local_id = key.local_id = 0;
    if (ordtab_add(&plait_table, &key, b) != ORDTAB_SUCCESS) {
        bucket_discard(b);
        *released = true;
        return table_refusal(rc, PLAIT_ERR_NOMEM);
    }
    return table_refusal(rc, PLAIT_ERR_DUP_FRAG);
}

// Absorbs the fragment into its bucket.
uint32_t fragment_absorb(const fragment &f, plait_bucket *b)
{
    const PLAIT_HDR &h = f.h;
    bucket_rec *r = plait::rec_of(b);
    if (!f.first() && (h.total_len != b->payload_len || h.total_frags != r->room)) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_BAD_FRAG;
    }
    if (h.frag_size != 0 && !r->spans.disjoint(h.frag_offset, h.frag_offset + h.frag_size)) {
        plait::trace(LINE_DUP_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_DUP_FRAG;
    }
    bool whole = r->spans.covered + h.frag_size == b->payload_len;
    if (h.is_last_frag == 1 && (b->num_frags + 1 < h.total_frags || !whole)) {
        plait::trace(LINE_LAST_TOO_EARLY, h.frag_size, h.frag_offset, h.total_len, h.total_frags,
                     h.relate_id, h.src_sap, h.is_last_frag);
        bucket_release(b);
        return PLAIT_ERR_OUT_OF_ORDER;
    }
    bool room_full = b->num_frags + 1 >= r->room;
    if (room_full && !whole) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        bucket_release(b);
        return PLAIT_ERR_BAD_FRAG;
    }
    bool completes = whole && (h.is_last_frag != 0 || room_full);
    if (completes) {
        bool released = false;
        if (uint32_t rc = bucket_rekey(b, f.key, tarn_msg_local_id(f.msg), &released);
            rc != PLAIT_OK) {
            // A bucket that this call opened holds nothing yet: it goes with the refusal.
            if (!released && b->num_frags == 0)
                bucket_release(b);
            return rc;
        }
        plait::incomplete_remove(r);
        plait::completed_add(r);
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
    if (!completes)
        return PLAIT_ERR_INCOMPLETE;
    b->complete = 1;
    b->msg_id = tarn_msg_id_get(f.msg);
    plait::trace(LINE_COMPLETED, b->relate_id, b->sync_event, b->num_frags,
                 static_cast<uint32_t>(b->tarn_q), b->src_node, b->src_sap, b->msg_id,
                 static_cast<uint32_t>(b->complete), b->payload_len, b->local_id,
                 static_cast<int>(b->zel));
    return PLAIT_OK;
}

} // namespace

extern "C" uint32_t plait_gather(tarn_q q, tarn_msg *msg, uint32_t *user) noexcept
{
    fragment f{};
    f.q = q;
    f.msg = msg;
    if (tarn_saddr_get(msg, &f.saddr) != 0) {
        plait::trace(LINE_NO_SADDR);
        return PLAIT_ERR_NO_SADDR;
    }
    if (plait_is_plait(q, msg) != 1) {
        plait::trace(LINE_NOT_PLAIT, f.saddr.node, f.saddr.sap, tarn_opc_get(msg),
                     static_cast<unsigned>(tarn_opc_version_get(msg) & 0xFFu));
        return PLAIT_ERR_NOT_PLAIT;
    }
    f.payload = static_cast<const uint8_t *>(tarn_payload_get(msg));
    f.payload_len = tarn_payload_len_get(msg);
    uint32_t ext_len = 0;
    if (f.payload == nullptr || f.payload_len < PLAIT_HDR_FIXED_LEN ||
        tlv_aligned_array_size_get_bounded(f.payload + PLAIT_HDR_FIXED_LEN,
                                           f.payload_len - PLAIT_HDR_FIXED_LEN, 1, &ext_len) != 0) {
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
    plait_hdr_ntoh(copy.get());
    std::memcpy(&f.h, copy.get(), PLAIT_HDR_FIXED_LEN);
    const PLAIT_HDR &h = f.h;

    if (plait_msg_desc_fill(msg, &plait_global.msg_desc) == 0)
        plait::trace_desc(LINE_GATHERED_DESC);
    plait::trace(LINE_GATHER_HDR, PLAIT_HDR_ARGS_(h));
    f.key = plait::key_of(q, msg, f.payload, f.saddr, 0);
    plait::trace(LINE_GATHER_KEY, f.key.relate_id, f.key.sync_event, f.key.src_node, f.key.src_sap,
                 static_cast<uint32_t>(q), static_cast<int>(f.key.zel));

    auto *b = static_cast<plait_bucket *>(ordtab_find(&plait_table, &f.key, 0));
    if (h.is_last_frag == 1 && f.first() && h.total_frags >= 2) {
        plait::trace(LINE_FIRST_IS_LAST, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_OUT_OF_ORDER;
    }
    if (b != nullptr && f.first() && b->complete == 1)
        return PLAIT_ERR_DUP_FIRST;
    if (!fragment_fits(f)) {
        plait::trace(LINE_BAD_FRAG, PLAIT_HDR_ARGS_(h));
        return PLAIT_ERR_BAD_FRAG;
    }

    if (f.first()) {
        plait_free_incomplete_msgs(q, msg);
        plait_update_global_nodes(f.saddr, h.card_state);
        uint32_t tlvs = 0;
        if (tlv_aligned_array_get_num_tlvs_bounded(copy.get() + PLAIT_HDR_FIXED_LEN, ext_len, 1,
                                                   &tlvs) != 0 ||
            tlvs != 0) {
            tarn_msg scratch{};
            tarn_respond_reject(q, 0, 0, msg, &scratch, 0);
            plait::trace(LINE_EXT_TLVS);
            return PLAIT_ERR_NO_PAYLOAD;
        }
        b = nullptr;
        if (uint32_t rc = bucket_open(f, user, &b); rc != PLAIT_OK)
            return rc;
    } else if (b == nullptr) {
        plait::trace(LINE_UNKNOWN_FRAG);
        return PLAIT_ERR_UNKNOWN_FRAG;
    }
    return fragment_absorb(f, b);
}
