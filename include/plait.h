/* plait: large messages over the tarn transport.
 *
 * A payload, given as a scatter list of pieces, is sent as a series of fragments of at
 * most PLAIT_MAX_FRAG_DATA data bytes; each fragment is a tarn message whose payload
 * starts with the fragment header PLAIT_HDR and whose opcode version carries the marker
 * bit PLAIT_OPC_VER_MARK. A receiver hands every plait message to plait_gather, which
 * reassembles the fragments in a bucket; once it returns PLAIT_OK, the completing message
 * is the handle of the whole payload for the access calls and, last, for plait_drop,
 * which releases every fragment of the message in one call.
 *
 * The library keeps its state in process-wide records, takes no locks and starts itself
 * when it is loaded: make calls into it one at a time. Results are 32-bit codes; a few
 * calls return data (ids, sizes) in the same channel.
 *
 * Additions of ours, beyond the core interface, are marked "Addition".
 */
#ifndef PLAIT_H
#define PLAIT_H

#include <stdint.h>

#include <ordtab.h>
#include <tarn.h>

#ifdef __cplusplus
#define PLAIT_NOEXCEPT noexcept /* no call throws */
extern "C" {
#else
#define PLAIT_NOEXCEPT
#endif

/* ---- version ---- */

/* Addition: the version of this header; plait_version gives that of the library loaded. */
#define PLAIT_VERSION_MAJOR 0
#define PLAIT_VERSION_MINOR 1
#define PLAIT_VERSION_PATCH 0

/* ---- result codes ---- */

/* X(name, value, description): the one list of result codes. */
#define PLAIT_RESULT_CODES(X)                                                                      \
    X(PLAIT_OK, 0x00000000u, "success")                                                            \
    X(PLAIT_ERR_NOMEM, 0x00000001u, "out of memory")                                               \
    X(PLAIT_ERR_INIT, 0x41490001u, "start-up could not create a table")                            \
    X(PLAIT_ERR_NO_PAYLOAD, 0x41490002u, "message has no usable payload")                          \
    X(PLAIT_ERR_UNKNOWN_FRAG, 0x41490003u, "fragment of a message without a bucket")               \
    X(PLAIT_ERR_INCOMPLETE, 0x41490004u, "message still lacks fragments")                          \
    X(PLAIT_ERR_NOT_PLAIT, 0x41490005u, "not a plait message")                                     \
    X(PLAIT_ERR_NO_SADDR, 0x41490006u, "message has no source address")                            \
    X(PLAIT_ERR_NO_BUCKET, 0x41490007u, "no bucket for the message")                               \
    X(PLAIT_ERR_DUP_FIRST, 0x41490008u, "first fragment meets a completed message")                \
    X(PLAIT_ERR_NO_OPC, 0x41490009u, "no options entry for the opcode")                            \
    X(PLAIT_ERR_OUT_OF_ORDER, 0x4149000Au, "fragment out of order")                                \
    X(PLAIT_ERR_ZINIT, 0x4149000Bu, "compressor could not start")                                  \
    X(PLAIT_ERR_ZDATA, 0x4149000Cu, "corrupt compressed data")                                     \
    X(PLAIT_ERR_ZBUF, 0x4149000Du, "compressed output does not fit")                               \
    X(PLAIT_ERR_BAD_FRAG, 0x4149000Eu, "fragment does not fit its header or its message")          \
    X(PLAIT_ERR_DUP_FRAG, 0x4149000Fu, "fragment repeats data already received")                   \
    X(PLAIT_ERR_LIMIT, 0x41490010u, "message beyond the limits the application set")

#define PLAIT_OK 0x00000000u
#define PLAIT_ERR_NOMEM 0x00000001u
#define PLAIT_ERR_INIT 0x41490001u
#define PLAIT_ERR_NO_PAYLOAD 0x41490002u
#define PLAIT_ERR_UNKNOWN_FRAG 0x41490003u
#define PLAIT_ERR_INCOMPLETE 0x41490004u
#define PLAIT_ERR_NOT_PLAIT 0x41490005u
#define PLAIT_ERR_NO_SADDR 0x41490006u
#define PLAIT_ERR_NO_BUCKET 0x41490007u
#define PLAIT_ERR_DUP_FIRST 0x41490008u
#define PLAIT_ERR_NO_OPC 0x41490009u
#define PLAIT_ERR_OUT_OF_ORDER 0x4149000Au
#define PLAIT_ERR_ZINIT 0x4149000Bu
#define PLAIT_ERR_ZDATA 0x4149000Cu
#define PLAIT_ERR_ZBUF 0x4149000Du
/* Addition: a fragment whose sizes do not fit its payload, its own header or the message
 * its bucket holds; or a message that can no longer complete (its bucket is released). */
#define PLAIT_ERR_BAD_FRAG 0x4149000Eu
/* Addition: a fragment that repeats or overlaps data that its bucket already holds. */
#define PLAIT_ERR_DUP_FRAG 0x4149000Fu
/* Addition: a first fragment announcing a message beyond the limits of plait_limits_set. */
#define PLAIT_ERR_LIMIT 0x41490010u

/* Transport failures: PLAIT_ERR_TRANSPORT + (tarn_errno_get(q) & 0xFFF). */
#define PLAIT_ERR_TRANSPORT 0x801C0000u
#define PLAIT_ERR_TRANSPORT_MASK 0xFFFu

/* ---- constants ---- */

#define PLAIT_HDR_LEN 36u            /* fragment header as this library writes it */
#define PLAIT_HDR_FIXED_LEN 32u      /* the header before its extension TLV array */
#define PLAIT_MAX_FRAG_DATA 119968u  /* data bytes in one fragment at most */
#define PLAIT_IOV_SLOTS 8u           /* scatter entries of a fragment: header + 7 data */
#define PLAIT_LOG_BUF_LEN 1024u      /* the trace buffer */
#define PLAIT_OPC_VER_MARK 0x08u     /* opcode version bit of a plait message */
#define PLAIT_FLAG_COMPRESSED 0x1u   /* header flags: payload in compressed units */
#define PLAIT_OPT_HIST 0x1u          /* global option: transport-event history */
#define PLAIT_OPC_OPT_HIST 0x10000u  /* per-opcode option: transport-event history */
#define PLAIT_HIST_UUID 446u         /* history service id of the library */
#define PLAIT_HIST_SIZE 0x80000u     /* size asked for when opening the history */
#define PLAIT_HIST_EVENT 0x730000u   /* event code of recorded trace lines */
#define PLAIT_REPLY_NODE 0xFE000000u /* destination node of responses and notifications */

/* Trace levels handed to the callback. */
#define PLAIT_LEVEL_INFO 1  /* recorded in the history */
#define PLAIT_LEVEL_DEBUG 2 /* handed to the callback only */
#define PLAIT_LEVEL_ERROR 3 /* recorded in the history */

/* Card states carried in the headers of multi-fragment messages. */
#define PLAIT_CARD_NONE 0u
#define PLAIT_CARD_ACTIVE 1u
#define PLAIT_CARD_STANDBY 2u
#define PLAIT_CARD_OTHER 3u

/* ---- records ---- */

/* One scatter piece; the same layout as tarn_iovec. */
typedef struct plait_iovec {
    void *base;
    uint32_t len;
} plait_iovec;

/* The trace callback: level 1, 2 or 3, and the NUL-terminated line, valid only during the
 * call. */
typedef void (*plait_logger_fn)(int32_t level, const char *text);

/* Snapshot of a transport message, printed by the descriptor trace lines. */
typedef struct plait_msg_desc {
    uint8_t opc_ver;
    uint32_t opc;
    uint32_t msg_type;
    tarn_addr saddr;
    tarn_addr daddr;
    uint32_t sync_event;
    int64_t tstamp;
    int64_t ha_seqno;
    uint32_t msg_id;
    uint32_t rr_token;
    uint32_t relate_id;
} plait_msg_desc;

/* The library's process-wide state. */
typedef struct plait_global {
    plait_logger_fn logger;
    char log_buf[PLAIT_LOG_BUF_LEN];
    uint8_t initialized;
    uint8_t logger_registered;
    uint8_t hist_initialized;
    plait_msg_desc msg_desc;
    uint32_t options;
} plait_global_t;

/* Per-opcode options, one entry per opcode ever given options. */
typedef struct plait_opc_entry {
    int32_t opc;
    uint32_t options;
} plait_opc_entry;

/* The fragment header. On the wire words 0 to 6 are big-endian. */
typedef struct PLAIT_HDR {
    uint32_t frag_size;
    uint32_t frag_offset;
    uint32_t total_len;
    uint32_t total_frags;
    uint32_t flags;
    uint32_t relate_id;
    uint32_t src_sap;
    uint8_t is_last_frag;
    uint8_t card_state;
    uint8_t reserved[2];
    uint8_t ext_tlvs[4]; /* as this library sends it: an empty TLV array */
} PLAIT_HDR;

/* A message being reassembled or held complete. */
typedef struct plait_bucket {
    uint32_t relate_id;
    uint32_t sync_event;
    uint32_t src_node;
    tarn_msg *msg_refs;
    uint32_t num_frags;
    uint32_t src_sap;
    int32_t tarn_q; /* a tarn_q; spelled out so that C++ may name the field after the type */
    uint32_t msg_id;
    uint8_t complete;
    uint32_t payload_len;
    uint32_t user_data;
    uint8_t *payload;
    uint8_t *decomp_payload;
    uint32_t local_id;
    uint32_t zel;
    uint32_t flags;
} plait_bucket;

/* The key of a bucket in plait_table. */
typedef struct plait_bucket_key {
    uint32_t relate_id;
    uint32_t sync_event;
    uint32_t src_node;
    uint32_t src_sap;
    int32_t tarn_q; /* a tarn_q; spelled out so that C++ may name the field after the type */
    uint32_t zel;
    uint32_t local_id;
} plait_bucket_key;

/* ---- exported data ---- */

extern plait_global_t plait_global;
extern int32_t plait_fd; /* for applications; the library never touches it */
extern ordtab plait_table;
extern ordtab plait_opc_table;
extern uint32_t src_act_node;
extern uint32_t src_std_node;

/* ---- start-up and configuration ---- */

/* Creates the tables and switches transport-event history on. Runs when the library is
 * loaded; a later call returns PLAIT_OK at once. PLAIT_OK or PLAIT_ERR_INIT. */
uint32_t plait_init(void) PLAIT_NOEXCEPT;

/* Registers the trace callback; only the first call takes effect (a null pointer counts).
 * 0, or -1 when a callback was registered before. */
int32_t plait_register_logger(plait_logger_fn logger) PLAIT_NOEXCEPT;

/* Hands (level, text) to the registered callback, if any. */
void plait_dbg_print(int32_t level, const char *text) PLAIT_NOEXCEPT;

/* Registers logger (when not null, as plait_register_logger) and replaces the global
 * options word. Always PLAIT_OK. */
uint32_t plait_options_set(plait_logger_fn logger, uint32_t options) PLAIT_NOEXCEPT;

/* ORs option bits into the opcode's entry, creating it. PLAIT_OK or PLAIT_ERR_NOMEM. */
uint32_t plait_opc_options_set(int32_t opc, uint32_t options) PLAIT_NOEXCEPT;

/* Clears option bits of the opcode's entry. PLAIT_OK or PLAIT_ERR_NO_OPC. */
uint32_t plait_opc_options_unset(int32_t opc, uint32_t options) PLAIT_NOEXCEPT;

/* ---- sending ---- */

/* Sends pieces[0..count) as one message to dest. msg: the caller's record, filled by the
 * transport (after the call it describes the last fragment, or holds the peer's reply for
 * a synchronous opcode), or null. attrs: the caller's send attributes, or null. */
uint32_t plait_send(tarn_q q, tarn_addr dest, uint32_t opc, plait_iovec *pieces, uint32_t count,
                    tarn_msg *msg, tarn_send_attrs *attrs) PLAIT_NOEXCEPT;

/* Sends a response to request (opcode 0, back to the request's source). */
uint32_t plait_send_response(tarn_q q, plait_iovec *pieces, uint32_t count, tarn_msg *msg,
                             tarn_msg *request, tarn_send_attrs *attrs) PLAIT_NOEXCEPT;

/* Sends a notification with opcode opc. */
uint32_t plait_send_notify(tarn_q q, uint32_t opc, plait_iovec *pieces, uint32_t count,
                           tarn_msg *msg) PLAIT_NOEXCEPT;

/* As plait_send, with the payload compressed first. */
uint32_t plait_send_compressed(tarn_q q, tarn_addr dest, uint32_t opc, plait_iovec *pieces,
                               uint32_t count, tarn_msg *msg,
                               tarn_send_attrs *attrs) PLAIT_NOEXCEPT;

/* ---- compression helpers ---- */

/* Buffer size for compressing a piece of len bytes: len + 4 (32-bit arithmetic). */
uint32_t plait_max_compressed_size(uint32_t len) PLAIT_NOEXCEPT;

/* The uncompressed size declared by a compressed unit: its first 4 bytes, big-endian. */
uint32_t plait_decompressed_size_get(const void *unit) PLAIT_NOEXCEPT;

/* Frees the non-null base of each of the first count records, then list. */
void plait_free_iovecs(plait_iovec *list, uint32_t count) PLAIT_NOEXCEPT;

/* ---- marker ---- */

/* 1 when msg carries the plait marker in its opcode version, else 0. q is not used. */
int32_t plait_is_plait(tarn_q q, const tarn_msg *msg) PLAIT_NOEXCEPT;

/* The message's opcode version without the marker bit. */
uint32_t plait_opc_version_get(const tarn_msg *msg) PLAIT_NOEXCEPT;

/* Addition: the fixed fragment header of a received plait message, in host order, into
 * *out (ext_tlvs zero: the extension TLV array is not read). PLAIT_OK; PLAIT_ERR_NOT_PLAIT
 * without the marker; PLAIT_ERR_NO_PAYLOAD when the payload is missing or shorter than
 * PLAIT_HDR_FIXED_LEN, or out is null. For tools that show what travels; plait_gather
 * needs no help from it. */
uint32_t plait_hdr_get(const tarn_msg *msg, PLAIT_HDR *out) PLAIT_NOEXCEPT;

/* ---- receiving ---- */

/* Absorbs one received plait message. PLAIT_OK: it completed its message and is now its
 * handle; PLAIT_ERR_INCOMPLETE: absorbed, more fragments expected. In both cases the
 * bucket holds the message: do not drop it. Any other result: not absorbed; the message
 * stays the caller's. user: a word stored with a new message's bucket, or null. */
uint32_t plait_gather(tarn_q q, tarn_msg *msg, uint32_t *user) PLAIT_NOEXCEPT;

/* The reassembled (decompressed) payload of a completed message, or null. Valid until
 * plait_drop. */
void *plait_payload_get(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* Its size in bytes, or 0. */
uint32_t plait_payload_size(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* The relate id of the message's bucket, or PLAIT_ERR_NO_BUCKET. */
uint32_t plait_relate_id_get(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* The message id of a completed message, or PLAIT_ERR_NO_BUCKET / PLAIT_ERR_INCOMPLETE. */
uint32_t plait_msg_id_get(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* Releases the message, and with it every fragment and the bucket of its message. A
 * message that is not a plait message is just released (PLAIT_OK). Otherwise
 * PLAIT_ERR_NO_PAYLOAD, PLAIT_ERR_NO_SADDR, the transport's result of releasing msg, or
 * PLAIT_ERR_NOMEM when the bucket table refused to give the bucket up: then nothing is
 * released and a later call may try again. */
uint32_t plait_drop(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* ---- switchover ---- */

/* Drops the incomplete messages that the first fragment msg makes stale. */
void plait_free_incomplete_msgs(tarn_q q, tarn_msg *msg) PLAIT_NOEXCEPT;

/* Records addr's node as the active (card state 1) or standby (2) sender. */
void plait_update_global_nodes(tarn_addr addr, uint8_t card_state) PLAIT_NOEXCEPT;

/* The card state (0 to 3) of the queue's transport state. */
uint32_t plait_card_state_get(tarn_q q) PLAIT_NOEXCEPT;

/* ---- comparators ---- */

/* Orders plait_table: a stored plait_bucket against a plait_bucket_key; -1, 0 or +1. */
int plait_compare(const void *bucket, const void *key) PLAIT_NOEXCEPT;

/* Orders plait_opc_table: a stored plait_opc_entry against an opcode word. */
int plait_opc_compare(const void *entry, const void *key) PLAIT_NOEXCEPT;

/* ---- additions ---- */

/* Addition: the library's version, "MAJOR.MINOR.PATCH" as the PLAIT_VERSION_ macros of
 * the header it was built with. Never null; needs no start-up. */
const char *plait_version(void) PLAIT_NOEXCEPT;

/* Addition: the name of a result code ("PLAIT_ERR_NOMEM", "PLAIT_ERR_TRANSPORT" for the
 * transport range), or "unknown". Never null. */
const char *plait_result_name(uint32_t code) PLAIT_NOEXCEPT;

/* Addition: a short description of a result code. Never null. */
const char *plait_result_text(uint32_t code) PLAIT_NOEXCEPT;

/* Addition: limits on what incomplete messages may hold, so that senders who start messages
 * and never finish them, or vanish, cannot take all memory. They are on by default: see
 * plait_limits_get. Each field: 0 is no limit. */
typedef struct plait_limits {
    /* The largest total_len a first fragment may announce; a larger one is refused with
     * PLAIT_ERR_LIMIT. Default 1 GiB, or PLAIT_MAX_MESSAGE_LEN. */
    uint32_t max_message_len;
    uint32_t reserved; /* 0 */
    /* The bytes all incomplete messages may hold together: their reassembly buffers and
     * records, and the transport messages their fragments pin until the message is
     * dropped, counted for the whole message when its first fragment arrives. A new
     * message that would pass it first releases the oldest incomplete messages, whole; one
     * that alone would pass it is refused with PLAIT_ERR_LIMIT. Default the smaller of
     * 1 GiB and a quarter of physical memory, or PLAIT_MAX_INCOMPLETE_BYTES. */
    uint64_t max_incomplete_bytes;
    /* The same for the incomplete messages of one source {node, SAP}: a new message that
     * would pass it first releases that source's own oldest messages, so that one sender's
     * abandoned or flooding messages never evict another sender's. Default half of
     * max_incomplete_bytes, or PLAIT_MAX_SOURCE_BYTES. A message is held twice over (its
     * fragments and its reassembly buffer), so the largest that fits is about half of the
     * smaller of the two byte limits. */
    uint64_t max_source_bytes;
} plait_limits;

/* Addition: sets the limits; they apply to messages that begin afterwards. Null restores
 * the defaults. The environment variables, read when the defaults are worked out, take a
 * number of bytes with an optional K, M or G (1024-based); 0 is no limit. */
void plait_limits_set(const plait_limits *limits) PLAIT_NOEXCEPT;

/* Addition: the limits in force. */
void plait_limits_get(plait_limits *out) PLAIT_NOEXCEPT;

/* Addition: releases, whole, every incomplete message whose first fragment arrived more
 * than age_ms milliseconds ago; returns how many. The library has no timer: call it when
 * it suits the application. */
uint32_t plait_purge_older_than(uint32_t age_ms) PLAIT_NOEXCEPT;

/* Addition: the process's counters: what incomplete messages hold now and at most, what
 * gathering did, and the messages given up on, by reason (index PLAIT_LOSS_*). Counts are
 * since the library was loaded. */
typedef struct plait_stats {
    uint32_t incomplete_msgs;
    uint32_t reserved;
    uint64_t incomplete_bytes;
    uint64_t released_msgs; /* by the limits and the purges of incomplete messages, ever */
    uint32_t peak_incomplete_msgs;
    uint32_t reserved2;
    uint64_t peak_incomplete_bytes;
    uint64_t completed_msgs;  /* plait_gather returned PLAIT_OK */
    uint64_t completed_bytes; /* their payload_len */
    uint64_t frags_absorbed;  /* PLAIT_OK or PLAIT_ERR_INCOMPLETE */
    uint64_t frags_refused;   /* any other result */
    uint64_t frags_dup;       /* of those, PLAIT_ERR_DUP_FRAG: repeats and overlaps */
    uint64_t lost_msgs;       /* reported to the loss handler, or would have been */
    uint64_t lost_by_reason[16];
    uint64_t compressed_msgs;      /* payloads compressed by the send calls */
    uint64_t compressed_in_bytes;  /* their bytes */
    uint64_t compressed_out_bytes; /* the units' bytes */
    uint64_t restored_msgs;        /* compressed payloads restored for the application */
    uint64_t restored_in_bytes;    /* their bytes as received */
    uint64_t restored_out_bytes;   /* restored */
} plait_stats;

void plait_stats_get(plait_stats *out) PLAIT_NOEXCEPT;

/* Addition: the counters file, for another process to read a live process's counters.
 * From when the library is loaded, the plait_stats of the process also live in
 * `<dir>/446-<pid>.stats` (mode 0600), dir the history rings' directory in force then and
 * under the same rules (chron_dir_get; owned by the user and writable by nobody else): this
 * header, then header_size - sizeof(plait_stats_file) bytes to skip, then the plait_stats,
 * stats_size bytes, updated in place without locks (a figure read while it changes may be
 * torn on 32-bit builds: read twice). Read it with read or pread, not a mapping, which
 * would get SIGBUS were the file cut short. The file goes when the process ends normally;
 * one whose pid no longer runs, or runs with another start time, has ended. A process
 * that cannot make the file counts in its own memory alone; a file cut short under its
 * writer leaves the writer counting in its own memory from zero. A child of fork() counts
 * in its own memory. */
#define PLAIT_STATS_MAGIC "PLAITCNT" /* 8 bytes, no NUL */
#define PLAIT_STATS_VERSION 1u
typedef struct plait_stats_file {
    char magic[8];        /* PLAIT_STATS_MAGIC */
    uint32_t version;     /* PLAIT_STATS_VERSION */
    uint32_t header_size; /* bytes before the counters */
    uint32_t stats_size;  /* bytes of the counters: the writer's sizeof(plait_stats) */
    int32_t pid;          /* the writer */
    uint64_t start_ticks; /* its start time, clock ticks after boot (/proc/PID/stat) */
    int64_t start_ns;     /* CLOCK_REALTIME when it made the file, ns since the epoch */
    uint8_t reserved[24]; /* 0 */
} plait_stats_file;

/* Addition: why the library gave up on a message before the application got it whole.
 * Past max_incomplete_bytes, the source that holds the most (a new message counted with
 * its own) gives back its oldest message: MEMORY_LIMIT when that is the new message's
 * source, FAIR_SHARE when another, which then held more than its fair share (the bound
 * divided among the sources that hold something). */
#define PLAIT_LOSS_SENDER_RESTARTED 1u /* its sender began a new message (same sender) */
#define PLAIT_LOSS_OLD_ACTIVE 2u       /* failover: another node became the active sender */
#define PLAIT_LOSS_OLD_STANDBY 3u      /* failover: another node became the standby sender */
#define PLAIT_LOSS_AGE 4u              /* plait_purge_older_than */
#define PLAIT_LOSS_MEMORY_LIMIT 5u     /* room under max_incomplete_bytes: its source's own */
#define PLAIT_LOSS_SOURCE_LIMIT 6u     /* room for its source's new message, max_source_bytes */
#define PLAIT_LOSS_CANNOT_COMPLETE 7u  /* a refused fragment left it unable to complete */
#define PLAIT_LOSS_TABLE_REFUSED 8u    /* the bucket table would not keep it */
#define PLAIT_LOSS_PURGED 9u           /* plait_purge_source */
#define PLAIT_LOSS_DROPPED 10u         /* the application dropped one of its fragments */
#define PLAIT_LOSS_FAIR_SHARE 11u      /* room under max_incomplete_bytes for another source */

/* Addition: a message the library gave up on. */
typedef struct plait_loss {
    uint32_t reason;       /* PLAIT_LOSS_* */
    uint32_t declared_len; /* total_len of its first fragment */
    plait_bucket_key key;  /* relate id, sync event, source, queue, ZEL; local_id 0 */
    uint32_t frags;        /* fragments that had arrived */
    uint32_t reserved;     /* 0 */
    uint64_t bytes;        /* data bytes that had arrived */
    uint64_t age_ns;       /* since its first fragment arrived */
} plait_loss;

typedef void (*plait_loss_fn)(const plait_loss *loss, void *ctx);

/* Addition: fn is called exactly once for every message the library gives up on before
 * the application got it whole, after its fragments and bucket are released, with ctx;
 * never for a message that completed, nor for a refused fragment that held nothing. The
 * record is valid during the call. fn must not call into the library but for
 * plait_stats_get. Null: no handler (the default). */
void plait_loss_handler_set(plait_loss_fn fn, void *ctx) PLAIT_NOEXCEPT;

/* Addition: an incomplete message, as plait_inflight_get lists it. */
typedef struct plait_inflight {
    plait_bucket_key key;  /* relate id, sync event, source, queue, ZEL; local_id 0 */
    uint32_t declared_len; /* total_len of its first fragment */
    uint32_t frags;        /* fragments that have arrived */
    uint64_t bytes;        /* data bytes that have arrived */
    uint64_t age_ns;       /* since its first fragment arrived */
} plait_inflight;

/* Addition: fills out[0..max) with the incomplete messages, oldest first; returns how
 * many there are (which may be more than max). */
uint32_t plait_inflight_get(plait_inflight *out, uint32_t max) PLAIT_NOEXCEPT;

/* Addition: releases, whole, every incomplete message of source {node, sap}, for an
 * application that learns the peer is gone; returns how many. */
uint32_t plait_purge_source(uint32_t node, uint32_t sap) PLAIT_NOEXCEPT;

/* Addition: the compression level of later compressed sends, from 1 (fastest) to 12
 * (smallest units); 6 unless set, the fastest whose units are no larger than zlib's at its
 * level 9. Any level makes the same unit format, which every receiver restores.
 * PLAIT_OK, or PLAIT_ERR_ZINIT for a level outside 1 to 12 (the level in force stays). */
uint32_t plait_compression_level_set(uint32_t level) PLAIT_NOEXCEPT;

/* Addition: compresses payloads of 4 MiB and more with n threads in all, the calling
 * thread among them; their units are the same format, one zlib stream each. 0 or 1 (the
 * default) leaves compression to the calling thread, and the library then has no thread of
 * its own; more than 64 are 64. The threads are started here, wait between payloads, and
 * are stopped by the next call or when the library is unloaded. PLAIT_OK, or
 * PLAIT_ERR_NOMEM when a thread could not be started (then none runs). */
uint32_t plait_compression_threads_set(uint32_t n) PLAIT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
