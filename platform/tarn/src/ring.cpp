// tarn message rings: see ring.h.
#include "ring.h"
#include "shm.h"

#include <cerrno>
#include <new>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarn {
namespace {

constexpr uint32_t ring_data = TARN_RING_DATA_BYTES;
constexpr size_t ring_bytes = TARN_RING_BYTES;
constexpr size_t page = 4096;
constexpr uint32_t rec_len = sizeof(tarn_ring_rec);
// Payloads up to this size go by the ring: below the pool's threshold, what the
// kernel's copies would carry.
constexpr uint32_t ring_payload_max = 8192;
// How long a sender waits for room in a full ring before it goes on by the socket.
constexpr int64_t ring_full_spin_ns = 30000;
// A write this long after the one before looks whether the receiver is still there.
constexpr int64_t ring_check_ns = 30000;
static_assert(ring_data % 8 == 0 && TARN_RING_DATA_AT % page == 0 && rec_len == 8);

// The receiver's page, which the sender reads and where it clears the sleeping flag.
struct ring_ctl {
    alignas(64) std::atomic<uint32_t> tail;     // bytes consumed
    alignas(64) std::atomic<uint32_t> sleeping; // set by a receiver that found it empty
    alignas(64) std::atomic<uint32_t> mapped;   // set once the receiver reads it
};
static_assert(offsetof(ring_ctl, sleeping) == 64 && offsetof(ring_ctl, mapped) == 128);
// The sender's page.
struct ring_pub {
    std::atomic<uint32_t> head; // bytes published
};

uint32_t align8(uint32_t n)
{
    return (n + 7u) & ~7u;
}

} // namespace

struct ring_tx {
    unsigned char *map = nullptr;
    uint32_t head = 0;
    bool on = false;     // the receiver reads the ring now, not the socket
    bool usable = false; // the receiver mapped it
    int64_t last_ns = 0; // when the last message went in
    uint64_t *mapped = nullptr;

    ring_tx() = default;
    ring_tx(const ring_tx &) = delete;
    ring_tx &operator=(const ring_tx &) = delete;
    ~ring_tx()
    {
        munmap(map, ring_bytes);
        *mapped -= ring_bytes;
    }
    ring_ctl &ctl() { return *reinterpret_cast<ring_ctl *>(map); }
    ring_pub &pub() { return *reinterpret_cast<ring_pub *>(map + page); }
    unsigned char *data() { return map + TARN_RING_DATA_AT; }
};

struct ring_rx {
    unsigned char *ctl_map = nullptr;  // the receiver's page, read-write
    const unsigned char *ro = nullptr; // the rest, from the sender's page on, read-only
    uint32_t tail = 0;                 // our count of bytes consumed, whatever the ring says
    uint64_t *mapped = nullptr;

    ring_rx() = default;
    ring_rx(const ring_rx &) = delete;
    ring_rx &operator=(const ring_rx &) = delete;
    ~ring_rx()
    {
        if (ctl_map != nullptr)
            munmap(ctl_map, page);
        if (ro != nullptr)
            munmap(const_cast<unsigned char *>(ro), ring_bytes - page);
        if (mapped != nullptr)
            *mapped -= ring_bytes;
    }
    ring_ctl &ctl() { return *reinterpret_cast<ring_ctl *>(ctl_map); }
    const ring_pub &pub() const { return *reinterpret_cast<const ring_pub *>(ro); }
    const unsigned char *data() const { return ro + (TARN_RING_DATA_AT - page); }
    uint32_t waiting() const { return pub().head.load(std::memory_order_acquire) - tail; }
};

void ring_tx_free::operator()(ring_tx *r) const noexcept
{
    delete r;
}

void ring_rx_free::operator()(ring_rx *r) const noexcept
{
    delete r;
}

