/* tarn: message transport between processes on one host.
 *
 * What a replacement must provide: the records and calls declared here, with these
 * guarantees. Messages keep their boundaries and arrive reliably and in order from one
 * sender queue. A received message is held until tarn_drop; its 29-byte tarn_msg record
 * may be copied byte for byte, and the copy is as valid as the original. Word 1 of the
 * record is the message's local id (never 0 for a received message). A message sent by
 * one queue is seen by its receiver with the message id and rr token that the sender's
 * record reports.
 *
 * Our implementation carries messages over AF_UNIX datagram sockets with an abstract
 * name per queue (derived from the domain, the node and the SAP); there is no daemon.
 * Calls on one queue are made by one thread at a time.
 */
#ifndef TARN_H
#define TARN_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest payload of one message: room for a 36-byte fragment header plus 119968 data
 * bytes, with some to spare. Larger sends fail with EMSGSIZE. */
#define TARN_MAX_PAYLOAD 131072u

/* Responses and notifications are sent to this node, SAP 0: a response goes back to the
 * source of its request, a notification to the queue's notification peer. */
#define TARN_NODE_REPLY 0xFE000000u

/* Per-opcode option bits (tarn_options_get / tarn_options_set). */
#define TARN_OPT_SYNC 0x2u /* tarn_send waits for the peer's response */

/* Message types reported by tarn_msg_type_get. */
#define TARN_MSG_DATA 1u     /* an ordinary send or a notification */
#define TARN_MSG_RESPONSE 2u /* sent with a request record */
#define TARN_MSG_REJECT 3u   /* sent by tarn_respond_reject */
#define TARN_MSG_SENT 4u     /* a sender's record of its own sent message */

typedef int32_t tarn_q;

typedef struct tarn_addr {
    uint32_t node;
    uint32_t sap;
} tarn_addr;

/* A held message. Opaque but for word 1, the local id. */
typedef struct tarn_msg {
    unsigned char bytes[29];
} tarn_msg;

/* The local id: the second 32-bit word of the record, in host order. */
static inline uint32_t tarn_msg_local_id(const tarn_msg *msg)
{
    uint32_t id;
    memcpy(&id, msg->bytes + 4, sizeof id);
    return id;
}

/* One piece of a scatter list. */
typedef struct tarn_iovec {
    void *base;
    uint32_t len;
} tarn_iovec;

/* Send attributes: 19 32-bit words on ILP32 (76 bytes). On LP64 the pointer widens and
 * the order stays. A record whose version is 0 is taken as version 1. */
typedef struct tarn_send_attrs {
    uint32_t version;     /* byte 0: record version, 1 */
    uint32_t flags;       /* byte 4: reserved, 0 */
    uint32_t msg_type;    /* byte 8: reserved, the transport sets the type */
    uint32_t sync_event;  /* byte 12: carried to the receiver */
    uint32_t timeout_ms;  /* byte 16: synchronous sends; 0 = the queue's time-out */
    tarn_iovec *iov;      /* byte 20: the scatter list of the message */
    uint32_t iov_count;   /* byte 24: entries of iov in use */
    uint32_t reserved7;   /* byte 28 */
    uint8_t priority;     /* byte 32: reserved, 0 */
    uint8_t opc_ver;      /* byte 33: opcode version, carried to the receiver */
    uint16_t reserved8;   /* byte 34 */
    uint32_t ha_seqno_lo; /* byte 36: HA sequence number, carried to the receiver */
    uint32_t ha_seqno_hi; /* byte 40 */
    uint32_t reserved[8]; /* bytes 44 to 75 */
} tarn_send_attrs;

/* ---- accessors of a held message (null or 0 for a record that is not live) ---- */

