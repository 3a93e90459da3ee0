// tarn remote nodes, the process's side: the ZeroMQ context, the endpoints this process
// serves, the connections to other nodes, and the receive thread that checks what
// arrives and hands it to the queues' inboxes, answers the authentication requests of
// connecting peers, and watches connections come and go.
#include "remote.h"
#include "remote_session.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

namespace tarn {
namespace {

constexpr int max_local_nodes = 64;
// Messages a connection holds for a peer that is slow to take them: each up to
// TARN_MAX_PAYLOAD, so this bounds what waits in memory.
constexpr int hwm_msgs = 256;
constexpr int reconnect_ms = 100;
constexpr int reconnect_max_ms = 1000;
// A bind that failed is tried again on a send at most this often.
constexpr int64_t rebind_ns = 500000000;

// Link state, as the monitor reports it.
enum link_state : int { never_up = 0, up = 1, down = 2, refused = 3 };

// The connection of this process to one node: used by any queue's thread under mu.
struct link {
    uint32_t node = 0;
    std::mutex mu;
    void *push = nullptr;
    int sndtimeo = -2; // what ZMQ_SNDTIMEO is set to; -2: not set yet
    std::atomic<int> state{never_up};
    void *monitor = nullptr; // read by the receive thread only
    // The receive thread's own: the process of the node the connection reached (its
    // session's epoch, 0 while not known); whether the connection is to be made again
    // (a session came up and the link was down or reached an older process); whether a
    // drop is an older connection's, told after the link was made again.
    uint32_t bound_epoch = 0;
    bool relink_due = false;
    bool ignore_drop = false;
};

// An endpoint this process serves (or tried to).
struct serve {
    uint32_t node = 0;
    void *pull = nullptr; // null while not bound
    void *monitor = nullptr;
    int err = 0;
    int64_t tried_ns = 0;
};

// Where a sender's stream to one of our nodes stands.
struct stream_key {
    uint64_t domain;
    uint32_t src_node, src_sap, dst_node;
    bool operator<(const stream_key &o) const
    {
        return std::tie(domain, src_node, src_sap, dst_node) <
               std::tie(o.domain, o.src_node, o.src_sap, o.dst_node);
    }
};
struct stream_state {
    uint64_t epoch = 0;
    uint64_t seq = 0;
    uint32_t last_sap = 0; // where its last message went: where a gap at its end is told
};

struct io_state {
    void *ctx = nullptr;
    void *zap = nullptr;
    int wake = -1;
    const node_table *table = nullptr;
    std::mutex mu; // boxes, serves, links, gen
    std::vector<std::shared_ptr<remote_box>> boxes;
    std::vector<std::unique_ptr<serve>> serves;
    std::vector<std::unique_ptr<link>> links;
    uint32_t gen = 0; // counts changes of the sockets the thread polls
    std::atomic<uint32_t> local_nodes[max_local_nodes] = {};
    std::atomic<int> local_count{0};
    // Senders waiting for a link to come up; the receive thread tells them of every change.
    std::mutex link_mu;
    std::condition_variable link_cv;
    uint32_t monitor_seq = 0;
    uint32_t notice_id = 0;
    std::map<stream_key, stream_state> streams; // the thread's own
    // Answers to flushes that wait for their connection (the thread's own).
    struct ack {
        uint32_t node;
        remote_hdr rh;
        int64_t until_ns;
    };
    std::vector<ack> acks;
    // Credits (remote_credit.h): what this process may still send to each queue; and those
    // it gives back, handed over by the queues' threads, waiting for the thread to send
    // them with the answers.
    credit_out credits;
    std::mutex credit_mu;
    std::vector<ack> credits_given;
    std::atomic<bool> credits_waiting{false};
    // The peer processes heard from (remote_session.h), and the links waiting to be made
    // again.
    session_table sessions;
    int relinks_due = 0;
    // Set while the events of the connections are read in the middle of a message.
    bool events_only = false;
    conn_guard guard; // connections to our endpoints that have not authenticated
    std::shared_ptr<remote_box> last_box; // where the last message went
    // Messages for last_box not handed over yet: a burst goes under one lock.
    std::vector<remote_entry> pending;
    // Flushes of closing queues that wait for their answer, each on its closer's stack.
    struct flush_wait {
        uint64_t epoch;
        uint32_t token;
        uint32_t node;
        bool answered;
    };
    std::atomic<uint32_t> flush_seq{0};
    std::mutex flush_mu;
    std::condition_variable flush_cv;
    std::vector<flush_wait *> flush_waits;
};

// How long an answer to a flush waits for its connection.
constexpr int64_t ack_wait_ns = 5000000000;

std::mutex start_mu;
std::atomic<io_state *> g_io{nullptr};
pid_t g_io_pid = 0;

// A forked child has none of its parent's threads: it starts its own when it needs one.
void io_forget() noexcept
{
    g_io.store(nullptr, std::memory_order_relaxed);
    nodes_thaw();
}

int heartbeat_ms()
{
    const char *v = getenv("TARN_HEARTBEAT_MS");
    if (v != nullptr) {
        char *end = nullptr;
        long ms = std::strtol(v, &end, 10);
        if (*end == '\0' && ms >= 10 && ms <= 3600000)
            return static_cast<int>(ms);
    }
    return 1000;
}

void wake(io_state &s)
{
    uint64_t one = 1;
    (void)!write(s.wake, &one, sizeof one);
}

// A session silent for this many heartbeats is gone: a process stopped for a few seconds
// (a debugger, SIGSTOP, a busy host) keeps its connections and loses nothing, while one
// whose host was cut off is told gone within ten seconds at the default interval; a
// process that ends is told at once, by its connections' close.
constexpr int liveness_beats = 10;

// Options every socket of ours has: reconnects, no lingering at exit. Liveness is our own
// heartbeats' (remote_session.h), never ZeroMQ's: its heartbeats cannot be seen by an
// engine stopped by backpressure, which kills healthy connections, and libzmq 4.3.4
// aborts the process (assertion !_io_error) when a peer dies meanwhile.
void common_options(void *sock)
{
    const int zero = 0;
    zmq_setsockopt(sock, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(sock, ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof reconnect_ms);
    zmq_setsockopt(sock, ZMQ_RECONNECT_IVL_MAX, &reconnect_max_ms, sizeof reconnect_max_ms);
}

// A PAIR socket that receives sock's monitor events; null when none could be made.
void *monitor_make(io_state &s, void *sock)
{
    char name[64];
    std::snprintf(name, sizeof name, "inproc://tarn-monitor-%u", ++s.monitor_seq);
    const int events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                       ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
    if (zmq_socket_monitor(sock, name, events) != 0)
        return nullptr;
    void *pair = zmq_socket(s.ctx, ZMQ_PAIR);
    if (pair == nullptr)
        return nullptr;
    if (zmq_connect(pair, name) != 0) {
        zmq_close(pair);
        return nullptr;
    }
    return pair;
}

// The link to node, made on first use; under s.mu. Null on failure.
link *link_get_locked(io_state &s, uint32_t node)
{
    for (auto &l : s.links) {
        if (l->node == node)
            return l.get();
    }
    const node_entry *n = node_find(*s.table, node);
    if (n == nullptr)
        return nullptr;
    std::unique_ptr<link> l(new (std::nothrow) link);
    if (!l)
        return nullptr;
    l->node = node;
    l->push = zmq_socket(s.ctx, ZMQ_PUSH);
    if (l->push == nullptr)
        return nullptr;
    common_options(l->push);
    const int one = 1;
    const int hwm = hwm_msgs;
    // Nothing waits for a peer that is not connected: a send then times out and says so.
    zmq_setsockopt(l->push, ZMQ_IMMEDIATE, &one, sizeof one);
    zmq_setsockopt(l->push, ZMQ_SNDHWM, &hwm, sizeof hwm);
    // A stopped process still takes connections but never greets: the handshake gives up
    // in time to tell it (ZeroMQ waits 30 s), not so soon that load makes it fail.
    const int handshake_ms = 3 * heartbeat_ms() > 5000 ? 3 * heartbeat_ms() : 5000;
    zmq_setsockopt(l->push, ZMQ_HANDSHAKE_IVL, &handshake_ms, sizeof handshake_ms);
    if (!s.table->plain) {
        zmq_setsockopt(l->push, ZMQ_CURVE_SERVERKEY, n->key, key_bytes);
        zmq_setsockopt(l->push, ZMQ_CURVE_PUBLICKEY, s.table->secret_public, key_bytes);
        zmq_setsockopt(l->push, ZMQ_CURVE_SECRETKEY, s.table->secret, key_bytes);
    }
    l->monitor = monitor_make(s, l->push);
    if (zmq_connect(l->push, n->endpoint.c_str()) != 0) {
        if (l->monitor != nullptr)
            zmq_close(l->monitor);
        zmq_close(l->push);
        return nullptr;
    }
    try {
        s.links.push_back(std::move(l));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // The thread reads its monitor from now on.
    ++s.gen;
    wake(s);
    return s.links.back().get();
}

// ---- the receive thread ----

// The header of a control message of this process (a credit, a heartbeat) from its node
// src to node dst.
remote_hdr control_make(uint8_t type, uint32_t src, uint32_t dst)
{
    remote_hdr rh{};
    rh.h.magic = TARN_WIRE_MAGIC;
    rh.h.version = TARN_WIRE_VERSION;
    rh.h.msg_type = type;
    rh.h.msg_id = 1;
    rh.h.src_node = src;
    rh.h.dst_node = dst;
    rh.h.timestamp_ns = realtime_ns();
    rh.epoch = uint64_t{session_own_epoch()} << 32;
    rh.marker = remote_magic;
    return rh;
}

// A credit of bytes and msgs from this process's queue at from (in domain) to the process
// {node, epoch}.
io_state::ack credit_make(uint64_t domain, tarn_addr from, uint32_t node, uint32_t epoch,
                          uint64_t bytes, uint32_t msgs)
{
    remote_hdr rh = control_make(remote_credit, from.node, node);
    rh.h.opc = msgs;
    rh.h.rr_token = epoch;
    rh.h.src_sap = from.sap;
    rh.seq = bytes;
    rh.domain_hash = domain;
    return {node, rh, monotonic_ns() + ack_wait_ns};
}

// Gives a message that no queue took back to its sender's window at once.
void credit_back(io_state &s, const remote_hdr &rh)
{
    try {
        s.acks.push_back(credit_make(rh.domain_hash, {rh.h.dst_node, rh.h.dst_sap}, rh.h.src_node,
                                     session_epoch_of(rh.epoch), rh.h.payload_len, 1));
    } catch (const std::bad_alloc &) {
        // Its sender's window stays that much smaller until its process or ours goes.
    }
}

// Takes over the credits the queues' threads gave, to be sent with the answers.
void credits_collect(io_state &s)
{
    s.credits_waiting.store(false);
    std::lock_guard<std::mutex> lock(s.credit_mu);
    try {
        s.acks.insert(s.acks.end(), s.credits_given.begin(), s.credits_given.end());
    } catch (const std::bad_alloc &) {
        return; // tried again with the next one
    }
    s.credits_given.clear();
}

void pulls_drain(io_state &s);
std::shared_ptr<remote_box> box_find(io_state &s, uint64_t domain, tarn_addr addr);

// Hands the pending messages to their queue's inbox; what a closed queue cannot take goes
// to a queue opened on its address since, or is counted.
void pending_flush(io_state &s)
{
    if (s.pending.empty())
        return;
    std::shared_ptr<remote_box> box = s.last_box;
    size_t done = box ? box_push_many(*box, s.pending.data(), s.pending.size()) : 0;
    if (done < s.pending.size() && box) {
        s.last_box = box_find(s, box->domain_hash, box->addr);
        if (s.last_box && s.last_box != box)
            done += box_push_many(*s.last_box, s.pending.data() + done, s.pending.size() - done);
    }
    for (size_t i = done; i < s.pending.size(); ++i) {
        remote_msg_free(s.pending[i].msg);
        counters().no_queue.fetch_add(1);
        credit_back(s, s.pending[i].rh);
    }
    s.pending.clear();
}

// Delivers a TARN_MSG_PEER_LOST from src to box.
void notice_push(io_state &s, remote_box &box, tarn_addr src, uint32_t reason, uint64_t lost)
{
    remote_entry e;
    tarn_wire_hdr &h = e.rh.h;
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = static_cast<uint8_t>(TARN_MSG_PEER_LOST);
    h.payload_len = sizeof(tarn_peer_lost);
    if (++s.notice_id == 0)
        s.notice_id = 1;
    h.msg_id = s.notice_id;
    h.reason = reason;
    h.src_node = src.node;
    h.src_sap = src.sap;
    h.dst_node = box.addr.node;
    h.dst_sap = box.addr.sap;
    h.timestamp_ns = realtime_ns();
    e.lost.node = src.node;
    e.lost.reason = reason;
    e.lost.lost_lo = static_cast<uint32_t>(lost);
    e.lost.lost_hi = static_cast<uint32_t>(lost >> 32);
    // After what came before it.
    pending_flush(s);
    (void)box_push(box, std::move(e));
}

// Tells every queue that talks to node that its process is gone.
void notices_tell(io_state &s, uint32_t node)
{
    counters().peers_lost.fetch_add(1);
    // What went to it is gone with it: its successor grants a whole window.
    s.credits.reset_node(node);
    std::vector<std::shared_ptr<remote_box>> boxes;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        boxes = s.boxes;
    }
    for (auto &b : boxes) {
        bool talks = false;
        {
            std::lock_guard<std::mutex> lock(b->mu);
            for (uint32_t n : b->talked)
                talks = talks || n == node;
        }
        if (talks)
            notice_push(s, *b, tarn_addr{node, 0}, TARN_LOST_PEER, 0);
    }
}

bool pull_read(io_state &s, serve &sv);

// The current session of node was found gone: its loss is told once what it sent is in
// the inboxes. conn_open: a connection of it to us is still open (a stopped process
// keeps it), so its last messages may still come on it for three heartbeats.
void loss_found(io_state &s, uint32_t node, bool conn_open)
{
    session *ss = s.sessions.current(node);
    if (ss == nullptr || ss->state == session_state::gone)
        return;
    if (conn_open && !s.events_only) {
        s.sessions.drain(node, monotonic_ns() + int64_t{3} * heartbeat_ms() * 1000000);
        return;
    }
    if (s.events_only)
        pending_flush(s);
    else
        pulls_drain(s);
    // What the drain read may have ended it (a newer process of its node was heard).
    ss = s.sessions.current(node);
    if (ss == nullptr || ss->state == session_state::gone)
        return;
    s.sessions.told(node);
    notices_tell(s, node);
}

// Tells the losses of draining sessions whose time came, while the inboxes take messages.
void lost_due_tell(io_state &s)
{
    for (uint32_t node : s.sessions.due(monotonic_ns()))
        loss_found(s, node, false);
}

// Takes what waits on the endpoints served, so that a peer's messages come before the
// notice of its loss.
void pulls_drain(io_state &s)
{
    std::vector<serve *> serves;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &sv : s.serves) {
            if (sv->pull != nullptr)
                serves.push_back(sv.get());
        }
    }
    for (serve *sv : serves) {
        for (int i = 0; i < 100000 && pull_read(s, *sv); ++i) {
        }
    }
    pending_flush(s);
}

// Sends the answers to flushes whose connection is up; drops those that waited too long.
void acks_send(io_state &s)
{
    const int64_t now = monotonic_ns();
    for (size_t i = 0; i < s.acks.size();) {
        io_state::ack &a = s.acks[i];
        // An answer to a process its node's newer one replaced is nobody's.
        const session *ss = s.sessions.current(a.node);
        const uint32_t to =
            a.rh.h.msg_type == remote_credit ? a.rh.h.rr_token : session_epoch_of(a.rh.epoch);
        const bool stale = ss != nullptr && ss->epoch != 0 && ss->epoch != to;
        link *l = nullptr;
        if (!stale) {
            std::lock_guard<std::mutex> lock(s.mu);
            l = link_get_locked(s, a.node);
        }
        bool sent = false;
        if (l != nullptr) {
            // A sender that waits for room holds the link: the answer waits its turn.
            std::unique_lock<std::mutex> lock(l->mu, std::try_to_lock);
            sent = lock.owns_lock() && zmq_send(l->push, &a.rh, sizeof a.rh, ZMQ_DONTWAIT) >= 0;
        }
        if (sent || stale || now >= a.until_ns) {
            a = s.acks.back();
            s.acks.pop_back();
        } else {
            ++i;
        }
    }
}

// The port of the endpoint whose monitor is mon; 0 when none is.
uint16_t serve_port(io_state &s, void *mon)
{
    uint32_t node = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &sv : s.serves) {
            if (sv->monitor == mon)
                node = sv->node;
        }
    }
    const node_entry *n = node_find(*s.table, node);
    return n != nullptr ? endpoint_port(n->bind) : 0;
}

