// tarn remote nodes, the queue's side: its inbox, which the receive thread fills, and
// taking its messages into slots as the local path takes datagrams.
#pragma GCC visibility push(default)
#include "tarn.h"
#pragma GCC visibility pop

#include "remote.h"
#include "remote_session.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

namespace tarn {

remote_counters &counters() noexcept
{
    static remote_counters c;
    return c;
}

uint64_t domain_hash_of(const char *prefix, size_t len) noexcept
{
    // FNV-1a: domains are short names, and a match is checked by the address as well.
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(prefix[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

void remote_msg_free(void *msg) noexcept
{
    if (msg == nullptr)
        return;
    auto *m = static_cast<zmq_msg_t *>(msg);
    zmq_msg_close(m);
    delete m;
}

uint32_t remote_msg_footprint(const void *msg) noexcept
{
    auto *m = static_cast<zmq_msg_t *>(const_cast<void *>(msg));
    // The payload's block and the message's own record around it.
    return static_cast<uint32_t>(zmq_msg_size(m) + sizeof(zmq_msg_t) + 64);
}

remote_box::~remote_box()
{
    for (remote_entry &e : entries)
        remote_msg_free(e.msg);
    for (remote_entry &e : taken)
        remote_msg_free(e.msg);
}

size_t box_push_many(remote_box &box, remote_entry *es, size_t n) noexcept
{
    std::lock_guard<std::mutex> lock(box.mu);
    if (!box.open)
        return 0;
    const bool was_empty = box.entries.empty();
    size_t pushed = 0;
    for (; pushed < n; ++pushed) {
        remote_entry &e = es[pushed];
        try {
            box.entries.push_back(e);
        } catch (const std::bad_alloc &) {
            break;
        }
        e.msg = nullptr; // the inbox has it now
        box.bytes += e.rh.h.payload_len;
        box_talked(box, e.rh.h.src_node);
    }
    if (was_empty && pushed != 0) {
        uint64_t one = 1;
        (void)!write(box.ready, &one, sizeof one);
    }
    return pushed;
}

bool box_push(remote_box &box, remote_entry &&e) noexcept
{
    return box_push_many(box, &e, 1) == 1;
}

void box_talked(remote_box &box, uint32_t node) noexcept
{
    for (uint32_t n : box.talked) {
        if (n == node)
            return;
    }
    try {
        box.talked.push_back(node);
    } catch (const std::bad_alloc &) {
        // Only a notice of its loss is missed.
    }
}

int remote_attach(queue &q) noexcept
{
    if (q.in_process)
        return 0;
    int err = 0;
    const node_table *t = nodes_get(&err);
    if (t == nullptr)
        return err;
    const node_entry *self = node_find(*t, q.addr.node);
    if (self == nullptr)
        return 0;
    std::shared_ptr<remote_box> box;
    try {
        box = std::make_shared<remote_box>();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    box->ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (box->ready < 0)
        return errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = box->ready;
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, box->ready, &ev) != 0) {
        err = errno;
        close(box->ready);
        return err;
    }
    box->addr = q.addr;
    box->domain_hash = domain_hash_of(q.prefix, q.prefix_len);
    box->epoch = session_stream_epoch();
    if (box->epoch == 0) {
        close(box->ready);
        return EIO;
    }
    err = io_start();
    if (err == 0)
        err = io_box_add(box);
    if (err != 0) {
        close(box->ready);
        return err;
    }
    // Another process of this host serves the node: this one could never be reached from
    // other hosts, so it does not start deaf to them. (Another failed bind leaves the
    // queue local, and its remote sends say why.)
    if (io_serve(*t, q.addr.node) == EADDRINUSE) {
        io_box_remove(*box);
        close(box->ready);
        return EADDRINUSE;
    }
    q.remote = std::move(box);
    return 0;
}

void remote_detach(queue &q) noexcept
{
    if (!q.remote)
        return;
    // What the queue sent is in its receivers' inboxes before its close returns, as a
    // local send's datagram is in the receiver's socket.
    const uint32_t wait_ms = q.send_timeout_ms < 5000 ? q.send_timeout_ms : 5000;
    for (const auto &e : q.remote->seqs) {
        if (wait_ms != 0 && e.seq != 0 && !io_flush(e.node, e.seq, *q.remote, wait_ms))
            counters().unconfirmed.fetch_add(1);
    }
    io_box_remove(*q.remote);
    // What the queue never took is given back to its senders, as if it had.
    {
        std::lock_guard<std::mutex> lock(q.remote->mu);
        for (const remote_entry &e : q.remote->entries)
            if (e.rh.h.msg_type != TARN_MSG_PEER_LOST)
                (void)credit_note(q.remote->credits, e.rh.h.src_node, session_epoch_of(e.rh.epoch),
                                  e.rh.h.payload_len);
    }
    for (const remote_entry &e : q.remote->taken)
        if (e.rh.h.msg_type != TARN_MSG_PEER_LOST)
            (void)credit_note(q.remote->credits, e.rh.h.src_node, session_epoch_of(e.rh.epoch),
                              e.rh.h.payload_len);
    io_credits_give(*q.remote, credit_due(q.remote->credits, true));
    std::deque<remote_entry> left;
    left.swap(q.remote->taken);
    {
        std::lock_guard<std::mutex> lock(q.remote->mu);
        q.remote->open = false;
        for (remote_entry &e : q.remote->entries)
            remote_msg_free(e.msg);
        q.remote->entries.clear();
        q.remote->bytes = 0;
    }
    for (remote_entry &e : left)
        remote_msg_free(e.msg);
    close(q.remote->ready);
    q.remote.reset();
}

int remote_fd(const queue &q) noexcept
{
    return q.remote ? q.remote->ready : -1;
}

uint32_t remote_discarded(const queue &q) noexcept
{
    return q.remote ? q.remote->discarded.load() : 0;
}

bool remote_dest(const queue &q, tarn_addr dest) noexcept
{
    if (q.in_process)
        return false;
    int err = 0;
    const node_table *t = nodes_get(&err);
    return t != nullptr && node_find(*t, dest.node) != nullptr && !io_is_local_node(dest.node);
}

rx remote_take(queue &q, uint32_t *index_out, int *err) noexcept
{
    remote_box &box = *q.remote;
    const uint32_t index = slot_reserve(q);
    if (index == no_index) {
        *err = ENOMEM;
        return rx::error;
    }
    if (box.taken.empty()) {
        std::lock_guard<std::mutex> lock(box.mu);
        if (box.entries.empty())
            return rx::empty;
        box.taken.swap(box.entries);
        box.bytes = 0;
    }
    // A loss notice needs a block for its payload; without one it stays in the inbox.
    buffer notice;
    if (box.taken.front().rh.h.msg_type == TARN_MSG_PEER_LOST) {
        notice.reset(static_cast<unsigned char *>(std::malloc(sizeof(tarn_peer_lost))));
        if (!notice) {
            *err = ENOMEM;
            return rx::error;
        }
    }
    remote_entry e = box.taken.front();
    box.taken.pop_front();
    const tarn_wire_hdr &eh = e.rh.h;
    if (eh.msg_type == TARN_MSG_PEER_LOST && eh.src_sap == 0) {
        // What the gone processes of the node took is owed to nobody now.
        for (size_t i = 0; i < box.credits.size();) {
            if (box.credits[i].node == eh.src_node) {
                box.credits[i] = box.credits.back();
                box.credits.pop_back();
            } else {
                ++i;
            }
        }
    } else if (eh.msg_type != TARN_MSG_PEER_LOST &&
               credit_note(box.credits, eh.src_node, session_epoch_of(e.rh.epoch),
                           eh.payload_len)) {
        io_credits_give(box, credit_due(box.credits, false));
    }
    if (box.taken.empty()) {
        // Nothing left either side: the descriptor goes quiet until the next message.
        std::lock_guard<std::mutex> lock(box.mu);
        if (box.entries.empty()) {
            uint64_t v;
            (void)!read(box.ready, &v, sizeof v);
        }
    }
    slot &s = q.slots[index];
    if (notice) {
        std::memcpy(notice.get(), &e.lost, sizeof e.lost);
        s.payload = notice.get();
        s.heap = std::move(notice);
    } else if (e.msg != nullptr) {
        // The payload follows our header in the message.
        s.payload = static_cast<unsigned char *>(zmq_msg_data(static_cast<zmq_msg_t *>(e.msg))) +
                    sizeof(remote_hdr);
        s.remote_msg = e.msg;
    }
    slot_meta_set(s, e.rh.h);
    slot_take(q, index, slot_state::pending);
    *index_out = index;
    return rx::got;
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_remote_counts_get(tarn_remote_counts *out) noexcept
{
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const remote_counters &c = counters();
    out->peers_refused = c.peers_refused.load();
    out->forged = c.forged.load();
    out->malformed = c.malformed.load();
    out->no_queue = c.no_queue.load();
    out->lost = c.lost.load();
    out->peers_lost = c.peers_lost.load();
    out->unconfirmed = c.unconfirmed.load();
    return 0;
}
