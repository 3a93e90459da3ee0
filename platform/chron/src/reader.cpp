// The reader: ring files mapped read-only, records checked before they are handed out.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#pragma GCC visibility push(default)
#include <chron.h>
#pragma GCC visibility pop

#include "format.h"
#include "guard.h"
#include "internal.h"
#include "scan.h"

struct chron_reader {
    const unsigned char *map = nullptr;
    size_t map_len = 0;
    int guard = -1; // the guard slot of the mapping
    const chron::ring_header *hdr = nullptr;
    const unsigned char *area = nullptr;
    uint32_t ring_size = 0;
    // Header facts, copied at open: the writer never changes them.
    uint32_t uuid = 0;
    int32_t pid = 0;
    uint64_t proc_start = 0;
    int64_t start_ns = 0;
    char comm[chron::comm_len] = {};
    // Iteration.
    bool started = false;     // pos is set
    bool have_expect = false; // expect holds the sequence number the next record must have
    bool resync = false;      // pos jumped to the tail: the next record may skip numbers
    uint64_t pos = 0;
    uint64_t expect = 0;
    uint64_t lost = 0;
    // What the check at open found.
    uint64_t records = 0;
    uint64_t first_seq = 0;
    // The record being handed out, with room for a NUL after a text.
    unsigned char buf[chron::record_max + 1];

    ~chron_reader()
    {
        if (guard >= 0)
            chron::guard_disarm(guard);
        if (map != nullptr)
            munmap(const_cast<unsigned char *>(map), map_len);
    }
};