// Reads one monitor event of a link (l) or of a served endpoint (l null); false when
// none waited.
bool monitor_read(io_state &s, void *mon, link *l)
{
    zmq_msg_t ev;
    zmq_msg_init(&ev);
    if (zmq_msg_recv(&ev, mon, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&ev);
        return false;
    }
    uint16_t event = 0;
    uint32_t value = 0;
    if (zmq_msg_size(&ev) >= sizeof event + sizeof value) {
        std::memcpy(&event, zmq_msg_data(&ev), sizeof event);
        std::memcpy(&value, static_cast<unsigned char *>(zmq_msg_data(&ev)) + sizeof event,
                    sizeof value);
    }
    bool more = zmq_msg_more(&ev) != 0;
    zmq_msg_close(&ev);
    // The endpoint's part is not needed.
    for (int i = 0; more && i < 4; ++i) {
        zmq_msg_init(&ev);
        if (zmq_msg_recv(&ev, mon, ZMQ_DONTWAIT) < 0)
            more = false;
        else
            more = zmq_msg_more(&ev) != 0;
        zmq_msg_close(&ev);
    }
    if (l == nullptr) {
        // The authentication handler counts the peers it refuses; these it never saw.
        if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
            event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
            counters().peers_refused.fetch_add(1);
        if (event == ZMQ_EVENT_ACCEPTED)
            s.guard.accepted(static_cast<int>(value), serve_port(s, mon));
        // A connection that brought a node's messages went: the node is gone.
        if (event == ZMQ_EVENT_DISCONNECTED) {
            s.guard.gone(static_cast<int>(value));
            if (session *ss = s.sessions.conn_closed(static_cast<int>(value)))
                loss_found(s, ss->node, false);
        }
        return true;
    }
    switch (event) {
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: {
        // The connection reached the process its node's session is, when one is up.
        s.sessions.link_up(l->node);
        const session *ss = s.sessions.current(l->node);
        l->bound_epoch = ss != nullptr && ss->state == session_state::up ? ss->epoch : 0;
        l->ignore_drop = false;
        l->state.store(up);
        break;
    }
    case ZMQ_EVENT_DISCONNECTED:
        // Also when it never came up: a session that does not finish our handshake is
        // gone, though its connection to us may look alive. A drop read after the link
        // was made again is the older connection's, whose process is gone already. One
        // that refused us stays refused until a handshake succeeds, so that a send says
        // why (the refusal always ends its connection).
        if (l->state.load() != refused) {
            l->state.store(down);
            if (!l->ignore_drop)
                if (const session *ss = s.sessions.link_dropped(l->node, l->bound_epoch))
                    loss_found(s, l->node, ss->open_conns != 0);
        }
        {
            // A flush to it waits no longer.
            std::lock_guard<std::mutex> lock(s.flush_mu);
            s.flush_cv.notify_all();
        }
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        l->state.store(refused);
        break;
    default:
        return true;
    }
    // Senders waiting for the link look again.
    std::lock_guard<std::mutex> lock(s.link_mu);
    s.link_cv.notify_all();
    return true;
}

