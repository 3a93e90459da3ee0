// Releasing a message: every fragment of its bucket and the bucket, in one call.
//
// Beyond the plain rules, plait_drop is sound for any record it is given:
// - it reads header bytes only from a payload that holds the fixed header (a shorter one
//   is PLAIT_ERR_NO_PAYLOAD, like a missing one);
// - it releases a bucket only when the given message is one of the bucket's stored
//   records, and then releases each stored record exactly once, whichever of them it was
//   given, for a message still being gathered and for a completed one alike; any other
//   message is released alone and every bucket stays intact;
// - a completed bucket is keyed by its completing record's local id, which its other
//   records do not carry, and that record's is_last_frag need not be exactly 1 (it may have
//   completed by the count of its fragments or by another nonzero flag): such a bucket is
//   found through the index of completed buckets by gathering key (reasm/completed.h);
//   when several completed messages share that key (a sender that reused a relate id),
//   the one that stores the given record is released;
// - the bucket goes even when the transport refuses to release the given message, which
//   may be the bucket's own stored record: the transport refuses only a record it no
//   longer holds, so nothing is left to release, and a bucket kept with such a record
//   could never be released (the purges, which pass stored records, would not end);
// - when the table refuses to give the bucket up, nothing is released: the bucket stays
//   whole in the table and in its lists, the given message stays the caller's and the
//   result is PLAIT_ERR_NOMEM, so that a later drop can release it whole; a loop over
//   buckets must therefore not expect a drop to take the one it visits.
#include "frame/trace_lines.h"
#include "reasm/bucket.h"
#include "reasm/completed.h"
#include "reasm/key.h"
#include "wire/hdr.h"

namespace {

// Emits a descriptor line for msg showing the message's relate id.
void drop_desc_trace(const tarn_msg *msg, uint32_t relate_id, int32_t level, plait::form f,
                     const char *fmt)
{
    if (plait_msg_desc_fill(msg, &plait_global.msg_desc) != 0)
        return;
    plait_global.msg_desc.relate_id = relate_id;
    plait::trace_desc(level, f, fmt);
}

// The bucket under key that stores msg, with msg's index in *self; else null.
plait_bucket *bucket_holding(const plait_bucket_key &key, const tarn_msg *msg, int32_t *self)
{
    auto *b = static_cast<plait_bucket *>(ordtab_find(&plait_table, &key, 0));
    if (b == nullptr)
        return nullptr;
    *self = plait::bucket_ref_find(b, msg);
    return *self >= 0 ? b : nullptr;
}

} // namespace

extern "C" uint32_t plait_drop(tarn_q q, tarn_msg *msg) noexcept
{
    if (plait_is_plait(q, msg) != 1) {
        tarn_drop(q, msg);
        return PLAIT_OK;
    }
    const uint8_t *payload;
    tarn_addr saddr;
    if (uint32_t rc = plait::msg_hdr_source(msg, &payload, &saddr); rc != PLAIT_OK)
        return rc;

    // The completing record with its flag at 1 keys its bucket itself; a record of a
    // message still being gathered finds it under the gathering key; any other stored
    // record of a completed message is found through the index.
    plait_bucket_key key = plait::key_of(q, msg, payload, saddr, 0);
    const uint32_t own_id = tarn_msg_local_id(msg);
    int32_t self = -1;
    plait_bucket *b = nullptr;
    if (plait::hdr_byte_read(payload, plait::hdr_off_is_last) == 1 && own_id != 0) {
        plait_bucket_key own = key;
        own.local_id = own_id;
        b = bucket_holding(own, msg, &self);
    }
    if (b == nullptr)
        b = bucket_holding(key, msg, &self);
    if (b == nullptr)
        b = plait::completed_holding(key, msg, &self);
    if (b != nullptr) {
        key = plait::bucket_key_of(b);
        if (!plait::bucket_untable(b))
            return PLAIT_ERR_NOMEM;
        plait::completed_remove(plait::rec_of(b));
        for (uint32_t i = 0; i < b->num_frags; ++i) {
            if (static_cast<int32_t>(i) == self)
                continue;
            drop_desc_trace(&b->msg_refs[i], key.relate_id, LINE_DROP_STORED);
            tarn_drop(q, &b->msg_refs[i]);
        }
    }
    // msg may be the bucket's own stored record: release it before the bucket goes.
    drop_desc_trace(msg, key.relate_id, LINE_DROP_GIVEN);
    int rc = tarn_drop(q, msg);
    if (b != nullptr)
        plait::bucket_free(plait::rec_of(b));
    return static_cast<uint32_t>(rc);
}
