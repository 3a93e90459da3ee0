// The snapshot of a transport message that the descriptor trace lines print.
#include "frame/msg_view.h"
#include "frame/trace.h"

// Absent from a transport that provides only the contract's calls: then null.
#pragma weak tarn_msg_snapshot_get

namespace plait {

snapshot_fn msg_snapshot_get = &tarn_msg_snapshot_get;

int32_t msg_view::desc(plait_msg_desc *out) const noexcept
{
    *out = plait_msg_desc{};
    if (msg_ == nullptr)
        return -1;
    out->opc_ver = opc_ver();
    out->opc = opc();
    out->msg_type = whole_ ? s_.msg_type : tarn_msg_type_get(msg_);
    if (int rc = saddr(&out->saddr); rc != 0)
        return rc;
    if (whole_)
        out->daddr = s_.dst;
    else if (int rc = tarn_daddr_get(msg_, &out->daddr); rc != 0)
        return rc;
    out->sync_event = sync_event();
    out->tstamp = whole_ ? s_.timestamp_ns : tarn_timestamp_get(msg_);
    out->ha_seqno = whole_ ? s_.ha_seqno : tarn_ha_seqno_get(msg_);
    out->msg_id = msg_id();
    out->rr_token = rr_token();
    return 0;
}

} // namespace plait

int32_t plait_msg_desc_fill(const tarn_msg *msg, plait_msg_desc *desc) noexcept
{
    return plait::msg_view(msg).desc(desc);
}
