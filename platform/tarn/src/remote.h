// Internals of tarn's remote nodes: the node table, the per-queue inbox that the receive
// thread fills, and the calls the local code makes into the remote path.
#ifndef TARN_REMOTE_H
#define TARN_REMOTE_H

#include "internal.h"
#include "remote_credit.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

// ---- the node table (nodes.cpp) ----
constexpr size_t key_bytes = 32;
constexpr size_t z85_key_len = 40;

struct node_entry {
    uint32_t node = 0;
    std::string endpoint; // "tcp://HOST:PORT" as written
    std::string bind;     // "tcp://ADDRESS:PORT": what the serving process binds
    std::string address;  // HOST resolved to dotted IPv4: what its peers connect from
    bool has_key = false;
    unsigned char key[key_bytes] = {};
    char key_z85[z85_key_len + 1] = {};
};

struct node_table {
    bool plain = false;
    bool has_secret = false;
    unsigned char secret[key_bytes] = {};
    unsigned char secret_public[key_bytes] = {};
    std::vector<node_entry> nodes;
    ~node_table();
};

// The process's node table: loaded from TARN_NODES on first use unless tarn_nodes_load
// came first; null when there is none. *err gets the errno of a bad TARN_NODES (else 0).
const node_table *nodes_get(int *err) noexcept;
// The table's entry for node, or null.
const node_entry *node_find(const node_table &t, uint32_t node) noexcept;
// Marks the table as in use: tarn_nodes_load refuses to replace it from now on.
void nodes_freeze() noexcept;
// In a forked child, which has no remote side yet: the table may be replaced again.
void nodes_thaw() noexcept;

// ---- wire ----
constexpr uint32_t remote_magic = 0x52524154u; // "TARR" read as little-endian bytes
// Control messages of the remote path, never delivered: a closing queue's flush, which
// the receiving process answers once everything before it is in its queues' inboxes.
// msg_id is the flush's token; a flush's seq is the last number of its stream, an
// answer's is 0.
constexpr uint8_t remote_flush = 0x20;
constexpr uint8_t remote_flushed = 0x21;
// A receiving queue's credit (remote_credit.h), from its process to a sending process:
// src is the queue, rr_token the sending process's session, seq the bytes and opc the
// messages it gives back; epoch is the queue's stream (its process's session).
constexpr uint8_t remote_credit = 0x22;
// A heartbeat, from a process to each process it has a session with, every heartbeat
// interval: its epoch is the sender's stream epoch base (its session).
constexpr uint8_t remote_heartbeat = 0x23;

// The first part of a remote message: our header, then what the remote path adds.
struct remote_hdr {
    tarn_wire_hdr h;
    uint64_t epoch;       // the sending queue's stream: new on every open
    uint64_t seq;         // its messages to the destination's node, from 1
    uint64_t domain_hash; // queues of different domains never meet
    uint32_t marker;      // remote_magic
    uint32_t reserved;    // 0
};
static_assert(sizeof(remote_hdr) == 96);

// ---- per-queue inbox (remote_recv.cpp) ----
// A message the receive thread took for a queue: its header and its payload, a
// zmq_msg_t on the heap (null for an empty one) that the slot keeps until released.
struct remote_entry {
    remote_hdr rh;
    void *msg = nullptr;
    tarn_peer_lost lost{}; // the payload of a TARN_MSG_PEER_LOST
};

// What the receive thread shares with a queue on a node of the table: filled by the
// thread, emptied by the queue's thread, each under mu.
struct remote_box {
    std::mutex mu;
    bool open = true;
    int ready = -1; // eventfd: readable while entries is not empty
    std::deque<remote_entry> entries;
    // Entries the queue's thread took over in one go, served from here without the lock;
    // the queue's thread only. ready stays readable while either holds some.
    std::deque<remote_entry> taken;
    std::vector<uint32_t> talked; // remote nodes the queue sent to or heard from
    // What the queue's thread took of each sending process and has not given back; the
    // queue's thread only.
    std::vector<credit_taken> credits;
    std::atomic<uint32_t> discarded{0};
    uint64_t bytes = 0; // payload bytes in entries
    tarn_addr addr{};
    uint64_t domain_hash = 0;
    // Sending, by the queue's thread only.
    uint64_t epoch = 0;
    bool served = false; // the queue's node is bound in this process
    // Per destination node: the last number used, and the process's connection to it.
    struct dest_stream {
        uint32_t node;
        uint64_t seq;
        void *link;
    };
    std::vector<dest_stream> seqs;
    ~remote_box();
};

