// The end-to-end benchmark: a sender (this process) and a receiver (a forked child) move the
// same bytes with plait over tarn and with the baselines, one job at a time.
#ifndef PLAIT_BENCH_E2E_H
#define PLAIT_BENCH_E2E_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include <tarn.h>

#include "data.h"
#include "zmq_tcp.h"

namespace bench {

// How a job moves its messages.
enum class method : uint32_t {
    plait,           // plait_send / plait_gather over tarn, its sockets (TARN_SHM=0)
    plait_z,         // plait_send_compressed / plait_payload_get over tarn
    stream,          // AF_UNIX stream, read straight into one reused buffer
    seqpacket,       // AF_UNIX SEQPACKET of 120004 bytes, one memcpy into a reused buffer
    seqpacket_fresh, // the same into a zeroed buffer allocated for every message
    zmq,             // ZeroMQ PUSH/PULL over ipc, zero-copy send
    zlib,            // bare zlib: level 9 deflate here, the result over the stream, inflate there
    ldeflate,        // bare libdeflate at the library's default level, as zlib above
    plait_z8,        // plait compressed, with 8 compression threads
    plait_shm,       // plait over tarn's shared memory (TARN_SHM unset), by the peer processes
    ring,            // a bare shared-memory ring: a copy into its slot, one into a reused buffer
    ring_fresh,      // the same into a zeroed buffer allocated for every message
    zmq_tcp,         // ZeroMQ PUSH/PULL over loopback TCP, in 120004-byte messages
    zmq_tcp_curve,   // the same with CURVE
    plait_tcp,       // plait over the transport's remote nodes on loopback TCP, plain
    plait_tcp_curve, // the same with CURVE
};

// The level bare libdeflate runs at: the library's default.
inline constexpr int ldeflate_level = 6;

const char *method_name(method m);
// A short name without spaces or commas, for CSV files.
const char *method_id(method m);

// One measurement: count messages of msg_size bytes.
struct job {
    method how;
    data_kind data;
    uint32_t msg_size;
    uint32_t count;
    uint32_t seq;      // varies the bytes of every message between jobs
    uint32_t pingpong; // 1: the receiver answers each message before the next is sent
};

// Message i of a ping-pong job, as a job of its own that both sides run.
inline job pingpong_message(const job &j, uint32_t i)
{
    return job{j.how, j.data, j.msg_size, 1, j.seq + i, 0};
}

// What the receiver reports after a job.
struct job_result {
    int32_t ok;
    int64_t end_ns;    // CLOCK_MONOTONIC when the last message was released
    int64_t verify_ns; // time spent checking payloads, not counted
    int64_t access_ns; // compressed jobs: time in plait_payload_get, or in inflate
    int64_t shm_held;  // plait, 16 MiB and more: shared memory resident with a message held
    char error[120];
};

// The bytes every message is taken from: reference data of both kinds, long enough for
// the largest message at any start offset below offset_span.
struct dataset {
    std::vector<uint8_t> text;
    std::vector<uint8_t> random;
    const std::vector<uint8_t> &of(data_kind k) const
    {
        return k == data_kind::text ? text : random;
    }
};
constexpr uint32_t offset_span = 1u << 20;

// The reference data for messages of up to largest bytes, the same in every process.
inline dataset dataset_make(uint32_t largest)
{
    return {text_make(largest + offset_span, 1), random_make(largest + offset_span, 2)};
}

// The start of message i of a job within its reference data: different for every message
// and job, so that a buffer that kept old bytes fails the check.
inline const uint8_t *message_bytes(const dataset &d, const job &j, uint32_t i)
{
    uint64_t off = (uint64_t{j.seq} * 7919u + uint64_t{i} * 65537u) % offset_span;
    return d.of(j.data).data() + off;
}

struct ring;

// The endpoints both sides know; the names carry the parent's pid.
struct endpoints {
    tarn_addr receiver{1, 100};
    tarn_addr sender{2, 200};
    // Nodes that the node table names as remote, when the remote rows run.
    tarn_addr remote_receiver{11, 100};
    tarn_addr remote_sender{12, 200};
    bool remote = false;
    char stream_name[64]; // abstract AF_UNIX names, without the leading NUL
    char seqpacket_name[64];
    char zmq_endpoint[80];
    zmq_tcp_keys tcp_keys;
    ring *slots = nullptr; // the bare ring, mapped before the receiver is forked
};

// The endpoints of the run whose parent is run_pid, its transport domain set; no ring.
endpoints endpoints_of(long run_pid);

// The queues of plait over shared memory, opened by the peer processes.
inline constexpr tarn_addr shm_receiver{1, 101};
inline constexpr tarn_addr shm_sender{2, 201};

// A fresh image of this program (exec) with TARN_SHM unset, which serves the plait_shm jobs:
// the transport may read its setting once, when a process starts, so the processes that
// run everything else with TARN_SHM=0 cannot switch.
struct peer {
    pid_t pid = -1;
    int cmd_fd = -1; // jobs to it
    int res_fd = -1; // its answers
};
enum class peer_role { sender, receiver };
// Starts the peer of the run whose parent is run_pid, with the reference data for messages
// of up to largest bytes, and waits until it is ready; false with a message on stderr.
bool peer_start(peer_role role, long run_pid, uint32_t largest, peer &p);
// Ends it: EOF on its commands, then a wait.
void peer_stop(peer &p);
// The process started by peer_start (bench_e2e --peer ...); its exit status.
int peer_main(int argc, char **argv);

// What the sending peer answers to each job.
struct peer_reply {
    int32_t ok;
    int64_t start_ns; // its first call
    int64_t end_ns;   // its last call's return
    char error[160];
};

constexpr uint32_t plait_opcode = 7;
constexpr uint32_t seqpacket_hdr_len = 36;      // as plait's fragment header
constexpr uint32_t seqpacket_data_len = 119968; // as plait's fragment data
constexpr int io_timeout_ms = 60000;            // no single wait is longer

int64_t now_ns();
// The resident bytes of this process's shared-memory mappings (memfd, /dev/shm), the
// benchmark's own ring left out; 0 when they cannot be read.
uint64_t shared_resident_bytes();

// Waits up to 10 s for a child to end, then kills it.
void child_reap(pid_t child);
// Whole-buffer pipe and socket I/O with a time-out per wait; false on error or time-out.
bool read_full(int fd, void *buf, std::size_t len, int timeout_ms);
bool write_full(int fd, const void *buf, std::size_t len, int timeout_ms);
// An AF_UNIX socket of the type, listening on (or connected to) an abstract name; -1.
int unix_listen(int type, const char *name);
int unix_connect(int type, const char *name);

// What the receiver says once it is ready, after its first byte ('z' with ZeroMQ ipc).
struct rx_ready {
    zmq_tcp_ready tcp;
    uint8_t remote; // its queue on the remote receiver's node is open
};

// Whether the job goes over the transport's remote nodes.
inline bool method_remote(method m)
{
    return m == method::plait_tcp || m == method::plait_tcp_curve;
}

// The receiver process: serves jobs from cmd_fd, answers on result_fd, until EOF.
int receiver_main(const endpoints &ep, const dataset &data, int cmd_fd, int result_fd,
                  int stream_listener, int seqpacket_listener, long run_pid, uint32_t largest);
// The receiving peer of plait_shm: its queue only, jobs from cmd_fd until EOF.
int receiver_peer_main(const endpoints &ep, const dataset &data, int cmd_fd, int result_fd);

// The sending side of every method, opened once.
class sender {
  public:
    sender(const endpoints &ep, const dataset &data) : ep_(ep), data_(data) {}
    sender(const sender &) = delete;
    sender &operator=(const sender &) = delete;
    ~sender();
    // Opens the queue and, unless told otherwise, connects the sockets and starts the
    // plait_shm peer; false with a message on stderr.
    bool open(long run_pid, uint32_t largest, bool sockets = true);
    // Sends the job's messages; false with the reason in err.
    bool run(const job &j, char *err, std::size_t err_len);
    bool have_zmq() const { return zmq_sock_ != nullptr; }
    // The last job's first call and last return, when its peer ran it; false otherwise.
    bool peer_span(int64_t &start_ns, int64_t &end_ns) const;
    bool have_remote() const { return remote_q_ > 0; }
    // Connects the ZeroMQ TCP sockets to where the receiver bound them.
    void zmq_tcp_connect(const zmq_tcp_ready &where) { tcp_.connect(ep_.tcp_keys, where); }
    bool have_zmq_tcp(bool curve) const { return tcp_.has(curve); }
    // Time the last zlib job spent in deflate and in writing its results.
    int64_t deflate_ns() const { return deflate_ns_; }
    // The compressed bytes the last compressed job sent, without framing: the units' or the
    // bare streams'.
    uint64_t packed_bytes() const;

