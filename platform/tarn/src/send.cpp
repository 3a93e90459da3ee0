// tarn sending: one sendmsg per message (our header plus the caller's scatter entries),
// send records, synchronous sends waiting for their response, rejects, and raw datagrams
// for tests.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"

#include <cerrno>
#include <cstring>

namespace tarn {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
// The send attributes are a fixed record on 32-bit hosts.
static_assert(sizeof(tarn_send_attrs) == 76);
static_assert(offsetof(tarn_send_attrs, iov) == 20);
static_assert(offsetof(tarn_send_attrs, iov_count) == 24);
static_assert(offsetof(tarn_send_attrs, priority) == 32);
static_assert(offsetof(tarn_send_attrs, opc_ver) == 33);
static_assert(offsetof(tarn_send_attrs, ha_seqno_lo) == 36);
static_assert(sizeof(tarn_iovec) == 8);
#endif
static_assert(sizeof(tarn_msg) == 29);

bool addr_eq(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

// A spin before sleeping on a full receiver lasts this long, for datagrams up to this size:
// a receiver that keeps up frees a place within microseconds, and one that finds a sleeping
// sender must wake it for every datagram it takes. A failed try costs the kernel a copy of
// the datagram, which is why large ones go to sleep at once.
constexpr int64_t full_spin_ns = 30000;
constexpr size_t full_spin_max_bytes = 16384;

// Sends iov[0..count) to e's socket file: on the queue's connection to it, else as a
// datagram. 0 or an errno.
int own_send(queue &q, dest_entry &e, const iovec *iov, size_t count)
{
    // A queue of this thread is emptied by this thread when full (socket_send, conn_write).
    queue *local = dest_local(q, e);
    int err = 0;
    if (!conn_send(q, e, local, iov, count, &err)) {
        msghdr mh{};
        mh.msg_name = &e.sun;
        mh.msg_namelen = e.len;
        mh.msg_iov = const_cast<iovec *>(iov);
        mh.msg_iovlen = count;
        err = socket_send(q, local, mh);
    }
    return err;
}

// Sends iov[0..count) as one message to dest: by its socket file; to its public name when
// no queue of our user is there, or when pub says that dest is another user's (a response
// to a request that came that way). 0 or an errno.
int datagram_send(queue &q, tarn_addr dest, const iovec *iov, size_t count, bool pub = false)
{
    if (q.in_process)
        return inbox_send(q, dest, iov, count);
    if (remote_dest(q, dest))
        return remote_send(q, dest, iov, count);
    dest_entry &e = dest_get(q, dest);
    int err = 0;
    if (pub || e.pub) {
        err = pub_send(q, e, iov, count, !pub);
        // Gone from there, or a queue of our user is there now: the next send looks for a
        // queue of our user first.
        if (err == ECONNREFUSED || err == EEXIST)
            e.pub = false;
        if (err != EEXIST)
            return err;
    }
    err = own_send(q, e, iov, count);
    // No socket file there, or one whose queue is gone: perhaps another user's queue,
    // which only its public name reaches.
    if (err != ENOENT && err != ECONNREFUSED)
        return err;
    err = pub_send(q, e, iov, count, true);
    if (err == EEXIST) {
        // A queue of our user opened there since the look at its file: it is reached by
        // that file now, once; gone again, it is as if nobody were there.
        err = own_send(q, e, iov, count);
        return err == ENOENT ? ECONNREFUSED : err;
    }
    e.pub = err == 0;
    return err;
}

// The parts of a send taken from its attributes.
struct send_args {
    uint32_t sync_event = 0;
    uint32_t timeout_ms = 0;
    uint8_t opc_ver = 0;
    int64_t ha_seqno = 0;
    size_t iov_used = 1; // entries of q.iov filled, our header included
    uint32_t payload_len = 0;
};

// Reads the attributes and fills q.iov from entry 1 on; 0 or an errno.
int attrs_read(queue &q, const tarn_send_attrs *attrs, send_args &a)
{
    if (attrs == nullptr)
        return 0;
    if (attrs->version > 1)
        return EINVAL;
    a.sync_event = attrs->sync_event;
    a.timeout_ms = attrs->timeout_ms;
    a.opc_ver = attrs->opc_ver;
    a.ha_seqno = static_cast<int64_t>((static_cast<uint64_t>(attrs->ha_seqno_hi) << 32) |
                                      attrs->ha_seqno_lo);
    if (attrs->iov_count == 0)
        return 0;
    if (attrs->iov == nullptr)
        return EINVAL;
    uint64_t total = 0;
    for (uint32_t i = 0; i < attrs->iov_count; ++i) {
        const tarn_iovec &e = attrs->iov[i];
        if (e.len == 0)
            continue;
        if (e.base == nullptr)
            return EINVAL;
        total += e.len;
        if (total > TARN_MAX_PAYLOAD)
            return EMSGSIZE;
        if (a.iov_used > max_user_iov)
            return EINVAL;
        q.iov[a.iov_used++] = iovec{e.base, e.len};
    }
    a.payload_len = static_cast<uint32_t>(total);
    return 0;
}

// Waits for the response to the synchronous message with token from dest; keeps what
// else arrives for tarn_recv. 0 with the held slot in *index, or an errno.
int response_wait(queue &q, tarn_addr dest, uint32_t token, int64_t deadline, uint32_t *index)
{
    for (;;) {
        int err = 0;
        uint32_t got = no_index;
        switch (datagram_take(q, &got, &err)) {
        case rx::got: {
            const slot &s = q.slots[got];
            if (is_late_response(s)) {
                if (s.meta.rr_token == token && addr_eq(s.meta.src, dest)) {
                    if (s.meta.type == TARN_MSG_REJECT) {
                        slot_release(q, got);
                        return ECONNREFUSED;
                    }
                    *index = got;
                    return 0;
                }
                discard(q, got);
                continue;
            }
            kept_push(q, got);
            continue;
        }
        case rx::error:
            return err;
        case rx::empty:
            err = socket_wait(q, deadline);
            if (err != 0)
                return err;
            break;
        }
    }
}

} // namespace

int sendmsg_once(int sock, const msghdr &mh, int flags) noexcept
{
    for (;;) {
        if (sendmsg(sock, &mh, flags | MSG_NOSIGNAL) >= 0)
            return 0;
        // A message is sent whole or not at all, so an interrupted send is repeated.
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int socket_send(queue &q, queue *local, msghdr &mh) noexcept
{
    // The kernel holds only a few datagrams per receiver. When the receiver is a queue this
    // thread opened, nobody else will empty it while we wait, so a full one has its
    // waiting messages moved to its kept list (in order) and the send goes on. Any other
    // receiver is waited for in the kernel, up to the send time-out (SO_SNDTIMEO), after a
    // short spin for small datagrams.
    if (local == nullptr && q.send_timeout_ms != 0) {
        size_t bytes = 0;
        for (size_t i = 0; i < mh.msg_iovlen; ++i)
            bytes += mh.msg_iov[i].iov_len;
        if (bytes <= full_spin_max_bytes) {
            int err = sendmsg_once(q.sock, mh, MSG_DONTWAIT);
            if (err != EAGAIN)
                return err;
            const int64_t until = monotonic_ns() + full_spin_ns;
            do {
                cpu_relax();
                err = sendmsg_once(q.sock, mh, MSG_DONTWAIT);
                if (err != EAGAIN)
                    return err;
            } while (monotonic_ns() < until);
        }
        return sendmsg_once(q.sock, mh, 0);
    }
    int err = sendmsg_once(q.sock, mh, MSG_DONTWAIT);
    if (err != EAGAIN)
        return err;
    if (local != nullptr && socket_drain(*local) > 0) {
        err = sendmsg_once(q.sock, mh, MSG_DONTWAIT);
        if (err != EAGAIN)
            return err;
    }
    if (q.send_timeout_ms == 0)
        return EAGAIN;
    return sendmsg_once(q.sock, mh, 0);
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_send(tarn_q handle, tarn_addr dest, uint32_t opc, uint32_t flags,
                         uint32_t timeout_ms, tarn_msg *msg, const tarn_msg *request,
                         tarn_send_attrs *attrs) noexcept
{
    queue *qp = queue_get(handle);
    if (int r; queue_fault_hit(TARN_FAULT_SEND, qp, &r))
        return r;
    if (qp == nullptr)
        return not_open();
    queue &q = *qp;
    // The request is read before msg is cleared: the caller may pass one record as both.
    bool response = false;
    tarn_addr req_src{};
    bool req_pub = false;
    uint32_t req_token = 0;
    if (request != nullptr) {
        queue *rq = nullptr;
        const slot *req = record_resolve(request, &rq);
        if (req == nullptr || rq != &q || req->meta.type == TARN_MSG_SENT) {
            if (msg != nullptr && msg != request)
                std::memset(msg->bytes, 0, sizeof msg->bytes);
            return fail(q, EINVAL);
        }
        response = true;
        req_src = req->meta.src;
        req_pub = req->meta.pub;
        req_token = req->meta.rr_token;
    }
    if (msg != nullptr)
        std::memset(msg->bytes, 0, sizeof msg->bytes);
    if (flags != 0)
        return fail(q, EINVAL);
    send_args a;
    int err = attrs_read(q, attrs, a);
    if (err != 0)
        return fail(q, err);
    if (dest.node == TARN_NODE_REPLY) {
        if (dest.sap != 0)
            return fail(q, EINVAL);
        if (response)
            dest = req_src;
        else if (q.has_notify_peer)
            dest = q.notify_peer;
        else
            return fail(q, ENOTCONN);
    }
    // A response never waits: its token is its request's.
    bool sync = !response && (options_find(q, opc) & TARN_OPT_SYNC) != 0;

    // The send record's slot is taken before sending, so a sent message always gets one
    // (and a send that empties our own full queue cannot hand the slot to a message).
    uint32_t record = no_index;
    if (!sync && msg != nullptr) {
        record = slot_reserve(q);
        if (record == no_index)
            return fail(q, ENOMEM);
        slot_take(q, record, slot_state::pending);
    }

    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = static_cast<uint8_t>(response ? TARN_MSG_RESPONSE : TARN_MSG_DATA);
    h.opc_ver = a.opc_ver;
    h.payload_len = a.payload_len;
    h.opc = opc;
    h.msg_id = msg_id_next(q);
    // A synchronous message's token is its own message id: fresh, nonzero, and never
    // equal to another message's id from this queue.
    h.rr_token = response ? req_token : (sync ? h.msg_id : 0);
    h.sync_event = a.sync_event;
    h.src_node = q.addr.node;
    h.src_sap = q.addr.sap;
    h.dst_node = dest.node;
    h.dst_sap = dest.sap;
    h.timestamp_ns = realtime_ns();
    h.ha_seqno = a.ha_seqno;
    q.iov[0] = iovec{&h, sizeof h};
    err = datagram_send(q, dest, q.iov, a.iov_used, req_pub);
    if (err != 0) {
        if (record != no_index)
            slot_release(q, record);
        return fail(q, err);
    }

    if (sync) {
        uint32_t wait_ms = a.timeout_ms != 0 ? a.timeout_ms
                           : timeout_ms != 0 ? timeout_ms
                                             : q.sync_timeout_ms;
        uint32_t reply = no_index;
        err = response_wait(q, dest, h.rr_token, deadline_after(wait_ms), &reply);
        if (err != 0)
            return fail(q, err);
        if (msg != nullptr)
            slot_hold(q, reply, msg);
        else
            slot_release(q, reply);
        return 0;
    }
    if (record != no_index) {
        slot &s = q.slots[record];
        s.meta.type = TARN_MSG_SENT;
        s.meta.opc = opc;
        s.meta.msg_id = h.msg_id;
        s.meta.rr_token = h.rr_token;
        s.meta.sync_event = h.sync_event;
        s.meta.opc_ver = h.opc_ver;
        s.meta.src = q.addr;
        s.meta.dst = dest;
        s.meta.timestamp_ns = h.timestamp_ns;
        s.meta.ha_seqno = h.ha_seqno;
        slot_hold(q, record, msg);
    }
    return 0;
}

extern "C" int tarn_respond_reject(tarn_q handle, uint32_t flags, uint32_t reason,
                                   const tarn_msg *request, tarn_msg *scratch,
                                   uint32_t reserved) noexcept
{
    (void)scratch;
    queue *qp = queue_get(handle);
    if (int r; queue_fault_hit(TARN_FAULT_RESPOND_REJECT, qp, &r))
        return r;
    if (qp == nullptr)
        return not_open();
    queue &q = *qp;
    if (flags != 0 || reserved != 0)
        return fail(q, EINVAL);
    queue *rq = nullptr;
    const slot *req = record_resolve(request, &rq);
    if (req == nullptr || rq != &q || req->meta.type == TARN_MSG_SENT)
        return fail(q, EINVAL);
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = TARN_MSG_REJECT;
    h.opc_ver = req->meta.opc_ver;
    h.opc = req->meta.opc;
    h.msg_id = msg_id_next(q);
    h.rr_token = req->meta.rr_token;
    h.sync_event = req->meta.sync_event;
    h.reason = reason;
    h.src_node = q.addr.node;
    h.src_sap = q.addr.sap;
    h.dst_node = req->meta.src.node;
    h.dst_sap = req->meta.src.sap;
    h.timestamp_ns = realtime_ns();
    iovec iov{&h, sizeof h};
    int err = datagram_send(q, req->meta.src, &iov, 1, req->meta.pub);
    return err != 0 ? fail(q, err) : 0;
}

extern "C" int tarn_test_send_raw(tarn_q handle, tarn_addr dest, const void *bytes,
                                  uint32_t len) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    if (bytes == nullptr && len != 0)
        return fail(*q, EINVAL);
    iovec iov{const_cast<void *>(bytes), len};
    int err = datagram_send(*q, dest, &iov, 1);
    return err != 0 ? fail(*q, err) : 0;
}
