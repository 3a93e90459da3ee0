/* chron: history rings, a flight recorder per service id and process.
 *
 * What a replacement must provide: the three recording calls below. Ours keeps one
 * fixed-size ring per service id and process in a memory-mapped file under the runtime
 * directory, so the records survive a crash of the process and can be read by another
 * one. Recording allocates nothing, never blocks, and wraps around when the ring is full.
 *
 * Runtime directory: chron_dir_set, else the environment variable CHRON_DIR, else
 * $XDG_RUNTIME_DIR/chron, else /tmp/chron-<uid> (only absolute paths count; an empty or
 * relative value is passed over). The last component is created with mode 0700 when it
 * is missing; a directory that is a symbolic link, is not owned by the effective user, or
 * is writable by group or others is refused, by the writer and by the readers that look
 * into a directory (chron_reader_list, chron_prune): one that someone else made in a
 * shared place like /tmp may hold rings made to mislead. A ring lives in
 * `<uuid>-<pid>.ring`, mode 0600, and stays there after the process ends so that it can
 * be read after a crash.
 *
 * Pruning: when a process opens a ring (chron_hist_init_for_uuid), it removes from the
 * directory the rings of ended processes beyond the newest chron_keep_get() of each
 * service id (newest by the time the ring was created). The ring of a process that still
 * runs is never removed, nor counted: a writer is taken for the same process only when
 * its pid runs and started when the ring header says. Files that are not rings stay.
 *
 * A ring file cut short (truncated) by anyone while it is mapped: the writer's and the
 * readers' mappings are guarded, so neither gets SIGBUS. chron installs a SIGBUS handler
 * when it first maps a ring; it passes every other SIGBUS on to the handler that was set
 * before it (a handler the program sets later replaces it, and should call it for
 * addresses it does not know). The ring then records no more: record calls return -EIO,
 * and chron_status_text says so. A reader gets -EIO from chron_reader_next.
 *
 * Ring file (host byte order, the same layout on 32- and 64-bit builds): a 256-byte
 * header (magic "CHRONRNG", format version, uuid, pid, writer start time, process name,
 * sizes, and the write position, oldest-record position and next sequence number) and
 * then the record area. Each record starts on an 8-byte boundary with its length, kind,
 * sequence number, CLOCK_REALTIME time stamp, event code, instance and flags, followed by
 * its payload. A record never straddles the end of the area; the space left before the
 * end is filled with a pad marker. Readers check sequence numbers and lengths and detect
 * records the writer overwrote while they were being read.
 *
 * Threads and processes: each ring has one writer, the process that opened it. A record
 * call that finds its ring busy (another thread, or a signal handler interrupting a record
 * call) drops its record and returns -EBUSY rather than wait; the header counts dropped
 * records. A child created with fork() does not write into its parent's rings: its first
 * record for a service id that the parent had open opens a ring of its own, of the same
 * size (that one record call creates a file; no other record call does).
 *
 * Results: the writer calls return 0 or a negative errno; the reader calls likewise,
 * where -EBADMSG means "not a history ring, or a damaged one". A problem that keeps
 * history from being recorded (a refused directory, a ring truncated under its writer)
 * is kept as a sentence for chron_status_text, for the program to say once.
 */
#ifndef CHRON_H
#define CHRON_H

#include <stddef.h>
#include <stdint.h>

#include <tarn.h>

#ifdef __cplusplus
#define CHRON_NOEXCEPT noexcept /* no call throws */
extern "C" {
#else
#define CHRON_NOEXCEPT
#endif

/* Event type of chron_hist_tarn_event for a sent message. */
#define CHRON_TARN_SENT 4u

/* Longest text a record keeps; a longer text is cut and its record marked CHRON_REC_CUT. */
#define CHRON_TEXT_MAX 4096u
/* Smallest ring size: the header plus one record holding CHRON_TEXT_MAX text bytes. */
#define CHRON_SIZE_MIN 4392u
/* Largest ring size, 64 MiB. */
#define CHRON_SIZE_MAX 0x4000000u
/* Rings one process can have open at once. */
#define CHRON_RINGS_MAX 32u
/* Rings of ended processes kept per service id unless chron_keep_set or CHRON_KEEP say. */
#define CHRON_KEEP_DEFAULT 32u

/* Opens (creating it if need be) the ring of service id uuid for this process, size
 * bytes long: the size of the ring file, header included (CHRON_SIZE_MIN to
 * CHRON_SIZE_MAX; -EINVAL outside that range). 0 when the ring is open; a negative errno
 * otherwise (also -EMFILE past CHRON_RINGS_MAX rings, or the failing system call's). Opening
 * an open ring again returns 0 and keeps the ring and its size. */
int chron_hist_init_for_uuid(uint32_t uuid, uint32_t size) CHRON_NOEXCEPT;

/* Records a text event: event code, instance and flags as given, and the text up to its
 * NUL or len bytes, whichever comes first (at most CHRON_TEXT_MAX bytes). 0; -ENOENT when
 * the ring of uuid is not open; -EINVAL for a null text with a nonzero len; -EBUSY when
 * the ring was busy and the record dropped; -EIO when the ring's file was truncated (the
 * record is not kept). */
int chron_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t event, uint32_t inst, uint32_t flags,
                                      uint32_t len, const char *text) CHRON_NOEXCEPT;

