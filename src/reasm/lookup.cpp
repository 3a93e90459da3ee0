// The bucket lookup behind the access calls.
#include "reasm/lookup.h"

#include "frame/msg_view.h"
#include "frame/trace_lines.h"
#include "reasm/key.h"

uint32_t plait_bucket_lookup(tarn_q q, const tarn_msg *msg, plait_bucket **out) noexcept
{
    const plait::msg_view m(msg);
    const uint8_t *payload;
    tarn_addr saddr;
    if (uint32_t rc = plait::msg_hdr_source(m, &payload, &saddr); rc != PLAIT_OK)
        return rc;
    plait_bucket_key key = plait::key_of(q, m, payload, saddr, tarn_msg_local_id(msg));
    plait::trace(LINE_LOOKUP_KEY, key.relate_id, key.sync_event, key.src_node, key.src_sap,
                 static_cast<uint32_t>(key.tarn_q), key.local_id, static_cast<int>(key.zel));
    *out = static_cast<plait_bucket *>(ordtab_find(&plait_table, &key, 0));
    return PLAIT_OK;
}
