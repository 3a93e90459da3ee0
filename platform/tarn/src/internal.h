// Internals of the tarn transport shared by its source files.
#ifndef TARN_INTERNAL_H
#define TARN_INTERNAL_H

#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fault_point.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarn {

constexpr uint32_t no_index = 0xFFFFFFFFu;
constexpr uint32_t max_user_iov = 1023; // IOV_MAX less our header entry
constexpr uint32_t default_timeout_ms = 5000;
constexpr uint32_t max_queues = 1024; // handle = generation * max_queues + index
constexpr uint32_t large_buf_size = TARN_WIRE_HDR_LEN + TARN_MAX_PAYLOAD;
// Payloads up to this size are copied out of the large receive buffer into a heap block of
// about their size: holding the buffer would cost more than twice their bytes (pool.cpp).
// Larger ones keep the buffer they arrived in.
extern const uint32_t copy_max;
// A payload of at least this size is received straight into a block of its class when the
// source's last one was of that class (rx_target); below it a copy costs less than a
// receive in three pieces.
constexpr uint32_t direct_min = 4096;
// Bytes of released copies that a queue keeps for the messages to come.
constexpr uint32_t copy_keep_bytes = uint32_t{1} << 20;
// What a queue keeps of released large buffers unless told otherwise: room for the
// fragments of a few of the largest messages, less in a 32-bit address space.
constexpr uint64_t default_pool_bytes =
    sizeof(void *) == 8 ? uint64_t{128} << 20 : uint64_t{64} << 20;
constexpr int max_domain_len = 64;
constexpr int dest_cache_size = 4;
// Connections a queue keeps to destinations, and from senders: beyond these, messages go
// by datagram.
constexpr uint32_t max_conns = 1024;
constexpr uint32_t max_peers = 1024;
// Sends by datagram after a destination refused a connection, before the next try.
constexpr uint32_t conn_retry_sends = 256;
// Messages taken from one connection in a row while others wait.
constexpr uint32_t rx_burst_max = 16;
constexpr int rx_batch = 16;

static_assert(sizeof(tarn_wire_hdr) == TARN_WIRE_HDR_LEN);
static_assert(offsetof(tarn_wire_hdr, payload_len) == 8);
static_assert(offsetof(tarn_wire_hdr, src_node) == 32);
static_assert(offsetof(tarn_wire_hdr, timestamp_ns) == 48);
static_assert(offsetof(tarn_wire_hdr, ha_seqno) == 56);
static_assert((max_queues & (max_queues - 1)) == 0);

// A descriptor that closes with its owner.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