/* Records a transport event (type, the message's opcode and version, type, ids, sync
 * event, local id, addresses, time stamp and HA sequence number, and the caller's status)
 * in the ring that this process opened first. 0; -ENOENT when no ring is open; -EINVAL
 * for a null msg; -EBUSY and -EIO as above. */
int chron_hist_tarn_event(uint32_t type, const tarn_msg *msg, uint32_t status,
                          uint32_t flags) CHRON_NOEXCEPT;

/* Sets the runtime directory for rings opened afterwards: an absolute path shorter than
 * 4096 bytes, or null to go back to the default. 0 or -1. Not to be called while
 * another thread opens a ring. */
int chron_dir_set(const char *dir) CHRON_NOEXCEPT;
/* The runtime directory in force (never null). The string stays valid until the next
 * chron_dir_set. */
const char *chron_dir_get(void) CHRON_NOEXCEPT;
/* Checks directory dir (null: the one in force) as the writer does, without creating it:
 * 0 when it is a directory of the effective user that nobody else can write to; else
 * -ENOTDIR (not a directory, or a symbolic link), -EPERM (someone else's, or writable by
 * others) or open's errno, and, when why is not null, a sentence naming dir and saying
 * why, NUL-terminated within why_len bytes. */
int chron_dir_check(const char *dir, char *why, size_t why_len) CHRON_NOEXCEPT;

/* The first problem that kept this process's history from being recorded, as a sentence
 * ("no history for service 446: DIR: refused: the directory belongs to uid
 * 65534, not to uid 1000"), or null while there was none. Once set, the text stays as it
 * is for the life of the process, so that a program can say it once. */
const char *chron_status_text(void) CHRON_NOEXCEPT;

/* Sets how many rings of ended processes pruning keeps per service id: keep >= 0, or -1
 * to go back to the environment variable CHRON_KEEP (a decimal number; anything else in
 * it is passed over), else CHRON_KEEP_DEFAULT. 0, or -1 for another negative keep. */
int chron_keep_set(int32_t keep) CHRON_NOEXCEPT;
/* The number pruning keeps in force. */
uint32_t chron_keep_get(void) CHRON_NOEXCEPT;
/* Prunes directory dir (null: the one in force) now, keeping the keep newest rings of
 * ended processes per service id (-1: chron_keep_get()). The number of files removed;
 * a negative errno as for chron_dir_check, or -EINVAL for keep < -1, or -ENOMEM. */
int chron_prune(const char *dir, int32_t keep) CHRON_NOEXCEPT;

/* ---- for other files kept beside the rings ---- */

/* Opens directory dir (null: the runtime directory in force) as the writer does, creating
 * its last component (0700) when create is set, and checks it as chron_dir_check does. A
 * descriptor of the directory (O_CLOEXEC) for the caller to close, or a negative errno as
 * for chron_dir_check, with why filled the same way. */
int chron_dir_open(const char *dir, int create, char *why, size_t why_len) CHRON_NOEXCEPT;

/* The start time of process pid (0: this one) in clock ticks after boot, or 0 when it
 * cannot be read; with the pid it tells a process from a later one that reuses the pid. */
uint64_t chron_proc_start(int32_t pid) CHRON_NOEXCEPT;
/* 1 while process pid, started at start (0: unknown), still runs, else 0 (a zombie has
 * ended). */
int chron_proc_alive(int32_t pid, uint64_t start) CHRON_NOEXCEPT;

/* Guards a shared mapping of a file, len bytes at base, as the rings' mappings are: when
 * the file is cut short, the mapping becomes zero-filled private memory instead of raising
 * SIGBUS (the SIGBUS handler is installed as for a ring). A handle >= 0, or a negative
 * errno (-EMFILE when every guard is taken; readers of rings share them). */
int chron_guard_add(void *base, size_t len) CHRON_NOEXCEPT;
/* 1 once the guarded mapping of handle was cut short and replaced, else 0. */
int chron_guard_cut(int handle) CHRON_NOEXCEPT;
/* Stops guarding handle; to be called before its mapping goes. */
void chron_guard_remove(int handle) CHRON_NOEXCEPT;

