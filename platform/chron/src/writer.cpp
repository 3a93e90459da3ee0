// The writer: this process's rings and the recording calls.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fault_point.h>

#pragma GCC visibility push(default)
#include <chron.h>
#include <chron_test.h>
#pragma GCC visibility pop

#include "format.h"
#include "guard.h"
#include "internal.h"
#include "prune.h"
#include "status.h"

namespace chron {
namespace {

enum slot_state : uint32_t {
    slot_free = 0,
    slot_open = 1,
    slot_pending = 2, // inherited through fork(): the child opens a ring of its own
    slot_closed = 3,  // that reopening failed; chron_hist_init_for_uuid may try again
};

// One open ring. uuid and file_size are set once, before the slot is published through
// ring_count; the rest changes only while state is not slot_open, or by the holder of
// busy.
struct ring {
    std::atomic<uint32_t> state{slot_free};
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    uint32_t uuid = 0;
    uint32_t file_size = 0;
    uint32_t ring_size = 0;
    char name[48] = {}; // the file's name in its directory
    unsigned char *map = nullptr;
    ring_header *hdr = nullptr;
    unsigned char *area = nullptr;
    // The writer's own copies of the header's positions: it never trusts the file for
    // them, so a file damaged by someone else cannot steer its writes.
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t seq = 0;
};

ring rings[CHRON_RINGS_MAX];
std::atomic<uint32_t> ring_count{0};
// Serialises opening; record calls only ever try it.
pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;
bool atfork_registered = false;

constexpr int op_count = 3;
fault::point faults[op_count];
std::atomic<uint32_t> op_calls[op_count];

// fault_hit counts a call of op and tells whether it is to fail, with its result.
bool fault_hit(chron_fault_op op, int *result)
{
    op_calls[op].fetch_add(1, std::memory_order_relaxed);
    if (!fault::hit(faults[op]))
        return false;
    *result = faults[op].result;
    if (faults[op].err != 0)
        errno = faults[op].err;
    return true;
}

// now_ns is the CLOCK_REALTIME time in ns since the epoch (a vDSO call, no system call).
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// slot_of gives the index of r in rings, which is also its guard slot.
int slot_of(const ring &r)
{
    return static_cast<int>(&r - rings);
}

// ring_start points r at its new mapping and writes the header, the magic last.
void ring_start(ring &r, void *map)
{
    r.map = static_cast<unsigned char *>(map);
    r.hdr = reinterpret_cast<ring_header *>(map);
    r.area = r.map + header_size;
    r.ring_size = ring_size_for(r.file_size);
    r.head = r.tail = r.seq = 0;
    ring_header &h = *r.hdr;
    h.version = format_version;
    h.hdr_size = header_size;
    h.ring_size = r.ring_size;
    h.uuid = r.uuid;
    h.pid = static_cast<int32_t>(getpid());
    h.proc_start = proc_start_ticks(0);
    h.start_ns = now_ns();
    proc_comm_self(h.comm, sizeof h.comm);
    store_release(h.magic, ring_magic);
}

// ring_create makes the file of r in the runtime directory and maps it; 0 or a negative
// errno. r.uuid and r.file_size say what to make. With prune, the rings of ended
// processes beyond those to keep go once it is made. why, when not null, gets a sentence
// saying what failed.
int ring_create(ring &r, bool prune, char *why, size_t why_len)
{
    if (int rc = guard_install(); rc != 0) {
        if (why != nullptr)
            std::snprintf(why, why_len, "no SIGBUS handler: %s", std::strerror(-rc));
        return rc;
    }
    fd_guard dir(dir_open(why, why_len));
    if (dir.get() < 0)
        return dir.get();
    char *name = r.name;
    std::snprintf(name, sizeof r.name, "%lu-%ld.ring", static_cast<unsigned long>(r.uuid),
                  static_cast<long>(getpid()));
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int created = openat(dir.get(), name, flags, 0600);
    if (created < 0 && errno == EEXIST) {
        // Left by an earlier process with our pid (pids are reused), or by this process
        // before an exec: we are its writer now. The directory is ours alone, so what
        // is there is ours to remove.
        if (unlinkat(dir.get(), name, 0) == 0)
            created = openat(dir.get(), name, flags, 0600);
    }
    if (created < 0) {
        int err = errno;
        if (why != nullptr)
            std::snprintf(why, why_len, "%s/%s: %s", chron_dir_get(), name, std::strerror(err));
        return -err;
    }
    fd_guard fd(created);
    int rc = 0;
    if (ftruncate(fd.get(), r.file_size) != 0)
        rc = -errno;
    // Reserve the blocks now: a full file system then fails here, not with SIGBUS in the
    // middle of a record. File systems that cannot reserve keep the sparse file.
    if (rc == 0) {
        int err = posix_fallocate(fd.get(), 0, r.file_size);
        if (err != 0 && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL)
            rc = -err;
    }
    void *map = MAP_FAILED;
    if (rc == 0) {
        map = mmap(nullptr, r.file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED)
            rc = -errno;
    }
    if (rc != 0) {
        if (why != nullptr)
            std::snprintf(why, why_len, "%s/%s: %s", chron_dir_get(), name, std::strerror(-rc));
        unlinkat(dir.get(), name, 0);
        return rc;
    }
    guard_arm(slot_of(r), map, r.file_size);
    ring_start(r, map);
    if (prune)
        prune_at(dir.get(), chron_keep_get());
    return 0;
}

// ring_unmap drops the mapping of r; the file stays.
void ring_unmap(ring &r)
{
    guard_disarm(slot_of(r));
    if (r.map != nullptr)
        munmap(r.map, r.file_size);
    r.map = nullptr;
    r.hdr = nullptr;
    r.area = nullptr;
}

// After fork() the child must not write into its parent's files: it forgets them and
// opens its own on its first record. open_lock is held across fork() so that the child
// gets it in a known state.
void atfork_prepare()
{
    pthread_mutex_lock(&open_lock);
}
void atfork_parent()
{
    pthread_mutex_unlock(&open_lock);
}
void atfork_child()
{
    uint32_t n = ring_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) {
        ring &r = rings[i];
        if (r.state.load(std::memory_order_relaxed) == slot_open) {
            ring_unmap(r);
            r.state.store(slot_pending, std::memory_order_relaxed);
        }
        r.busy.clear();
    }
    pthread_mutex_unlock(&open_lock);
}

// ring_find gives the slot of uuid, open or not, or null.
ring *ring_find(uint32_t uuid)
{
    uint32_t n = ring_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i)
        if (rings[i].uuid == uuid)
            return &rings[i];
    return nullptr;
}