namespace chron {
namespace {

// How often a step restarts because the writer moved under it before it gives up for now.
constexpr int restarts_max = 1000;

// reader_rewind makes the next step start again from the oldest record.
void reader_rewind(chron_reader &r)
{
    r.started = r.have_expect = r.resync = false;
    r.pos = r.expect = r.lost = 0;
}

// overwritten tells whether the writer has moved the tail past pos, so that what the
// reader copied from there may be mixed with newer bytes.
bool overwritten(const chron_reader &r, uint64_t pos)
{
    // Pairs with the writer's release fence in make_room.
    std::atomic_thread_fence(std::memory_order_acquire);
    return load_relaxed(r.hdr->tail) > pos;
}

// record_fill decodes the checked record in r.buf into out.
void record_fill(chron_reader &r, const record_header &rec, chron_record *out)
{
    std::memset(out, 0, sizeof *out);
    out->seq = rec.seq;
    out->time_ns = rec.time_ns;
    out->kind = rec.kind;
    out->event = rec.event;
    out->inst = rec.inst;
    out->flags = rec.flags;
    out->rec_flags = rec.rec_flags;
    unsigned char *payload = r.buf + sizeof rec;
    if (rec.kind == CHRON_KIND_TEXT) {
        payload[rec.payload_len] = '\0';
        out->text_len = rec.payload_len;
        out->text = reinterpret_cast<const char *>(payload);
        return;
    }
    tarn_payload p;
    std::memcpy(&p, payload, sizeof p);
    chron_tarn_event &t = out->tarn;
    t.opc = p.opc;
    t.opc_ver = p.opc_ver;
    t.addr_valid = p.addr_valid;
    t.msg_type = p.msg_type;
    t.msg_id = p.msg_id;
    t.rr_token = p.rr_token;
    t.sync_event = p.sync_event;
    t.local_id = p.local_id;
    t.saddr = tarn_addr{p.snode, p.ssap};
    t.daddr = tarn_addr{p.dnode, p.dsap};
    t.timestamp = p.timestamp;
    t.ha_seqno = p.ha_seqno;
    t.status = p.status;
}

// record_valid checks a record header copied whole into r.buf of len bytes.
bool record_valid(const record_header &rec, uint32_t len)
{
    if (rec.kind != CHRON_KIND_TEXT && rec.kind != CHRON_KIND_TARN)
        return false;
    if ((rec.rec_flags & ~CHRON_REC_CUT) != 0)
        return false;
    if (rec.payload_len > len - sizeof rec || align8(sizeof rec + rec.payload_len) != len)
        return false;
    if (rec.kind == CHRON_KIND_TARN)
        return rec.payload_len == sizeof(tarn_payload);
    return rec.payload_len <= CHRON_TEXT_MAX;
}

// reader_step hands out the next record before position limit: 1, 0 when there is none
// now, or -EBADMSG.
int reader_step(chron_reader &r, chron_record *out, uint64_t limit)
{
    const uint64_t size = r.ring_size;
    for (int restarts = 0; restarts < restarts_max; ++restarts) {
        uint64_t tail = load_acquire(r.hdr->tail);
        uint64_t head = load_acquire(r.hdr->head);
        if (load_acquire(r.hdr->tail) != tail)
            continue;
        // The writer keeps tail <= head <= tail + size at every moment, and both only
        // grow, so a pair read this way obeys it too unless the file is damaged.
        if (tail > head || head - tail > size)
            return -EBADMSG;
        if (!r.started) {
            // The oldest record may be newer than the one the check at open saw first.
            r.pos = tail;
            r.started = true;
            r.resync = true;
        } else if (r.pos < tail) {
            r.pos = tail;
            r.resync = true;
        }
        if (r.pos > head)
            return -EBADMSG;
        if (r.pos == head || r.pos >= limit)
            return 0;
        const uint64_t pos = r.pos;
        const uint32_t off = static_cast<uint32_t>(pos % size);
        uint32_t marker[2];
        std::memcpy(marker, r.area + off, sizeof marker);
        const uint32_t len = marker[0];
        const uint32_t room = static_cast<uint32_t>(size - off);
        bool sound = len >= pad_len_min && len % 8 == 0 && len <= room && len <= head - pos;
        if (sound && marker[1] == kind_pad) {
            // A pad fills the area to its end, nothing less.
            if (len != room) {
                if (overwritten(r, pos))
                    continue;
                return -EBADMSG;
            }
            r.pos = pos + len;
            --restarts;
            continue;
        }
        sound = sound && len >= sizeof(record_header) && len <= record_max;
        if (sound)
            std::memcpy(r.buf, r.area + off, len);
        if (overwritten(r, pos))
            continue;
        if (!sound)
            return -EBADMSG;
        record_header rec;
        std::memcpy(&rec, r.buf, sizeof rec);
        if (!record_valid(rec, len))
            return -EBADMSG;
        if (r.have_expect) {
            if (r.resync) {
                if (rec.seq < r.expect)
                    return -EBADMSG;
                r.lost += rec.seq - r.expect;
            } else if (rec.seq != r.expect) {
                return -EBADMSG;
            }
        }
        r.have_expect = true;
        r.resync = false;
        r.expect = rec.seq + 1;
        r.pos = pos + len;
        record_fill(r, rec, out);
        return 1;
    }
    return 0;
}

// reader_from_fd maps the ring file open on fd and checks it whole; 0 with *out set, or
// a negative errno.
int reader_from_fd(int fd, chron_reader **out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    if (!S_ISREG(st.st_mode))
        return -EBADMSG;
    if (st.st_size < static_cast<off_t>(CHRON_SIZE_MIN) ||
        st.st_size > static_cast<off_t>(CHRON_SIZE_MAX))
        return -EBADMSG;
    const size_t len = static_cast<size_t>(st.st_size);
    if (int rc = guard_install(); rc != 0)
        return rc;
    std::unique_ptr<chron_reader> r(new (std::nothrow) chron_reader);
    if (!r)
        return -ENOMEM;
    const int slot = guard_claim();
    if (slot < 0)
        return slot;
    void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        guard_disarm(slot);
        return -err;
    }
    // The file may be cut short by anyone who can write it: from here on that costs us
    // the ring, not the process.
    guard_arm(slot, map, len);
    r->guard = slot;
    r->map = static_cast<const unsigned char *>(map);
    r->map_len = len;
    r->hdr = reinterpret_cast<const ring_header *>(map);
    r->area = r->map + header_size;
    if (int rc = header_check(*r->hdr, len); rc != 0)
        return rc;
    r->ring_size = r->hdr->ring_size;
    r->uuid = r->hdr->uuid;
    r->pid = r->hdr->pid;
    r->proc_start = r->hdr->proc_start;
    r->start_ns = r->hdr->start_ns;
    std::memcpy(r->comm, r->hdr->comm, sizeof r->comm);
    // Walk what is there now, so that a damaged file is refused here and not halfway
    // through printing it. A live writer may add more meanwhile; the walk stops at the
    // head it started from.
    const uint64_t limit = load_acquire(r->hdr->head);
    chron_record rec;
    int rc;
    while ((rc = reader_step(*r, &rec, limit)) == 1) {
        if (r->records++ == 0)
            r->first_seq = rec.seq;
    }
    // A file that shrank while it was read is as truncated as one that came so.
    if (guard_cut(r->guard))
        return -EBADMSG;
    if (rc < 0)
        return rc;
    reader_rewind(*r);
    if (r->records > 0) {
        r->have_expect = true;
        r->expect = r->first_seq;
    }
    *out = r.release();
    return 0;
}

} // namespace
} // namespace chron

