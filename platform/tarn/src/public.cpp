// tarn between users: the public name of a queue, where queues of other users reach it.
//
// A user's socket files live in a directory that only that user can use (dir.cpp), so
// another user can neither take a queue's name nor receive what is sent to it. Queues of
// different users meet on public names instead: each queue listens (SOCK_SEQPACKET) on
// "tarn/<domain>/<node>/<sap>" in the abstract namespace, as far as that name is free.
// Anyone may bind such a name first, so nothing is taken on trust there: a sender whose
// user has no queue at the destination connects to its public name and reads the
// listener's owner (SO_PEERCRED) before anything goes out; the receiver reads the
// connecting user the same way, and checks the source that the connection's first message
// names: no queue of the receiver's own user may be open at it, and no other user's queue
// may hold its public name (a sender that has ended since holds none, and what it sent
// still counts). Messages then go only on that connection, so a name taken over later
// never sees them.
#include "internal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>

namespace tarn {
namespace {

constexpr int listen_backlog = 64;
// Connections taken in one go; more wait for the next look.
constexpr int accept_burst = 16;
constexpr int socket_buffer_bytes = 4 << 20;

// The public name of addr: "tarn/<domain>/<node>/<sap>" in the abstract namespace.
socklen_t pub_name(const queue &q, tarn_addr addr, sockaddr_un &sun)
{
    socklen_t len;
    abstract_name_make(q, addr, sun, len);
    return len;
}

// Connects out to the public name of addr, waiting up to timeout_ms (0: not at all) for
// room in a full backlog; 0, or the errno (ECONNREFUSED: nobody listens there, EAGAIN: it
// stayed full).
int pub_dial(const queue &q, tarn_addr addr, uint32_t timeout_ms, unique_fd &out)
{
    out.reset(
        socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (timeout_ms == 0 ? SOCK_NONBLOCK : 0), 0));
    if (out.get() < 0)
        return errno;
    if (timeout_ms != 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
        if (setsockopt(out.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return errno;
    }
    sockaddr_un sun;
    const socklen_t len = pub_name(q, addr, sun);
    if (connect(out.get(), reinterpret_cast<sockaddr *>(&sun), len) != 0)
        return errno == EWOULDBLOCK || errno == EINPROGRESS ? EAGAIN : errno;
    return 0;
}

// The user of the process at the other end of fd, or false.
bool peer_uid(int fd, uid_t *uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *uid = cred.uid;
    return true;
}

// Reads and throws away what waits on fd, closing any descriptors passed; how many
// messages that was.
uint32_t records_drop(int fd)
{
    uint32_t n = 0;
    for (;;) {
        unsigned char b;
        iovec iov{&b, 1};
        control_buf control;
        msghdr mh = rx_header(iov, control);
        ssize_t r = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return n;
        (void)control_clean(mh);
        ++n;
    }
}

// True when the public name of addr is held by a queue of a user other than uid, or
// cannot be told (its backlog is full).
bool pub_held_by_other(const queue &q, tarn_addr addr, uid_t uid)
{
    unique_fd fd;
    if (int err = pub_dial(q, addr, 0, fd); err != 0)
        return err != ECONNREFUSED;
    uid_t holder = 0;
    return !peer_uid(fd.get(), &holder) || holder != uid;
}

// True when a queue of our own user is open at addr in the runtime directory.
bool own_queue_at(const queue &q, tarn_addr addr)
{
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun;
    socklen_t len;
    name_make(q, addr, sun, len);
    return fd.get() >= 0 && connect(fd.get(), reinterpret_cast<sockaddr *>(&sun), len) == 0;
}

// Connects c to the public name of addr, checks whose queue listens there and says who we
// are; 0 with c active, or an errno (EEXIST: ours_first and a queue of our user is at addr).
int pub_connect(queue &q, tarn_addr addr, conn &c, bool ours_first)
{
    if (!conn_fd_take())
        return ENOBUFS;
    unique_fd fd;
    if (int err = pub_dial(q, addr, q.send_timeout_ms, fd); err != 0) {
        conn_fd_give();
        return err;
    }
    // A queue binds its file before it listens, so one of ours that opened since our
    // send found no file there is seen now; it would refuse us on its public name as one
    // posing as our own queue (pub_greet).
    if (ours_first && own_queue_at(q, addr)) {
        conn_fd_give();
        return EEXIST;
    }
    // The listener's owner is the kernel's record of who made it: checked before a byte
    // of ours goes out.
    uid_t uid = 0;
    if (!peer_uid(fd.get(), &uid) || !user_ok(q, uid, true)) {
        conn_fd_give();
        return EACCES;
    }
    // Without a public name of our own the receiver could not tell who we are.
    if (q.pub < 0) {
        conn_fd_give();
        return EADDRINUSE;
    }
    if (q.send_timeout_ms == 0)
        (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int bytes = socket_buffer_bytes;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    c.fd = fd.release();
    c.state = conn_state::active;
    c.timeout_ms = -1;
    c.pub = true;
    tarn_wire_hdr h = setup_hdr(q, addr, TARN_WIRE_CONNECT);
    iovec iov{&h, sizeof h};
    const int err = conn_write(q, c, nullptr, &iov, 1);
    if (err != 0)
        conn_close(c, 0);
    return err;
}

// The public connection record for e's destination, made when there is none; null when
// the table has no room.
conn *pub_conn_of(queue &q, dest_entry &e)
{
    if (e.pub_conn == -2) {
        e.pub_conn = conn_find(q, e.addr, true);
        if (e.pub_conn == -1) {
            e.pub_conn = conn_entry_new(q);
            if (e.pub_conn >= 0) {
                conn &c = q.conns[static_cast<size_t>(e.pub_conn)];
                c = conn{e.addr};
                c.pub = true;
            }
        }
    }
    if (e.pub_conn < 0) {
        e.pub_conn = -2; // tried again on the next send
        return nullptr;
    }
    return &q.conns[static_cast<size_t>(e.pub_conn)];
}

} // namespace

bool user_ok(const queue &q, uid_t uid, bool sending) noexcept
{
    return uid == q.euid || q.allow_other_users || (sending && uid == 0);
}

void abstract_name_make(const queue &q, tarn_addr addr, sockaddr_un &sun, socklen_t &len) noexcept
{
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // A leading NUL, then "tarn/<domain>/<node>/<sap>" in hex.
    char *p = sun.sun_path + 1;
    std::memcpy(p, q.prefix, q.prefix_len);
    p += q.prefix_len;
    addr_text(p, addr, '/');
    p += 17;
    len = static_cast<socklen_t>(p - reinterpret_cast<char *>(&sun));
}

void pub_listen(queue &q) noexcept
{
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return;
    sockaddr_un sun;
    const socklen_t len = pub_name(q, q.addr, sun);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sun), len) != 0 ||
        listen(fd.get(), listen_backlog) != 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd.get();
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd.get(), &ev) != 0)
        return;
    q.pub = fd.release();
}