// Makes l's connection again, now: the process its node's session is has just been heard
// from, and a reply to it must not wait for ZeroMQ's next try (up to a second after a
// node was away) nor go to a connection that reached an older process. False when a
// sender holds the link: then it is tried again soon.
bool relink(io_state &s, link &l, uint32_t epoch)
{
    std::unique_lock<std::mutex> lock(l.mu, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // Events of the old connection read before it goes are told as its own.
    const bool was = s.events_only;
    s.events_only = true;
    while (l.monitor != nullptr && monitor_read(s, l.monitor, &l)) {
    }
    s.events_only = was;
    const node_entry *n = node_find(*s.table, l.node);
    if (n != nullptr) {
        (void)zmq_disconnect(l.push, n->endpoint.c_str());
        (void)zmq_connect(l.push, n->endpoint.c_str());
    }
    if (l.state.load() != refused)
        l.state.store(never_up);
    l.bound_epoch = epoch;
    l.ignore_drop = true;
    return true;
}

// Sets the link back to node up for its session of epoch, just heard from for the first
// time: made on first use, made again when it is down or reached an older process.
void link_for_session(io_state &s, uint32_t node, uint32_t epoch)
{
    link *l = nullptr;
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        const size_t before = s.links.size();
        l = link_get_locked(s, node);
        made = s.links.size() != before;
    }
    if (l == nullptr || made)
        return;
    if (l->state.load() == up && (l->bound_epoch == 0 || l->bound_epoch == epoch)) {
        l->bound_epoch = epoch;
        return;
    }
    if (!l->relink_due && !relink(s, *l, epoch)) {
        l->relink_due = true;
        ++s.relinks_due;
    }
}

