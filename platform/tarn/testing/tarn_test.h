/* tarn test control: fault points, the wire header, and a raw datagram sender.
 *
 * For tests only. Fault points are process-wide and not thread-safe: arm them from the
 * thread that makes the calls.
 */
#ifndef TARN_TEST_H
#define TARN_TEST_H

#include <stdint.h>

#include <tarn.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The operations that can be made to fail. */
typedef enum tarn_fault_op {
    TARN_FAULT_SEND = 0,        /* tarn_send returns result, errno err; nothing is sent */
    TARN_FAULT_DROP,            /* tarn_drop returns result; the record stays live */
    TARN_FAULT_RECV,            /* tarn_recv returns result; nothing is taken */
    TARN_FAULT_SADDR_GET,       /* returns result (nonzero), out untouched */
    TARN_FAULT_DADDR_GET,       /* returns result (nonzero), out untouched */
    TARN_FAULT_PAYLOAD_GET,     /* returns null */
    TARN_FAULT_GET_STATE,       /* returns result, *state untouched */
    TARN_FAULT_OPEN,            /* returns result (a negative errno); nothing opened */
    TARN_FAULT_RESPOND_REJECT,  /* returns result; nothing sent */
    TARN_FAULT_PAYLOAD_LEN_GET, /* returns (uint32_t)result */
    TARN_FAULT_OPC_VERSION_GET, /* returns (uint8_t)result */
    TARN_FAULT_OPC_GET,         /* returns (uint32_t)result */
    TARN_FAULT_MSG_TYPE_GET,    /* returns (uint32_t)result */
    TARN_FAULT_SYNC_EVENT_GET,  /* returns (uint32_t)result */
    TARN_FAULT_MSG_ID_GET,      /* returns (uint32_t)result */
    TARN_FAULT_RR_TOKEN_GET,    /* returns (uint32_t)result */
    TARN_FAULT_OPTIONS_GET,     /* returns (uint16_t)result */
    TARN_FAULT_SAP_GET,         /* returns (uint32_t)result */
    TARN_FAULT_ERRNO_GET,       /* returns result */
    TARN_FAULT_REMOTE_LOSE,     /* a send to a remote node is numbered and then lost on the
                                   way, as a broken connection loses it; tarn_send returns 0 */
    TARN_FAULT_OP_COUNT
} tarn_fault_op;

/* Makes the nth call (1 = the next one) of op fail with result, setting err as the error
 * number (errno, and the queue's last error where the call has a queue). 0, or -1 for an
 * unknown op or nth 0. */
int tarn_fault_arm(tarn_fault_op op, uint32_t nth, int result, int err) TARN_NOEXCEPT;
/* The same, but every call from the nth on fails until disarmed. */
int tarn_fault_arm_sticky(tarn_fault_op op, uint32_t nth, int result, int err) TARN_NOEXCEPT;
/* Disarms op; 0 or -1 for an unknown op. */
int tarn_fault_disarm(tarn_fault_op op) TARN_NOEXCEPT;
/* Disarms every fault point. */
void tarn_fault_clear_all(void) TARN_NOEXCEPT;
/* Calls of op counted since it was armed (0 while disarmed). */
uint32_t tarn_fault_calls(tarn_fault_op op) TARN_NOEXCEPT;

/* The header that starts every transport datagram, in host order (the transport never
 * leaves the host). The payload follows it; the datagram is exactly
 * TARN_WIRE_HDR_LEN + payload_len bytes. */
#define TARN_WIRE_MAGIC 0x4E524154u /* "TARN" read as little-endian bytes */
#define TARN_WIRE_VERSION 1u
#define TARN_WIRE_HDR_LEN 64u
/* Datagrams of a connection's set-up, acted on by the receiver and never delivered: a
 * connect carries the far end of a socket pair (the only descriptor a datagram may carry),
 * a switch says that what follows comes on it. Both have no payload. */
#define TARN_WIRE_CONNECT 16u
#define TARN_WIRE_SWITCH 17u

typedef struct tarn_wire_hdr {
    uint32_t magic;       /* 0: TARN_WIRE_MAGIC */
    uint8_t version;      /* 4: TARN_WIRE_VERSION */
    uint8_t msg_type;     /* 5: TARN_MSG_DATA, _RESPONSE or _REJECT */
    uint8_t opc_ver;      /* 6: as given in the send attributes */
    uint8_t reserved0;    /* 7: 0 */
    uint32_t payload_len; /* 8 */
    uint32_t opc;         /* 12 */
    uint32_t msg_id;      /* 16: nonzero */
    uint32_t rr_token;    /* 20 */
    uint32_t sync_event;  /* 24 */
    uint32_t reason;      /* 28: reject reason, else 0 */
    uint32_t src_node;    /* 32: must match the sending socket's name */
    uint32_t src_sap;     /* 36 */
    uint32_t dst_node;    /* 40: must be the receiving queue's address */
    uint32_t dst_sap;     /* 44 */
    int64_t timestamp_ns; /* 48: CLOCK_REALTIME at send */
    int64_t ha_seqno;     /* 56 */
} tarn_wire_hdr;

/* Sends bytes as one message from q to the queue at dest, the way tarn_send would (by
 * datagram, or on q's connection to dest), with no header of its own: for crafting
 * malformed or forged messages. To a remote node the first TARN_WIRE_HDR_LEN bytes (or
 * fewer, the rest zero) stand for our header and the rest is the payload; the remote
 * path's own fields (stream, number) are filled in as for any send. 0, or -1 with the
 * error in tarn_errno_get(q). */
int tarn_test_send_raw(tarn_q q, tarn_addr dest, const void *bytes, uint32_t len) TARN_NOEXCEPT;

/* Delivers a message to the in-process queue q as if the queue at {hdr->src_node,
 * hdr->src_sap} had sent it, whether or not one is open there: for crafting messages with
 * any header values and any source. The payload is len bytes at payload. Magic, version,
 * payload_len and the destination are filled in here; the rest of *hdr is taken as it is
 * and must pass the receiver's checks (type TARN_MSG_DATA, _RESPONSE or _REJECT, msg_id
 * nonzero, reserved0 0). The message joins q's inbox after those already there. 0, or -1
 * with EINVAL (q not in process, a bad header, len above TARN_MAX_PAYLOAD) or ENOMEM. */
int tarn_test_inject(tarn_q q, const tarn_wire_hdr *hdr, const void *payload,
                     uint32_t len) TARN_NOEXCEPT;

/* The local id that q gives the next record it makes (received message or send record);
 * ids go on counting up from there, skipping 0 (which gives 1). For tests of ids that
 * wrap or repeat. 0 or -1 (EBADF). */
int tarn_test_local_id_next_set(tarn_q q, uint32_t local_id) TARN_NOEXCEPT;

/* Free buffers kept in q's receive pools: large receive buffers, and blocks that smaller
 * payloads are copied to; 0 or -1. */
int tarn_test_pool_free(tarn_q q, uint32_t *large, uint32_t *small) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
