/* tarn: message transport between processes on one host, and to nodes on other hosts.
 *
 * What a replacement must provide: the records and calls declared here, with these
 * guarantees. Messages keep their boundaries and arrive reliably and in order from one
 * sender queue. A received message is held until tarn_drop; its 29-byte tarn_msg record
 * may be copied byte for byte, and the copy is as valid as the original. Word 1 of the
 * record is the message's local id (never 0 for a received message). A message sent by
 * one queue is seen by its receiver with the message id and rr token that the sender's
 * record reports.
 *
 * Trust: processes of one user trust each other. They can forge sources and HA states, and
 * the library's failover rules act on what they say. Other users are not trusted: they
 * can neither send to a user's queues nor receive from them, nor take their names, unless
 * a queue says otherwise with tarn_allow_other_users.
 *
 * Our implementation carries messages over AF_UNIX datagram sockets; there is no daemon.
 * A queue's socket is the file "<node>.<sap>" (8 lowercase hex digits each) in its
 * domain's directory of the user's runtime directory: TARN_DIR, else $XDG_RUNTIME_DIR/tarn
 * when that is a directory of the user's, else /tmp/tarn-<uid>. The runtime directory and
 * the domain's directory in it are made 0700 where missing and refused when they belong to
 * another user, others may write to them, or they are links; so only the user (and root)
 * can bind or reach a name there, and a socket found there is the user's. A domain's
 * directory is the domain with '/' and '%' written %2F and %25 and a leading '.' as %2E,
 * or "%h" and a hash of the domain where that would not leave room for a socket name
 * (108 bytes). A queue's file stays behind when its process ends without closing it; the
 * next queue on the address takes it over, while one whose queue still answers keeps it.
 * Each message is one datagram: a 64-byte header (see testing/tarn_test.h) and the
 * payload. Datagrams that are malformed, claim a source other than the sending socket's
 * name, or carry descriptors (but for a connect) are discarded and counted. Every
 * datagram carries the kernel's record of the sending process; a queue accepts only
 * senders of its own effective user unless tarn_allow_other_users says otherwise. The
 * kernel keeps only a few datagrams for a named socket (net.unix.max_dgram_qlen), and
 * looks up a socket file's name for each one, so a queue offers each queue it sends to a
 * connection of its own (a SOCK_SEQPACKET socket pair, its far end passed with a connect
 * datagram, which is checked as above), and once the receiver has taken it sends on it:
 * the sender's buffer (4 MiB where the process may raise it) bounds what waits. Messages
 * on a connection must name its sender as their source and carry no descriptors, and are
 * taken as from the user that offered it (so refused once other users are no longer
 * allowed); the order from one sender is kept across the change. A queue keeps up to 1024
 * connections each way, one to a destination that went away giving its place to a new
 * one, and the connections of a process hold at most half its descriptor limit
 * (RLIMIT_NOFILE); beyond that messages go by datagram. A full queue of the sending
 * thread, by datagram or on a connection, is emptied into its kept messages as tarn_send
 * says.
 *
 * Shared memory: on a connection to a queue of its own user, a payload of 8 KiB or more
 * goes by the connection's pool instead (TARN_SHM=0 turns that off, TARN_SHM=1 takes every
 * non-empty payload that way). The sender writes it into a slot of 128 KiB in memfds
 * that both sides map once, the receiver read-only, and sends a reference to the slot in
 * its place; tarn_payload_get points into the mapping, and tarn_drop gives the slot back
 * through a ring that the sender reads without a system call. A payload a heap block
 * holds for less (up to about 64 KiB) is copied out on receipt and its slot given back at
 * once. The pool grows by segments of 2 MiB up to a bound per connection
 * (tarn_shm_pool_set, TARN_SHM_POOL_BYTES: 256 MiB, 64 MiB in a 32-bit process); a message
 * that finds every slot lent goes inline on the connection and waits for room there as
 * any message does, so a receiver that holds more than the pool still gets the rest. A
 * receiving queue maps at most 4 GiB of its senders' pools (256 MiB in a 32-bit process);
 * beyond that a sender's new segments are refused and its messages go inline. The
 * receiver checks every reference against its own record of the segments it mapped and
 * the slots it holds, maps only memfds sealed against shrinking, growing and further
 * seals, and discards and counts what does not hold up. A held payload keeps its
 * sender's segment mapped after the sender ends, until it is released; its footprint
 * counts its slot.
 *
 * Small messages on such a connection (payloads under 8 KiB, and the references above)
 * go by the connection's message ring unless TARN_SHM=0: 256 KiB in a sealed memfd that
 * the sender writes and the receiver maps once, read-only but for one page of its own.
 * While both sides keep up no system call is made per message: a receiver that finds its
 * rings empty spins briefly (when its receive may wait), then says that it sleeps, and
 * only then does the next message send a wake-up on the connection. tarn_fd_get's
 * descriptor polls readable while a ring may hold messages. A message that does not fit
 * (too large, or the ring still full after a brief spin) goes on the connection after
 * what the ring holds, with the connection's time-outs and errors; order is kept both
 * ways. The receiver copies every record out before acting on it and checks it against
 * its own count of what it read: a ring whose contents do not hold up is counted as one
 * discard and given up, and the connection is read on. A killed sender's messages in its
 * ring are all read before its end. Rings count towards the bounds of what a queue maps.
 *
 * Queues of different users (or of processes that use different runtime directories)
 * meet on public names instead: each queue also listens (SOCK_SEQPACKET) on the abstract
 * name "tarn/<domain>/<node>/<sap>" where that is free. Anyone may bind such a name, so it
 * is not trusted: a send to an address where the user has no queue connects there and
 * goes on only when the kernel's record of the listener shows a queue of the sender's own
 * user or root, or any user when the sending queue allows other users; else it fails
 * with EACCES before any data goes out. Messages then go on that connection only, after
 * one that names their source, which the receiver refuses when a queue of its own user is
 * open at that address or another user's queue holds its public name. A queue that does
 * not allow other users takes only its own user's connections there: what comes on the
 * others is counted as discarded and they are closed. A response or reject to a request
 * that came this way goes back to the requester's public name. A queue whose public name
 * another socket holds opens all the same, and cannot send this way (EADDRINUSE).
 *
 * Calls on one queue are made by one thread at a time; different queues may be used
 * from different threads. A forked child inherits its parent's queues with their
 * sockets; it opens queues of its own and leaves the inherited ones alone.
 *
 * In-process queues: a domain whose name starts with "mem:" (tarn_domain_set("mem:test"),
 * or TARN_DOMAIN=mem:test) keeps its queues and messages inside the process, for
 * applications' tests and fuzzers that want the transport without sockets. Every call
 * keeps its meaning, records included (29 bytes, byte copies valid, local ids, message
 * ids and rr tokens, double release refused, live counts), with these differences:
 * queues of the domain see only queues of the same process; a send never waits for room
 * (the destination's inbox takes any number of messages, so EAGAIN does not occur) and a
 * send to an address where no queue of the domain is open fails with ECONNREFUSED; the
 * queues of one domain may be used from different threads, each queue by one thread at
 * a time, so a synchronous send is answered by a queue that another thread serves (one
 * to a queue of the sending thread times out, as over sockets). Each received payload
 * sits at the end of a heap block of its own, so a reader that runs past a payload's end
 * leaves the block and memory checkers report it. tarn_fd_get works as for any queue.
 *
 * Remote nodes: a node table names the nodes that live on other hosts and is the only
 * thing that changes; without one (TARN_NODES unset and no tarn_nodes_load) nothing of
 * this applies and no thread is started. The table is a text file, one entry a line,
 * '#' to the end of a line a comment:
 *   NODE tcp://HOST:PORT [KEY]   a node, decimal or 0x-hex, its endpoint (HOST an IPv4
 *                                address or a name that resolves to one), and its CURVE
 *                                public key: a file holding the 40 Z85 characters, or
 *                                those characters themselves
 *   secret FILE                  this host's CURVE secret key (40 Z85 characters); the
 *                                environment variable TARN_SECRET_KEY names it otherwise
 *   plain                        plain TCP without keys: only for tests on one host
 * A relative FILE is taken from the table's directory. Without "plain" every node needs a
 * key and the host a secret, and the secret's file must be ours and not readable or
 * writable by group or others (as ssh refuses such a key); the table is refused
 * otherwise. Whoever may write the table or a public key file could add a peer, so those
 * must belong to us or root and be writable by nobody else. `tarn keygen
 * NAME` writes NAME.key (secret, 0600) and NAME.pub (public). A table is loaded from
 * TARN_NODES by the first tarn_open, or by tarn_nodes_load before that; a bad one makes
 * tarn_open fail with the load's error.
 *
 * A queue opened on a node of the table makes its process bind that node's endpoint (once
 * per process); a queue on a node the table does not list stays local. A send goes over
 * TCP when its destination's node is in the table and no queue of this process was opened
 * on it; everything else takes the local path as before. So a node is served by one
 * process per host for remote peers: a second process of the host that opens a queue on
 * a node another process serves fails the open with EADDRINUSE (the endpoint, where other
 * hosts reach the node, is the other process's, so the queue would never hear from them;
 * the bind is tried again at most twice a second). A queue whose node's endpoint could
 * not be bound for another reason opens and keeps its local traffic; its remote sends say
 * why. A remote send from a queue whose node is not in the table fails with
 * EADDRNOTAVAIL: the receiver could neither check it nor answer it.
 *
 * On the wire a message is one ZeroMQ message: a 96-byte header (our 64-byte header,
 * then the sender's epoch and sequence number and the domain's hash, all in little-endian
 * host order) followed by the payload, which the receiver keeps as the held message's
 * buffer until tarn_drop (no copy on receipt). The sender joins header and scatter list
 * into that message, the one copy a ZeroMQ send makes anyway; the caller's buffers are
 * free again when tarn_send returns. (One part rather than two halves ZeroMQ's work per
 * message, which is what small messages cost.) One ZeroMQ I/O thread (with ZeroMQ's
 * reaper beside it) and one tarn receive thread per process (named tarn-remote), started
 * by the first remote operation (opening a queue on a node of the table), receive for
 * every queue of the process; tarn_fd_get polls readable when a remote message waits.
 *
 * Flow control: a send waits up to the send time-out while the connection to the node
 * holds 256 messages, then fails with EAGAIN; EHOSTUNREACH when the node was not connected
 * in that time, EACCES when it refused our key. A queue's remote inbox holds up to 1024
 * messages or 64 MiB (32 MiB in a 32-bit process); while one is that full the receive
 * thread reads for none of the process's queues, so senders wait as for a full local
 * queue. tarn_close of a queue waits, up to its send time-out and at most 5 s, until the
 * receiving processes of the nodes it sent to have taken all it sent (unless their
 * connection is gone): what tarn_send said was sent is not left behind by a process that
 * closes its queues and exits.
 *
 * Connections that have not authenticated: a peer that connects to an endpoint we serve
 * has 2 s to authenticate, else it is dropped. At most 32 such connections from one
 * source address, and 256 in all (at most an eighth of RLIMIT_NOFILE), are held at once,
 * and none on the top eighth of the limit's descriptors (at least 64), so that remote
 * abuse leaves the local path its descriptors: a connection past a bound that has sent
 * nothing is closed as soon as the receive thread hears of it (ZeroMQ accepts whatever
 * comes), one that has begun a handshake keeps its 2 s (so that no handshake that could
 * still complete is cut), and a genuine peer that was cut connects again.
 *
 * Identity: with keys, a connecting peer is taken only when its public key is a node's of
 * the table, and a message is taken only when the node it claims as its source has the
 * key that the connection was authenticated with. In plain mode the peer's address must be
 * the address of the host of a node in the table, and of the node a message claims. What
 * fails this is refused and counted (tarn_remote_counts_get); a message claiming another
 * node is counted as discarded on its destination queue as well.
 *
 * Liveness and loss: connections send heartbeats every TARN_HEARTBEAT_MS milliseconds
 * (default 1000) and are dropped after three intervals without an answer; a receiving
 * process that reads nothing for that long (its inboxes full) does not answer either, so
 * its connections are dropped and what was on them is reported lost (below), never
 * delivered half. When a node this process talks to
 * disconnects or stops answering, every local queue that sent to it or received from it
 * gets a message of type TARN_MSG_PEER_LOST from {node, 0}. Each
 * sending queue numbers its messages to each node from 1 under an epoch of its own; a
 * receiver that finds numbers missing (lost when a connection broke) delivers a
 * TARN_MSG_PEER_LOST from the sending queue's address with the count, before the message
 * that showed the gap. A TARN_MSG_PEER_LOST carries a tarn_peer_lost as its payload and
 * its reason in tarn_reject_reason_get; it is held and dropped as any message. A
 * receiving process counts a stream from the first message of it that it sees (one that
 * starts while a stream is under way was not there for what came before). Messages still
 * on their way when a process ends without closing its queues are lost with it; its peers
 * are told by a TARN_MSG_PEER_LOST from its node.
 *
 * Errors: calls that fail return a negative value (or 0/null for accessors) and leave
 * the reason in tarn_errno_get(q) and in errno. The numbers used:
 *   EBADF        the queue handle is not open
 *   EINVAL       a bad argument, an unknown attrs version, a record that is not live on
 *                the queue (released, never a message, or of another queue)
 *   EMSGSIZE     payload larger than TARN_MAX_PAYLOAD
 *   ECONNREFUSED no queue is open at the destination, or the peer rejected a
 *                synchronous request with tarn_respond_reject
 *   EACCES       the queue at the destination belongs to another user, and the
 *                sending queue does not allow other users; nothing was sent. To a
 *                remote node: the peer refused our key (its table does not list this
 *                host's public key, or a plain table meets a keyed one)
 *   ENOTCONN     a notification without a notification peer
 *   EAGAIN       the destination did not take the message within the send time-out
 *                (its queue stayed full; to a remote node: it was connected and stopped
 *                taking)
 *   ETIMEDOUT    no message (tarn_recv) or no response (synchronous send) in time
 *   EADDRINUSE   tarn_open: a queue is already open on that address in the domain, or
 *                its node is in the node table and another process of this host serves it;
 *                tarn_send: the destination is reached by its public name only, and the
 *                sending queue has none (another socket holds it)
 *   ENOBUFS      a queue of another user is reached only by a connection, and none was
 *                to be had (1024 in use, or the descriptor budget)
 *   EPERM        tarn_open: the runtime directory or the domain's directory in it
 *                belongs to another user, or others may write to it
 *   ENOTDIR      tarn_open: a link or a file stands where that directory should be
 *   ENAMETOOLONG tarn_open: the runtime directory's path leaves no room for a socket name
 *   ENOMEM       out of memory; the message stays queued in the socket
 *   EHOSTUNREACH a remote node was not connected within the send time-out (nothing
 *                listens at its endpoint, its host is down or unreachable, or the
 *                connection went)
 *   EADDRNOTAVAIL a remote send from a queue whose node is not in the node table
 *   ENOKEY       tarn_nodes_load / tarn_open: the table has no keys and does not say plain
 *   EKEYREJECTED tarn_nodes_load / tarn_open: a key that is not 40 Z85 characters;
 *                tarn_send: the table gives the sending queue's node another key than
 *                this host's secret (its endpoint is not bound)
 */