/* ---- reading rings (any process; files are opened read-only) ---- */

/* Record kinds. */
#define CHRON_KIND_TEXT 1u
#define CHRON_KIND_TARN 2u

/* Bits of chron_record.rec_flags. */
#define CHRON_REC_CUT 0x1u /* the text was longer than CHRON_TEXT_MAX and was cut */

/* Bits of chron_tarn_event.addr_valid. */
#define CHRON_TARN_SADDR 0x1u /* saddr was read from the message */
#define CHRON_TARN_DADDR 0x2u /* daddr was read from the message */

/* What a ring file's header says, and what the reader found in it. */
typedef struct chron_ring_info {
    uint32_t uuid;
    int32_t pid;        /* the writer process */
    char comm[16];      /* its name, NUL-terminated */
    int alive;          /* 1 while the writer process still runs, else 0 */
    uint32_t file_size; /* bytes, header included (the size it was opened with) */
    uint32_t ring_size; /* bytes of the record area */
    int64_t start_ns;   /* when the ring was created, ns since the epoch */
    uint64_t next_seq;  /* sequence number of the next record: records ever written */
    uint64_t dropped;   /* records dropped because the ring was busy */
    uint64_t records;   /* records held when the reader opened the file */
    uint64_t first_seq; /* sequence number of the oldest of them (0 when none) */
} chron_ring_info;

/* The fields of a transport event record. */
typedef struct chron_tarn_event {
    uint32_t opc;
    uint8_t opc_ver;
    uint8_t addr_valid; /* CHRON_TARN_SADDR | CHRON_TARN_DADDR */
    uint32_t msg_type;
    uint32_t msg_id;
    uint32_t rr_token;
    uint32_t sync_event;
    uint32_t local_id;
    tarn_addr saddr;
    tarn_addr daddr;
    int64_t timestamp; /* the message's send time, ns since the epoch */
    int64_t ha_seqno;
    uint32_t status; /* the recording caller's status */
} chron_tarn_event;

/* One record as the reader returns it. */
typedef struct chron_record {
    uint64_t seq;
    int64_t time_ns; /* CLOCK_REALTIME when it was recorded */
    uint32_t kind;   /* CHRON_KIND_TEXT or CHRON_KIND_TARN */
    uint32_t event;  /* the event code; for a transport event its type */
    uint32_t inst;
    uint32_t flags;        /* the recording caller's flags */
    uint32_t rec_flags;    /* CHRON_REC_* */
    uint32_t text_len;     /* text records: bytes of text */
    const char *text;      /* text records: text_len bytes and a NUL; valid until the next
                              call on the reader. Null for other kinds */
    chron_tarn_event tarn; /* transport events; zero for other kinds */
} chron_record;

typedef struct chron_reader chron_reader;

/* Opens the ring file at path read-only and checks it whole: header, every record length
 * and sequence number. 0 with *out set; -ENOENT and the like from open; -EBADMSG for a
 * file that is not a ring or is damaged (truncated, lengths or sequence numbers wrong);
 * -EPROTONOSUPPORT for a ring of another format version; -ENOMEM; -EMFILE past 224
 * readers open at once in one process. */
int chron_reader_open(const char *path, chron_reader **out) CHRON_NOEXCEPT;
/* Closes a reader; null is fine. */
void chron_reader_close(chron_reader *r) CHRON_NOEXCEPT;
/* Fills *out (alive is looked up anew on every call). 0, or -EINVAL. */
int chron_reader_info(chron_reader *r, chron_ring_info *out) CHRON_NOEXCEPT;
/* The next record, oldest first: 1 with *out filled; 0 when there is none now (a live
 * ring can have more later: call again); -EBADMSG when the ring is damaged; -EIO when the
 * file was truncated while it was open (the reader hands out nothing more). Records the
 * writer overwrote before the reader got to them are skipped and counted. */
int chron_reader_next(chron_reader *r, chron_record *out) CHRON_NOEXCEPT;
/* Records skipped so far because the writer overwrote them first. */
uint64_t chron_reader_lost(const chron_reader *r) CHRON_NOEXCEPT;

/* Called by chron_reader_list for each `*.ring` file: its path, 0 or the (negative) result
 * of opening it, and its info (all zero when status is not 0). A nonzero return stops the
 * listing. */
typedef int (*chron_list_fn)(void *ctx, const char *path, int status, const chron_ring_info *info);
/* Lists the ring files in directory dir (null: the runtime directory in force), in no
 * particular order. 0, the callback's nonzero return, or a negative errno for dir (as for
 * chron_dir_check: a directory of someone else's is refused with -EPERM). */
int chron_reader_list(const char *dir, chron_list_fn fn, void *ctx) CHRON_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