namespace {

// ---- the sender's side ----

// Sends a message of our header alone of type on c: waiting for room as any message does,
// or not at all (wait false; EAGAIN is then success: what waits there wakes the receiver).
int header_send(queue &q, conn &c, queue *local, uint8_t type, bool wait)
{
    tarn_wire_hdr h = setup_hdr(q, c.addr, type);
    iovec v{&h, sizeof h};
    if (wait)
        return conn_write(q, c, local, &v, 1);
    msghdr mh{};
    mh.msg_iov = &v;
    mh.msg_iovlen = 1;
    const int err = sendmsg_once(c.fd, mh, MSG_DONTWAIT);
    return err == EAGAIN ? 0 : err;
}

// Makes c's ring and passes it on; c goes without one when it cannot be had.
void ring_start(queue &q, conn &c)
{
    c.ring_tried = true;
    if (q.shm_tx_mapped + ring_bytes > q.shm_mapped_max)
        return;
    int fd = -1;
    unsigned char *m = shm_sealed_map(ring_bytes, "tarn-ring", &fd);
    if (m == nullptr)
        return;
    auto *r = new (std::nothrow) ring_tx;
    if (r == nullptr) {
        munmap(m, ring_bytes);
        close(fd);
        return;
    }
    r->map = m;
    r->mapped = &q.shm_tx_mapped;
    q.shm_tx_mapped += ring_bytes;
    new (m) ring_ctl;
    new (m + page) ring_pub;
    c.ring.reset(r);
    tarn_wire_hdr h = setup_hdr(q, c.addr, TARN_WIRE_RING);
    iovec v{&h, sizeof h};
    const bool sent = shm_fds_send(c.fd, &v, 1, &fd, 1);
    close(fd);
    if (!sent)
        c.ring.reset();
}

// Free bytes of the ring; none when the receiver claims more than was written.
uint32_t room(ring_tx &r)
{
    const uint32_t used = r.head - r.ctl().tail.load(std::memory_order_acquire);
    return used > ring_data ? 0 : ring_data - used;
}

// True when the ring has want bytes free, or gets them within a spin: a receiver that
// reads frees room within microseconds, and the socket would cost both sides a system
// call per message.
bool room_wait(ring_tx &r, uint32_t want, bool spin)
{
    if (room(r) >= want)
        return true;
    if (!spin || r.ctl().sleeping.load(std::memory_order_relaxed) != 0)
        return false;
    const int64_t until = monotonic_ns() + ring_full_spin_ns;
    for (int n = 0; n < 100000 && monotonic_ns() < until; ++n) {
        cpu_relax();
        if (room(r) >= want)
            return true;
    }
    return false;
}

void rec_put(ring_tx &r, uint32_t len, uint32_t kind)
{
    const tarn_ring_rec rec{len, kind};
    std::memcpy(r.data() + r.head % ring_data, &rec, sizeof rec);
}

// Publishes what was written, and wakes a receiver that sleeps; 0 or an errno.
int publish(queue &q, conn &c, ring_tx &r)
{
    r.pub().head.store(r.head, std::memory_order_release);
    // Against the receiver's store of its flag and its look at head, so that one of us
    // sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic<uint32_t> &sleeping = r.ctl().sleeping;
    if (sleeping.load(std::memory_order_relaxed) == 0 ||
        sleeping.exchange(0, std::memory_order_relaxed) == 0)
        return 0;
    const int err = header_send(q, c, nullptr, TARN_WIRE_WAKE, false);
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN)
        return err;
    // The message is in the ring whatever became of the wake-up: the next message tries
    // again, and this send succeeded.
    if (err != 0)
        sleeping.store(1, std::memory_order_relaxed);
    return 0;
}

// False when the receiver's end of c is closed. A receiver that reads keeps up within a
// spin, or says it sleeps (and the wake-up finds its end); only a write after a pause, to
// one that neither read nor sleeps, asks the kernel, so that the message after a
// receiver's death fails as it would on the socket.
bool receiver_there(conn &c, ring_tx &r)
{
    const int64_t now = monotonic_ns();
    const int64_t last = r.last_ns;
    r.last_ns = now;
    if (now - last < ring_check_ns || r.ctl().sleeping.load(std::memory_order_relaxed) != 0)
        return true;
    pollfd p{c.fd, 0, 0};
    return poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
}

} // namespace