// ring_reopen opens a new file for a slot that is not open; with open_lock held. prune,
// why: as for ring_create.
int ring_reopen(ring &r, bool prune, char *why, size_t why_len)
{
    int rc = ring_create(r, prune, why, why_len);
    r.state.store(rc == 0 ? slot_open : slot_closed, std::memory_order_release);
    return rc;
}

// make_room moves the tail past every record that the n bytes from the head would
// overwrite, and publishes it before any of those bytes change.
void make_room(ring &r, uint32_t n)
{
    const uint32_t size = r.ring_size;
    if (r.head + n - r.tail <= size)
        return;
    while (r.head + n - r.tail > size) {
        uint32_t off = static_cast<uint32_t>(r.tail % size);
        uint32_t len;
        std::memcpy(&len, r.area + off, sizeof len);
        if (len < pad_len_min || len % 8 != 0 || len > size - off || len > r.head - r.tail) {
            // Someone else wrote into the file. Give up what it held rather than follow
            // lengths we did not write.
            r.tail = r.head;
            break;
        }
        r.tail += len;
    }
    store_relaxed(r.hdr->tail, r.tail);
    // Pairs with the reader's acquire fence after it copies a record: a reader that saw
    // any of the bytes written from here on also sees the new tail and discards its copy.
    std::atomic_thread_fence(std::memory_order_release);
}

// ring_append writes one record; the caller holds r.busy and r is open.
void ring_append(ring &r, const record_header &rec, const void *payload)
{
    const uint32_t n = rec.len;
    uint32_t off = static_cast<uint32_t>(r.head % r.ring_size);
    if (r.ring_size - off < n) {
        const uint32_t pad = r.ring_size - off;
        make_room(r, pad);
        const uint32_t marker[2] = {pad, kind_pad};
        std::memcpy(r.area + off, marker, sizeof marker);
        r.head += pad;
        store_release(r.hdr->head, r.head);
        off = 0;
    }
    make_room(r, n);
    unsigned char *at = r.area + off;
    std::memcpy(at, &rec, sizeof rec);
    if (rec.payload_len != 0) // an empty text may come as a null pointer
        std::memcpy(at + sizeof rec, payload, rec.payload_len);
    std::memset(at + sizeof rec + rec.payload_len, 0, n - sizeof rec - rec.payload_len);
    r.head += n;
    ++r.seq;
    store_relaxed(r.hdr->next_seq, r.seq);
    // Publishes the record: a reader that loads this head sees all of its bytes.
    store_release(r.hdr->head, r.head);
}

// ring_cut says once that the file of r was truncated under it; -EIO.
int ring_cut(const ring &r)
{
    status_set("history ring %s was truncated by another process; it records no more", r.name);
    return -EIO;
}

