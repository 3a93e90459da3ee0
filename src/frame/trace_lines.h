// Every trace line of the library, each text once, with its level and form beside it.
// A line is emitted as plait::trace(LINE_NAME, args...), so the compiler checks the
// arguments against the text.
#ifndef PLAIT_TRACE_LINES_H
#define PLAIT_TRACE_LINES_H

#include "frame/trace.h"
#include "text/desc_body.h"

// Each LINE_ macro expands to three arguments, level, form and format text, which open a call to
// plait::trace or close one to trace_desc or trace_msg_desc. The PLAIT_REC_ and PLAIT_DBG_ helpers
// supply the first two, and adjacent string literals join into the third. The form, not the level,
// decides whether emit may record a line in the history; a registered callback gets both forms.
// The expansion must stay without parentheses, which would turn its commas into operators and
// leave a single argument.
#define PLAIT_REC_(level) level, plait::form::recorded
// These lines are not recorded, yet one that finds the history closed still makes emit try to open
// it.
#define PLAIT_DBG_ 2, plait::form::trace_only
// For a callback-only line at a level other than 2: LINE_HIST_OFF goes out at level 3 without
// being written to the history it reports on.
#define PLAIT_DBG_LEVEL_(level) level, plait::form::trace_only

#define PLAIT_TEXT_DROPPING "(PLAIT) Dropping mesg:" PLAIT_DESC_BODY

// ---- history ----
#define LINE_HIST_OFF PLAIT_DBG_LEVEL_(3), "(PLAIT):No history: %s\n"

// ---- bucket lookup, release and switchover ----
#define LINE_LOOKUP_KEY                                                                            \
    PLAIT_DBG_,                                                                                    \
        "(PLAIT):Key to find plait bucket Relate ID:%u Sync Event:%u Saddr(node:%u, SAP:%u) "      \
        "tarn_q:%u Local ID:%u ZEL:%d\n"
#define LINE_DROP_STORED PLAIT_DBG_, PLAIT_TEXT_DROPPING
// Same text as LINE_DROP_STORED, which is callback only at level 2; of the two, only this one can
// appear in the history.
#define LINE_DROP_GIVEN PLAIT_REC_(1), PLAIT_TEXT_DROPPING
#define LINE_PURGE_SAME PLAIT_REC_(3), "(PLAIT) Drop issued while freeing incomplete messages\n"
#define LINE_PURGE_ACTIVE                                                                          \
    PLAIT_REC_(3), "(PLAIT) Drop issued while freeing incomplete messages for old active\n"
#define LINE_PURGE_STANDBY                                                                         \
    PLAIT_REC_(3), "(PLAIT) Drop issued while freeing incomplete messages for old standby\n"
#define LINE_STATE_FAILED PLAIT_REC_(3), "failed tarn_get_state()\n"
#define LINE_STATE PLAIT_REC_(1), "tarn_get_state: %d\n"

// ---- sender ----
#define LINE_NOMEM_IOVECS PLAIT_REC_(3), "(PLAIT):Not enough memory to allocate iovecs\n"
#define LINE_NOMEM_ZIOVECS                                                                         \
    PLAIT_REC_(3), "(PLAIT):Not enough memory to allocate compression iovecs\n"
#define LINE_NOMEM_ZBUF PLAIT_REC_(3), "(PLAIT): Not enough memory for compression buffer\n"
#define LINE_COMPRESSED PLAIT_REC_(3), "(PLAIT): Message compressed from %d to %d\n"
#define LINE_NOMEM_HDR PLAIT_REC_(3), "(PLAIT):Not enough memory to allocate header\n"
// No newline ends this text, unlike its neighbours, so a callback that writes whole lines has to
// add one.
#define LINE_EMPTY_PIECES PLAIT_REC_(1), "User_Iovecs[%d] Valid_Iovecs[%d]"
#define LINE_FIRST_FRAG                                                                            \
    PLAIT_REC_(1),                                                                                 \
        "(PLAIT):First fragment: Total length:%u Total fragments:%u Relate_ID:%u Source "          \
        "SAP:%u\n"
#define LINE_LAST_FRAG                                                                             \
    PLAIT_REC_(1),                                                                                 \
        "(PLAIT): Last fragment : Total length : %u Total fragments : %u Relate ID : %u "          \
        "Source SAP : %u\n"
#define LINE_SEND_FAILED PLAIT_REC_(3), "(PLAIT):tarn_send() failed\n"
#define LINE_SENT_DESC PLAIT_DBG_, "(PLAIT) plait sent msg desc :" PLAIT_DESC_BODY
// The return value prints in hexadecimal without a 0x prefix: a result of 16 shows as 10.
#define LINE_SYNC_GATHER_FAILED PLAIT_REC_(3), "(PLAIT):%s plait_gather() failed. retval :%x\n"
#define LINE_SENT_DROP_FAILED PLAIT_REC_(3), "(PLAIT):%s tarn_drop() failed\n"

// ---- gatherer ----
#define LINE_NO_SADDR PLAIT_REC_(3), "(PLAIT):Unable to get saddr\n"
#define LINE_NOT_PLAIT                                                                             \
    PLAIT_REC_(3),                                                                                 \
        "(PLAIT):Not a plait message:Source(Node:%u SAP:%u) Opcode:%u Opcode Version:0x%x\n"