int chron_reader_open(const char *path, chron_reader **out) noexcept
{
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    *out = nullptr;
    // O_NONBLOCK: a FIFO put where a ring was expected must not hang the reader.
    chron::fd_guard fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return -errno;
    return chron::reader_from_fd(fd.get(), out);
}

void chron_reader_close(chron_reader *r) noexcept
{
    delete r;
}

int chron_reader_info(chron_reader *r, chron_ring_info *out) noexcept
{
    if (r == nullptr || out == nullptr)
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    out->uuid = r->uuid;
    out->pid = r->pid;
    std::memcpy(out->comm, r->comm, sizeof out->comm);
    out->alive = chron::proc_alive(r->pid, r->proc_start) ? 1 : 0;
    out->file_size = static_cast<uint32_t>(r->map_len);
    out->ring_size = r->ring_size;
    out->start_ns = r->start_ns;
    out->next_seq = chron::load_relaxed(r->hdr->next_seq);
    out->dropped = chron::load_relaxed(r->hdr->dropped);
    out->records = r->records;
    out->first_seq = r->first_seq;
    return 0;
}

int chron_reader_next(chron_reader *r, chron_record *out) noexcept
{
    if (r == nullptr || out == nullptr)
        return -EINVAL;
    int rc = chron::reader_step(*r, out, UINT64_MAX);
    // Whatever the step saw after the file was cut short was not the ring.
    return chron::guard_cut(r->guard) ? -EIO : rc;
}

uint64_t chron_reader_lost(const chron_reader *r) noexcept
{
    return r != nullptr ? r->lost : 0;
}

int chron_reader_list(const char *dir, chron_list_fn fn, void *ctx) noexcept
{
    if (fn == nullptr)
        return -EINVAL;
    if (dir == nullptr)
        dir = chron_dir_get();
    // A directory someone else owns or can write to may hold rings made to mislead.
    chron::fd_guard dfd(chron::dir_open_path(dir, false, nullptr, 0));
    if (dfd.get() < 0)
        return dfd.get();
    const size_t dir_len = std::strlen(dir);
    return chron::ring_names(dfd.get(), [&](const char *name, size_t name_len) {
        char path[4096];
        int status = 0;
        if (dir_len + name_len + 2 > sizeof path) {
            status = -ENAMETOOLONG;
            std::snprintf(path, sizeof path, "%s", name);
        } else {
            bool slash = dir_len > 0 && dir[dir_len - 1] == '/';
            std::snprintf(path, sizeof path, "%s%s%s", dir, slash ? "" : "/", name);
        }
        chron_ring_info info;
        std::memset(&info, 0, sizeof info);
        chron_reader *r = nullptr;
        if (status == 0) {
            chron::fd_guard fd(
                openat(dfd.get(), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
            status = fd.get() < 0 ? -errno : chron::reader_from_fd(fd.get(), &r);
        }
        if (status == 0) {
            chron_reader_info(r, &info);
            chron_reader_close(r);
        }
        return fn(ctx, path, status, &info);
    });
}