struct free_deleter {
    void operator()(unsigned char *p) const noexcept { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char, free_deleter>;

// Heap blocks for the payloads copied out of large receive buffers, in size classes a
// quarter of a power of two apart from 128 bytes up, so that a block is at most 1.25 times
// its payload above the smallest class. Released blocks are kept for the payloads to come,
// up to copy_keep_bytes in all; the rest go back to the heap (pool.cpp).
class copy_pool {
  public:
    static constexpr uint8_t none = 0xFF; // a block that is not the pool's
    copy_pool() = default;
    copy_pool(const copy_pool &) = delete;
    copy_pool &operator=(const copy_pool &) = delete;
    ~copy_pool();
    // The class of the blocks that hold n bytes, 1 <= n <= copy_max.
    static uint8_t class_of(uint32_t n) noexcept;
    // The bytes of a block of class c.
    static uint32_t class_size(uint8_t c) noexcept;
    // A block of class c, or null on no memory.
    buffer take(uint8_t c) noexcept;
    // Returns a block of class c taken from this pool.
    void give(buffer b, uint8_t c) noexcept;
    uint32_t free_count() const { return free_count_; }
    static constexpr uint32_t classes = 38;

  private:
    unsigned char *free_[classes] = {}; // lists linked through the blocks' first bytes
    uint32_t free_bytes_ = 0;
    uint32_t free_count_ = 0;
};

// Large receive buffers (large_buf_size bytes) cut from slabs of pages that stay mapped;
// wholly free slabs beyond a byte limit go back to the system (pool.cpp). The pool owns
// every slab: a buffer taken from it is lent until given back, and the pool's end unmaps
// what is still lent.
class slab_pool {
  public:
    struct slab;
    // Buffers of one slab.
    static const uint32_t per_slab;
    // The share of a slab that one lent buffer keeps mapped.
    static const uint32_t buffer_cost;

    slab_pool() = default;
    slab_pool(const slab_pool &) = delete;
    slab_pool &operator=(const slab_pool &) = delete;
    ~slab_pool();
    // A buffer, or null on no memory.
    unsigned char *take() noexcept;
    // Returns a buffer taken from this pool; null is ignored.
    void give(unsigned char *b) noexcept;
    // Sets how many bytes of free buffers the pool keeps, giving back what is beyond.
    void limit_set(uint64_t bytes) noexcept;
    uint64_t limit() const { return limit_; }
    uint32_t free_count() const { return free_count_; }

  private:
    static unsigned char *buffer_at(slab *s, uint32_t i) noexcept;
    static slab *slab_of(unsigned char *p) noexcept;
    static void slab_unmap(slab *s) noexcept;
    slab *slab_map() noexcept;
    void slab_release(slab *s) noexcept;
    void list_push(slab *s) noexcept;
    void list_remove(slab *s) noexcept;

    slab *partial_ = nullptr; // slabs with free buffers, the last given back to first
    slab *all_ = nullptr;
    uint64_t limit_ = default_pool_bytes;
    uint32_t free_count_ = 0;
    uint32_t slabs_ = 0;
};

// A large buffer lent for one receive: back to its pool unless kept.
class pool_loan {
  public:
    explicit pool_loan(slab_pool &pool) : pool_(pool), p_(pool.take()) {}
    pool_loan(const pool_loan &) = delete;
    pool_loan &operator=(const pool_loan &) = delete;
    ~pool_loan() { pool_.give(p_); }
    unsigned char *get() const { return p_; }
    // Hands the buffer over to a slot, which gives it back when released.
    unsigned char *keep()
    {
        unsigned char *p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    slab_pool &pool_;
    unsigned char *p_;
};

// What the accessors report about a message.
struct msg_meta {
    uint32_t type = 0;
    uint32_t opc = 0;
    uint32_t msg_id = 0;
    uint32_t rr_token = 0;
    uint32_t sync_event = 0;
    uint32_t reason = 0;
    uint8_t opc_ver = 0;
    tarn_addr src{};
    tarn_addr dst{};
    int64_t timestamp_ns = 0;
    int64_t ha_seqno = 0;
    bool pub = false; // came on a connection to the public name: answered there
};

enum class slot_state : uint8_t { free, pending, held };

// A connection's shared-memory pool: the sender's (shm_pool.cpp) and the receiver's mapping
// of it (shm_ref.cpp), see shm.h.
struct shm_tx_pool;
struct shm_rx_pool;
struct shm_tx_free {
    void operator()(shm_tx_pool *p) const noexcept;
};
// A connection's message ring: the sender's mapping and the receiver's (ring.cpp).
struct ring_tx;
struct ring_rx;
struct ring_tx_free {
    void operator()(ring_tx *r) const noexcept;
};
struct ring_rx_free {
    void operator()(ring_rx *r) const noexcept;
};

// One entry of a queue's table of messages: a held record, or a received message kept
// for tarn_recv. The payload is in a heap block that the slot owns (a copy, or an
// in-process message's datagram) or else, past the header, in a large receive buffer.
struct slot {
    unsigned char *payload = nullptr;     // null for send records and empty payloads
    buffer heap;                          // the block that payload is in, when it is one
    uint8_t copy_class = copy_pool::none; // heap's class when it came from the copy pool
    slot_state state = slot_state::free;
    uint32_t payload_len = 0;
    uint32_t local_id = 0;      // 0 while free
    uint32_t next = no_index;   // free list or pending list
    void *remote_msg = nullptr; // the message from another host that holds payload
    msg_meta meta;
    // A payload in a sender's pool: the mapping that holds it, and its slot there.
    std::shared_ptr<shm_rx_pool> shm;
    uint32_t shm_slot = 0;
};

struct inbox;
struct remote_box;

// A destination a queue sent to: its socket name, and whether it was a queue of the
// sending thread when the queue table last changed.
struct dest_entry {
    tarn_addr addr{};
    socklen_t len = 0; // 0: the entry is unused
    uint32_t table_gen = 0;
    const void *thread = nullptr;
    pid_t pid = 0;
    tarn_q local = 0; // the queue of that thread at addr, or 0
    // Index in the queue's conns; -1: none to be had, -2: not looked up.
    int32_t conn = -2;
    // No queue of our user is there: messages go to the public name (public.cpp), on the
    // connection at pub_conn (-2: not looked up).
    bool pub = false;
    int32_t pub_conn = -2;
    sockaddr_un sun;
};

// A sender's connection to one destination (conn.cpp). The receiver takes the far end of
// a socket pair passed with a connect datagram and acknowledges it with one byte on it;
// the sender then sends a switch datagram and from there on sends only on the
// connection. Until the switch the receiver reads only its socket, so what went by
// datagram before is taken first.
enum class conn_state : uint8_t { none, pending, acked, active };
struct conn {
    tarn_addr addr{};
    int fd = -1;
    conn_state state = conn_state::none;
    uint32_t retry_after = 0; // sends by datagram before the next connect
    int timeout_ms = -1;      // the send time-out set on fd; -1: none yet
    bool pub = false;         // made to the public name of addr (public.cpp)
    // The pool that payloads above the threshold go by.
    std::unique_ptr<shm_tx_pool, shm_tx_free> shm{};
    // The message ring small messages go by; ring_tried: made once, or given up.
    std::unique_ptr<ring_tx, ring_tx_free> ring{};
    bool ring_tried = false;
};

// A connection from one sender, as the receiver keeps it: read only once switched to.
struct peer {
    int fd = -1; // -1: a free entry
    tarn_addr src{};
    uid_t uid = 0; // the user that sent the connect: what its messages are accepted as
    bool active = false;
    // Taken on the public listener: its first message names its sender, who is checked.
    bool pub = false;
    bool greeted = false;
    uint32_t gen = 0; // counts the entry's uses, so that a stale ready event is known
    uint8_t copy_class = copy_pool::none; // the block class for its next receive (rx_target)
    std::shared_ptr<shm_rx_pool> shm;     // the sender's pool as mapped here; null: none yet
    // The sender's message ring (null: none), and whether its messages come by it now.
    std::unique_ptr<ring_rx, ring_rx_free> ring;
    bool in_ring = false;
};

// The control message that carries a descriptor of the sending process, which a receiving
// socket asks for with SO_PASSPIDFD; older headers lack it.
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

constexpr uint64_t no_source = ~uint64_t{0};

struct queue {
    tarn_q handle = 0;
    tarn_addr addr{};
    // The datagram socket; for an in-process queue the eventfd that polls readable while
    // its inbox holds messages.
    int sock = -1;
    int epfd = -1;       // what tarn_fd_get hands out: the socket and kept_ready
    int kept_ready = -1; // eventfd, readable while messages are kept for tarn_recv
    int last_err = 0;
    uint32_t state = 0;
    uint32_t sync_timeout_ms = default_timeout_ms;
    uint32_t send_timeout_ms = default_timeout_ms;
    int rcv_timeout_ms = -1; // the socket's receive time-out (SO_RCVTIMEO); -1: none
    uint8_t sock_copy_class = copy_pool::none; // the block class for the socket's next receive
    bool allow_other_users = false;
    bool has_notify_peer = false;
    tarn_addr notify_peer{};
    uid_t euid = 0;
    const void *opener = nullptr; // identity of the thread that opened the queue
    pid_t opener_pid = 0;         // and its process: a forked child shares the socket
    uint32_t next_msg_id = 0;
    uint32_t next_local_id = 0;
    uint32_t live = 0;
    uint32_t discarded = 0;
    std::vector<std::pair<uint32_t, uint16_t>> options; // sorted by opcode
    // Shared memory (shm.h): payloads from shm_min bytes go by a connection's pool of up to
    // shm_pool_bytes. shm_mapped counts what the senders' pools map here, shm_tx_mapped what
    // our own pools map, each up to shm_mapped_max; both outlive the pools.
    uint32_t shm_min = UINT32_MAX;
    uint64_t shm_pool_bytes = 0;
    uint64_t shm_mapped = 0;
    uint64_t shm_tx_mapped = 0;
    uint64_t shm_mapped_max = 0;
    std::vector<slot> slots;
    uint32_t free_head = no_index;
    uint32_t kept_head = no_index;
    uint32_t kept_tail = no_index;
    slab_pool large;
    copy_pool copies;
    dest_entry dests[dest_cache_size];
    uint32_t dest_victim = 0;
    // "tarn/<domain>/": the start of in-process names and of public ones (public.cpp).
    char prefix[8 + max_domain_len];
    size_t prefix_len = 0;
    // "<runtime directory>/<domain>/": the start of the socket file names (dir.cpp).
    char path[sizeof(sockaddr_un::sun_path)] = {};
    size_t path_len = 0;
    int pub = -1; // the listener on the public name, where other users connect; -1: none
    struct iovec iov[max_user_iov + 1];
    // Connections to destinations (sending) and from senders (receiving), conn.cpp.
    std::vector<conn> conns;
    std::vector<peer> peers;
    uint32_t peers_open = 0;
    // Lookups of new destinations, with the table full, before the next search for entries
    // whose receiver is gone.
    uint32_t conn_sweep_after = 0;
    int rxep = -1;            // epoll of the socket and the peers, created with the first peer
    bool rx_switched = false; // a peer was switched to since the last look at the epoll
    // Where receiving goes on: a source (0: the socket, else a peer's id) and how many
    // were taken from it in a row, then the sources found ready by the last look.
    uint64_t rx_cur = no_source;
    uint32_t rx_burst = 0;
    uint64_t rx_ready[rx_batch];
    int rx_ready_n = 0;
    int rx_ready_pos = 0;
    // In-process queues (a domain named "mem:..."): messages are handed over in memory.
    bool in_process = false;
    std::shared_ptr<inbox> box; // set once the queue's name is registered
    // A queue on a node of the node table: what the remote receive thread hands it.
    std::shared_ptr<remote_box> remote;
    // Message rings (ring.cpp): the peers that have one; an eventfd in epfd, readable
    // while a ring may hold messages (made with the first ring); how long the next look
    // that finds the rings empty spins on them before they are told that we sleep.
    std::vector<uint32_t> ring_peers;
    int ring_ready = -1;
    bool ring_signalled = false;
    int64_t ring_spin_ns = 0;

    ~queue();
};

// ---- queue table (queue.cpp) ----
// The open queues by handle % max_queues; written under the table's lock.
extern std::atomic<queue *> queue_entries[max_queues];
// Counts every open and close, so that what was found out about the table can be reused
// while it is unchanged.
extern std::atomic<uint32_t> queue_table_gen;
// The process secret that seals records; set before the first queue opens.
extern std::atomic<uint32_t> record_secret;

// The open queue with this handle, or null.
inline queue *queue_get(tarn_q handle) noexcept
{
    if (handle <= 0)
        return nullptr;
    queue *q = queue_entries[static_cast<uint32_t>(handle) & (max_queues - 1)].load(
        std::memory_order_acquire);
    if (q == nullptr || q->handle != handle)
        return nullptr;
    return q;
}
// The identity of the calling thread.
const void *thread_self() noexcept;
// The id of this process, kept across calls (and renewed in a forked child).
pid_t process_id() noexcept;
// A queue of this process opened by the calling thread on addr in the domain of from;
// null when there is none.
queue *local_queue_find(const queue &from, tarn_addr addr) noexcept;
// The cached socket name of dest for sends from q, filled in on first use.
dest_entry &dest_get(queue &q, tarn_addr dest) noexcept;
// The queue of the calling thread at the destination of e, or null; found out again only
// when the queue table or the calling thread changed since the last time.
queue *dest_local(queue &q, dest_entry &e) noexcept;
// The environment variable name as a plain decimal number, else fallback.
uint64_t env_bytes(const char *name, uint64_t fallback) noexcept;
// Records err as the queue's last error and in errno; returns -1.
int fail(queue &q, int err) noexcept;
// For a handle that names no open queue: EBADF in errno; returns -1.
int not_open() noexcept;
// The socket name of addr in the queue's domain: its file in the runtime directory, or for
// an in-process queue "tarn/<domain>/<node>/<sap>".
void name_make(const queue &q, tarn_addr addr, sockaddr_un &sun, socklen_t &len) noexcept;
// True when from (from_len bytes) is the socket name of addr in the queue's domain.
bool name_is(const queue &q, tarn_addr addr, const sockaddr_un &from, socklen_t from_len) noexcept;
// Writes node and SAP as 8 lowercase hex digits each with sep between: 17 characters.
void addr_text(char *out, tarn_addr addr, char sep) noexcept;
// A fresh nonzero message id.
uint32_t msg_id_next(queue &q) noexcept;
uint16_t options_find(const queue &q, uint32_t opc) noexcept;

// ---- held messages (held.cpp) ----
// Index of a free slot (not yet taken), growing the table; no_index on no memory.
uint32_t slot_reserve(queue &q) noexcept;
// Takes the reserved slot: gives it a local id and the state.
void slot_take(queue &q, uint32_t index, slot_state state) noexcept;
// Frees a slot, returning its buffer to its pool.
void slot_release(queue &q, uint32_t index) noexcept;
// Makes a pending slot held and writes its record.
void slot_hold(queue &q, uint32_t index, tarn_msg *msg) noexcept;
// Writes the record of a held slot.
void record_write(const queue &q, uint32_t index, tarn_msg *msg) noexcept;
// The bytes of memory a live slot holds: its buffer's capacity and the slot itself.
uint32_t slot_footprint(const slot &s) noexcept;

// Record layout: bytes 0-3 seal, 4-7 local id (public), 8-11 queue handle, 12-15 slot
// index, 16 format, 17-28 zero.
constexpr unsigned char record_format = 1;

// The keyed check word of a record: garbage that happens to name a live slot is refused.
inline uint32_t record_seal(uint32_t handle, uint32_t index, uint32_t local_id) noexcept
{
    uint32_t h = (handle ^ record_secret.load(std::memory_order_relaxed)) * 0x9E3779B1u;
    h = (h ^ index) * 0x85EBCA77u;
    h = (h ^ local_id) * 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

// The held slot that msg refers to, with its queue; null when msg is not live. Every
// accessor calls this, so it reads the record once and touches only the queue table and
// the slot it names.
inline slot *record_resolve(const tarn_msg *msg, queue **qout,
                            uint32_t *index_out = nullptr) noexcept
{
    if (msg == nullptr)
        return nullptr;
    static constexpr unsigned char tail[13] = {record_format};
    uint32_t w[4];
    std::memcpy(w, msg->bytes, sizeof w);
    if (w[1] == 0 || std::memcmp(msg->bytes + 16, tail, sizeof tail) != 0 ||
        w[0] != record_seal(w[2], w[3], w[1]))
        return nullptr;
    queue *q = queue_get(static_cast<tarn_q>(w[2]));
    if (q == nullptr || w[3] >= q->slots.size())
        return nullptr;
    slot &s = q->slots[w[3]];
    if (s.state != slot_state::held || s.local_id != w[1])
        return nullptr;
    if (qout != nullptr)
        *qout = q;
    if (index_out != nullptr)
        *index_out = w[3];
    return &s;
}
// Releases every slot of the queue.
void slots_clear(queue &q) noexcept;

// ---- receiving (recv.cpp) ----
// Room for a sender's credentials plus a few descriptors, which we close: a peer that
// passes descriptors must not make us leak them.
constexpr size_t control_len = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int));
union control_buf {
    cmsghdr align;
    unsigned char bytes[control_len];
};
// A message header that receives one message into iov, its control data into control.
inline msghdr rx_header(iovec &iov, control_buf &control) noexcept
{
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.bytes;
    mh.msg_controllen = sizeof control.bytes;
    return mh;
}
// Closes the descriptors that one control message carries, from the skip-th on; how many
// it carries.
size_t cmsg_fds_close(const cmsghdr *c, size_t skip = 0) noexcept;
// Closes the descriptors of the control data: those passed, and the one of the sending
// process that the receiving end gives when its sender asked for that before passing it
// (conn.cpp). True when there were none.
bool control_clean(msghdr &mh) noexcept;
enum class rx { got, empty, error };
// Checks a received datagram: header, lengths, addresses and sender (the name it came
// from). True when it may be delivered, with its header in h.
bool datagram_check(const queue &q, const unsigned char *data, size_t n, const sockaddr_un &from,
                    socklen_t from_len, tarn_wire_hdr &h) noexcept;
// Copies what the accessors report from a checked header into the slot.
void slot_meta_set(slot &s, const tarn_wire_hdr &h) noexcept;
// Takes one well-formed datagram from the socket into a pending slot, without waiting;
// discards malformed ones. On error the reason is in *err. With wait set, a socket queue
// waits in the kernel up to its receive time-out (rcv_timeout_ms) for the first datagram,
// and only for that one: after a discard the rest is taken without waiting.
rx datagram_take(queue &q, uint32_t *index, int *err, bool wait = false) noexcept;
// Waits until the socket is readable or the deadline (monotonic ns, -1: none) passes;
// 0, ETIMEDOUT or another errno.
int socket_wait(queue &q, int64_t deadline_ns) noexcept;
// Appends a pending slot to the messages kept for tarn_recv.
void kept_push(queue &q, uint32_t index) noexcept;
// Moves every waiting datagram of the socket to the kept messages; the count moved.
uint32_t socket_drain(queue &q) noexcept;
// True for a response or reject to a synchronous send that nobody waits for any more.
bool is_late_response(const slot &s) noexcept;
// Discards a pending slot and counts it.
void discard(queue &q, uint32_t index) noexcept;

// Checks a message's header: lengths, type, id and destination. True when it may be
// delivered as far as the header tells, with the header in h; the sender is checked apart.
bool header_check(const queue &q, const unsigned char *data, size_t n, tarn_wire_hdr &h) noexcept;
// Takes one message from the queue's socket, as datagram_take does for a queue without
// peers; connect and switch datagrams are acted on here and not delivered. Unless nested
// (called from peers_take), a queue that has peers once a datagram was acted on goes on
// with peers_take.
rx socket_take(queue &q, uint32_t *index, int *err, bool wait, bool nested = false) noexcept;
// ---- sending (send.cpp) ----
// One sendmsg on sock, repeated when interrupted; 0 or an errno (EAGAIN for a full one).
int sendmsg_once(int sock, const msghdr &mh, int flags) noexcept;
// Sends the datagram of mh from the queue's socket, waiting for room as a send does (local:
// the destination when it is a queue of this thread); 0 or an errno.
int socket_send(queue &q, queue *local, msghdr &mh) noexcept;

// ---- connections (conn.cpp) ----
// The header of a connect or switch datagram from q to dest.
tarn_wire_hdr setup_hdr(const queue &q, tarn_addr dest, uint8_t type) noexcept;
// Closes a connection record's connection; retry_after sends go by datagram before the
// next one is made.
void conn_close(conn &c, uint32_t retry_after) noexcept;
// The index of the connection record for addr (made to its public name, or not), or -1.
int32_t conn_find(const queue &q, tarn_addr addr, bool pub) noexcept;
// The index of a fresh entry for a new destination; -1 when there is none to be had, -2
// when there was no memory (tried again on a later send). Once the table is full, an entry
// whose connection is gone is taken, and the destinations cached forget it: destinations
// that went away do not hold the table against those that come.
int32_t conn_entry_new(queue &q) noexcept;
// Sends iov[0..count) on an active connection, waiting for room up to the send time-out
// (local: the receiver when it is a queue of this thread, which nobody else empties: its
// waiting messages are moved to its kept list first); 0 or an errno.
int conn_write(queue &q, conn &c, queue *local, const iovec *iov, size_t count) noexcept;
// Makes fd a peer of the queue, from src as user uid (pub: taken on the public name, read
// from the start); its index, or -1 with fd closed when the queue takes no more.
int32_t peer_add(queue &q, int fd, tarn_addr src, uid_t uid, bool pub) noexcept;
// Sends iov[0..count) to e on the queue's connection to it when it has one or gets one
// now (local: the destination when it is a queue of this thread, which this thread empties
// when it is full); false when the message is to go by datagram, else true with 0 or an
// errno in *err.
bool conn_send(queue &q, dest_entry &e, queue *local, const iovec *iov, size_t count,
               int *err) noexcept;
// Takes the far end fd of a sender's connection from src, sent by user uid, checked to be
// a socket pair end, and acknowledges it; the descriptor is closed when it cannot be kept.
void peer_connect(queue &q, tarn_addr src, uid_t uid, int fd) noexcept;
// The sender at src switched to its connection: the receiver reads it from now on.
void peer_switch(queue &q, tarn_addr src) noexcept;
// Takes one message from the peers or the socket, whichever is ready, for a queue with
// peers; the results of datagram_take.
rx peers_take(queue &q, uint32_t *index, int *err) noexcept;
// Waits on the socket and the peers until one is readable or the deadline passes.
int peers_wait(queue &q, int wait_ms) noexcept;
// Closes every connection and peer of the queue.
void conns_close(queue &q) noexcept;

// Counts one more descriptor held for a connection, either way, in this process; false
// (nothing counted) when that would pass half the process's descriptor limit, which stays
// the application's.
bool conn_fd_take() noexcept;
// Gives back what conn_fd_take counted.
void conn_fd_give() noexcept;

// ---- the runtime directory (dir.cpp) ----
// Binds sock to q's socket file in the domain's directory of the runtime directory, each
// made 0700 where missing and checked to be a directory of this user that nobody else may
// write to; a file left by a queue whose process ended is taken over. 0 or an errno:
// EPERM (a directory of another user, or one that others may write to), ENOTDIR (a link
// or another file in its place), ENAMETOOLONG (the name would not fit a socket address),
// EINVAL (TARN_DIR is not an absolute path), EADDRINUSE (a queue is open on the name).
int queue_dir_bind(queue &q, const char *domain, size_t dlen, int sock) noexcept;
// Removes q's socket file, and the domain's directory when that leaves it empty.
void queue_dir_leave(queue &q) noexcept;

// ---- other users (public.cpp) ----
// The id of the public listener among the sources of a queue's receive epoll.
constexpr uint64_t pub_source = uint64_t{0xFFFFFFFFu} << 32;
// True when q exchanges messages with a queue of user uid: its own user's, any while it
// allows other users, and on sending also root's, who could read them anyway.
bool user_ok(const queue &q, uid_t uid, bool sending) noexcept;
// The public form of addr's name: "tarn/<domain>/<node>/<sap>" in the abstract namespace.
void abstract_name_make(const queue &q, tarn_addr addr, sockaddr_un &sun, socklen_t &len) noexcept;
// Listens on the queue's public name, where queues of other users connect; leaves none
// when another socket holds the name.
void pub_listen(queue &q) noexcept;
// Takes the connections waiting on the public listener: those of users the queue takes
// become peers, what came on the others is counted as refused and they are closed. True
// when a peer was added.
bool pub_accept(queue &q) noexcept;
// Checks the first message of a peer taken on the public name, which names its source:
// true (the peer's source set) when no queue of our own user is open at that address and
// no other user's holds its public name.
bool pub_greet(const queue &q, peer &p, const unsigned char *data, size_t n) noexcept;
// Sends iov[0..count) to the public name of e's destination, on a connection made and
// checked on first use; 0 or an errno: ECONNREFUSED (nobody listens there), EACCES (a
// queue of a user q does not send to), EADDRINUSE (q has no public name to send from),
// ENOBUFS (no connection to be had), EEXIST (ours_first, and a new connection found a
// queue of our user at the destination's file: nothing sent, that file reaches it), or
// what the connection's send gives.
int pub_send(queue &q, dest_entry &e, const iovec *iov, size_t count, bool ours_first) noexcept;
// Closes the public listener.
void pub_close(queue &q) noexcept;

// ---- in-process queues (mem.cpp) ----
// True for a domain whose queues stay in this process: its name starts with "mem:".
bool domain_in_process(const char *domain, size_t len) noexcept;
// Sets up an in-process queue: its descriptors and its inbox under its name; 0 or an
// errno (EADDRINUSE when the name is taken).
int inbox_open(queue &q) noexcept;
// Takes the queue's inbox off its name and frees the messages still in it.
void inbox_close(queue &q) noexcept;
// Hands the datagram iov[0..count) to the in-process queue at dest; 0 or an errno
// (ECONNREFUSED when no queue is open there).
int inbox_send(queue &q, tarn_addr dest, const iovec *iov, size_t count) noexcept;
// Takes the oldest well-formed message of the inbox into a pending slot, discarding
// malformed ones; the results of datagram_take.
rx inbox_take(queue &q, uint32_t *index, int *err) noexcept;

// ---- remote nodes (remote_*.cpp) ----
// Sets up the remote side of a queue just opened: on a node of the node table, an inbox
// and this process's endpoint for the node. 0 or an errno (a bad TARN_NODES).
int remote_attach(queue &q) noexcept;
// Takes the queue off the receive thread's list and frees what waits in its inbox.
void remote_detach(queue &q) noexcept;
// True when a message from q to dest goes to another host.
bool remote_dest(const queue &q, tarn_addr dest) noexcept;
// Sends iov[0..count) (our header first) from q to dest on another host; 0 or an errno.
int remote_send(queue &q, tarn_addr dest, const iovec *iov, size_t count) noexcept;
// Takes the oldest message of q's remote inbox into a pending slot; the results of
// datagram_take.
rx remote_take(queue &q, uint32_t *index, int *err) noexcept;
// The descriptor that polls readable while q's remote inbox holds messages.
int remote_fd(const queue &q) noexcept;
// Messages for q from other hosts that were thrown away.
uint32_t remote_discarded(const queue &q) noexcept;
// Frees the received message of a slot; its bytes of memory for the footprint.
void remote_msg_free(void *msg) noexcept;
uint32_t remote_msg_footprint(const void *msg) noexcept;

// Lets a spinning core breathe between tries.
inline void cpu_relax() noexcept
{
    for (int i = 0; i < 50; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

// ---- time ----
int64_t monotonic_ns() noexcept;
int64_t realtime_ns() noexcept;
// The monotonic deadline timeout_ms from now; -1 for a negative time-out.
int64_t deadline_after(int64_t timeout_ms) noexcept;

// ---- fault points (fault.cpp) ----
extern fault::point fault_points[TARN_FAULT_OP_COUNT];
inline fault::point &fault_of(tarn_fault_op op) noexcept
{
    return fault_points[op];
}
// True when op's fault point fires for a call on q (null for a handle that is not open):
// the chosen error goes to the queue's last error and errno, the result to *result.
bool queue_fault_hit(tarn_fault_op op, queue *q, int *result) noexcept;

} // namespace tarn

#endif
