// The loss handler and the count of losses by reason.
#include "reasm/loss.h"

#include "frame/counters.h"
#include "frame/probes.h"
#include "reasm/held.h"

namespace plait {

namespace {

plait_loss_fn handler;
void *handler_ctx;

} // namespace

// Reads the bucket and its spans, so it must run while r is still alive; the note it returns is a
// copy that outlives the release.
loss_note loss_note_of(const bucket_rec *r, uint32_t reason) noexcept
{
    const plait_bucket &b = r->pub;
    loss_note n{};
    n.lost = reason != loss_none && b.complete == 0 && b.num_frags != 0;
    if (!n.lost)
        return n;
    n.loss.reason = reason;
    n.loss.declared_len = b.payload_len;
    n.loss.key = bucket_key_of(&b);
    n.loss.key.local_id = 0;
    n.loss.frags = b.num_frags;
    n.loss.bytes = r->spans.covered;
    const int64_t age = held_clock_ns() - r->incomplete.opened_ns;
    // An opened_ns of 0 means no start time is known; without that test the age would be the whole
    // clock reading.
    n.loss.age_ns = r->incomplete.opened_ns != 0 && age > 0 ? static_cast<uint64_t>(age) : 0;
    return n;
}

void loss_report(const loss_note &n) noexcept
{
    if (!n.lost)
        return;
    plait_stats &counts = counted();
    ++counts.lost_msgs;
    // A reason past the array's end still counts in lost_msgs, but in no slot of its own.
    if (n.loss.reason < loss_reasons)
        ++counts.lost_by_reason[n.loss.reason];
    PLAIT_PROBE6(message_lost, n.loss.reason, n.loss.key.relate_id, n.loss.key.src_node,
                 n.loss.key.src_sap, n.loss.declared_len, n.loss.bytes);
    // Called last, so a handler that reads the stats finds this loss already counted.
    if (handler != nullptr)
        handler(&n.loss, handler_ctx);
}

} // namespace plait

extern "C" void plait_loss_handler_set(plait_loss_fn fn, void *ctx) noexcept
{
    plait::handler = fn;
    plait::handler_ctx = ctx;
}