#ifndef TARN_H
#define TARN_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define TARN_NOEXCEPT noexcept /* no call throws */
extern "C" {
#else
#define TARN_NOEXCEPT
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
#define TARN_MSG_DATA 1u      /* an ordinary send or a notification */
#define TARN_MSG_RESPONSE 2u  /* sent with a request record */
#define TARN_MSG_REJECT 3u    /* sent by tarn_respond_reject */
#define TARN_MSG_SENT 4u      /* a sender's record of its own sent message */
#define TARN_MSG_PEER_LOST 5u /* a remote node went away, or messages from it were lost */

/* Reasons of a TARN_MSG_PEER_LOST (tarn_reject_reason_get, and in its payload). */
#define TARN_LOST_PEER 1u     /* the node disconnected or stopped answering heartbeats */
#define TARN_LOST_MESSAGES 2u /* messages from the source were lost on the way: lost */

/* The payload of a TARN_MSG_PEER_LOST, in host order. */
typedef struct tarn_peer_lost {
    uint32_t node;    /* the remote node */
    uint32_t reason;  /* TARN_LOST_PEER or TARN_LOST_MESSAGES */
    uint32_t lost_lo; /* TARN_LOST_MESSAGES: how many messages went missing */
    uint32_t lost_hi;
} tarn_peer_lost;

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

/* ---- accessors of a held message (null or 0 for a record that is not live) ----
 * A record is live from the call that filled it until tarn_drop or tarn_close of its
 * queue. Accessors only read the record and the queue's own tables, so a stale or
 * garbage record is harmless. For a record of type TARN_MSG_SENT the source is the
 * sending queue, the destination the address the message went to (the request's source
 * for a response, the notification peer for a notification) and the payload empty. */

/* The payload: the sender's scatter entries joined in order; null when none. */
void *tarn_payload_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* Length of that payload in bytes; 0 when there is none. */
uint32_t tarn_payload_len_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* The bytes of memory the message holds while it is live: the capacity of its buffer and
 * the transport's bookkeeping of it, so that a receiver holding many messages can count
 * what they really cost; 0 for a record that is not live. A payload of up to about 64 KiB
 * is copied out of the receive buffer into a heap block of about its size; a larger one
 * keeps its receive buffer (room for TARN_MAX_PAYLOAD and the header), or the sender's
 * shared-memory slot it came in (128 KiB). */
uint32_t tarn_msg_footprint_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* Source / destination address; 0 with out filled, nonzero on failure. */
int tarn_saddr_get(const tarn_msg *msg, tarn_addr *out) TARN_NOEXCEPT;
int tarn_daddr_get(const tarn_msg *msg, tarn_addr *out) TARN_NOEXCEPT;
uint8_t tarn_opc_version_get(const tarn_msg *msg) TARN_NOEXCEPT;
uint32_t tarn_opc_get(const tarn_msg *msg) TARN_NOEXCEPT;
uint32_t tarn_msg_type_get(const tarn_msg *msg) TARN_NOEXCEPT;
uint32_t tarn_sync_event_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* Message id: nonzero, from a per-queue counter of the sending queue. */
uint32_t tarn_msg_id_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* The request/response token; 0 when the message has none. A message sent with an
 * opcode that is synchronous on the sending queue carries its own message id as token;
 * a response or reject carries the token of its request. */
uint32_t tarn_rr_token_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* Send time, nanoseconds since the epoch. */
int64_t tarn_timestamp_get(const tarn_msg *msg) TARN_NOEXCEPT;
int64_t tarn_ha_seqno_get(const tarn_msg *msg) TARN_NOEXCEPT;
/* The reason given to tarn_respond_reject, for a message of type TARN_MSG_REJECT. */
uint32_t tarn_reject_reason_get(const tarn_msg *msg) TARN_NOEXCEPT;

/* ---- a snapshot of a held message (ours, beyond what a replacement must provide) ----
 * Callers that may meet another transport reach it through a weak reference and use the
 * accessors above where it is absent or declines. */
typedef struct tarn_msg_snapshot {
    void *payload;        /* as tarn_payload_get */
    uint32_t payload_len; /* as tarn_payload_len_get */
    tarn_addr src;        /* as tarn_saddr_get */
    tarn_addr dst;        /* as tarn_daddr_get */
    uint32_t opc;         /* as tarn_opc_get */
    uint32_t msg_type;    /* as tarn_msg_type_get */
    uint32_t sync_event;  /* as tarn_sync_event_get */
    uint32_t msg_id;      /* as tarn_msg_id_get */
    uint32_t rr_token;    /* as tarn_rr_token_get */
    uint8_t opc_ver;      /* as tarn_opc_version_get */
    int64_t timestamp_ns; /* as tarn_timestamp_get */
    int64_t ha_seqno;     /* as tarn_ha_seqno_get */
} tarn_msg_snapshot;

/* Fills *out with what each accessor would report for msg, resolving the record once.
 * 0; -1 with errno EINVAL when msg is not live or out is null; -1 with errno EAGAIN,
 * *out untouched, while a fault point of one of those accessors is armed (the caller
 * asks the accessors, so that the fault fires where it was aimed). */
int tarn_msg_snapshot_get(const tarn_msg *msg, tarn_msg_snapshot *out) TARN_NOEXCEPT;

/* ---- queue operations ---- */

/* Opens a queue on addr (node TARN_NODE_REPLY is reserved); returns 0 and the handle
 * (positive) in *q, or a negative errno: -EADDRINUSE when the address is taken in this
 * domain or another process of this host serves its node of the node table, -EINVAL for
 * a bad address or domain or a TARN_DIR that is not an absolute path, -EMFILE when the
 * process has too many, -EPERM, -ENOTDIR or -ENAMETOOLONG for a runtime
 * directory that cannot be used (see the errors above). */
int tarn_open(tarn_addr addr, tarn_q *q) TARN_NOEXCEPT;
/* Why this thread's last tarn_open refused the runtime directory or the domain's
 * directory (-EPERM, -ENOTDIR): one line naming the path, its owner and mode, and
 * TARN_DIR; "" when it refused none. */
const char *tarn_dir_error(void) TARN_NOEXCEPT;
/* Closes a queue and releases every message it still holds. 0 or -1. */
int tarn_close(tarn_q q) TARN_NOEXCEPT;

/* Sends the scatter list attrs->iov (attrs->iov_count entries) as one message to dest
 * with opcode opc. flags is reserved and must be 0; timeout_ms is the wait of a
 * synchronous send when attrs->timeout_ms is 0 (0 here too: the queue's time-out).
 * request: the request being answered (responses, dest {TARN_NODE_REPLY, 0}), else null.
 * attrs may be null (empty payload, defaults); attrs->iov may be null when iov_count is 0.
 * At most 1023 non-empty entries.
 *
 * An opcode with TARN_OPT_SYNC on q makes a send that is not a response wait for the
 * destination's response to it; messages arriving meanwhile are kept for tarn_recv in
 * order. A late response (after a time-out) is discarded and counted.
 *
 * Flow control: the kernel holds only a few unread datagrams per receiving queue
 * (net.unix.max_dgram_qlen, often 10), so a send to a full queue waits up to the send
 * time-out for the receiver and then fails with EAGAIN. A message of up to 16 KiB is
 * first offered again for up to 30 microseconds before the sender sleeps: a receiver that
 * keeps up frees a place sooner than it could wake a sleeping sender. When the full
 * queue is one this thread opened (in this process), nobody else could empty it, so the
 * send first moves that queue's waiting messages to its kept list (tarn_recv returns them
 * in order) and goes on: one thread may send any number of messages to its own queues.
 *
 * Returns 0 on success; msg may be null. Then *msg holds a record to release with
 * tarn_drop: for a synchronous send the peer's response (payload readable), else a
 * record of type TARN_MSG_SENT describing the sent message (same message id and rr
 * token as the receiver sees). Negative on failure (*msg zeroed), with the reason in
 * tarn_errno_get(q). */
int tarn_send(tarn_q q, tarn_addr dest, uint32_t opc, uint32_t flags, uint32_t timeout_ms,
              tarn_msg *msg, const tarn_msg *request, tarn_send_attrs *attrs) TARN_NOEXCEPT;

/* Waits up to timeout_ms (-1: no limit, 0: poll) for a message; 0 with *msg filled, or
 * -1 with tarn_errno_get(q) set (ETIMEDOUT when nothing came). Malformed or refused
 * datagrams are discarded on the way and do not end the wait. */
int tarn_recv(tarn_q q, tarn_msg *msg, int timeout_ms) TARN_NOEXCEPT;
/* A descriptor that polls readable when a message is waiting for tarn_recv (kept
 * messages included), or -1. It stays owned by the queue. */
int tarn_fd_get(tarn_q q) TARN_NOEXCEPT;

/* Releases a held message; 0, or -1 (EINVAL) for a record that is not live on q: a
 * second release, a record that never was one, or one of another queue. */
int tarn_drop(tarn_q q, tarn_msg *msg) TARN_NOEXCEPT;
/* Answers a request (a message held on q) with a reject carrying its rr token and
 * reason, sent to the request's source; the requester's synchronous send fails with
 * ECONNREFUSED. flags and reserved must be 0; scratch is neither read nor written and may
 * be null. The request stays held. 0 or -1. */
int tarn_respond_reject(tarn_q q, uint32_t flags, uint32_t reason, const tarn_msg *request,
                        tarn_msg *scratch, uint32_t reserved) TARN_NOEXCEPT;

/* The errno of the queue's last failed call. */
int tarn_errno_get(tarn_q q) TARN_NOEXCEPT;
uint16_t tarn_options_get(tarn_q q, uint32_t opc) TARN_NOEXCEPT;
int tarn_options_set(tarn_q q, uint32_t opc, uint16_t options) TARN_NOEXCEPT;
/* The queue's own SAP. */
uint32_t tarn_sap_get(tarn_q q) TARN_NOEXCEPT;
/* The queue's HA state; 0 with *state filled. */
int tarn_get_state(tarn_q q, uint32_t *state) TARN_NOEXCEPT;
int tarn_state_set(tarn_q q, uint32_t state) TARN_NOEXCEPT;
/* Default time-out of synchronous sends (initially 5000 ms; 0 is refused). */
int tarn_sync_timeout_set(tarn_q q, uint32_t timeout_ms) TARN_NOEXCEPT;
/* How long a send waits for room at a full destination (initially 5000 ms; 0: not at
 * all) before failing with EAGAIN. */
int tarn_send_timeout_set(tarn_q q, uint32_t timeout_ms) TARN_NOEXCEPT;
/* Where sends to {TARN_NODE_REPLY, 0} without a request record go (none at first). */
int tarn_notify_peer_set(tarn_q q, tarn_addr peer) TARN_NOEXCEPT;
/* Exchange messages with queues of other users (refused by default): accept theirs, and
 * send to theirs. Without it a queue sends only to queues of its own user and of root
 * (who could read its memory anyway), and refuses other senders. */
int tarn_allow_other_users(tarn_q q, int allow) TARN_NOEXCEPT;

/* How many bytes of released receive buffers q keeps for the messages to come. A large
 * message arrives as many datagrams, each held in a buffer of its own until the
 * application releases it; buffers kept mapped are rewritten by the next message instead
 * of being faulted in and zeroed again. Memory beyond the limit goes back to the system
 * in slabs of 4 MiB (1 MiB in a 32-bit process) whose every buffer is free; one slab
 * always stays. A queue starts with the environment variable TARN_RECV_POOL_BYTES when it
 * holds a decimal number of bytes, else 128 MiB (64 MiB in a 32-bit process); 0 keeps
 * only that one slab. Lowering the limit gives back at once what it can. 0 or -1 (EBADF). */
int tarn_recv_pool_limit_set(tarn_q q, uint64_t bytes) TARN_NOEXCEPT;

/* The most shared memory that one connection from q to a receiver may take for its
 * pool of payload slots, rounded down to whole segments of 2 MiB; at most 1 GiB (EINVAL
 * above), 0 for none (every message inline). A queue starts with TARN_SHM_POOL_BYTES when
 * it holds a decimal number of bytes, else 256 MiB (64 MiB in a 32-bit process). Pools
 * already grown keep their segments. 0 or -1 (EBADF, EINVAL). */
int tarn_shm_pool_set(tarn_q q, uint64_t bytes) TARN_NOEXCEPT;

/* Records held on q and not yet released (received messages, replies, send records);
 * messages kept for tarn_recv during a synchronous send are not counted until received. */
uint32_t tarn_live_count(tarn_q q) TARN_NOEXCEPT;
/* Datagrams that arrived on q and were thrown away: not well-formed (short, wrong magic
 * or version, lengths that disagree, forged source), from a refused peer, or late
 * responses to synchronous sends that had timed out. */
uint32_t tarn_discarded_count(tarn_q q) TARN_NOEXCEPT;

/* The transport domain of this process: queues of different domains never meet. Set it
 * before opening a queue; the default is the environment variable TARN_DOMAIN, or
 * "default". Names are 1 to 64 printable ASCII characters without space; null goes
 * back to the default. 0 or -1 (EINVAL). Queues already open keep their domain. */
int tarn_domain_set(const char *domain) TARN_NOEXCEPT;

/* ---- remote nodes ---- */

/* Loads the node table at path (see above) for this process; null forgets it. Call it
 * before the first queue opens: once a remote operation started, -EBUSY. 0, or a
 * negative errno with a line of text for tarn_nodes_error: -ENOENT or -EACCES (a file
 * that cannot be read), -EINVAL (a bad line), -ENOKEY (keys missing without "plain"),
 * -EPERM (a secret key file that group or others may read or write, a table or public
 * key file that they may write), -EKEYREJECTED. */
int tarn_nodes_load(const char *path) TARN_NOEXCEPT;
/* What the last failed load (tarn_nodes_load, or TARN_NODES by tarn_open) found wrong:
 * file, line and reason; "" when none failed. Secrets never appear in it. */
const char *tarn_nodes_error(void) TARN_NOEXCEPT;
/* The endpoint of node as the node table writes it ("tcp://HOST:PORT"), or null when the
 * node is not in the table (or there is none): for messages that name the host. */
const char *tarn_node_endpoint(uint32_t node) TARN_NOEXCEPT;

/* Process-wide counts of the remote path. */
typedef struct tarn_remote_counts {
    uint64_t peers_refused; /* connections refused: unknown key or address, wrong mechanism */
    uint64_t forged;        /* messages claiming a source node other than their peer's */
    uint64_t malformed;     /* messages that were not well-formed */
    uint64_t no_queue;      /* messages for a queue not open in this process */
    uint64_t lost;          /* messages found missing by their sequence numbers */
    uint64_t peers_lost;    /* connections to nodes that went away */
    uint64_t unconfirmed;   /* closes whose node did not confirm in time that it took all */
} tarn_remote_counts;
/* Fills *out; 0, or -1 (EINVAL) for null. All zero while nothing remote happened. */
int tarn_remote_counts_get(tarn_remote_counts *out) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
