// The body shared by the three descriptor lines. Its 13 conversions take the fields of the
// descriptor snapshot in order; the formatter writes it from those fields directly
// (desc_format).
#ifndef PLAIT_DESC_BODY_H
#define PLAIT_DESC_BODY_H

#define PLAIT_DESC_BODY                                                                            \
    "opc_ver:%d opc:%d msg_type:%d saddr(Node:%d SAP:%d) daddr(Node:%d SAP:%d) "                   \
    "sync_event:%d tstamp:%lld ha_seqno:%lld msg_id:%d rr_token:%d relate_id:%d\n"

#endif