#define LINE_UNKNOWN_HDR PLAIT_REC_(3), "(PLAIT):Unknown header\n"
#define LINE_NOMEM_HDR_COPY PLAIT_REC_(3), "(PLAIT):Failed to allocated memory for plait header\n"
#define LINE_GATHERED_DESC PLAIT_DBG_, "(PLAIT) Gathered the message with details " PLAIT_DESC_BODY
// Shared by LINE_GATHER_HDR, LINE_FIRST_IS_LAST, LINE_BAD_FRAG and LINE_DUP_FRAG, so a field added
// here needs an argument at every use of those four. All eight conversions are %d: the compiler
// catches a missing argument but not two swapped ones. The text has no newline; the last two lines
// append their own.
#define PLAIT_TEXT_HDR_FIELDS                                                                      \
    "PLAIT_HDR: Frag size : %d Frag Offset: %d Total Len: %d Total Frags: %d Flags : %d "          \
    "Relate ID: %d SRC SAP: %d Is_Last_Frag: %d"
#define LINE_GATHER_HDR PLAIT_DBG_, PLAIT_TEXT_HDR_FIELDS
// Takes six values against the seven of LINE_LOOKUP_KEY, which has Local ID between tarn_q and
// ZEL, so the two argument lists are not interchangeable.
#define LINE_GATHER_KEY                                                                            \
    PLAIT_DBG_,                                                                                    \
        "(PLAIT): Key to find PLAIT bucket:Relate ID:%u Sync Event:%u Saddr(node:%u, SAP:%u) "     \
        "tarn_q:%u ZEL:%d\n"
#define LINE_FIRST_IS_LAST                                                                         \
    PLAIT_REC_(3), "Received a out of order fragment.Fragment Details: " PLAIT_TEXT_HDR_FIELDS
#define LINE_EXT_TLVS PLAIT_REC_(3), "(PLAIT):Found a Unknown header\n"
#define LINE_NOMEM_BUCKET PLAIT_REC_(3), "(PLAIT):Failed to allocate memory for plait bucket\n"
#define LINE_NOMEM_PAYLOAD PLAIT_REC_(3), "(PLAIT):Failed to allocate memory for payload\n"
#define LINE_NOMEM_REFS                                                                            \
    PLAIT_REC_(3), "(PLAIT):Failed to allocate memory for plait message ref list\n"
#define LINE_UNKNOWN_FRAG                                                                          \
    PLAIT_REC_(3),                                                                                 \
        "(PLAIT):Unknown fragment: No PLAIT bucket found and fragment offset is not ZERO\n"
// The seven values keep the order of PLAIT_TEXT_HDR_FIELDS but leave out Flags, so an argument
// list copied from there has one too many.
#define LINE_LAST_TOO_EARLY                                                                        \
    PLAIT_REC_(3),                                                                                 \
        "Recieved Last fragment before intermediate fragments. Fragement Details :Frag "           \
        "Size:%u Frag Offset:%u Total Len:%u Total Frags: %uRelate Id:%u Source SAP: %u Last "     \
        "Fragment: %u\n"
// tarn_q comes before the source node and SAP here, but after them in the two key lines; as these
// are all %u, a copied order would compile and mislabel the values.
#define LINE_COMPLETED                                                                             \
    PLAIT_DBG_,                                                                                    \
        "(PLAIT): PLAIT bucket :Relate_ID:%u Sync event:%u Num frags:%u tarn_q:%u Source "         \
        "(Node:%u SAP:%u) Message_ID:%u Complete:%u Payload length:%u Local ID:%u ZEL:%d\n"

// Lines of our own, for fragments that the gatherer refuses beyond the lines above.
#define LINE_BAD_FRAG                                                                              \
    PLAIT_REC_(3), "(PLAIT):Fragment does not fit its message: " PLAIT_TEXT_HDR_FIELDS "\n"
#define LINE_DUP_FRAG                                                                              \
    PLAIT_REC_(3), "(PLAIT):Fragment repeats data already gathered: " PLAIT_TEXT_HDR_FIELDS "\n"
#define LINE_TABLE_REFUSED PLAIT_REC_(3), "(PLAIT):Bucket table refused the message: %d\n"
// %llu needs an unsigned long long on every target: where uint64_t or size_t is unsigned long, as
// on LP64 Linux, the caller has to cast the byte count.
#define LINE_LIMIT_REFUSED                                                                         \
    PLAIT_REC_(3), "(PLAIT):Message beyond the limits: Total Len:%u Bytes:%llu\n"
// Takes the name, then the value as text, both non-null: X and 12q print as Ignored X=12q: not a
// size.
#define LINE_LIMIT_ENV_BAD PLAIT_REC_(3), "(PLAIT):Ignored %s=%s: not a size\n"
#define LINE_LIMIT_RELEASED                                                                        \
    PLAIT_REC_(3),                                                                                 \
        "(PLAIT):Released an incomplete message (%s): Relate ID:%u Source(Node:%u SAP:%u) "        \
        "Bytes:%llu\n"

// ---- access and decompression ----
#define LINE_DECOMP_FAILED PLAIT_REC_(3), "(PLAIT):Decompression ERROR.  Status 0x%x\n"
#define LINE_Z_CORRUPT PLAIT_REC_(3), "(PLAIT): Corrupt compressed data\n"
#define LINE_Z_NOMEM PLAIT_REC_(3), "(PLAIT): Out of memory while decompressing\n"
// Signed decimal, unlike the hexadecimal status of LINE_DECOMP_FAILED: -5 prints as -5 here, where
// %x would show fffffffb.
#define LINE_Z_ERROR PLAIT_REC_(3), "(PLAIT): Decompression error %d\n"

#endif
