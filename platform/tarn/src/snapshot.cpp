// Every accessor's answer for a held message from one resolve of its record.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"

#include <cerrno>

using namespace tarn;

namespace {

// The fault points of the accessors that a snapshot stands in for.
constexpr tarn_fault_op snapshot_ops[] = {
    TARN_FAULT_PAYLOAD_GET,     TARN_FAULT_PAYLOAD_LEN_GET, TARN_FAULT_SADDR_GET,
    TARN_FAULT_DADDR_GET,       TARN_FAULT_OPC_GET,         TARN_FAULT_MSG_TYPE_GET,
    TARN_FAULT_SYNC_EVENT_GET,  TARN_FAULT_MSG_ID_GET,      TARN_FAULT_RR_TOKEN_GET,
    TARN_FAULT_OPC_VERSION_GET,
};

// True as soon as one of these points has a nonzero nth, even if the call it is to fail is still
// some way off. Looking here does not itself use up a call.
bool any_armed() noexcept
{
    for (tarn_fault_op op : snapshot_ops)
        if (fault_of(op).nth != 0)
            return true;
    return false;
}

} // namespace

extern "C" int tarn_msg_snapshot_get(const tarn_msg *msg, tarn_msg_snapshot *out) noexcept
{
    // Checked before msg and out, so an armed point gives EAGAIN even for a null out, and *out
    // stays untouched.
    if (any_armed()) {
        errno = EAGAIN;
        return -1;
    }
    const slot *s = record_resolve(msg, nullptr);
    if (s == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const msg_meta &m = s->meta;
    // The pointer is lent, not a copy: it may lie in a sender's shared-memory slot, which goes
    // back on release. An empty message gives null whatever the record holds.
    out->payload = s->payload_len == 0 ? nullptr : s->payload;
    out->payload_len = s->payload_len;
    out->src = m.src;
    out->dst = m.dst;
    out->opc = m.opc;
    out->msg_type = m.type;
    out->sync_event = m.sync_event;
    out->msg_id = m.msg_id;
    out->rr_token = m.rr_token;
    out->opc_ver = m.opc_ver;
    out->timestamp_ns = m.timestamp_ns;
    out->ha_seqno = m.ha_seqno;
    return 0;
}