// Sends a heartbeat to every process this one has a session up with, and tells the loss of
// those silent for the liveness time-out.
void heartbeats(io_state &s)
{
    uint32_t self = 0;
    std::vector<std::pair<link *, uint32_t>> links;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &sv : s.serves) {
            if (sv->pull != nullptr && self == 0)
                self = sv->node;
        }
        for (auto &l : s.links)
            links.emplace_back(l.get(), l->node);
    }
    remote_hdr rh = control_make(remote_heartbeat, self, 0);
    // Without an endpoint of ours, a peer could not check where it came from.
    if (self != 0) {
        for (auto &[l, node] : links) {
            const session *ss = s.sessions.current(node);
            if (ss == nullptr || ss->state != session_state::up || l->state.load() != up)
                continue;
            std::unique_lock<std::mutex> lock(l->mu, std::try_to_lock);
            rh.h.dst_node = node;
            rh.h.timestamp_ns = realtime_ns();
            if (lock.owns_lock())
                (void)zmq_send(l->push, &rh, sizeof rh, ZMQ_DONTWAIT);
        }
    }
    const int64_t before = monotonic_ns() - int64_t{liveness_beats} * heartbeat_ms() * 1000000;
    for (uint32_t node : s.sessions.silent(before))
        loss_found(s, node, false);
}

// Makes again the links that a sender held when their session came up.
void relinks_try(io_state &s)
{
    std::vector<link *> links;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &l : s.links) {
            if (l->relink_due)
                links.push_back(l.get());
        }
    }
    for (link *l : links) {
        const session *ss = s.sessions.current(l->node);
        if (ss == nullptr || ss->state != session_state::up || relink(s, *l, ss->epoch)) {
            l->relink_due = false;
            --s.relinks_due;
        }
    }
}

// Reads the connection events that wait, without taking messages: a node's process that
// died before another took its endpoint is told lost before the newcomer's first message,
// else the notice would end the newcomer's messages under way too.
void events_drain(io_state &s)
{
    std::vector<std::pair<void *, link *>> mons;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &sv : s.serves) {
            if (sv->monitor != nullptr)
                mons.emplace_back(sv->monitor, nullptr);
        }
        for (auto &l : s.links) {
            if (l->monitor != nullptr)
                mons.emplace_back(l->monitor, l.get());
        }
    }
    s.events_only = true;
    for (auto &[mon, l] : mons) {
        for (int i = 0; i < 1000 && monitor_read(s, mon, l); ++i) {
        }
    }
    s.events_only = false;
}

// Receives one frame into m; false when none.
bool frame_recv(zmq_msg_t &m, void *sock)
{
    return zmq_msg_recv(&m, sock, ZMQ_DONTWAIT) >= 0;
}

// Checks the header part of a message from the endpoint of node served.
bool remote_hdr_check(const remote_hdr &rh, uint32_t served, size_t payload_len)
{
    const tarn_wire_hdr &h = rh.h;
    if (h.msg_type == remote_flush || h.msg_type == remote_flushed || h.msg_type == remote_credit ||
        h.msg_type == remote_heartbeat)
        return rh.marker == remote_magic && rh.reserved == 0 && h.magic == TARN_WIRE_MAGIC &&
               h.version == TARN_WIRE_VERSION && h.payload_len == 0 && payload_len == 0 &&
               h.msg_id != 0 && h.dst_node == served &&
               (h.msg_type != remote_flushed || rh.seq == 0);
    return rh.marker == remote_magic && rh.reserved == 0 && h.magic == TARN_WIRE_MAGIC &&
           h.version == TARN_WIRE_VERSION && h.reserved0 == 0 &&
           (h.msg_type == TARN_MSG_DATA || h.msg_type == TARN_MSG_RESPONSE ||
            h.msg_type == TARN_MSG_REJECT) &&
           h.payload_len <= TARN_MAX_PAYLOAD && h.payload_len == payload_len && h.msg_id != 0 &&
           h.dst_node == served && rh.seq != 0 && rh.epoch != 0;
}