  private:
    bool zlib_send(const uint8_t *p, uint32_t len, bool ldeflate, char *err, std::size_t err_len);
    bool peer_run(const job &j, char *err, std::size_t err_len);

    const endpoints &ep_;
    const dataset &data_;
    tarn_q q_ = 0;
    tarn_q remote_q_ = 0;
    int stream_ = -1;
    int seqpacket_ = -1;
    void *zmq_ctx_ = nullptr;
    void *zmq_sock_ = nullptr;
    zmq_tcp_link tcp_;
    std::vector<uint8_t> packed_; // one deflated message
    int64_t deflate_ns_ = 0;
    uint64_t packed_bytes_ = 0;
    peer shm_;
    peer_reply shm_last_{}; // the answer to the last job it ran, ok 0 for none
};

// What one job measured, in nanoseconds, and the compressed bytes it sent.
struct job_times {
    int64_t elapsed_ns; // the sender's first call to the receiver's last release, checks out
    int64_t send_ns;    // the sender's calls (bare zlib and libdeflate: compression + writes)
    int64_t access_ns;  // compressed jobs: plait_payload_get, or the bare inflate
    uint64_t packed;
    int64_t shm_held; // see job_result
};

// Runs one job with the receiver; false with the reason on stderr, labelled.
bool job_time(sender &tx, int cmd_fd, int result_fd, const job &j, const char *label, job_times &t);

// Runs a ping-pong job: each message alone, the next sent once the receiver answered.
// Appends each message's one-way latency (the sender's first call to the receiver's release,
// checks out) to lat_ns; false with the reason on stderr.
bool pingpong_time(sender &tx, int cmd_fd, int result_fd, const job &j, const char *label,
                   std::vector<int64_t> &lat_ns);

} // namespace bench

#endif
