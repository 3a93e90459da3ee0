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

/* A connection's shared-memory pool: segments of TARN_SHM_SEGMENT_SLOTS slots of
 * TARN_SHM_SLOT_BYTES each, in memfds sealed against shrinking, growing and further seals
 * (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL). A segment datagram on the connection passes
 * one segment (the first one also passes the return ring, TARN_SHM_RING_BYTES, as the
 * second descriptor) with a tarn_wire_segment as its payload. A message whose header has
 * TARN_WIRE_SHM_REF in reserved0 carries a tarn_wire_shm_ref in place of its payload, and
 * payload_len is the referenced length. The ring holds 32-bit words: at byte 0 the
 * count of slots the receiver gave back, at 64 the count the sender took back, at 128 the
 * segments the receiver mapped, at 192 the references it received, and from 256 on
 * TARN_SHM_RING_SLOTS slot indices, the nth return at n modulo their number. */
#define TARN_WIRE_SEGMENT 18u
#define TARN_WIRE_SHM_REF 1u
#define TARN_SHM_SLOT_BYTES 131072u
#define TARN_SHM_SEGMENT_SLOTS 16u
#define TARN_SHM_RING_SLOTS 8192u
#define TARN_SHM_RING_BYTES 36864u

/* A connection's message ring: one memfd of TARN_RING_BYTES, sealed as the segments are,
 * passed once by a ring message on the connection (no payload, the memfd its only
 * descriptor). Its first page is the receiver's (32-bit words: at 0 the bytes it consumed,
 * at 64 nonzero while it sleeps, at 128 nonzero once it mapped the ring), the second the
 * sender's (at 0 the bytes it published); from TARN_RING_DATA_AT on, TARN_RING_DATA_BYTES
 * of records, each at a multiple of 8 bytes: a tarn_ring_rec, then for a message len bytes
 * as they would go on the connection. A ring-on message on the connection says that what
 * follows is in the ring, up to an off record; a wake message only makes the connection
 * readable. */
#define TARN_WIRE_RING 19u
#define TARN_WIRE_RING_ON 20u
#define TARN_WIRE_WAKE 21u
#define TARN_RING_DATA_AT 8192u
#define TARN_RING_DATA_BYTES 262144u
#define TARN_RING_BYTES (TARN_RING_DATA_AT + TARN_RING_DATA_BYTES)
#define TARN_RING_MSG 0u
#define TARN_RING_OFF 1u
#define TARN_RING_WRAP 2u /* the rest up to the end of the data is unused */

typedef struct tarn_ring_rec {
    uint32_t len;  /* bytes of the message after this record */
    uint32_t kind; /* TARN_RING_MSG, _OFF or _WRAP */
} tarn_ring_rec;

typedef struct tarn_wire_segment {
    uint32_t index;      /* segments of the pool so far: 0 for the first */
    uint32_t slot_bytes; /* TARN_SHM_SLOT_BYTES */
    uint32_t slots;      /* TARN_SHM_SEGMENT_SLOTS */
    uint32_t ring_slots; /* TARN_SHM_RING_SLOTS */
} tarn_wire_segment;

typedef struct tarn_wire_shm_ref {
    uint32_t slot;   /* pool-wide: segment * TARN_SHM_SEGMENT_SLOTS + slot in it */
    uint32_t offset; /* of the payload in the slot */
    uint32_t len;    /* equals the header's payload_len */
} tarn_wire_shm_ref;

typedef struct tarn_wire_hdr {
    uint32_t magic;       /* 0: TARN_WIRE_MAGIC */
    uint8_t version;      /* 4: TARN_WIRE_VERSION */
    uint8_t msg_type;     /* 5: TARN_MSG_DATA, _RESPONSE or _REJECT */
    uint8_t opc_ver;      /* 6: as given in the send attributes */
    uint8_t reserved0;    /* 7: 0, or TARN_WIRE_SHM_REF */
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

/* How many bytes of shared-memory pools q maps at most, its senders' and its own, each
 * (4 GiB at first, 256 MiB in a 32-bit process): a segment past it is not mapped. 0 or -1
 * (EBADF). */
int tarn_test_shm_mapped_max_set(tarn_q q, uint64_t bytes) TARN_NOEXCEPT;

/* Free buffers kept in q's receive pools: large receive buffers, and blocks that smaller
 * payloads are copied to; 0 or -1. */
int tarn_test_pool_free(tarn_q q, uint32_t *large, uint32_t *small) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