// True when the peer of the connection that m came on is the node the message claims.
bool sender_is(const io_state &s, zmq_msg_t &m, uint32_t src_node)
{
    const node_entry *n = node_find(*s.table, src_node);
    if (n == nullptr)
        return false;
    if (s.table->plain) {
        const char *addr = zmq_msg_gets(&m, "Peer-Address");
        return addr != nullptr && n->address == addr;
    }
    const char *user = zmq_msg_gets(&m, "User-Id");
    return user != nullptr && std::strcmp(user, n->key_z85) == 0;
}

std::shared_ptr<remote_box> box_find(io_state &s, uint64_t domain, tarn_addr addr)
{
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto &b : s.boxes) {
        if (b->domain_hash == domain && b->addr.node == addr.node && b->addr.sap == addr.sap)
            return b;
    }
    return nullptr;
}

// The inbox of the queue at addr, the last one found first.
std::shared_ptr<remote_box> box_get(io_state &s, uint64_t domain, tarn_addr addr)
{
    const remote_box *b = s.last_box.get();
    if (b != nullptr && b->domain_hash == domain && b->addr.node == addr.node &&
        b->addr.sap == addr.sap)
        return s.last_box;
    // The pending messages are last_box's.
    pending_flush(s);
    s.last_box = box_find(s, domain, addr);
    return s.last_box;
}

// Takes a genuine message of a peer process to its session: false when the message is of a
// process its node's current one replaced. Its connection's events come first, and the
// loss of a process it replaces is told before it.
bool session_arrive(io_state &s, const remote_hdr &rh, zmq_msg_t &m)
{
    const uint32_t node = rh.h.src_node;
    const uint32_t epoch = session_epoch_of(rh.epoch);
    const int fd = zmq_msg_get(&m, ZMQ_SRCFD);
    const session *cur = s.sessions.current(node);
    // A new connection or a new process: whatever happened to the old ones happened before.
    if (cur == nullptr || cur->epoch != epoch || cur->state == session_state::gone ||
        !s.sessions.knows(fd, node, epoch))
        events_drain(s);
    session old;
    switch (s.sessions.arrive(node, epoch, fd, monotonic_ns(), &old)) {
    case arrival::stale:
        return false;
    case arrival::same:
        return true;
    case arrival::supersedes:
        // The older process is gone: its loss is told after what it sent and before this.
        pending_flush(s);
        notices_tell(s, node);
        [[fallthrough]];
    case arrival::first:
        // Replies to it wait for the link back to its node, which also watches its liveness.
        link_for_session(s, node, epoch);
        return true;
    }
    return true;
}

// Takes one message off a served endpoint; false when there was none.
bool pull_read(io_state &s, serve &sv)
{
    // The held message's record, for the slot to keep; none to be had leaves the message
    // where it is.
    auto *m = new (std::nothrow) zmq_msg_t;
    if (m == nullptr)
        return false;
    zmq_msg_init(m);
    if (!frame_recv(*m, sv.pull)) {
        remote_msg_free(m);
        return false;
    }
    bool more = zmq_msg_more(m) != 0;
    bool ok = !more && zmq_msg_size(m) >= sizeof(remote_hdr);
    // The rest of a message of many parts goes.
    for (int i = 0; more && i < 64; ++i) {
        zmq_msg_t extra;
        zmq_msg_init(&extra);
        more = frame_recv(extra, sv.pull) && zmq_msg_more(&extra) != 0;
        zmq_msg_close(&extra);
    }
    remote_hdr rh;
    if (ok) {
        std::memcpy(&rh, zmq_msg_data(m), sizeof rh);
        ok = remote_hdr_check(rh, sv.node, zmq_msg_size(m) - sizeof rh);
    }
    if (!ok) {
        counters().malformed.fetch_add(1);
        remote_msg_free(m);
        return true;
    }
    const bool genuine = sender_is(s, *m, rh.h.src_node);
    // An answer to our flush carries our epoch: it tells nothing of its sender's session.
    if (genuine && rh.h.msg_type != remote_flushed && !session_arrive(s, rh, *m)) {
        if (rh.h.msg_type != remote_flush)
            counters().lost.fetch_add(1);
        remote_msg_free(m);
        return true;
    }
    if (rh.h.msg_type == remote_heartbeat) {
        // It only says that its process is there, which its session noted.
        remote_msg_free(m);
        if (!genuine)
            counters().forged.fetch_add(1);
        return true;
    }
    if (rh.h.msg_type == remote_credit) {
        remote_msg_free(m);
        if (!genuine)
            counters().forged.fetch_add(1);
        else if (rh.h.rr_token == session_own_epoch())
            s.credits.grant({rh.domain_hash, rh.h.src_node, rh.h.src_sap}, rh.seq, rh.h.opc);
        return true;
    }
    if (rh.h.msg_type == remote_flush || rh.h.msg_type == remote_flushed) {
        remote_msg_free(m);
        if (!genuine) {
            counters().forged.fetch_add(1);
        } else if (rh.h.msg_type == remote_flushed) {
            // Tokens start again in every process, and an answer meant for a sender that
            // died waits for its node's endpoint, which a new process may have bound since:
            // only the stream that flushed, to the node that answers, is answered.
            std::lock_guard<std::mutex> lock(s.flush_mu);
            for (io_state::flush_wait *w : s.flush_waits) {
                if (w->token == rh.h.msg_id && w->epoch == rh.epoch && w->node == rh.h.src_node)
                    w->answered = true;
            }
            s.flush_cv.notify_all();
        } else {
            pending_flush(s);
            // Numbers missing at the end of the stream were lost as well.
            auto it = s.streams.find(
                stream_key{rh.domain_hash, rh.h.src_node, rh.h.src_sap, rh.h.dst_node});
            if (it != s.streams.end() && it->second.epoch == rh.epoch && rh.seq > it->second.seq) {
                const uint64_t lost = rh.seq - it->second.seq;
                it->second.seq = rh.seq;
                counters().lost.fetch_add(lost);
                std::shared_ptr<remote_box> last =
                    box_find(s, rh.domain_hash, {rh.h.dst_node, it->second.last_sap});
                if (last)
                    notice_push(s, *last, tarn_addr{rh.h.src_node, rh.h.src_sap},
                                TARN_LOST_MESSAGES, lost);
            }
            // Everything the queue sent before is in the inboxes now: say so.
            remote_hdr answer = rh;
            answer.h.msg_type = remote_flushed;
            answer.seq = 0;
            answer.h.src_node = sv.node;
            answer.h.src_sap = 0;
            answer.h.dst_node = rh.h.src_node;
            answer.h.dst_sap = rh.h.src_sap;
            try {
                s.acks.push_back({rh.h.src_node, answer, monotonic_ns() + ack_wait_ns});
            } catch (const std::bad_alloc &) {
            }
        }
        return true;
    }
    std::shared_ptr<remote_box> box = box_get(s, rh.domain_hash, {rh.h.dst_node, rh.h.dst_sap});
    if (!genuine) {
        counters().forged.fetch_add(1);
        if (box)
            box->discarded.fetch_add(1);
        remote_msg_free(m);
        return true;
    }
    // Numbers are checked for every genuine message, so that a queue that opens later
    // is not told of a gap that was never its.
    stream_state &st =
        s.streams[stream_key{rh.domain_hash, rh.h.src_node, rh.h.src_sap, rh.h.dst_node}];
    uint64_t lost = 0;
    if (st.epoch != rh.epoch) {
        // A new stream, or the first we hear of one: what came before is not ours to judge.
        st.epoch = rh.epoch;
    } else if (rh.seq <= st.seq) {
        // Numbers never go back within a stream.
        counters().malformed.fetch_add(1);
        remote_msg_free(m);
        return true;
    } else {
        lost = rh.seq - st.seq - 1;
    }
    st.seq = rh.seq;
    st.last_sap = rh.h.dst_sap;
    if (!box) {
        counters().no_queue.fetch_add(1);
        credit_back(s, rh);
        remote_msg_free(m);
        return true;
    }
    if (lost != 0) {
        counters().lost.fetch_add(lost);
        notice_push(s, *box, tarn_addr{rh.h.src_node, rh.h.src_sap}, TARN_LOST_MESSAGES, lost);
    }
    remote_entry e;
    e.rh = rh;
    if (rh.h.payload_len != 0) {
        e.msg = m;
        m = nullptr;
    }
    remote_msg_free(m);
    try {
        s.pending.push_back(e);
    } catch (const std::bad_alloc &) {
        remote_msg_free(e.msg);
        counters().no_queue.fetch_add(1);
        credit_back(s, rh);
        return true;
    }
    return true;
}