// record writes one record into r unless r is busy or not open; 0 or a negative errno.
int record(ring &r, uint16_t kind, uint16_t rec_flags, uint32_t event, uint32_t inst,
           uint32_t flags, const void *payload, uint32_t payload_len)
{
    if (r.busy.test_and_set(std::memory_order_acquire)) {
        // Only a ring that is open can be busy with a record.
        if (r.state.load(std::memory_order_acquire) == slot_open)
            std::atomic_ref<uint64_t>(r.hdr->dropped).fetch_add(1, std::memory_order_relaxed);
        return -EBUSY;
    }
    int rc = 0;
    uint32_t state = r.state.load(std::memory_order_acquire);
    if (state == slot_pending) {
        if (pthread_mutex_trylock(&open_lock) == 0) {
            if (r.state.load(std::memory_order_relaxed) == slot_pending)
                ring_reopen(r, false, nullptr, 0);
            pthread_mutex_unlock(&open_lock);
            state = r.state.load(std::memory_order_acquire);
        } else {
            rc = -EBUSY;
        }
    }
    if (rc == 0 && state != slot_open)
        rc = -ENOENT;
    // What is mapped is no longer the file once it was cut: nothing written there is kept.
    if (rc == 0 && guard_cut(slot_of(r)))
        rc = ring_cut(r);
    if (rc == 0) {
        record_header rec{};
        rec.len = align8(static_cast<uint32_t>(sizeof rec) + payload_len);
        rec.kind = kind;
        rec.rec_flags = rec_flags;
        rec.seq = r.seq;
        rec.time_ns = now_ns();
        rec.event = event;
        rec.inst = inst;
        rec.flags = flags;
        rec.payload_len = payload_len;
        ring_append(r, rec, payload);
        // The record that met the cut went to the zero pages put in its place.
        if (guard_cut(slot_of(r)))
            rc = ring_cut(r);
    }
    r.busy.clear(std::memory_order_release);
    return rc;
}

} // namespace
} // namespace chron

using namespace chron;

int chron_hist_init_for_uuid(uint32_t uuid, uint32_t size) noexcept
{
    int result = 0;
    if (fault_hit(chron_fault_init, &result))
        return result;
    if (ring_size_for(size) == 0)
        return -EINVAL;
    pthread_mutex_lock(&open_lock);
    if (!atfork_registered) {
        if (pthread_atfork(atfork_prepare, atfork_parent, atfork_child) != 0) {
            pthread_mutex_unlock(&open_lock);
            return -ENOMEM;
        }
        atfork_registered = true;
    }
    int rc = 0;
    char why[600] = {};
    if (ring *r = ring_find(uuid)) {
        // Open already (the size it was opened with stays), or to be opened anew after a
        // fork or a failed reopening. busy keeps record calls out meanwhile.
        if (r->state.load(std::memory_order_acquire) != slot_open) {
            while (r->busy.test_and_set(std::memory_order_acquire))
                sched_yield();
            if (r->state.load(std::memory_order_relaxed) != slot_open)
                rc = ring_reopen(*r, true, why, sizeof why);
            r->busy.clear(std::memory_order_release);
        }
    } else {
        uint32_t n = ring_count.load(std::memory_order_relaxed);
        if (n == CHRON_RINGS_MAX) {
            rc = -EMFILE;
        } else {
            ring &slot = rings[n];
            slot.uuid = uuid;
            slot.file_size = size;
            rc = ring_create(slot, true, why, sizeof why);
            if (rc == 0) {
                slot.state.store(slot_open, std::memory_order_relaxed);
                ring_count.store(n + 1, std::memory_order_release);
            }
        }
    }
    if (rc == -EMFILE)
        std::snprintf(why, sizeof why, "more than %u rings", CHRON_RINGS_MAX);
    if (rc != 0)
        status_set("no history for service %lu: %s", static_cast<unsigned long>(uuid), why);
    pthread_mutex_unlock(&open_lock);
    return rc;
}

int chron_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t event, uint32_t inst, uint32_t flags,
                                      uint32_t len, const char *text) noexcept
{
    int result = 0;
    if (fault_hit(chron_fault_log_event, &result))
        return result;
    if (text == nullptr && len != 0)
        return -EINVAL;
    ring *r = ring_find(uuid);
    if (r == nullptr)
        return -ENOENT;
    uint32_t scan = len < CHRON_TEXT_MAX ? len : CHRON_TEXT_MAX;
    uint32_t text_len = text != nullptr ? static_cast<uint32_t>(strnlen(text, scan)) : 0;
    uint16_t rec_flags = 0;
    if (text_len == CHRON_TEXT_MAX && len > CHRON_TEXT_MAX && text[CHRON_TEXT_MAX] != '\0')
        rec_flags |= CHRON_REC_CUT;
    return record(*r, CHRON_KIND_TEXT, rec_flags, event, inst, flags, text, text_len);
}