bool pub_accept(queue &q) noexcept
{
    bool added = false;
    for (int n = 0; n < accept_burst; ++n) {
        unique_fd fd(accept4(q.pub, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        uid_t uid = 0;
        if (!peer_uid(fd.get(), &uid))
            continue;
        // A user the queue does not take reads nothing from it: what came is counted as
        // refused and the connection closed, so that it holds no place.
        if (!user_ok(q, uid, false)) {
            q.discarded += records_drop(fd.get());
            continue;
        }
        if (peer_add(q, fd.release(), tarn_addr{}, uid, true) >= 0)
            added = true;
    }
    return added;
}

bool pub_greet(const queue &q, peer &p, const unsigned char *data, size_t n) noexcept
{
    tarn_wire_hdr h;
    if (n != TARN_WIRE_HDR_LEN)
        return false;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != TARN_WIRE_MAGIC || h.version != TARN_WIRE_VERSION || h.reserved0 != 0 ||
        h.msg_type != TARN_WIRE_CONNECT || h.payload_len != 0 || h.dst_node != q.addr.node ||
        h.dst_sap != q.addr.sap)
        return false;
    // The source named must not be the address of a queue of ours, nor one that another
    // user holds: the sender would pose as them.
    const tarn_addr src{h.src_node, h.src_sap};
    if (own_queue_at(q, src) || pub_held_by_other(q, src, p.uid))
        return false;
    p.src = src;
    p.greeted = true;
    return true;
}

int pub_send(queue &q, dest_entry &e, const iovec *iov, size_t count, bool ours_first) noexcept
{
    // A connection that its receiver closed (it went away, or took nothing from us) is
    // made again once: the name may have a new queue behind it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        conn *c = pub_conn_of(q, e);
        if (c == nullptr)
            return ENOBUFS;
        if (c->fd < 0) {
            const int err = pub_connect(q, e.addr, *c, ours_first);
            if (err != 0)
                return err;
        }
        const int err = conn_write(q, *c, nullptr, iov, count);
        if (err != EPIPE && err != ECONNRESET && err != ENOTCONN)
            return err;
        conn_close(*c, 0);
    }
    return ECONNREFUSED;
}

void pub_close(queue &q) noexcept
{
    if (q.pub >= 0)
        close(q.pub);
    q.pub = -1;
}

} // namespace tarn