// Answers one authentication request: a peer is taken when its key (or, in plain mode,
// its address) is one of the table's; its key becomes the messages' User-Id.
void zap_answer(io_state &s)
{
    zmq_msg_t parts[8];
    int n = 0;
    bool more = true;
    while (more && n < 8) {
        zmq_msg_init(&parts[n]);
        if (zmq_msg_recv(&parts[n], s.zap, 0) < 0) {
            zmq_msg_close(&parts[n]);
            break;
        }
        more = zmq_msg_more(&parts[n]) != 0;
        ++n;
    }
    while (more) {
        zmq_msg_t extra;
        zmq_msg_init(&extra);
        more = zmq_msg_recv(&extra, s.zap, 0) >= 0 && zmq_msg_more(&extra) != 0;
        zmq_msg_close(&extra);
    }
    auto text = [&](int i) {
        return i < n ? std::string(static_cast<const char *>(zmq_msg_data(&parts[i])),
                                   zmq_msg_size(&parts[i]))
                     : std::string();
    };
    const std::string request_id = text(1);
    const std::string address = text(3);
    const std::string domain = text(2);
    const std::string mechanism = text(5);
    std::string user;
    bool ok = false;
    if (s.table->plain && mechanism == "NULL") {
        for (const node_entry &e : s.table->nodes)
            ok = ok || e.address == address;
    } else if (!s.table->plain && mechanism == "CURVE" && n >= 7 &&
               zmq_msg_size(&parts[6]) == key_bytes) {
        for (const node_entry &e : s.table->nodes) {
            if (!ok && std::memcmp(e.key, zmq_msg_data(&parts[6]), key_bytes) == 0) {
                ok = true;
                user = e.key_z85;
            }
        }
    }
    for (int i = 0; i < n; ++i)
        zmq_msg_close(&parts[i]);
    if (!ok)
        counters().peers_refused.fetch_add(1);
    else if (domain == "tarn")
        s.guard.authenticated(address);
    const std::string reply[] = {
        "1.0", request_id, ok ? "200" : "400", ok ? "OK" : "not a node of the table", user, ""};
    for (size_t i = 0; i < 6; ++i)
        zmq_send(s.zap, reply[i].data(), reply[i].size(), i + 1 < 6 ? ZMQ_SNDMORE : 0);
}

void *io_main(void *arg)
{
    io_state &s = *static_cast<io_state *>(arg);
    std::vector<zmq_pollitem_t> items;
    // What each poll item is: -1 the wake-up, -2 the handler, else a serve (pull or its
    // monitor) or a link's monitor.
    struct what {
        serve *sv;
        link *l;
        bool mon;
    };
    std::vector<what> whats;
    uint32_t seen_gen = ~0u;
    const int64_t beat_ns = int64_t{heartbeat_ms()} * 1000000;
    int64_t next_beat = monotonic_ns() + beat_ns;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.gen != seen_gen) {
                seen_gen = s.gen;
                items.clear();
                whats.clear();
                items.push_back({nullptr, s.wake, ZMQ_POLLIN, 0});
                whats.push_back({nullptr, nullptr, false});
                items.push_back({s.zap, 0, ZMQ_POLLIN, 0});
                whats.push_back({nullptr, nullptr, false});
                for (auto &sv : s.serves) {
                    if (sv->pull != nullptr) {
                        items.push_back({sv->pull, 0, ZMQ_POLLIN, 0});
                        whats.push_back({sv.get(), nullptr, false});
                    }
                    if (sv->monitor != nullptr) {
                        items.push_back({sv->monitor, 0, ZMQ_POLLIN, 0});
                        whats.push_back({sv.get(), nullptr, true});
                    }
                }
                for (auto &l : s.links) {
                    if (l->monitor != nullptr) {
                        items.push_back({l->monitor, 0, ZMQ_POLLIN, 0});
                        whats.push_back({nullptr, l.get(), true});
                    }
                }
            }
        }
        // Answers that wait for a connection, and losses to tell, are looked at again soon.
        if (s.credits_waiting.load())
            credits_collect(s);
        if (!s.acks.empty())
            acks_send(s);
        const bool waiting = !s.acks.empty() || s.sessions.draining() || s.relinks_due != 0;
        const int64_t to_beat = (next_beat - monotonic_ns()) / 1000000;
        const int beat_ms = to_beat <= 0 ? 0 : static_cast<int>(to_beat) + 1;
        int r = zmq_poll(items.data(), static_cast<int>(items.size()),
                         waiting && beat_ms > 20 ? 20 : beat_ms);
        if (monotonic_ns() >= next_beat) {
            heartbeats(s);
            next_beat = monotonic_ns() + beat_ns;
        }
        if (!s.acks.empty())
            acks_send(s);
        if (s.sessions.draining())
            lost_due_tell(s);
        if (s.relinks_due != 0)
            relinks_try(s);
        if (r <= 0)
            continue;
        for (size_t i = 0; i < items.size(); ++i) {
            if ((items[i].revents & ZMQ_POLLIN) == 0)
                continue;
            if (i == 0) {
                uint64_t v;
                (void)!read(s.wake, &v, sizeof v);
            } else if (i == 1) {
                zap_answer(s);
            } else if (whats[i].mon) {
                monitor_read(s, items[i].socket, whats[i].l);
            } else {
                // A burst, so that one busy sender does not keep the monitors waiting.
                for (int k = 0; k < 64; ++k) {
                    if (!pull_read(s, *whats[i].sv))
                        break;
                }
                pending_flush(s);
            }
        }
    }
    return nullptr;
}

