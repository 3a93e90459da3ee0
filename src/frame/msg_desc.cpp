// The snapshot of a transport message that the descriptor trace lines print.
#include "frame/trace.h"

// Clears desc before anything else, then copies the message's fields through the transport
// accessors, stopping at the first address that cannot be read.
int32_t plait_msg_desc_fill(const tarn_msg *msg, plait_msg_desc *desc) noexcept
{
    *desc = plait_msg_desc{};
    if (msg == nullptr)
        return -1;
    desc->opc_ver = tarn_opc_version_get(msg);
    desc->opc = tarn_opc_get(msg);
    desc->msg_type = tarn_msg_type_get(msg);
    if (int rc = tarn_saddr_get(msg, &desc->saddr); rc != 0)
        return rc;
    // On failure the fields read so far stay set and those below stay zero.
    if (int rc = tarn_daddr_get(msg, &desc->daddr); rc != 0)
        return rc;
    desc->sync_event = tarn_sync_event_get(msg);
    desc->tstamp = tarn_timestamp_get(msg);
    desc->ha_seqno = tarn_ha_seqno_get(msg);
    desc->msg_id = tarn_msg_id_get(msg);
    desc->rr_token = tarn_rr_token_get(msg);
    return 0;
}