// Appends es[0..n) in order (taking their messages); how many, fewer when the queue
// closed (none) or memory ran out.
size_t box_push_many(remote_box &box, remote_entry *es, size_t n) noexcept;
// Appends an entry (taking its message); false when the queue closed.
bool box_push(remote_box &box, remote_entry &&e) noexcept;
// Notes that the queue talks to node; under box.mu.
void box_talked(remote_box &box, uint32_t node) noexcept;
// ---- connections that have not authenticated yet (remote_guard.cpp) ----
// How long a peer that connects to an endpoint we serve has to authenticate.
int guard_handshake_ms() noexcept;
// The port of a "tcp://HOST:PORT" endpoint; 0 when it has none.
uint16_t endpoint_port(const std::string &endpoint) noexcept;

// The receive thread's account of the connections to our endpoints that have not
// authenticated, by source address; the thread's own.
class conn_guard {
  public:
    // A connection accepted on fd at our port: counted, or cut at once when its source
    // or all sources hold as many as they may, or few descriptors are left.
    void accepted(int fd, uint16_t port) noexcept;
    // The connection on fd went.
    void gone(int fd) noexcept;
    // A peer from source (its address as the authentication request gives it) passed.
    void authenticated(const std::string &source) noexcept;

  private:
    struct entry {
        int fd;
        std::string source;
        int64_t since_ns;
    };
    // Drops what the handshake time-out has settled.
    void expire(int64_t now) noexcept;
    std::vector<entry> pending_; // accepted, not authenticated yet
    std::vector<entry> credits_; // authenticated before their acceptance was read
};

// ---- the receive thread and its sockets (remote_io.cpp) ----
// Starts ZeroMQ and the receive thread once per process; 0 or an errno.
int io_start() noexcept;
// Registers a queue's inbox with the receive thread.
int io_box_add(const std::shared_ptr<remote_box> &box) noexcept;
void io_box_remove(const remote_box &box) noexcept;
// Makes sure this process serves node n (binds its endpoint); 0 or an errno
// (EADDRINUSE when another process serves it here).
int io_serve(const node_table &t, uint32_t node) noexcept;
// True when this process has opened a queue on node (served or not).
bool io_is_local_node(uint32_t node) noexcept;
// Sends the message (our header, then the payload) to node, waiting up to timeout_ms (0:
// not at all) for room; 0 or an errno.
// *link caches the connection to node between calls (null at first).
int io_send(uint32_t node, void **link, const remote_hdr &rh, const iovec *payload, size_t count,
            uint32_t payload_len, uint32_t timeout_ms) noexcept;

// Sends a flush from box's queue to node, carrying the last number the queue used there
// (so that the receiver finds messages lost at the end too), and waits up to timeout_ms
// for its answer: true when everything the queue sent there before reached the receiving
// process.
bool io_flush(uint32_t node, uint64_t last_seq, const remote_box &box,
              uint32_t timeout_ms) noexcept;

// Sends this process's credits to the senders of box's queue: what it took of them (the
// queue's thread; the receive thread sends them).
void io_credits_give(const remote_box &box, const std::vector<credit_taken> &due) noexcept;
// Takes room for a message of len bytes to the queue at dest, waiting up to timeout_ms:
// false when the queue gave no credit in time. io_credit_return gives it back.
bool io_credit_take(uint64_t domain, tarn_addr dest, uint32_t len, uint32_t timeout_ms) noexcept;
void io_credit_return(uint64_t domain, tarn_addr dest, uint32_t len) noexcept;

// Counters of tarn_remote_counts.
struct remote_counters {
    std::atomic<uint64_t> peers_refused{0};
    std::atomic<uint64_t> forged{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> no_queue{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> peers_lost{0};
    std::atomic<uint64_t> unconfirmed{0};
};
remote_counters &counters() noexcept;

// The hash of a domain prefix ("tarn/<domain>/").
uint64_t domain_hash_of(const char *prefix, size_t len) noexcept;

} // namespace tarn

#endif
