// tarn receiving: taking datagrams off the socket into pooled buffers, checking them, the
// messages kept during synchronous sends, and tarn_recv.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"
#include "rx_target.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace tarn {
namespace {

// How long a receive that may wait spins on its rings before it sleeps: a sender that
// keeps up writes its next message within that.
constexpr int64_t ring_spin_ns = 30000;

// Reads the control data: fills *cred and returns true when it held the credentials and
// nothing else but, at most, one descriptor, which goes to *fd (else -1). Any other
// descriptors are closed: a peer that passes descriptors must not make us leak them.
bool control_read(msghdr &mh, ucred *cred, int *fd)
{
    bool have_cred = false;
    bool other = false;
    int fds = 0;
    *fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The first descriptor of all is kept, the others closed.
            size_t keep = 0;
            if (fds == 0 && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
                keep = 1;
            }
            fds += static_cast<int>(cmsg_fds_close(c, keep));
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(cred, CMSG_DATA(c), sizeof *cred);
            have_cred = true;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_PIDFD) {
            cmsg_fds_close(c);
            other = true;
        } else {
            other = true;
        }
    }
    if (fds > 1 || other) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
        return false;
    }
    return have_cred;
}

// A connect or switch datagram that may be acted on: no payload, for this queue, from the
// name of the source it claims.
bool setup_check(const queue &q, const unsigned char *data, size_t n, const sockaddr_un &from,
                 socklen_t from_len, tarn_wire_hdr &h)
{
    if (n != TARN_WIRE_HDR_LEN)
        return false;
    std::memcpy(&h, data, sizeof h);
    return h.magic == TARN_WIRE_MAGIC && h.version == TARN_WIRE_VERSION && h.reserved0 == 0 &&
           h.payload_len == 0 && h.dst_node == q.addr.node && h.dst_sap == q.addr.sap &&
           name_is(q, tarn_addr{h.src_node, h.src_sap}, from, from_len);
}

} // namespace

size_t cmsg_fds_close(const cmsghdr *c, size_t skip) noexcept
{
    const size_t n = c->cmsg_len < CMSG_LEN(0) ? 0 : (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = skip; i < n; ++i) {
        int d;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof d, sizeof d);
        close(d);
    }
    return n;
}

bool header_check(const queue &q, const unsigned char *data, size_t n, tarn_wire_hdr &h) noexcept
{
    if (n < TARN_WIRE_HDR_LEN)
        return false;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != TARN_WIRE_MAGIC || h.version != TARN_WIRE_VERSION || h.reserved0 != 0)
        return false;
    if (h.msg_type != TARN_MSG_DATA && h.msg_type != TARN_MSG_RESPONSE &&
        h.msg_type != TARN_MSG_REJECT)
        return false;
    if (h.payload_len > TARN_MAX_PAYLOAD || h.payload_len != n - TARN_WIRE_HDR_LEN)
        return false;
    return h.msg_id != 0 && h.dst_node == q.addr.node && h.dst_sap == q.addr.sap;
}

bool datagram_check(const queue &q, const unsigned char *data, size_t n, const sockaddr_un &from,
                    socklen_t from_len, tarn_wire_hdr &h) noexcept
{
    // The source in the header must be the name the sending socket is bound to, so a peer
    // cannot pose as another queue.
    return header_check(q, data, n, h) &&
           name_is(q, tarn_addr{h.src_node, h.src_sap}, from, from_len);
}

void slot_meta_set(slot &s, const tarn_wire_hdr &h) noexcept
{
    s.payload_len = h.payload_len;
    s.meta.type = h.msg_type;
    s.meta.opc = h.opc;
    s.meta.msg_id = h.msg_id;
    s.meta.rr_token = h.rr_token;
    s.meta.sync_event = h.sync_event;
    s.meta.reason = h.reason;
    s.meta.opc_ver = h.opc_ver;
    s.meta.src = tarn_addr{h.src_node, h.src_sap};
    s.meta.dst = tarn_addr{h.dst_node, h.dst_sap};
    s.meta.timestamp_ns = h.timestamp_ns;
    s.meta.ha_seqno = h.ha_seqno;
}

rx datagram_take(queue &q, uint32_t *index_out, int *err, bool wait) noexcept
{
    if (q.in_process)
        return inbox_take(q, index_out, err);
    if (q.remote) {
        rx r = remote_take(q, index_out, err);
        if (r != rx::empty)
            return r;
    }
    if (q.peers_open != 0)
        return peers_take(q, index_out, err);
    rx r = socket_take(q, index_out, err, wait);
    // Connections of other users are looked for when the socket has nothing.
    if (r == rx::empty && q.pub >= 0 && pub_accept(q))
        return peers_take(q, index_out, err);
    return r;
}