// The transport's one-resolve snapshot, absent from a transport that provides only the
// contract's accessors.
#pragma weak tarn_msg_snapshot_get

namespace {

// What the record of a transport event holds of msg: from the transport's snapshot when it
// has one and gives it, else from each accessor.
tarn_payload tarn_payload_of(const tarn_msg *msg) noexcept
{
    tarn_payload p{};
    p.local_id = tarn_msg_local_id(msg);
    tarn_msg_snapshot s;
    if (&tarn_msg_snapshot_get != nullptr && tarn_msg_snapshot_get(msg, &s) == 0) {
        p.timestamp = s.timestamp_ns;
        p.ha_seqno = s.ha_seqno;
        p.opc = s.opc;
        p.msg_type = s.msg_type;
        p.msg_id = s.msg_id;
        p.rr_token = s.rr_token;
        p.sync_event = s.sync_event;
        p.snode = s.src.node;
        p.ssap = s.src.sap;
        p.dnode = s.dst.node;
        p.dsap = s.dst.sap;
        p.addr_valid = CHRON_TARN_SADDR | CHRON_TARN_DADDR;
        p.opc_ver = s.opc_ver;
        return p;
    }
    p.timestamp = tarn_timestamp_get(msg);
    p.ha_seqno = tarn_ha_seqno_get(msg);
    p.opc = tarn_opc_get(msg);
    p.msg_type = tarn_msg_type_get(msg);
    p.msg_id = tarn_msg_id_get(msg);
    p.rr_token = tarn_rr_token_get(msg);
    p.sync_event = tarn_sync_event_get(msg);
    tarn_addr a{};
    if (tarn_saddr_get(msg, &a) == 0) {
        p.snode = a.node;
        p.ssap = a.sap;
        p.addr_valid |= CHRON_TARN_SADDR;
    }
    if (tarn_daddr_get(msg, &a) == 0) {
        p.dnode = a.node;
        p.dsap = a.sap;
        p.addr_valid |= CHRON_TARN_DADDR;
    }
    p.opc_ver = tarn_opc_version_get(msg);
    return p;
}

} // namespace

int chron_hist_tarn_event(uint32_t type, const tarn_msg *msg, uint32_t status,
                          uint32_t flags) noexcept
{
    int result = 0;
    if (fault_hit(chron_fault_tarn_event, &result))
        return result;
    if (msg == nullptr)
        return -EINVAL;
    if (ring_count.load(std::memory_order_acquire) == 0)
        return -ENOENT;
    tarn_payload p = tarn_payload_of(msg);
    p.status = status;
    return record(rings[0], CHRON_KIND_TARN, 0, type, 0, flags, &p, sizeof p);
}

namespace {

// op_valid tells whether op names a fault point (the enum may come from C as any int).
bool op_valid(chron_fault_op op)
{
    int i = static_cast<int>(op);
    return i >= 0 && i < op_count;
}

// fault_arm arms (nth > 0) or disarms the point of op; 0 or -1.
int fault_arm(chron_fault_op op, uint32_t nth, int result, bool sticky)
{
    if (!op_valid(op))
        return -1;
    if (nth == 0)
        fault::disarm(faults[op]);
    else
        fault::arm(faults[op], nth, result, result < 0 ? -result : 0, sticky);
    return 0;
}

} // namespace

int chron_fault_set(chron_fault_op op, uint32_t nth, int result) noexcept
{
    return fault_arm(op, nth, result, false);
}

int chron_fault_set_sticky(chron_fault_op op, uint32_t nth, int result) noexcept
{
    return fault_arm(op, nth, result, true);
}

void chron_fault_clear_all(void) noexcept
{
    for (auto &p : faults)
        fault::disarm(p);
}

uint32_t chron_test_calls(chron_fault_op op) noexcept
{
    if (!op_valid(op))
        return 0;
    return op_calls[op].load(std::memory_order_relaxed);
}

void chron_test_reset(void) noexcept
{
    pthread_mutex_lock(&open_lock);
    uint32_t n = ring_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) {
        ring &r = rings[i];
        ring_unmap(r);
        r.state.store(slot_free, std::memory_order_relaxed);
        r.busy.clear();
        r.uuid = 0;
        r.file_size = 0;
    }
    ring_count.store(0, std::memory_order_release);
    dir_reset();
    keep_reset();
    status_reset();
    pthread_mutex_unlock(&open_lock);
}
