// tarn shared memory, the sender's side: the pool of slots of each connection, grown by
// segments the receiver maps once, and the slots it gives back through the return ring.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "ring.h"
#include "shm.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarn {

// Payloads from this size on go by shared memory unless TARN_SHM says otherwise. Below
// it the kernel's copies of a small message cost less than the reference that replaces
// them, the copy into the slot, and (up to copy_max) the receiver's copy out of it.
// Measured streaming one size from one process to another that reads every payload,
// inline against shared memory: 4 KiB 2.3 against 2.1 GB/s, 8 KiB 3.4 against 4.2,
// 16 KiB 4.6 against 7.7, 32 KiB 7.9 against 13.4, 117 KiB 13 against 26.
constexpr uint32_t shm_min_default = 8192;
// References in flight, sent and not yet received, past which the pool does not grow:
// about what the connection's socket buffer holds of inline payloads.
constexpr uint32_t shm_flight_max = (4u << 20) / shm_slot_bytes;

struct shm_tx_pool {
    shm_ring *ring = nullptr;          // null: this connection goes without shared memory
    std::vector<unsigned char *> segs; // mapped read-write, each passed to the receiver
    uint32_t usable = 0;               // segments the receiver took, whose slots we lend
    uint32_t tail = 0;                 // returns taken from the ring
    uint32_t sent = 0;                 // references sent
    std::vector<uint32_t> free;        // slots to lend, the last returned on top
    std::vector<uint8_t> lent;         // per slot of segs: with the receiver now
    uint64_t *mapped = nullptr;        // the queue's count of bytes its pools map

    shm_tx_pool() = default;
    shm_tx_pool(const shm_tx_pool &) = delete;
    shm_tx_pool &operator=(const shm_tx_pool &) = delete;
    ~shm_tx_pool()
    {
        for (unsigned char *s : segs)
            munmap(s, shm_seg_bytes);
        if (ring != nullptr)
            munmap(ring, TARN_SHM_RING_BYTES);
        if (mapped != nullptr)
            *mapped -=
                segs.size() * uint64_t{shm_seg_bytes} + (ring != nullptr ? TARN_SHM_RING_BYTES : 0);
    }
};

void shm_tx_free::operator()(shm_tx_pool *p) const noexcept
{
    delete p;
}

