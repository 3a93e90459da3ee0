// tarn connections: a sender's connection to each destination it sends to, and the
// receiver's side of them (its peers).
//
// The kernel holds only a few datagrams (net.unix.max_dgram_qlen) for a socket that
// senders reach by name, so sender and receiver take turns sleeping; a socket pair holds
// what the sender's buffer holds. The sender makes the pair and passes the far end with a
// connect datagram, which the receiver checks as it checks any datagram (its sender's
// user and the name it came from); so the connection is known to be that sender's, and
// its messages need no check of their sender, only that they claim it as their source.
// Messages keep their order: the receiver reads a connection only after the sender's
// switch datagram, and the sender sends nothing on it before.
#include "internal.h"
#include "ring.h"
#include "rx_target.h"
#include "shm.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarn {
namespace {

constexpr int socket_buffer_bytes = 4 << 20;
constexpr unsigned char ack_byte = 1;

bool addr_eq(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

std::atomic<uint32_t> conn_fds{0};

// Half the process's descriptor limit as it stands now.
uint32_t budget_read()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
        r.rlim_cur / 2 > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(r.rlim_cur / 2);
}

// An entry without a connection (none made yet, given up, or closed by its receiver), or
// -1.
int32_t conn_unused(const queue &q)
{
    for (size_t i = 0; i < q.conns.size(); ++i) {
        if (q.conns[i].fd < 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Closes the connections whose receiving end is gone: its queue closed, or it took the
// connect and closed it.
void conns_sweep(queue &q)
{
    constexpr size_t chunk = 64;
    pollfd pfd[chunk];
    size_t at[chunk];
    size_t i = 0;
    while (i < q.conns.size()) {
        nfds_t n = 0;
        for (; i < q.conns.size() && n < chunk; ++i) {
            if (q.conns[i].fd >= 0) {
                pfd[n] = pollfd{q.conns[i].fd, 0, 0};
                at[n++] = i;
            }
        }
        if (n == 0 || poll(pfd, n, 0) <= 0)
            continue;
        for (nfds_t k = 0; k < n; ++k) {
            if ((pfd[k].revents & (POLLHUP | POLLERR)) != 0)
                conn_close(q.conns[at[k]], 0);
        }
    }
}

} // namespace

tarn_wire_hdr setup_hdr(const queue &q, tarn_addr dest, uint8_t type) noexcept
{
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = type;
    h.src_node = q.addr.node;
    h.src_sap = q.addr.sap;
    h.dst_node = dest.node;
    h.dst_sap = dest.sap;
    return h;
}

void conn_close(conn &c, uint32_t retry_after) noexcept
{
    if (c.fd >= 0) {
        close(c.fd);
        conn_fd_give();
    }
    c.fd = -1;
    c.shm.reset(); // what the receiver still holds stays mapped there
    c.ring.reset();
    c.ring_tried = false;
    c.state = conn_state::none;
    c.retry_after = retry_after;
    c.timeout_ms = -1;
}

int32_t conn_find(const queue &q, tarn_addr addr, bool pub) noexcept
{
    for (size_t i = 0; i < q.conns.size(); ++i) {
        if (addr_eq(q.conns[i].addr, addr) && q.conns[i].pub == pub)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t conn_entry_new(queue &q) noexcept
{
    if (q.conns.size() < max_conns) {
        try {
            q.conns.emplace_back();
        } catch (const std::bad_alloc &) {
            return -2;
        }
        return static_cast<int32_t>(q.conns.size() - 1);
    }
    int32_t i = conn_unused(q);
    if (i < 0) {
        // A search looks at every connection: after one that found nothing, that many new
        // destinations go by datagram before the next.
        if (q.conn_sweep_after > 0) {
            --q.conn_sweep_after;
            return -1;
        }
        conns_sweep(q);
        i = conn_unused(q);
        if (i < 0) {
            q.conn_sweep_after = conn_retry_sends;
            return -1;
        }
    }
    for (dest_entry &d : q.dests) {
        if (d.conn == i)
            d.conn = -2;
        if (d.pub_conn == i)
            d.pub_conn = -2;
    }
    return i;
}

namespace {

// The connection record for e's destination, or null when none is to be had.
conn *conn_of(queue &q, dest_entry &e)
{
    if (e.conn == -2) {
        e.conn = conn_find(q, e.addr, false);
        if (e.conn == -1) {
            e.conn = conn_entry_new(q);
            if (e.conn >= 0)
                q.conns[static_cast<size_t>(e.conn)] = conn{e.addr};
        }
    }
    return e.conn >= 0 ? &q.conns[static_cast<size_t>(e.conn)] : nullptr;
}

// Makes a socket pair and passes its far end to e's destination (local: that queue when it
// is one of this thread's). 0 with the connection pending or, when the pair could not be
// made or passed, none for a while (the message goes by datagram); else the errno of a
// destination that is not there or stayed full.
int conn_start(queue &q, dest_entry &e, queue *local, conn &c)
{
    if (!conn_fd_take()) {
        c.retry_after = conn_retry_sends;
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        conn_fd_give();
        c.retry_after = conn_retry_sends;
        return 0;
    }
    int bytes = socket_buffer_bytes;
    if (setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    tarn_wire_hdr h = setup_hdr(q, e.addr, TARN_WIRE_CONNECT);
    iovec iov{&h, sizeof h};
    union {
        cmsghdr align;
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr mh{};
    mh.msg_name = &e.sun;
    mh.msg_namelen = e.len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.bytes;
    mh.msg_controllen = sizeof control.bytes;
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &sv[1], sizeof(int));
    int err = socket_send(q, local, mh);
    close(sv[1]);
    if (err != 0) {
        close(sv[0]);
        conn_fd_give();
        if (err == ECONNREFUSED || err == EAGAIN || err == ENOENT)
            return err;
        // The kernel would not pass the descriptor (too many in flight, say).
        c.retry_after = conn_retry_sends;
        return 0;
    }
    c.fd = sv[0];
    c.state = conn_state::pending;
    c.timeout_ms = -1;
    return 0;
}

// True once the receiver acknowledged the connection; a receiver that closed it instead
// leaves none for a while.
bool conn_acked(conn &c)
{
    unsigned char b = 0;
    ssize_t r = recv(c.fd, &b, 1, MSG_DONTWAIT);
    if (r == 1 && b == ack_byte) {
        c.state = conn_state::acked;
        return true;
    }
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        conn_close(c, conn_retry_sends);
    return false;
}

} // namespace

int conn_write(queue &q, conn &c, queue *local, const iovec *iov, size_t count) noexcept
{
    const int timeout_ms = static_cast<int>(q.send_timeout_ms);
    if (c.timeout_ms != timeout_ms) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(q.send_timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((q.send_timeout_ms % 1000) * 1000);
        if (setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return errno;
        c.timeout_ms = timeout_ms;
    }
    msghdr mh{};
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = count;
    if (local != nullptr) {
        int err = sendmsg_once(c.fd, mh, MSG_DONTWAIT);
        if (err != EAGAIN)
            return err;
        (void)socket_drain(*local);
    }
    // A time-out of 0 sends without waiting; the socket option would mean forever.
    return sendmsg_once(c.fd, mh, q.send_timeout_ms == 0 ? MSG_DONTWAIT : 0);
}

namespace {

// ---- the receiver's side ----

uint64_t peer_id(const queue &q, uint32_t i)
{
    return (uint64_t{q.peers[i].gen} << 32) | (i + 1);
}

void peer_close(queue &q, uint32_t i)
{
    peer &p = q.peers[i];
    // Taken out of the epolls by hand: a forked child's copy would keep it in them. A
    // child closing a queue it inherited shares those epolls with its parent, whose peer
    // this still is: it only closes its own copy.
    if (q.opener_pid == process_id()) {
        (void)epoll_ctl(q.rxep, EPOLL_CTL_DEL, p.fd, nullptr);
        if (p.active)
            (void)epoll_ctl(q.epfd, EPOLL_CTL_DEL, p.fd, nullptr);
    }
    close(p.fd);
    conn_fd_give();
    p.fd = -1;
    p.active = false;
    // Messages still held keep the sender's pool mapped until they are released.
    p.shm.reset();
    if (p.ring)
        ring_drop(q, i);
    ++p.gen;
    --q.peers_open;
}

// The epoll of the socket and the peers, made on first use; false when it cannot be.
bool rx_epoll_ready(queue &q)
{
    if (q.rxep >= 0)
        return true;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, q.sock, &ev) != 0) {
        close(ep);
        return false;
    }
    ev.data.u64 = pub_source;
    if (q.pub >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, q.pub, &ev) != 0) {
        close(ep);
        return false;
    }
    q.rxep = ep;
    return true;
}

} // namespace

bool control_clean(msghdr &mh) noexcept
{
    bool clean = true;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET &&
            (c->cmsg_type == SCM_RIGHTS || c->cmsg_type == SCM_PIDFD)) {
            cmsg_fds_close(c);
            clean = false;
        }
    }
    return clean;
}

namespace {

// Takes one message from an active peer. rx::empty when it has none (or closed, which
// closes the peer).
rx peer_take(queue &q, uint32_t i, uint32_t *index_out, int *err)
{
    for (;;) {
        const uint32_t index = slot_reserve(q);
        peer &p = q.peers[i];
        if (index == no_index) {
            *err = ENOMEM;
            return rx::error;
        }
        // In ring mode the socket carries only what does not keep an order with the
        // ring's messages, until the ring's off record.
        if (p.in_ring) {
            const rx r = ring_take(q, i, index, err);
            if (r == rx::got)
                *index_out = index;
            if (r != rx::empty)
                return r;
            if (p.in_ring) {
                const int next = ring_socket_next(q, i);
                if (next == 0)
                    return rx::empty;
                if (next == 2)
                    continue;
            }
        }
        rx_target t(q, p.copy_class);
        if (!t.ok()) {
            *err = ENOMEM;
            return rx::error;
        }
        control_buf control;
        msghdr mh{};
        mh.msg_iov = t.iov;
        mh.msg_iovlen = t.iov_count;
        mh.msg_control = control.bytes;
        mh.msg_controllen = sizeof control.bytes;
        ssize_t n = recvmsg(p.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return rx::empty;
        // Our messages are never empty: nothing read is the sender gone.
        if (n <= 0) {
            peer_close(q, i);
            return rx::empty;
        }
        tarn_wire_hdr h;
        // The connection speaks for the user that offered it, as that user's datagrams
        // would: refused once the queue stops accepting other users. Descriptors come only
        // with a segment of the sender's pool.
        shm_fds fds;
        bool ok = fds.take(mh) && (fds.count() == 0 || !p.pub) &&
                  (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && user_ok(q, p.uid, false);
        const unsigned char *data = ok ? t.settle(static_cast<size_t>(n)) : nullptr;
        if (ok && p.pub && !p.greeted) {
            // Until its sender is known, nothing else is read from it. A greeting is the
            // first message of its peer, so no block was predicted for it: it lies whole.
            if (!t.in_block() && pub_greet(q, p, data, static_cast<size_t>(n)))
                continue;
            ++q.discarded;
            peer_close(q, i);
            return rx::empty;
        }
        if (ok && ring_control(q, i, data, static_cast<size_t>(n), fds))
            continue;
        if (ok && (fds.count() != 0 || shm_is_segment(data, static_cast<size_t>(n)))) {
            shm_segment_take(q, p, data, t.payload(), static_cast<size_t>(n), fds);
            continue;
        }
        if (ok && shm_is_ref(data, static_cast<size_t>(n))) {
            if (shm_ref_store(q, p, index, data, t.payload(), static_cast<size_t>(n))) {
                *index_out = index;
                return rx::got;
            }
            ok = false;
        }
        ok = ok && header_check(q, data, static_cast<size_t>(n), h) &&
             addr_eq(tarn_addr{h.src_node, h.src_sap}, p.src);
        if (!ok) {
            ++q.discarded;
            continue;
        }
        slot_store(q, index, t, h, p.copy_class);
        q.slots[index].meta.pub = p.pub;
        *index_out = index;
        return rx::got;
    }
}

// A peer not switched to yet that polls ready: closed by its sender, or holding messages
// sent after a switch that waits in the socket ahead of them.
rx pending_take(queue &q, uint32_t i, uint32_t *index_out, int *err)
{
    unsigned char b;
    ssize_t r = recv(q.peers[i].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return rx::empty;
    if (r <= 0) {
        peer_close(q, i);
        return rx::empty;
    }
    const uint32_t gen = q.peers[i].gen;
    rx got = socket_take(q, index_out, err, false, true);
    if (got != rx::empty)
        return got;
    // The socket is empty and the switch never came: a sender that does not keep the
    // order is not read.
    if (q.peers[i].fd >= 0 && q.peers[i].gen == gen && !q.peers[i].active) {
        peer_close(q, i);
        ++q.discarded;
    }
    return rx::empty;
}

rx source_take(queue &q, uint64_t id, uint32_t *index_out, int *err)
{
    if (id == 0)
        return socket_take(q, index_out, err, false, true);
    if (id == pub_source) {
        // New peers are looked at on the next round.
        if (pub_accept(q))
            q.rx_switched = true;
        return rx::empty;
    }
    const uint32_t i = static_cast<uint32_t>(id) - 1;
    if (i >= q.peers.size() || q.peers[i].fd < 0 || peer_id(q, i) != id)
        return rx::empty;
    return q.peers[i].active ? peer_take(q, i, index_out, err) : pending_take(q, i, index_out, err);
}

} // namespace

bool conn_fd_take() noexcept
{
    // The limit is read each time: a connection is made once per pair of queues, and the
    // application may have moved the limit either way since the last one.
    const uint32_t n = conn_fds.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= budget_read())
        return true;
    conn_fds.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void conn_fd_give() noexcept
{
    conn_fds.fetch_sub(1, std::memory_order_relaxed);
}

bool conn_send(queue &q, dest_entry &e, queue *local, const iovec *iov, size_t count,
               int *err) noexcept
{
    // An empty message, which only a raw send for tests makes, would read as the end of
    // the connection: it goes by datagram, to be refused there.
    size_t bytes = 0;
    for (size_t i = 0; i < count && bytes == 0; ++i)
        bytes += iov[i].iov_len;
    if (bytes == 0)
        return false;
    // A queue of this thread gets a connection too, each message by datagram costing the
    // kernel a look-up of its socket file; when full, this thread empties it (conn_write).
    conn *c = conn_of(q, e);
    if (c == nullptr)
        return false;
    switch (c->state) {
    case conn_state::none:
        if (c->retry_after > 0) {
            --c->retry_after;
            return false;
        }
        *err = conn_start(q, e, local, *c);
        // This message goes by datagram, after the connect.
        return *err != 0;
    case conn_state::pending:
        if (!conn_acked(*c))
            return false;
        [[fallthrough]];
    case conn_state::acked: {
        tarn_wire_hdr h = setup_hdr(q, e.addr, TARN_WIRE_SWITCH);
        iovec hv{&h, sizeof h};
        msghdr mh{};
        mh.msg_name = &e.sun;
        mh.msg_namelen = e.len;
        mh.msg_iov = &hv;
        mh.msg_iovlen = 1;
        *err = socket_send(q, local, mh);
        if (*err != 0)
            return true;
        c->state = conn_state::active;
        [[fallthrough]];
    }
    case conn_state::active:
        if (!shm_write(q, *c, local, iov, count, err))
            *err = conn_put(q, *c, local, iov, count);
        if (*err == EPIPE || *err == ECONNRESET || *err == ENOTCONN) {
            // The receiver closed it: gone, or a new one at the name that the datagram
            // reaches.
            conn_close(*c, 0);
            return false;
        }
        return true;
    }
    return false;
}

void peer_connect(queue &q, tarn_addr src, uid_t uid, int fd) noexcept
{
    int type = 0;
    int domain = 0;
    socklen_t len = sizeof type;
    bool ok = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
    len = sizeof domain;
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
    if (!ok) {
        close(fd);
        ++q.discarded;
        return;
    }
    // A sender connects again only after giving up on a connection it has not switched to.
    for (uint32_t i = 0; i < q.peers.size(); ++i) {
        if (q.peers[i].fd >= 0 && !q.peers[i].active && addr_eq(q.peers[i].src, src))
            peer_close(q, i);
    }
    const int32_t i = peer_add(q, fd, src, uid, false);
    if (i >= 0 && send(fd, &ack_byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
        peer_close(q, static_cast<uint32_t>(i));
}

int32_t peer_add(queue &q, int fd, tarn_addr src, uid_t uid, bool pub) noexcept
{
    // A connection refused is closed: its sender sees that (and goes on by datagram).
    if (q.peers_open >= max_peers || !rx_epoll_ready(q) || !conn_fd_take()) {
        close(fd);
        return -1;
    }
    uint32_t i = 0;
    while (i < q.peers.size() && q.peers[i].fd >= 0)
        ++i;
    if (i == q.peers.size()) {
        try {
            q.peers.emplace_back();
        } catch (const std::bad_alloc &) {
            close(fd);
            conn_fd_give();
            return -1;
        }
    }
    peer &p = q.peers[i];
    p.fd = fd;
    p.src = src;
    p.uid = uid;
    p.active = pub;
    p.pub = pub;
    p.greeted = false;
    ++q.peers_open;
    // A connection offered by datagram is watched only for its end until the switch; one
    // taken on the public name is read from the start, and polls on tarn_fd_get's
    // descriptor.
    epoll_event ev{};
    ev.events = pub ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    ev.data.u64 = peer_id(q, i);
    bool ok = epoll_ctl(q.rxep, EPOLL_CTL_ADD, fd, &ev) == 0;
    if (ok && pub) {
        epoll_event app{};
        app.events = EPOLLIN;
        app.data.fd = fd;
        ok = epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd, &app) == 0;
    }
    if (!ok) {
        peer_close(q, i);
        return -1;
    }
    return static_cast<int32_t>(i);
}

void peer_switch(queue &q, tarn_addr src) noexcept
{
    for (uint32_t i = 0; i < q.peers.size(); ++i) {
        peer &p = q.peers[i];
        if (p.fd < 0 || p.active || !addr_eq(p.src, src))
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = peer_id(q, i);
        if (epoll_ctl(q.rxep, EPOLL_CTL_MOD, p.fd, &ev) != 0) {
            peer_close(q, i);
            return;
        }
        // tarn_fd_get's descriptor polls readable for it too.
        epoll_event app{};
        app.events = EPOLLIN;
        app.data.fd = p.fd;
        (void)epoll_ctl(q.epfd, EPOLL_CTL_ADD, p.fd, &app);
        p.active = true;
        q.rx_switched = true;
        return;
    }
}

rx peers_take(queue &q, uint32_t *index_out, int *err) noexcept
{
    bool looked = false;
    for (;;) {
        if (q.rx_cur != no_source) {
            rx r = source_take(q, q.rx_cur, index_out, err);
            if (r == rx::got) {
                // Others get their turn after a run from one source.
                if (++q.rx_burst >= rx_burst_max)
                    q.rx_cur = no_source;
                return r;
            }
            if (r == rx::error)
                return r;
            q.rx_cur = no_source;
        }
        if (q.peers_open == 0) {
            q.rx_ready_n = q.rx_ready_pos = 0;
            return socket_take(q, index_out, err, false, true);
        }
        if (q.rx_ready_pos < q.rx_ready_n) {
            q.rx_cur = q.rx_ready[q.rx_ready_pos++];
            q.rx_burst = 0;
            continue;
        }
        // A peer switched to while the socket was read may hold messages already: one
        // more look finds them, so that a receive that only looks does not miss them.
        if (looked && !q.rx_switched && rings_idle(q))
            return rx::empty;
        looked = true;
        q.rx_switched = false;
        if (peers_wait(q, 0) < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return rx::error;
        }
        // Rings with messages are ready without their sockets.
        rings_ready_add(q);
    }
}

int peers_wait(queue &q, int wait_ms) noexcept
{
    epoll_event ev[rx_batch];
    int n = epoll_wait(q.rxep, ev, rx_batch, wait_ms);
    if (n <= 0)
        return n;
    // What was found ready is where the next take looks.
    for (int k = 0; k < n; ++k)
        q.rx_ready[k] = ev[k].data.u64;
    q.rx_ready_n = n;
    q.rx_ready_pos = 0;
    return n;
}

void conns_close(queue &q) noexcept
{
    for (conn &c : q.conns)
        conn_close(c, 0);
    for (uint32_t i = 0; i < q.peers.size(); ++i) {
        if (q.peers[i].fd >= 0)
            peer_close(q, i);
    }
    if (q.rxep >= 0)
        close(q.rxep);
    q.rxep = -1;
}

} // namespace tarn