rx socket_take(queue &q, uint32_t *index_out, int *err, bool wait, bool nested) noexcept
{
    int flags = wait ? MSG_CMSG_CLOEXEC : MSG_DONTWAIT | MSG_CMSG_CLOEXEC;
    for (;;) {
        const uint32_t index = slot_reserve(q);
        rx_target t(q, q.sock_copy_class);
        if (index == no_index || !t.ok()) {
            *err = ENOMEM;
            return rx::error;
        }
        sockaddr_un from;
        control_buf control;
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = t.iov;
        mh.msg_iovlen = t.iov_count;
        mh.msg_control = control.bytes;
        mh.msg_controllen = sizeof control.bytes;
        ssize_t n = recvmsg(q.sock, &mh, flags);
        if (n < 0) {
            int e = errno;
            // An interrupted wait is not taken up again here: its time is the caller's.
            if (e == EINTR && !wait)
                continue;
            if (e == EINTR)
                return rx::empty;
            if (e == EAGAIN || e == EWOULDBLOCK)
                return rx::empty;
            *err = e;
            return rx::error;
        }
        ucred cred{};
        int fd = -1;
        const bool sender_ok = control_read(mh, &cred, &fd) &&
                               (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                               (q.allow_other_users || cred.uid == q.euid);
        tarn_wire_hdr h;
        const size_t len = static_cast<size_t>(n);
        const unsigned char *data = t.settle(len);
        if (sender_ok && len == TARN_WIRE_HDR_LEN &&
            setup_check(q, data, len, from, mh.msg_namelen, h) &&
            (h.msg_type == TARN_WIRE_CONNECT) == (fd >= 0) &&
            (h.msg_type == TARN_WIRE_CONNECT || h.msg_type == TARN_WIRE_SWITCH)) {
            const tarn_addr src{h.src_node, h.src_sap};
            if (fd >= 0)
                peer_connect(q, src, cred.uid, fd);
            else
                peer_switch(q, src);
            // From here on the queue may read peers as well as its socket.
            if (q.peers_open != 0 && !nested)
                return peers_take(q, index_out, err);
            if (wait)
                flags |= MSG_DONTWAIT;
            continue;
        }
        // Descriptors come only with a connect.
        if (fd >= 0)
            close(fd);
        bool ok = sender_ok && fd < 0 && datagram_check(q, data, len, from, mh.msg_namelen, h);
        if (!ok) {
            ++q.discarded;
            // A peer sending garbage must not stretch the caller's wait: its deadline is
            // kept by the caller from here on.
            if (wait)
                flags |= MSG_DONTWAIT;
            continue;
        }
        slot_store(q, index, t, h, q.sock_copy_class);
        *index_out = index;
        return rx::got;
    }
}

int socket_wait(queue &q, int64_t deadline_ns) noexcept
{
    for (;;) {
        int wait_ms = -1;
        if (deadline_ns >= 0) {
            int64_t left = deadline_ns - monotonic_ns();
            if (left <= 0)
                return ETIMEDOUT;
            int64_t ms = (left + 999999) / 1000000;
            wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        int r;
        if (q.remote) {
            // Peers, when there are any, are polled through their epoll; a take looks at
            // them itself.
            pollfd p[4] = {{q.sock, POLLIN, 0},
                           {remote_fd(q), POLLIN, 0},
                           {q.rxep, POLLIN, 0},
                           {q.pub, POLLIN, 0}};
            r = poll(p, 4, wait_ms);
        } else if (q.peers_open != 0) {
            r = peers_wait(q, wait_ms);
        } else {
            pollfd p[2] = {{q.sock, POLLIN, 0}, {q.pub, POLLIN, 0}};
            r = poll(p, q.pub >= 0 ? 2 : 1, wait_ms);
        }
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return errno;
        if (r == 0 && deadline_ns >= 0 && monotonic_ns() >= deadline_ns)
            return ETIMEDOUT;
    }
}

void kept_push(queue &q, uint32_t index) noexcept
{
    q.slots[index].next = no_index;
    if (q.kept_tail == no_index) {
        q.kept_head = index;
        uint64_t one = 1;
        (void)!write(q.kept_ready, &one, sizeof one);
    } else {
        q.slots[q.kept_tail].next = index;
    }
    q.kept_tail = index;
}

uint32_t socket_drain(queue &q) noexcept
{
    uint32_t moved = 0;
    uint32_t index = no_index;
    int err = 0;
    while (datagram_take(q, &index, &err) == rx::got) {
        if (is_late_response(q.slots[index])) {
            discard(q, index);
            continue;
        }
        kept_push(q, index);
        ++moved;
    }
    return moved;
}

bool is_late_response(const slot &s) noexcept
{
    // Only synchronous sends get a nonzero token, and each waits for its own answer; an
    // answer with a token that arrives when nobody waits for it is late.
    return (s.meta.type == TARN_MSG_RESPONSE || s.meta.type == TARN_MSG_REJECT) &&
           s.meta.rr_token != 0;
}

void discard(queue &q, uint32_t index) noexcept
{
    slot_release(q, index);
    ++q.discarded;
}

} // namespace tarn

using namespace tarn;

namespace {

// The oldest kept message, taken off the list; no_index when none.
uint32_t kept_pop(queue &q)
{
    uint32_t index = q.kept_head;
    if (index == no_index)
        return index;
    q.kept_head = q.slots[index].next;
    q.slots[index].next = no_index;
    if (q.kept_head == no_index) {
        q.kept_tail = no_index;
        uint64_t v;
        (void)!read(q.kept_ready, &v, sizeof v);
    }
    return index;
}

// Sets the socket's receive time-out to timeout_ms (-1: none) unless it is already; true
// when it is.
bool rcv_timeout_set(queue &q, int timeout_ms)
{
    if (q.rcv_timeout_ms == timeout_ms)
        return true;
    timeval tv{};
    if (timeout_ms > 0) {
        tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    }
    if (setsockopt(q.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return false;
    q.rcv_timeout_ms = timeout_ms;
    return true;
}

} // namespace

extern "C" int tarn_recv(tarn_q handle, tarn_msg *msg, int timeout_ms) noexcept
{
    queue *q = queue_get(handle);
    if (int r; queue_fault_hit(TARN_FAULT_RECV, q, &r))
        return r;
    if (q == nullptr)
        return not_open();
    if (msg == nullptr)
        return fail(*q, EINVAL);
    uint32_t index = kept_pop(*q);
    if (index != no_index) {
        slot_hold(*q, index, msg);
        return 0;
    }
    if (timeout_ms < -1)
        timeout_ms = -1;
    // A wait on a socket is made inside the receive call itself when the socket already
    // has this time-out, so that a message that is not there yet costs one call; another
    // time-out is set only once a first look found nothing. The deadline is read only
    // when needed: before a wait in the kernel, or once a look found nothing.
    // A queue with a public name waits for connections there too, so not in the receive
    // call; once it has peers it waits on them anyway.
    const bool can_wait = timeout_ms != 0 && !q->in_process && q->pub < 0 && !q->remote;
    bool wait = can_wait && q->rcv_timeout_ms == timeout_ms;
    bool kernel_wait_tried = wait;
    bool have_deadline = wait;
    int64_t deadline = wait ? deadline_after(timeout_ms) : -1;
    // A receive that may wait first spins a little on its rings (the first look only).
    q->ring_spin_ns = timeout_ms != 0 ? ring_spin_ns : 0;
    for (;;) {
        int err = 0;
        rx r = datagram_take(*q, &index, &err, wait);
        wait = false;
        q->ring_spin_ns = 0;
        switch (r) {
        case rx::got:
            if (is_late_response(q->slots[index])) {
                discard(*q, index);
                continue;
            }
            slot_hold(*q, index, msg);
            return 0;
        case rx::error:
            return fail(*q, err);
        case rx::empty:
            if (timeout_ms == 0)
                return fail(*q, ETIMEDOUT);
            if (!have_deadline) {
                deadline = deadline_after(timeout_ms);
                have_deadline = true;
            }
            if (!kernel_wait_tried && can_wait) {
                kernel_wait_tried = true;
                if (rcv_timeout_set(*q, timeout_ms)) {
                    wait = true;
                    continue;
                }
            }
            // The kernel's wait ended early (a signal, a refused datagram) or ran out.
            if (deadline >= 0 && monotonic_ns() >= deadline)
                return fail(*q, ETIMEDOUT);
            err = socket_wait(*q, deadline);
            if (err != 0)
                return fail(*q, err);
            break;
        }
    }
}

extern "C" int tarn_fd_get(tarn_q handle) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    return q->epfd;
}
