// tarn shared memory, the receiver's side: the segments of a sender's pool mapped
// read-only, references checked against our own record of them, and released slots
// written back to the sender's return ring.
#include "shm.h"

#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

struct shm_rx_pool {
    shm_ring *ring = nullptr;                // mapped read-write: only our returns go there
    std::vector<const unsigned char *> segs; // mapped read-only, in the order passed
    std::vector<uint8_t> held;               // per slot: a message here holds it
    uint32_t head = 0;                       // our count of returns, whatever the ring says
    uint32_t taken = 0;                      // references received
    uint64_t *mapped = nullptr;              // the queue's count of bytes mapped

    shm_rx_pool() = default;
    shm_rx_pool(const shm_rx_pool &) = delete;
    shm_rx_pool &operator=(const shm_rx_pool &) = delete;
    ~shm_rx_pool()
    {
        for (const unsigned char *s : segs)
            munmap(const_cast<unsigned char *>(s), shm_seg_bytes);
        if (ring != nullptr)
            munmap(ring, TARN_SHM_RING_BYTES);
        *mapped -= segs.size() * uint64_t{shm_seg_bytes} + TARN_SHM_RING_BYTES;
    }
};

namespace {

void ring_return(shm_rx_pool &p, uint32_t slot)
{
    // A sender that takes nothing back fills its ring: only its own slots stay lost.
    if (p.head - p.ring->tail.load(std::memory_order_acquire) >= shm_ring_slots)
        return;
    p.ring->entries[p.head % shm_ring_slots].store(slot, std::memory_order_relaxed);
    ++p.head;
    p.ring->head.store(p.head, std::memory_order_release);
}

bool addr_eq(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

// The first segment comes with the ring: a new mapping of both, or null.
std::shared_ptr<shm_rx_pool> pool_new(queue &q, int ring_fd)
{
    std::shared_ptr<shm_rx_pool> p;
    try {
        p = std::make_shared<shm_rx_pool>();
        p->segs.reserve(shm_max_segs);
        p->held.resize(shm_ring_slots);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    void *r = mmap(nullptr, TARN_SHM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd, 0);
    if (r == MAP_FAILED)
        return nullptr;
    p->ring = static_cast<shm_ring *>(r);
    p->mapped = &q.shm_mapped;
    q.shm_mapped += TARN_SHM_RING_BYTES;
    return p;
}

} // namespace

bool shm_sealed(int fd, size_t bytes) noexcept
{
    constexpr int need = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const int seals = fcntl(fd, F_GET_SEALS);
    struct stat st;
    return seals >= 0 && (seals & need) == need && fstat(fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) == bytes;
}

shm_fds::~shm_fds()
{
    for (size_t i = 0; i < n_; ++i)
        close(fds_[i]);
}

bool shm_fds::take(msghdr &mh) noexcept
{
    bool clean = true;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_PIDFD) {
            cmsg_fds_close(c);
            clean = false;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const size_t n =
                c->cmsg_len < CMSG_LEN(0) ? 0 : (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            size_t kept = 0;
            for (; kept < n && n_ < 2; ++kept)
                std::memcpy(&fds_[n_++], CMSG_DATA(c) + kept * sizeof(int), sizeof(int));
            if (cmsg_fds_close(c, kept) > kept)
                clean = false;
        }
    }
    if (!clean) {
        for (size_t i = 0; i < n_; ++i)
            close(fds_[i]);
        n_ = 0;
    }
    return clean;
}

bool shm_is_segment(const unsigned char *data, size_t n) noexcept
{
    return n >= TARN_WIRE_HDR_LEN && data[offsetof(tarn_wire_hdr, msg_type)] == TARN_WIRE_SEGMENT;
}

bool shm_is_ref(const unsigned char *data, size_t n) noexcept
{
    return n >= TARN_WIRE_HDR_LEN && data[offsetof(tarn_wire_hdr, reserved0)] == TARN_WIRE_SHM_REF;
}

void shm_segment_take(queue &q, peer &p, const unsigned char *data, const unsigned char *body,
                      size_t n, const shm_fds &fds) noexcept
{
    tarn_wire_hdr h{};
    tarn_wire_segment d{};
    const uint32_t index = p.shm ? static_cast<uint32_t>(p.shm->segs.size()) : 0;
    bool ok = n == TARN_WIRE_HDR_LEN + sizeof d && !p.pub;
    if (ok) {
        std::memcpy(&h, data, sizeof h);
        std::memcpy(&d, body, sizeof d);
        ok = h.magic == TARN_WIRE_MAGIC && h.version == TARN_WIRE_VERSION &&
             h.msg_type == TARN_WIRE_SEGMENT && h.reserved0 == 0 && h.payload_len == sizeof d &&
             h.dst_node == q.addr.node && h.dst_sap == q.addr.sap &&
             addr_eq(tarn_addr{h.src_node, h.src_sap}, p.src);
    }
    // Our own geometry, not the sender's word, says where slots are.
    ok = ok && d.index == index && index < shm_max_segs && d.slot_bytes == shm_slot_bytes &&
         d.slots == shm_seg_slots && d.ring_slots == shm_ring_slots &&
         fds.count() == (index == 0 ? 2u : 1u) && shm_sealed(fds.fd(0), shm_seg_bytes) &&
         (index != 0 || shm_sealed(fds.fd(1), TARN_SHM_RING_BYTES));
    if (!ok) {
        ++q.discarded;
        return;
    }
    // Past the queue's bound the segment is not taken: the sender never sees it mapped,
    // lends none of its slots and sends inline.
    const uint64_t need = shm_seg_bytes + (index == 0 ? TARN_SHM_RING_BYTES : 0);
    if (q.shm_mapped + need > q.shm_mapped_max)
        return;
    std::shared_ptr<shm_rx_pool> pool = index == 0 ? pool_new(q, fds.fd(1)) : p.shm;
    if (!pool)
        return;
    void *m = mmap(nullptr, shm_seg_bytes, PROT_READ, MAP_SHARED, fds.fd(0), 0);
    if (m != MAP_FAILED) {
        pool->segs.push_back(static_cast<const unsigned char *>(m));
        q.shm_mapped += shm_seg_bytes;
        pool->ring->segs.store(static_cast<uint32_t>(pool->segs.size()), std::memory_order_release);
    }
    p.shm = std::move(pool);
}

bool shm_ref_store(queue &q, peer &p, uint32_t index, const unsigned char *data,
                   const unsigned char *body, size_t n) noexcept
{
    tarn_wire_shm_ref r;
    if (!p.shm || p.pub || n != TARN_WIRE_HDR_LEN + sizeof r)
        return false;
    // The header is checked as that of an empty message, then given the referenced length.
    unsigned char head[TARN_WIRE_HDR_LEN];
    std::memcpy(head, data, sizeof head);
    uint32_t len;
    std::memcpy(&len, head + offsetof(tarn_wire_hdr, payload_len), sizeof len);
    head[offsetof(tarn_wire_hdr, reserved0)] = 0;
    std::memset(head + offsetof(tarn_wire_hdr, payload_len), 0, sizeof len);
    tarn_wire_hdr h;
    if (!header_check(q, head, sizeof head, h) || !addr_eq(tarn_addr{h.src_node, h.src_sap}, p.src))
        return false;
    std::memcpy(&r, body, sizeof r);
    shm_rx_pool &pool = *p.shm;
    if (len == 0 || r.len != len || r.slot >= pool.segs.size() * shm_seg_slots ||
        r.offset > shm_slot_bytes || len > shm_slot_bytes - r.offset || pool.held[r.slot] != 0)
        return false;
    const unsigned char *from = pool.segs[r.slot / shm_seg_slots] +
                                size_t{r.slot % shm_seg_slots} * shm_slot_bytes + r.offset;
    h.payload_len = len;
    slot &s = q.slots[index];
    // A payload that a heap block holds for less than the slot is copied, as one from the
    // socket is, and the slot goes back at once.
    if (len <= copy_max) {
        const uint8_t c = copy_pool::class_of(len);
        s.heap = q.copies.take(c);
        if (s.heap) {
            s.copy_class = c;
            std::memcpy(s.heap.get(), from, len);
            s.payload = s.heap.get();
            ring_return(pool, r.slot);
        }
    }
    if (!s.heap) {
        pool.held[r.slot] = 1;
        s.shm = p.shm;
        s.shm_slot = r.slot;
        s.payload = const_cast<unsigned char *>(from);
    }
    p.copy_class = copy_pool::none;
    pool.ring->taken.store(++pool.taken, std::memory_order_release);
    slot_meta_set(s, h);
    slot_take(q, index, slot_state::pending);
    return true;
}

void shm_slot_return(const queue &q, slot &s) noexcept
{
    shm_rx_pool &p = *s.shm;
    p.held[s.shm_slot] = 0;
    // A forked child that closes a queue it inherited releases its copies of the
    // records: the slots are still its parent's to give back.
    if (q.opener_pid == process_id())
        ring_return(p, s.shm_slot);
    s.shm.reset();
}

} // namespace tarn