io_state *io_get() noexcept
{
    return g_io.load(std::memory_order_acquire);
}

} // namespace

int io_start() noexcept
{
    std::lock_guard<std::mutex> lock(start_mu);
    if (io_get() != nullptr && g_io_pid == getpid())
        return 0;
    int err = 0;
    const node_table *t = nodes_get(&err);
    if (t == nullptr)
        return err != 0 ? err : EINVAL;
    nodes_freeze();
    static bool atfork_set = false;
    if (!atfork_set) {
        atfork_set = true;
        (void)pthread_atfork(nullptr, nullptr, io_forget);
    }
    // Never freed: the thread serves the process until it ends.
    auto *s = new (std::nothrow) io_state;
    if (s == nullptr)
        return ENOMEM;
    s->table = t;
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->ctx = zmq_ctx_new();
    if (s->wake < 0 || s->ctx == nullptr) {
        err = s->wake < 0 ? errno : ENOMEM;
        if (s->wake >= 0)
            close(s->wake);
        delete s;
        return err;
    }
    zmq_ctx_set(s->ctx, ZMQ_IO_THREADS, 1);
    zmq_ctx_set(s->ctx, ZMQ_BLOCKY, 0);
    // The handler is bound before any endpoint, so that no peer is taken unchecked.
    s->zap = zmq_socket(s->ctx, ZMQ_REP);
    if (s->zap == nullptr || zmq_bind(s->zap, "inproc://zeromq.zap.01") != 0) {
        err = zmq_errno();
        return err != 0 ? err : EIO;
    }
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    err = pthread_create(&th, &attr, io_main, s);
    pthread_attr_destroy(&attr);
    if (err != 0)
        return err;
    pthread_setname_np(th, "tarn-remote");
    g_io_pid = getpid();
    g_io.store(s, std::memory_order_release);
    return 0;
}

int io_box_add(const std::shared_ptr<remote_box> &box) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return EIO;
    std::lock_guard<std::mutex> lock(s->mu);
    try {
        s->boxes.push_back(box);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

void io_box_remove(const remote_box &box) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s->mu);
    for (size_t i = 0; i < s->boxes.size(); ++i) {
        if (s->boxes[i].get() == &box) {
            s->boxes[i] = std::move(s->boxes.back());
            s->boxes.pop_back();
            break;
        }
    }
}

namespace {

// Binds the endpoint of sv's node; 0 or an errno. Under s.mu.
int serve_bind(io_state &s, serve &sv)
{
    const node_entry *n = node_find(*s.table, sv.node);
    if (n == nullptr)
        return EINVAL;
    if (!s.table->plain && std::memcmp(n->key, s.table->secret_public, key_bytes) != 0)
        return EKEYREJECTED;
    void *pull = zmq_socket(s.ctx, ZMQ_PULL);
    if (pull == nullptr)
        return ENOMEM;
    common_options(pull);
    const int hwm = hwm_msgs;
    // A peer that sends more than a message can hold is cut off; CURVE's frame around a
    // message adds a few dozen bytes.
    const int64_t max_part = static_cast<int64_t>(sizeof(remote_hdr) + TARN_MAX_PAYLOAD + 256);
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(pull, ZMQ_MAXMSGSIZE, &max_part, sizeof max_part);
    zmq_setsockopt(pull, ZMQ_ZAP_DOMAIN, "tarn", 4);
    // A peer that connects and never greets holds a descriptor until then.
    const int handshake_ms = guard_handshake_ms();
    zmq_setsockopt(pull, ZMQ_HANDSHAKE_IVL, &handshake_ms, sizeof handshake_ms);
    if (!s.table->plain) {
        const int one = 1;
        zmq_setsockopt(pull, ZMQ_CURVE_SERVER, &one, sizeof one);
        zmq_setsockopt(pull, ZMQ_CURVE_SECRETKEY, s.table->secret, key_bytes);
    }
    void *mon = monitor_make(s, pull);
    if (zmq_bind(pull, n->bind.c_str()) != 0) {
        int err = zmq_errno();
        if (mon != nullptr)
            zmq_close(mon);
        zmq_close(pull);
        return err;
    }
    sv.pull = pull;
    sv.monitor = mon;
    ++s.gen;
    return 0;
}

} // namespace

int io_serve(const node_table &t, uint32_t node) noexcept
{
    (void)t;
    io_state *s = io_get();
    if (s == nullptr)
        return EIO;
    std::lock_guard<std::mutex> lock(s->mu);
    serve *sv = nullptr;
    for (auto &e : s->serves) {
        if (e->node == node)
            sv = e.get();
    }
    if (sv == nullptr) {
        if (s->local_count.load() >= max_local_nodes)
            return ENOSPC;
        std::unique_ptr<serve> fresh(new (std::nothrow) serve);
        if (!fresh)
            return ENOMEM;
        fresh->node = node;
        try {
            s->serves.push_back(std::move(fresh));
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
        sv = s->serves.back().get();
        const int at = s->local_count.load();
        s->local_nodes[at].store(node);
        s->local_count.store(at + 1, std::memory_order_release);
        sv->err = serve_bind(*s, *sv);
        sv->tried_ns = monotonic_ns();
    } else if (sv->pull == nullptr && monotonic_ns() - sv->tried_ns >= rebind_ns) {
        sv->err = serve_bind(*s, *sv);
        sv->tried_ns = monotonic_ns();
    }
    if (sv->err == 0 && sv->pull != nullptr)
        wake(*s);
    return sv->pull != nullptr ? 0 : sv->err;
}

bool io_is_local_node(uint32_t node) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return false;
    const int n = s->local_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (s->local_nodes[i].load(std::memory_order_relaxed) == node)
            return true;
    }
    return false;
}

