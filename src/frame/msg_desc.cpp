// The snapshot of a transport message that the descriptor trace lines print.
#include "frame/msg_snapshot.h"
#include "frame/trace.h"

// Absent from a transport that provides only the contract's calls: then null.
#pragma weak tarn_msg_snapshot_get

namespace plait {

snapshot_fn msg_snapshot_get = &tarn_msg_snapshot_get;

} // namespace plait

namespace {

// The descriptor from the contract's accessors, one resolve of the record each.
int32_t desc_from_accessors(const tarn_msg *msg, plait_msg_desc *desc) noexcept
{
    desc->opc_ver = tarn_opc_version_get(msg);
    desc->opc = tarn_opc_get(msg);
    desc->msg_type = tarn_msg_type_get(msg);
    if (int rc = tarn_saddr_get(msg, &desc->saddr); rc != 0)
        return rc;
    if (int rc = tarn_daddr_get(msg, &desc->daddr); rc != 0)
        return rc;
    desc->sync_event = tarn_sync_event_get(msg);
    desc->tstamp = tarn_timestamp_get(msg);
    desc->ha_seqno = tarn_ha_seqno_get(msg);
    desc->msg_id = tarn_msg_id_get(msg);
    desc->rr_token = tarn_rr_token_get(msg);
    return 0;
}

} // namespace

int32_t plait_msg_desc_fill(const tarn_msg *msg, plait_msg_desc *desc) noexcept
{
    *desc = plait_msg_desc{};
    if (msg == nullptr)
        return -1;
    tarn_msg_snapshot s;
    // A snapshot that declines (a record not live, a fault point armed) leaves the
    // answer, and any failure, to the accessors.
    if (plait::msg_snapshot_get == nullptr || plait::msg_snapshot_get(msg, &s) != 0)
        return desc_from_accessors(msg, desc);
    desc->opc_ver = s.opc_ver;
    desc->opc = s.opc;
    desc->msg_type = s.msg_type;
    desc->saddr = s.src;
    desc->daddr = s.dst;
    desc->sync_event = s.sync_event;
    desc->tstamp = s.timestamp_ns;
    desc->ha_seqno = s.ha_seqno;
    desc->msg_id = s.msg_id;
    desc->rr_token = s.rr_token;
    return 0;
}