/* The payload: the sender's scatter entries joined in order; null when none. */
void *tarn_payload_get(const tarn_msg *msg);
/* Length of that payload in bytes; 0 when there is none. */
uint32_t tarn_payload_len_get(const tarn_msg *msg);
/* Source / destination address; 0 with out filled, nonzero on failure. */
int tarn_saddr_get(const tarn_msg *msg, tarn_addr *out);
int tarn_daddr_get(const tarn_msg *msg, tarn_addr *out);
uint8_t tarn_opc_version_get(const tarn_msg *msg);
uint32_t tarn_opc_get(const tarn_msg *msg);
uint32_t tarn_msg_type_get(const tarn_msg *msg);
uint32_t tarn_sync_event_get(const tarn_msg *msg);
uint32_t tarn_msg_id_get(const tarn_msg *msg);
/* The request/response token; 0 when the message has none. */
uint32_t tarn_rr_token_get(const tarn_msg *msg);
/* Send time, nanoseconds since the epoch. */
int64_t tarn_timestamp_get(const tarn_msg *msg);
int64_t tarn_ha_seqno_get(const tarn_msg *msg);

/* ---- queue operations ---- */

/* Opens a queue on addr; returns 0 and the handle in *q, or a negative errno. */
int tarn_open(tarn_addr addr, tarn_q *q);
/* Closes a queue and releases every message it still holds. 0 or -1. */
int tarn_close(tarn_q q);

/* Sends the scatter list attrs->iov (attrs->iov_count entries) as one message to dest
 * with opcode opc. flags and timeout_ms are 0 for the defaults. request: the request
 * being answered (responses, dest {TARN_NODE_REPLY, 0}), else null. On success (>= 0)
 * *msg holds a record to release with tarn_drop: for an opcode with TARN_OPT_SYNC the
 * peer's response, else the record of the sent message. Negative on failure, with the
 * reason in tarn_errno_get(q). */
int tarn_send(tarn_q q, tarn_addr dest, uint32_t opc, uint32_t flags, uint32_t timeout_ms,
              tarn_msg *msg, const tarn_msg *request, tarn_send_attrs *attrs);

/* Waits up to timeout_ms (-1: no limit, 0: poll) for a message; 0 with *msg filled, or
 * -1 with tarn_errno_get(q) set (ETIMEDOUT when nothing came). */
int tarn_recv(tarn_q q, tarn_msg *msg, int timeout_ms);
/* A descriptor that polls readable when tarn_recv would not wait. */
int tarn_fd_get(tarn_q q);

/* Releases a held message; 0, or -1 for a record that is not live on q. */
int tarn_drop(tarn_q q, tarn_msg *msg);
/* Answers a request with a reject; the requester's synchronous send fails with
 * ECONNREFUSED. scratch is the caller's record, unused. 0 or -1. */
int tarn_respond_reject(tarn_q q, uint32_t flags, uint32_t reason, const tarn_msg *request,
                        tarn_msg *scratch, uint32_t reserved);

/* The errno of the queue's last failed call. */
int tarn_errno_get(tarn_q q);
uint16_t tarn_options_get(tarn_q q, uint32_t opc);
int tarn_options_set(tarn_q q, uint32_t opc, uint16_t options);
/* The queue's own SAP. */
uint32_t tarn_sap_get(tarn_q q);
/* The queue's HA state; 0 with *state filled. */
int tarn_get_state(tarn_q q, uint32_t *state);
int tarn_state_set(tarn_q q, uint32_t state);
/* Default time-out of synchronous sends (initially 5000 ms). */
int tarn_sync_timeout_set(tarn_q q, uint32_t timeout_ms);
/* Where sends to {TARN_NODE_REPLY, 0} without a request record go. */
int tarn_notify_peer_set(tarn_q q, tarn_addr peer);
/* Accept messages from processes of other users (refused by default). */
int tarn_allow_other_users(tarn_q q, int allow);

/* Records held on q and not yet released (received messages, replies, send records). */
uint32_t tarn_live_count(tarn_q q);
/* Datagrams that arrived on q but were not well-formed, or came from a refused peer. */
uint32_t tarn_discarded_count(tarn_q q);

/* The transport domain of this process: queues of different domains never meet. Set it
 * before opening a queue; the default is the environment variable TARN_DOMAIN, or
 * "default". Names are at most 64 bytes. 0 or -1. */
int tarn_domain_set(const char *domain);

#ifdef __cplusplus
}
#endif

#endif
