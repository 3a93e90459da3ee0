// Access to a completed message: its payload, size and ids.
//
// A compressed payload is restored unit after unit, so a payload that a sender made of
// one unit per piece reaches the application whole; its size is the sum of the units'
// declared sizes. The restored copy is made once: later calls return the same copy, which
// stays valid until the message is dropped. A compressed payload shorter than its 4-byte
// prefix reads nothing outside the payload: no payload, size 0.
#include "frame/alloc.h"
#include "frame/trace_lines.h"
#include "reasm/bucket.h"
#include "reasm/lookup.h"
#include "send/units.h"

namespace {

// The complete bucket of msg, or null.
plait_bucket *complete_bucket(tarn_q q, tarn_msg *msg)
{
    plait_bucket *b = nullptr;
    if (plait_bucket_lookup(q, msg, &b) != PLAIT_OK || b == nullptr || b->complete != 1)
        return nullptr;
    return b;
}

bool compressed(const plait_bucket *b)
{
    return (b->flags & PLAIT_FLAG_COMPRESSED) != 0;
}

} // namespace

extern "C" void *plait_payload_get(tarn_q q, tarn_msg *msg)
{
    plait_bucket *b = complete_bucket(q, msg);
    if (b == nullptr)
        return nullptr;
    if (!compressed(b))
        return b->payload;
    plait::bucket_rec *r = plait::rec_of(b);
    if (r->decomp == plait::decomp_state::ok)
        return b->decomp_payload;
    if (r->decomp == plait::decomp_state::none) {
        uint8_t *out = nullptr;
        uint32_t size = 0;
        uint32_t rc = plait::units_restore(b->payload, b->payload_len, &out, &size);
        if (rc == PLAIT_ERR_NOMEM) {
            // Out of memory is not the payload's fault: a later call tries again.
            if (out != nullptr) {
                plait::mem_free(out);
                plait::trace(LINE_DECOMP_FAILED, rc);
            }
            return nullptr;
        }
        plait::mem_free(b->decomp_payload);
        b->decomp_payload = out;
        r->decomp_len = size;
        r->decomp_status = rc;
        r->decomp = rc == PLAIT_OK ? plait::decomp_state::ok : plait::decomp_state::failed;
    }
    if (r->decomp == plait::decomp_state::ok)
        return b->decomp_payload;
    plait::trace(LINE_DECOMP_FAILED, r->decomp_status);
    return nullptr;
}

extern "C" uint32_t plait_payload_size(tarn_q q, tarn_msg *msg)
{
    plait_bucket *b = complete_bucket(q, msg);
    if (b == nullptr)
        return 0;
    if (!compressed(b))
        return b->payload_len;
    if (b->payload_len < 4)
        return 0;
    plait::bucket_rec *r = plait::rec_of(b);
    if (r->decomp == plait::decomp_state::ok)
        return r->decomp_len;
    if (!r->size_known) {
        uint32_t size = 0;
        const uint32_t rc = plait::units_declared_size(b->payload, b->payload_len, &size);
        // A payload that does not restore reports what its first unit declares.
        if (rc != PLAIT_OK)
            size = plait_decompressed_size_get(b->payload);
        // Out of memory is not the payload's fault: a later call measures again.
        if (rc == PLAIT_ERR_NOMEM)
            return size;
        r->declared_size = size;
        r->size_known = true;
    }
    return r->declared_size;
}

extern "C" uint32_t plait_relate_id_get(tarn_q q, tarn_msg *msg)
{
    plait_bucket *b = nullptr;
    if (plait_bucket_lookup(q, msg, &b) != PLAIT_OK || b == nullptr)
        return PLAIT_ERR_NO_BUCKET;
    return b->relate_id;
}

extern "C" uint32_t plait_msg_id_get(tarn_q q, tarn_msg *msg)
{
    plait_bucket *b = nullptr;
    if (plait_bucket_lookup(q, msg, &b) != PLAIT_OK || b == nullptr)
        return PLAIT_ERR_NO_BUCKET;
    if (b->complete != 1)
        return PLAIT_ERR_INCOMPLETE;
    return b->msg_id;
}