namespace {

// Passes segment index of c's pool (with the first, the ring too) on the connection,
// without waiting for room; true when it went.
bool segment_send(queue &q, conn &c, uint32_t index, int seg_fd, int ring_fd)
{
    tarn_wire_hdr h = setup_hdr(q, c.addr, TARN_WIRE_SEGMENT);
    tarn_wire_segment d{index, shm_slot_bytes, shm_seg_slots, shm_ring_slots};
    h.payload_len = sizeof d;
    iovec iov[2] = {{&h, sizeof h}, {&d, sizeof d}};
    const int fds[2] = {seg_fd, ring_fd};
    return shm_fds_send(c.fd, iov, 2, fds, ring_fd >= 0 ? 2 : 1);
}

// Adds a segment to the pool and passes it on; its slots are lent once the receiver has
// mapped it. False when it could not be made or passed.
bool segment_add(queue &q, conn &c, shm_tx_pool &p, int ring_fd)
{
    const auto index = static_cast<uint32_t>(p.segs.size());
    const size_t slots = size_t{index + 1} * shm_seg_slots;
    if (q.shm_tx_mapped + shm_seg_bytes > q.shm_mapped_max)
        return false;
    try {
        p.segs.reserve(index + 1);
        p.free.reserve(slots);
        p.lent.resize(slots);
    } catch (const std::bad_alloc &) {
        return false;
    }
    int fd = -1;
    unsigned char *m = shm_sealed_map(shm_seg_bytes, "tarn-pool", &fd);
    if (m == nullptr)
        return false;
    const bool sent = segment_send(q, c, index, fd, ring_fd);
    close(fd);
    if (!sent) {
        munmap(m, shm_seg_bytes);
        return false;
    }
    p.segs.push_back(m);
    q.shm_tx_mapped += shm_seg_bytes;
    return true;
}

// Makes c's pool: the ring and the first segment. A pool without a ring, when they could
// not be made, keeps the connection from trying again on every message.
void pool_new(queue &q, conn &c)
{
    c.shm.reset(new (std::nothrow) shm_tx_pool);
    if (!c.shm || q.shm_tx_mapped + TARN_SHM_RING_BYTES + shm_seg_bytes > q.shm_mapped_max)
        return;
    int ring_fd = -1;
    unsigned char *r = shm_sealed_map(TARN_SHM_RING_BYTES, "tarn-pool", &ring_fd);
    if (r == nullptr)
        return;
    c.shm->ring = new (r) shm_ring;
    c.shm->mapped = &q.shm_tx_mapped;
    q.shm_tx_mapped += TARN_SHM_RING_BYTES;
    const bool added = segment_add(q, c, *c.shm, ring_fd);
    close(ring_fd);
    if (!added) {
        munmap(r, TARN_SHM_RING_BYTES);
        c.shm->ring = nullptr;
        q.shm_tx_mapped -= TARN_SHM_RING_BYTES;
    }
}

// Takes back the slots the receiver returned; an index out of range or not lent is
// ignored, and so is any count of returns beyond the ring.
void returns_take(shm_tx_pool &p)
{
    const uint32_t head = p.ring->head.load(std::memory_order_acquire);
    uint32_t n = head - p.tail;
    if (n == 0)
        return;
    if (n > shm_ring_slots)
        n = shm_ring_slots;
    const size_t slots = size_t{p.usable} * shm_seg_slots;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s =
            p.ring->entries[(p.tail + i) % shm_ring_slots].load(std::memory_order_relaxed);
        if (s < slots && p.lent[s] != 0) {
            p.lent[s] = 0;
            p.free.push_back(s);
        }
    }
    p.tail = head;
    p.ring->tail.store(head, std::memory_order_release);
}

// Lends the slots of the segments the receiver has mapped since the last look.
void segments_taken(shm_tx_pool &p)
{
    uint32_t mapped = p.ring->segs.load(std::memory_order_acquire);
    if (mapped > p.segs.size())
        mapped = static_cast<uint32_t>(p.segs.size());
    for (; p.usable < mapped; ++p.usable) {
        for (uint32_t i = shm_seg_slots; i-- > 0;)
            p.free.push_back(p.usable * shm_seg_slots + i);
    }
}

// A slot to write a payload into, or no_index when none is free now: the pool then grows
// (doubling, up to the queue's bound) once the receiver has mapped what it was sent, and
// only for slots that the receiver holds. Slots sent but not yet received are what a
// socket's buffer would hold: a sender that runs ahead goes inline and waits for room
// there, instead of growing the pool into pages that are cold on both sides.
uint32_t slot_lend(queue &q, conn &c, shm_tx_pool &p)
{
    // Returns are taken on every lend, not only once the free list runs dry: the slot
    // given back last is then lent next, while its lines are still in the caches, instead
    // of the pool being walked end to end through pages that have gone cold.
    returns_take(p);
    if (p.free.empty())
        segments_taken(p);
    if (!p.free.empty()) {
        const uint32_t s = p.free.back();
        p.free.pop_back();
        p.lent[s] = 1;
        return s;
    }
    uint64_t bound = q.shm_pool_bytes / shm_seg_bytes;
    if (bound > shm_max_segs)
        bound = shm_max_segs;
    const uint32_t in_flight = p.sent - p.ring->taken.load(std::memory_order_acquire);
    if (p.usable == p.segs.size() && in_flight < shm_flight_max) {
        for (size_t n = p.segs.size(); n > 0 && p.segs.size() < bound; --n) {
            if (!segment_add(q, c, p, -1))
                break;
        }
    }
    return no_index;
}

} // namespace

