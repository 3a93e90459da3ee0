// Access to a completed message: its payload, size and ids.
//
// A compressed payload is restored unit after unit, so a payload that a sender made of
// one unit per piece reaches the application whole; its size is the sum of the units'
// declared sizes. The restored copy is made once: later calls return the same copy, which
// stays valid until the message is dropped. Only the whole restore tells the size of a
// payload that may hold several units, so plait_payload_size asked first restores it,
// without trace lines, and keeps the copy for plait_payload_get: one inflate pass either
// way. A compressed payload shorter than its 4-byte prefix reads nothing outside the
// payload: no payload, size 0.
#include "codec/units.h"
#include "frame/counters.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"
#include "reasm/bucket.h"
#include "reasm/lookup.h"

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

// Out of memory for the copy, or for the decompressor to start: not the payload's fault.
bool transient(uint32_t rc)
{
    return rc == PLAIT_ERR_NOMEM || rc == PLAIT_ERR_ZINIT;
}

// Restores b's payload into its copy, with the trace lines when traced. A transient
// failure changes nothing, for a later call to try again. Any other outcome is kept when
// traced, a failed copy included (the bucket frees it); untraced, only a success is kept,
// so that plait_payload_get meets a failure again with its lines.
uint32_t payload_restore(plait_bucket *b, plait::bucket_rec *r, bool traced)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    const uint32_t rc = plait::units_restore(b->payload, b->payload_len, &out, &size, traced);
    if (transient(rc) || (rc != PLAIT_OK && !traced)) {
        plait::mem_free(out);
        // A copy begun and given up on is a decompression that failed.
        if (traced && out != nullptr)
            plait::trace(LINE_DECOMP_FAILED, rc);
        return rc;
    }
    plait::mem_free(b->decomp_payload);
    b->decomp_payload = out;
    r->decomp.len = size;
    r->decomp.status = rc;
    r->decomp.state = rc == PLAIT_OK ? plait::decomp_state::ok : plait::decomp_state::failed;
    if (rc == PLAIT_OK) {
        plait_stats &n = plait::counted();
        ++n.restored_msgs;
        n.restored_in_bytes += b->payload_len;
        n.restored_out_bytes += size;
    }
    return rc;
}

} // namespace

extern "C" void *plait_payload_get(tarn_q q, tarn_msg *msg) noexcept
{
    plait_bucket *b = complete_bucket(q, msg);
    if (b == nullptr)
        return nullptr;
    if (!compressed(b))
        return b->payload;
    plait::bucket_rec *r = plait::rec_of(b);
    if (r->decomp.state == plait::decomp_state::none && transient(payload_restore(b, r, true)))
        return nullptr;
    if (r->decomp.state == plait::decomp_state::ok)
        return b->decomp_payload;
    plait::trace(LINE_DECOMP_FAILED, r->decomp.status);
    return nullptr;
}

extern "C" uint32_t plait_payload_size(tarn_q q, tarn_msg *msg) noexcept
{
    plait_bucket *b = complete_bucket(q, msg);
    if (b == nullptr)
        return 0;
    if (!compressed(b))
        return b->payload_len;
    if (b->payload_len < 4)
        return 0;
    plait::bucket_rec *r = plait::rec_of(b);
    if (r->decomp.state == plait::decomp_state::ok)
        return r->decomp.len;
    if (r->decomp.size_known)
        return r->decomp.declared_size;
    uint32_t rc = r->decomp.state == plait::decomp_state::failed ? r->decomp.status
                                                                 : payload_restore(b, r, false);
    if (rc == PLAIT_OK)
        return r->decomp.len;
    uint32_t size = 0;
    // Without memory for the copy, the size can still be found without keeping output.
    if (transient(rc))
        rc = plait::units_declared_size(b->payload, b->payload_len, &size);
    // A payload that does not restore reports what its first unit declares.
    if (rc != PLAIT_OK)
        size = plait_decompressed_size_get(b->payload);
    // Not the payload's fault: a later call tries again.
    if (transient(rc))
        return size;
    r->decomp.declared_size = size;
    r->decomp.size_known = true;
    return size;
}

extern "C" uint32_t plait_relate_id_get(tarn_q q, tarn_msg *msg) noexcept
{
    plait_bucket *b = nullptr;
    if (plait_bucket_lookup(q, msg, &b) != PLAIT_OK || b == nullptr)
        return PLAIT_ERR_NO_BUCKET;
    return b->relate_id;
}

extern "C" uint32_t plait_msg_id_get(tarn_q q, tarn_msg *msg) noexcept
{
    plait_bucket *b = nullptr;
    if (plait_bucket_lookup(q, msg, &b) != PLAIT_OK || b == nullptr)
        return PLAIT_ERR_NO_BUCKET;
    if (b->complete != 1)
        return PLAIT_ERR_INCOMPLETE;
    return b->msg_id;
}