int conn_put(queue &q, conn &c, queue *local, const iovec *iov, size_t count) noexcept
{
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += iov[i].iov_len;
    const bool fits = bytes >= TARN_WIRE_HDR_LEN && bytes <= TARN_WIRE_HDR_LEN + ring_payload_max;
    // Made with the first message it would carry.
    if (fits && !c.ring_tried && !c.pub && q.shm_min != UINT32_MAX)
        ring_start(q, c);
    ring_tx *r = c.ring.get();
    if (r == nullptr)
        return conn_write(q, c, local, iov, count);
    if (!r->usable)
        r->usable = r->ctl().mapped.load(std::memory_order_acquire) != 0;
    if (r->usable && fits) {
        const uint32_t need = align8(rec_len + static_cast<uint32_t>(bytes));
        const uint32_t to_end = ring_data - r->head % ring_data;
        const uint32_t skip = need > to_end ? to_end : 0;
        // An off record always fits after it.
        // Only while on the ring: once on the socket, the first message that finds room
        // goes back.
        if (room_wait(*r, skip + need + rec_len, r->on && local == nullptr)) {
            if (!receiver_there(c, *r))
                return EPIPE;
            if (!r->on) {
                if (int err = header_send(q, c, local, TARN_WIRE_RING_ON, true); err != 0)
                    return err;
                r->on = true;
            }
            if (skip != 0) {
                rec_put(*r, 0, TARN_RING_WRAP);
                r->head += skip;
            }
            rec_put(*r, static_cast<uint32_t>(bytes), TARN_RING_MSG);
            unsigned char *to = r->data() + r->head % ring_data + rec_len;
            for (size_t i = 0; i < count; ++i) {
                std::memcpy(to, iov[i].iov_base, iov[i].iov_len);
                to += iov[i].iov_len;
            }
            r->head += need;
            return publish(q, c, *r);
        }
    }
    if (r->on) {
        // Full, or too large for it: the socket again, after what the ring holds.
        rec_put(*r, 0, TARN_RING_OFF);
        r->head += rec_len;
        r->on = false;
        if (int err = publish(q, c, *r); err != 0)
            return err;
    }
    return conn_write(q, c, local, iov, count);
}

// ---- the receiver's side ----