int io_send(uint32_t node, void **cache, const remote_hdr &rh, const iovec *payload, size_t count,
            uint32_t payload_len, uint32_t timeout_ms) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return EIO;
    // Links live as long as the process: a cached one stays valid.
    link *l = static_cast<link *>(*cache);
    if (l == nullptr) {
        std::lock_guard<std::mutex> lock(s->mu);
        l = link_get_locked(*s, node);
        *cache = l;
    }
    if (l == nullptr)
        return ENOMEM;
    // One message: our header, then the scatter list joined, the one copy a send makes.
    zmq_msg_t m;
    if (zmq_msg_init_size(&m, sizeof rh + payload_len) != 0)
        return ENOMEM;
    auto *at = static_cast<unsigned char *>(zmq_msg_data(&m));
    std::memcpy(at, &rh, sizeof rh);
    at += sizeof rh;
    for (size_t i = 0; i < count; ++i) {
        if (payload[i].iov_len != 0)
            std::memcpy(at, payload[i].iov_base, payload[i].iov_len);
        at += payload[i].iov_len;
    }
    int64_t wait_ms = timeout_ms > INT32_MAX ? INT32_MAX : timeout_ms;
    // A link that is not up is waited for without holding it, so that the receive thread
    // can make it again meanwhile (a reply to a process just heard from); what is left of
    // the time-out is then ZeroMQ's to wait for room.
    if (wait_ms != 0 && l->state.load() != up) {
        const int64_t deadline = monotonic_ns() + wait_ms * 1000000;
        {
            std::unique_lock<std::mutex> wait_lock(s->link_mu);
            s->link_cv.wait_for(wait_lock, std::chrono::milliseconds(wait_ms), [l] {
                const int st = l->state.load();
                return st == up || st == refused;
            });
        }
        const int64_t left = deadline - monotonic_ns();
        wait_ms = left <= 0 ? 0 : (left + 999999) / 1000000;
    }
    std::lock_guard<std::mutex> lock(l->mu);
    const int want = static_cast<int>(wait_ms);
    if (l->sndtimeo != want) {
        zmq_setsockopt(l->push, ZMQ_SNDTIMEO, &want, sizeof want);
        l->sndtimeo = want;
    }
    int rc;
    do {
        rc = zmq_msg_send(&m, l->push, want == 0 ? ZMQ_DONTWAIT : 0);
    } while (rc < 0 && zmq_errno() == EINTR);
    if (rc >= 0)
        return 0;
    const int err = zmq_errno();
    zmq_msg_close(&m);
    if (err != EAGAIN)
        return err;
    switch (l->state.load()) {
    case up:
        return EAGAIN;
    case refused:
        return EACCES;
    default:
        return EHOSTUNREACH;
    }
}

void io_credits_give(const remote_box &box, const std::vector<credit_taken> &due) noexcept
{
    io_state *s = io_get();
    if (s == nullptr || due.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(s->credit_mu);
        for (const credit_taken &t : due) {
            try {
                s->credits_given.push_back(
                    credit_make(box.domain_hash, box.addr, t.node, t.epoch, t.bytes, t.msgs));
            } catch (const std::bad_alloc &) {
                break;
            }
        }
    }
    s->credits_waiting.store(true);
    wake(*s);
}

bool io_credit_take(uint64_t domain, tarn_addr dest, uint32_t len, uint32_t timeout_ms) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return true;
    const int64_t deadline = timeout_ms == 0 ? 0 : monotonic_ns() + int64_t{timeout_ms} * 1000000;
    return s->credits.take({domain, dest.node, dest.sap}, len, deadline);
}

void io_credit_return(uint64_t domain, tarn_addr dest, uint32_t len) noexcept
{
    if (io_state *s = io_get())
        s->credits.give_back({domain, dest.node, dest.sap}, len);
}

bool io_flush(uint32_t node, uint64_t last_seq, const remote_box &box, uint32_t timeout_ms) noexcept
{
    io_state *s = io_get();
    if (s == nullptr)
        return false;
    uint32_t token = s->flush_seq.fetch_add(1) + 1;
    if (token == 0)
        token = s->flush_seq.fetch_add(1) + 1;
    remote_hdr rh{};
    rh.h.magic = TARN_WIRE_MAGIC;
    rh.h.version = TARN_WIRE_VERSION;
    rh.h.msg_type = remote_flush;
    rh.h.msg_id = token;
    rh.h.src_node = box.addr.node;
    rh.h.src_sap = box.addr.sap;
    rh.h.dst_node = node;
    rh.h.timestamp_ns = realtime_ns();
    rh.epoch = box.epoch;
    rh.seq = last_seq;
    rh.domain_hash = box.domain_hash;
    rh.marker = remote_magic;
    // A node whose connection went takes nothing more: there is nothing to wait for.
    link *l = nullptr;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        l = link_get_locked(*s, node);
    }
    // (Sends that went were on a connection, whose event may not have been read yet.)
    auto gone = [l] {
        const int st = l->state.load();
        return st == down || st == refused;
    };
    if (l == nullptr || gone())
        return false;
    const int64_t deadline = deadline_after(timeout_ms);
    // Waiting before the flush goes, so that no answer comes before anyone looks for it.
    io_state::flush_wait w{box.epoch, token, node, false};
    {
        std::lock_guard<std::mutex> lock(s->flush_mu);
        try {
            s->flush_waits.push_back(&w);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    struct unwait {
        io_state &s;
        io_state::flush_wait *w;
        ~unwait()
        {
            std::lock_guard<std::mutex> lock(s.flush_mu);
            for (size_t i = 0; i < s.flush_waits.size(); ++i) {
                if (s.flush_waits[i] == w) {
                    s.flush_waits[i] = s.flush_waits.back();
                    s.flush_waits.pop_back();
                    break;
                }
            }
        }
    } unwait_at_exit{*s, &w};
    void *cache = l;
    if (io_send(node, &cache, rh, nullptr, 0, 0, timeout_ms) != 0)
        return false;
    std::unique_lock<std::mutex> lock(s->flush_mu);
    for (;;) {
        if (w.answered)
            return true;
        if (gone())
            return false;
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0)
            return false;
        s->flush_cv.wait_for(lock, std::chrono::nanoseconds(left));
    }
}

} // namespace tarn