unsigned char *shm_sealed_map(size_t bytes, const char *name, int *fd) noexcept
{
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    *fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (*fd < 0)
        return nullptr;
    void *m = MAP_FAILED;
    if (ftruncate(*fd, static_cast<off_t>(bytes)) == 0 && fcntl(*fd, F_ADD_SEALS, seals) == 0)
        m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (m == MAP_FAILED) {
        close(*fd);
        *fd = -1;
        return nullptr;
    }
    return static_cast<unsigned char *>(m);
}

bool shm_fds_send(int sock, const iovec *iov, size_t count, const int *fds, size_t nfds) noexcept
{
    union {
        cmsghdr align;
        unsigned char bytes[CMSG_SPACE(2 * sizeof(int))];
    } control{};
    if (nfds > 2)
        return false;
    msghdr mh{};
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = count;
    mh.msg_control = control.bytes;
    mh.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    std::memcpy(CMSG_DATA(cm), fds, nfds * sizeof(int));
    return sendmsg_once(sock, mh, MSG_DONTWAIT) == 0;
}

bool shm_write(queue &q, conn &c, queue *local, const iovec *iov, size_t count, int *err) noexcept
{
    if (count < 2 || c.pub || iov[0].iov_len != TARN_WIRE_HDR_LEN)
        return false;
    size_t bytes = 0;
    for (size_t i = 1; i < count; ++i)
        bytes += iov[i].iov_len;
    if (bytes < q.shm_min || bytes > shm_slot_bytes || q.shm_pool_bytes < shm_seg_bytes)
        return false;
    if (!c.shm) {
        pool_new(q, c);
        return false;
    }
    shm_tx_pool &p = *c.shm;
    if (p.ring == nullptr)
        return false;
    const uint32_t s = slot_lend(q, c, p);
    if (s == no_index)
        return false;
    unsigned char *to = p.segs[s / shm_seg_slots] + size_t{s % shm_seg_slots} * shm_slot_bytes;
    for (size_t i = 1; i < count; ++i) {
        std::memcpy(to, iov[i].iov_base, iov[i].iov_len);
        to += iov[i].iov_len;
    }
    tarn_wire_hdr h;
    std::memcpy(&h, iov[0].iov_base, sizeof h);
    h.reserved0 = TARN_WIRE_SHM_REF;
    tarn_wire_shm_ref ref{s, 0, static_cast<uint32_t>(bytes)};
    const iovec v[2] = {{&h, sizeof h}, {&ref, sizeof ref}};
    *err = conn_put(q, c, local, v, 2);
    if (*err != 0) {
        // Not sent: the slot is ours again.
        p.lent[s] = 0;
        p.free.push_back(s);
    } else {
        ++p.sent;
    }
    return true;
}

void shm_settings_init(queue &q) noexcept
{
    const char *v = getenv("TARN_SHM");
    if (v != nullptr && std::strcmp(v, "0") == 0)
        q.shm_min = UINT32_MAX;
    else if (v != nullptr && std::strcmp(v, "1") == 0)
        q.shm_min = 1;
    else
        q.shm_min = shm_min_default;
    q.shm_mapped_max = shm_mapped_max;
    q.shm_pool_bytes = env_bytes("TARN_SHM_POOL_BYTES", shm_pool_default);
    if (q.shm_pool_bytes > shm_pool_max)
        q.shm_pool_bytes = shm_pool_max;
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_shm_pool_set(tarn_q handle, uint64_t bytes) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    if (bytes > shm_pool_max)
        return fail(*q, EINVAL);
    q->shm_pool_bytes = bytes;
    return 0;
}

extern "C" int tarn_test_shm_mapped_max_set(tarn_q handle, uint64_t bytes) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    q->shm_mapped_max = bytes;
    return 0;
}