namespace {

bool addr_eq(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

// The eventfd that makes tarn_fd_get's descriptor readable for the rings; false when it
// cannot be had.
bool ready_fd(queue &q)
{
    if (q.ring_ready >= 0)
        return true;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    q.ring_ready = fd;
    return true;
}

// Maps the ring passed by peer i; one that is not sealed at its size, or a second one, is
// discarded and counted. Past the queue's bound it is left unmapped: the sender never
// sees it mapped and stays on the socket.
void ring_map(queue &q, uint32_t i, int fd)
{
    peer &p = q.peers[i];
    if (p.ring || !shm_sealed(fd, ring_bytes)) {
        ++q.discarded;
        return;
    }
    if (q.shm_mapped + ring_bytes > q.shm_mapped_max || !ready_fd(q))
        return;
    std::unique_ptr<ring_rx, ring_rx_free> r(new (std::nothrow) ring_rx);
    if (!r)
        return;
    try {
        q.ring_peers.push_back(i);
    } catch (const std::bad_alloc &) {
        return;
    }
    void *c = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void *d = mmap(nullptr, ring_bytes - page, PROT_READ, MAP_SHARED, fd, page);
    if (c != MAP_FAILED)
        r->ctl_map = static_cast<unsigned char *>(c);
    if (d != MAP_FAILED)
        r->ro = static_cast<const unsigned char *>(d);
    if (c == MAP_FAILED || d == MAP_FAILED) {
        q.ring_peers.pop_back();
        return;
    }
    r->mapped = &q.shm_mapped;
    q.shm_mapped += ring_bytes;
    r->ctl().tail.store(0, std::memory_order_relaxed);
    r->ctl().mapped.store(1, std::memory_order_release);
    p.ring = std::move(r);
}

void consume(ring_rx &r, uint32_t n)
{
    r.tail += n;
    r.ctl().tail.store(r.tail, std::memory_order_release);
}

// A ring whose records do not hold up is given up: what comes after on the socket is
// read, what the sender writes there is not.
rx broken(queue &q, uint32_t i)
{
    ++q.discarded;
    ring_drop(q, i);
    return rx::empty;
}

// Makes the reserved slot a pending message of the n bytes at m in peer p's ring; false
// when they do not hold up, or (*err set) when there was no memory.
bool message_store(queue &q, peer &p, uint32_t index, const unsigned char *m, uint32_t n, int *err)
{
    // What is acted on is read once, into our own memory.
    unsigned char head[TARN_WIRE_HDR_LEN];
    std::memcpy(head, m, sizeof head);
    if (shm_is_ref(head, n))
        return shm_ref_store(q, p, index, head, m + TARN_WIRE_HDR_LEN, n);
    tarn_wire_hdr h;
    if (!header_check(q, head, n, h) || !addr_eq(tarn_addr{h.src_node, h.src_sap}, p.src))
        return false;
    slot &s = q.slots[index];
    s.payload = nullptr;
    if (h.payload_len != 0) {
        const uint8_t c = copy_pool::class_of(h.payload_len);
        s.heap = q.copies.take(c);
        if (!s.heap) {
            *err = ENOMEM;
            return false;
        }
        s.copy_class = c;
        std::memcpy(s.heap.get(), m + TARN_WIRE_HDR_LEN, h.payload_len);
        s.payload = s.heap.get();
    }
    p.copy_class = copy_pool::none;
    slot_meta_set(s, h);
    slot_take(q, index, slot_state::pending);
    return true;
}

bool ring_has(const peer &p)
{
    return p.ring && p.in_ring && p.ring->waiting() != 0;
}

bool rings_have(const queue &q)
{
    for (uint32_t i : q.ring_peers) {
        if (ring_has(q.peers[i]))
            return true;
    }
    return false;
}

uint64_t source_id(const queue &q, uint32_t i)
{
    return (uint64_t{q.peers[i].gen} << 32) | (i + 1);
}

// Takes down the signal that makes tarn_fd_get's descriptor readable for the rings.
void signal_clear(queue &q)
{
    if (!q.ring_signalled)
        return;
    uint64_t v;
    (void)!read(q.ring_ready, &v, sizeof v);
    q.ring_signalled = false;
}

} // namespace

bool ring_control(queue &q, uint32_t i, const unsigned char *data, size_t n,
                  const shm_fds &fds) noexcept
{
    if (n < TARN_WIRE_HDR_LEN)
        return false;
    const uint8_t type = data[offsetof(tarn_wire_hdr, msg_type)];
    if (type != TARN_WIRE_RING && type != TARN_WIRE_RING_ON && type != TARN_WIRE_WAKE)
        return false;
    peer &p = q.peers[i];
    tarn_wire_hdr h;
    std::memcpy(&h, data, sizeof h);
    const bool ok = n == TARN_WIRE_HDR_LEN && !p.pub && h.magic == TARN_WIRE_MAGIC &&
                    h.version == TARN_WIRE_VERSION && h.reserved0 == 0 && h.payload_len == 0 &&
                    h.dst_node == q.addr.node && h.dst_sap == q.addr.sap &&
                    addr_eq(tarn_addr{h.src_node, h.src_sap}, p.src) &&
                    fds.count() == (type == TARN_WIRE_RING ? 1u : 0u);
    if (!ok)
        ++q.discarded;
    else if (type == TARN_WIRE_RING)
        ring_map(q, i, fds.fd(0));
    else if (type == TARN_WIRE_RING_ON && p.ring)
        p.in_ring = true;
    return true;
}

rx ring_take(queue &q, uint32_t i, uint32_t index, int *err) noexcept
{
    peer &p = q.peers[i];
    ring_rx &r = *p.ring;
    for (;;) {
        const uint32_t avail = r.waiting();
        if (avail == 0)
            return rx::empty;
        if (avail > ring_data || avail % 8 != 0)
            return broken(q, i);
        const uint32_t pos = r.tail % ring_data;
        const uint32_t to_end = ring_data - pos;
        tarn_ring_rec rec;
        std::memcpy(&rec, r.data() + pos, sizeof rec);
        if (rec.kind == TARN_RING_WRAP) {
            if (to_end > avail)
                return broken(q, i);
            consume(r, to_end);
            continue;
        }
        if (rec.kind == TARN_RING_OFF) {
            consume(r, rec_len);
            p.in_ring = false;
            return rx::empty;
        }
        if (rec.kind != TARN_RING_MSG || rec.len < TARN_WIRE_HDR_LEN ||
            rec.len - TARN_WIRE_HDR_LEN > ring_payload_max ||
            rec.len - TARN_WIRE_HDR_LEN > copy_max)
            return broken(q, i);
        const uint32_t need = align8(rec_len + rec.len);
        if (need > to_end || need > avail)
            return broken(q, i);
        int e = 0;
        const bool ok = message_store(q, p, index, r.data() + pos + rec_len, rec.len, &e);
        if (e != 0) {
            *err = e;
            return rx::error; // left in the ring for the next try
        }
        consume(r, need);
        if (!ok) {
            ++q.discarded;
            continue;
        }
        // tarn_fd_get's descriptor polls readable while more may wait.
        if (!q.ring_signalled) {
            uint64_t one = 1;
            (void)!write(q.ring_ready, &one, sizeof one);
            q.ring_signalled = true;
        }
        return rx::got;
    }
}

int ring_socket_next(queue &q, uint32_t i) noexcept
{
    peer &p = q.peers[i];
    unsigned char head[TARN_WIRE_HDR_LEN];
    const ssize_t n = recv(p.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 1;
    if (n >= static_cast<ssize_t>(sizeof head)) {
        const uint8_t type = head[offsetof(tarn_wire_hdr, msg_type)];
        if (type == TARN_WIRE_WAKE || type == TARN_WIRE_SEGMENT || type == TARN_WIRE_RING)
            return 1;
    }
    // A message (or the end) on the socket comes after the off record, which the ring
    // holds by now.
    if (p.ring->waiting() != 0)
        return 2;
    // Else its sender broke the order: the socket is read on.
    p.in_ring = false;
    return 1;
}

void rings_ready_add(queue &q) noexcept
{
    if (q.rx_ready_pos >= q.rx_ready_n)
        q.rx_ready_n = q.rx_ready_pos = 0;
    for (uint32_t i : q.ring_peers) {
        if (q.rx_ready_n >= rx_batch)
            return;
        if (ring_has(q.peers[i]))
            q.rx_ready[q.rx_ready_n++] = source_id(q, i);
    }
}

bool rings_idle(queue &q) noexcept
{
    if (q.ring_peers.empty())
        return true;
    if (q.ring_spin_ns > 0) {
        // A sender that keeps up writes the next message within microseconds: finding it
        // here spares both sides a system call.
        const int64_t until = monotonic_ns() + q.ring_spin_ns;
        q.ring_spin_ns = 0;
        for (int n = 0; n < 100000 && monotonic_ns() < until; ++n) {
            if (rings_have(q))
                return false;
            cpu_relax();
        }
    }
    for (uint32_t i : q.ring_peers) {
        peer &p = q.peers[i];
        if (p.in_ring)
            p.ring->ctl().sleeping.store(1, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (rings_have(q))
        return false;
    signal_clear(q);
    return true;
}

void ring_drop(queue &q, uint32_t i) noexcept
{
    peer &p = q.peers[i];
    p.ring.reset();
    p.in_ring = false;
    for (size_t k = 0; k < q.ring_peers.size(); ++k) {
        if (q.ring_peers[k] == i) {
            q.ring_peers[k] = q.ring_peers.back();
            q.ring_peers.pop_back();
            break;
        }
    }
    // With no ring left nothing waits in one, and a receive that finds no peer open never
    // looks at rings again: a signal left up would keep the descriptor readable for good.
    if (q.ring_peers.empty())
        signal_clear(q);
}

} // namespace tarn
