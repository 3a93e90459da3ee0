// A bucket's life in plait_table, from its first fragment to its release.
#include "reasm/table.h"

#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "reasm/bucket.h"
#include "reasm/completed.h"
#include "reasm/held.h"
#include "reasm/limits.h"
#include "reasm/loss.h"
#include "reasm/stale_index.h"

namespace plait {

namespace {

// Buckets the library has put in plait_table and not taken out: while the table's size is
// this, its buckets are the library's own, and so in the library's indexes.
uint32_t tabled;

// Puts b in the table as one of the library's buckets.
int table_add(const plait_bucket_key &key, plait_bucket *b) noexcept
{
    const int rc = ordtab_add(&plait_table, &key, b);
    if (rc == ORDTAB_SUCCESS) {
        rec_of(b)->tabled = true;
        ++tabled;
    }
    return rc;
}

// Takes the bucket under key out of the table; *own tells whether the library had put it
// there. One that anything else put there leaves the count as it was, so that the count
// comes back to the table's size once it is gone.
plait_bucket *table_remove(const plait_bucket_key &key, bool *own) noexcept
{
    auto *removed = static_cast<plait_bucket *>(ordtab_remove(&plait_table, &key));
    *own = removed != nullptr && rec_of(removed)->tabled;
    if (*own) {
        rec_of(removed)->tabled = false;
        --tabled;
    }
    return removed;
}

uint32_t table_refusal(int rc, uint32_t exists_code) noexcept
{
    plait::trace(LINE_TABLE_REFUSED, rc);
    return rc == ORDTAB_ERR_EXISTS ? exists_code : PLAIT_ERR_NOMEM;
}

// Takes b out of plait_table and out of the completed index. False, with the table as it
// was and the refusal traced, when the table does not give b up.
bool bucket_untable(plait_bucket *b) noexcept
{
    plait_bucket_key key = bucket_key_of(b);
    bool own = false;
    plait_bucket *removed = table_remove(key, &own);
    if (removed != b) {
        // Another bucket under b's key: back as it was, the library's own or not.
        if (removed != nullptr && own)
            table_add(key, removed);
        else if (removed != nullptr)
            ordtab_add(&plait_table, &key, removed);
        trace(LINE_TABLE_REFUSED, ORDTAB_ERR_INVAL);
        return false;
    }
    completed_remove(rec_of(b));
    return true;
}

// Releases a bucket that is no longer in the table, without lines: its messages, then its
// memory. Only a completion whose bucket the table would neither re-key nor take back
// comes here.
void bucket_discard(plait_bucket *b) noexcept
{
    const loss_note lost = loss_note_of(rec_of(b), PLAIT_LOSS_TABLE_REFUSED);
    for (uint32_t i = 0; i < b->num_frags; ++i)
        tarn_drop(b->tarn_q, &b->msg_refs[i]);
    bucket_free(rec_of(b));
    loss_report(lost);
}

} // namespace

uint32_t bucket_open(const bucket_opening &o, plait_bucket **out) noexcept
{
    const PLAIT_HDR &h = *o.hdr;
    const uint64_t bytes = message_bytes(h, o.msg_len, tarn_msg_footprint_get(o.msg->msg()));
    if (uint32_t rc = limits_admit({o.key.src_node, o.key.src_sap, h.total_len, bytes});
        rc != PLAIT_OK)
        return rc;
    bucket_part failed = bucket_part::record;
    bucket_rec *r = bucket_create(h.total_len, h.frag_size, h.total_frags, &failed);
    if (r == nullptr) {
        switch (failed) {
        case bucket_part::record:
            trace(LINE_NOMEM_BUCKET);
            break;
        case bucket_part::payload:
            trace(LINE_NOMEM_PAYLOAD);
            break;
        case bucket_part::msg_refs:
            trace(LINE_NOMEM_REFS);
            break;
        }
        return PLAIT_ERR_NOMEM;
    }
    plait_bucket *b = &r->pub;
    b->flags = h.flags;
    if (o.user != nullptr)
        b->user_data = *o.user;
    b->relate_id = o.key.relate_id;
    b->src_node = o.key.src_node;
    b->tarn_q = o.key.tarn_q;
    b->zel = o.key.zel;
    b->sync_event = o.msg->sync_event();
    b->src_sap = h.src_sap;
    trace_msg_desc(*o.msg, b->relate_id, LINE_GATHERED_DESC);
    if (int rc = table_add(o.key, b); rc != ORDTAB_SUCCESS) {
        bucket_free(r);
        return table_refusal(rc, PLAIT_ERR_DUP_FIRST);
    }
    incomplete_add(r, bytes);
    stale_index_add(r);
    *out = b;
    return PLAIT_OK;
}

uint32_t bucket_rekey(plait_bucket *b, uint32_t local_id, bool *released) noexcept
{
    if (!bucket_untable(b))
        return PLAIT_ERR_NOMEM;
    plait_bucket_key key = bucket_key_of(b);
    b->local_id = key.local_id = local_id;
    int rc = table_add(key, b);
    if (rc == ORDTAB_SUCCESS) {
        incomplete_remove(rec_of(b));
        stale_index_remove(rec_of(b));
        completed_add(rec_of(b));
        return PLAIT_OK;
    }
    b->local_id = key.local_id = 0;
    if (table_add(key, b) != ORDTAB_SUCCESS) {
        bucket_discard(b);
        *released = true;
        return table_refusal(rc, PLAIT_ERR_NOMEM);
    }
    return table_refusal(rc, PLAIT_ERR_DUP_FRAG);
}

bool bucket_release_given(plait_bucket *b, tarn_msg *given, int32_t self, uint32_t reason,
                          int *drop_rc) noexcept
{
    if (!bucket_untable(b))
        return false;
    const loss_note lost = loss_note_of(rec_of(b), reason);
    const tarn_q q = b->tarn_q;
    for (uint32_t i = 0; i < b->num_frags; ++i) {
        if (static_cast<int32_t>(i) == self)
            continue;
        trace_msg_desc(&b->msg_refs[i], b->relate_id, LINE_DROP_STORED);
        tarn_drop(q, &b->msg_refs[i]);
    }
    // given may be one of the bucket's own records: released before the bucket goes.
    trace_msg_desc(given, b->relate_id, LINE_DROP_GIVEN);
    const int rc = tarn_drop(q, given);
    if (drop_rc != nullptr)
        *drop_rc = rc;
    // A message given up on leaves nothing resident behind it: its buffers and what the
    // allocator kept of its fragments' go back to the system, as the next message need
    // not be like it. A completed one's pages stay for the next.
    if (lost.lost) {
        bucket_free_cold(rec_of(b));
        if (lost.loss.bytes >= mem_trim_after_loss)
            mem_trim();
    } else {
        bucket_free(rec_of(b));
    }
    loss_report(lost);
    return true;
}

bool bucket_release(plait_bucket *b, uint32_t reason) noexcept
{
    if (b->num_frags != 0) {
        const uint32_t last = b->num_frags - 1;
        return bucket_release_given(b, &b->msg_refs[last], static_cast<int32_t>(last), reason);
    }
    // Left empty by a call that opened it and then could not absorb its fragment.
    if (!bucket_untable(b))
        return false;
    bucket_free(rec_of(b));
    return true;
}

bool table_is_own() noexcept
{
    return ordtab_size(&plait_table) == tabled;
}

namespace testing {

int bucket_table_enter(bucket_rec *r) noexcept
{
    const int rc = table_add(bucket_key_of(&r->pub), &r->pub);
    if (rc == ORDTAB_SUCCESS && r->pub.complete == 0)
        stale_index_add(r);
    return rc;
}

bool bucket_table_leave(bucket_rec *r) noexcept
{
    if (!bucket_untable(&r->pub))
        return false;
    bucket_free(r);
    return true;
}

} // namespace testing

} // namespace plait
