// plait_drop: from any record the application holds, find the bucket that stores it and
// release the whole message in one call; any other message is released alone.
#include "frame/msg_view.h"
#include "frame/trace_lines.h"
#include "reasm/bucket.h"
#include "reasm/completed.h"
#include "reasm/key.h"
#include "reasm/table.h"
#include "wire/hdr.h"

namespace {

// The bucket under key that stores msg, with msg's index in *self; else null.
plait_bucket *bucket_holding(const plait_bucket_key &key, const tarn_msg *msg, int32_t *self)
{
    auto *b = static_cast<plait_bucket *>(ordtab_find(&plait_table, &key, 0));
    if (b == nullptr)
        return nullptr;
    *self = plait::bucket_ref_find(b, msg);
    return *self >= 0 ? b : nullptr;
}

// The bucket that stores msg, with msg's index in *self; else null. A bucket is released
// only for one of its own records, so that a stray record can never take a message away.
// key is msg's gathering key.
plait_bucket *bucket_of_record(const plait_bucket_key &key, const tarn_msg *msg,
                               const uint8_t *payload, int32_t *self)
{
    // The completing record with its flag at 1 keys its bucket itself; a record of a
    // message still being gathered finds it under the gathering key.
    const uint32_t own_id = tarn_msg_local_id(msg);
    if (plait::hdr_byte_read(payload, plait::hdr_off_is_last) == 1 && own_id != 0) {
        plait_bucket_key own = key;
        own.local_id = own_id;
        if (plait_bucket *b = bucket_holding(own, msg, self))
            return b;
    }
    if (plait_bucket *b = bucket_holding(key, msg, self))
        return b;
    // Any other record of a completed message: its bucket is keyed by a local id this
    // record does not carry, and may have completed by count or by another nonzero flag.
    // When several completed messages share the gathering key (a sender that reused a
    // relate id), the one that stores msg is the one.
    return plait::completed_holding(key, msg, self);
}

} // namespace

extern "C" uint32_t plait_drop(tarn_q q, tarn_msg *msg) noexcept
{
    const plait::msg_view m(msg);
    if (!plait::opc_ver_marked(m.opc_ver())) {
        tarn_drop(q, msg);
        return PLAIT_OK;
    }
    // Header bytes are read only from a payload that holds the fixed header.
    const uint8_t *payload;
    tarn_addr saddr;
    if (uint32_t rc = plait::msg_hdr_source(m, &payload, &saddr); rc != PLAIT_OK)
        return rc;
    const plait_bucket_key key = plait::key_of(q, m, payload, saddr, 0);
    int32_t self = -1;
    if (plait_bucket *b = bucket_of_record(key, msg, payload, &self)) {
        // The bucket goes even when the transport refuses to release msg: it refuses only
        // a record it no longer holds, and a bucket kept for one could never be released.
        int rc = 0;
        // An incomplete message given up by the application is a loss all the same.
        if (!plait::bucket_release_given(b, msg, self, PLAIT_LOSS_DROPPED, &rc))
            return PLAIT_ERR_NOMEM; // the table keeps it whole: a later drop may try again
        return static_cast<uint32_t>(rc);
    }
    plait::trace_msg_desc(m, key.relate_id, LINE_DROP_GIVEN);
    return static_cast<uint32_t>(tarn_drop(q, msg));
}
