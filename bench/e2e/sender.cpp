// The sending side of the end-to-end benchmark, and bare zlib on the same bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <vector>

#include <libdeflate.h>
#include <plait.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#ifdef PLAIT_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "e2e.h"
#include "ring.h"

namespace bench {

namespace {

// Gives a connected socket 4 MiB buffers and blocking time-outs.
void socket_tune(int fd)
{
    int bytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    // Only whole seconds are kept, so io_timeout_ms has to be at least 1000: a timeval of zero
    // would mean no time-out at all.
    timeval tv{io_timeout_ms / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Goes on after a partial write until all bytes are out. An interrupted write is repeated; another
// error, a time-out included, gives false, when part of the message may already be in the stream.
bool stream_write(int fd, const uint8_t *p, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// A message as SEQPACKET fragments of a 36-byte header and at most 119968 data bytes.
bool seqpacket_send(int fd, const uint8_t *p, uint32_t len)
{
    // Only the first 12 bytes are filled, with the fragment's length, its offset and the message's
    // length; the rest of the header stays zero.
    uint8_t hdr[seqpacket_hdr_len] = {};
    // For example, 250000 bytes leave as fragments of 119968, 119968 and 10064 bytes at offsets 0,
    // 119968 and 239936. An empty message sends nothing.
    for (uint32_t off = 0; off < len;) {
        uint32_t n = len - off < seqpacket_data_len ? len - off : seqpacket_data_len;
        std::memcpy(hdr, &n, 4);
        std::memcpy(hdr + 4, &off, 4);
        std::memcpy(hdr + 8, &len, 4);
        // Header and data are gathered into one record without a copy in between. The cast is
        // needed because iovec has no const form; sendmsg only reads the bytes.
        iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t *>(p + off), n}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        // With MSG_NOSIGNAL a closed receiver gives EPIPE as an error here instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent != static_cast<ssize_t>(sizeof hdr + n))
            return false;
        // Moved on only after a complete send, so that an interrupted one repeats the same
        // fragment.
        off += n;
    }
    return true;
}

} // namespace

// Also cleans up after an open that failed halfway: each member is checked before it is released.
sender::~sender()
{
#ifdef PLAIT_BENCH_HAVE_ZMQ
    if (zmq_sock_ != nullptr) {
        // Without linger, unsent messages are dropped at close; otherwise zmq_ctx_term could wait
        // for them. The socket must be closed before the context ends, because the term call
        // blocks while one is open.
        int zero = 0;
        zmq_setsockopt(zmq_sock_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(zmq_sock_);
    }
    if (zmq_ctx_ != nullptr)
        zmq_ctx_term(zmq_ctx_);
#endif
    peer_stop(shm_);
    if (stream_ >= 0)
        close(stream_);
    if (seqpacket_ >= 0)
        close(seqpacket_);
    // For queues 0 means none, whereas 0 is a valid file descriptor, hence the different tests.
    if (q_ > 0)
        tarn_close(q_);
    if (remote_q_ > 0)
        tarn_close(remote_q_);
}

// Opens the local queue first and, without sockets, nothing more. On false, whatever was opened
// stays in the members for the destructor.
bool sender::open(long run_pid, uint32_t largest, bool sockets)
{
    if (tarn_open(ep_.sender, &q_) != 0) {
        std::fprintf(stderr, "e2e: cannot open the sender's queue\n");
        return false;
    }
    if (!sockets)
        return true;
    if (!peer_start(peer_role::sender, run_pid, largest, shm_))
        return false;
    // A missing remote queue costs only the remote rows, so open goes on, with remote_q_ back at 0
    // so that the destructor does not close it.
    if (ep_.remote && tarn_open(ep_.remote_sender, &remote_q_) != 0) {
        std::fprintf(stderr, "e2e: cannot open the remote sender's queue; no remote rows\n");
        remote_q_ = 0;
    }
    stream_ = unix_connect(SOCK_STREAM, ep_.stream_name);
    seqpacket_ = unix_connect(SOCK_SEQPACKET, ep_.seqpacket_name);
    if (stream_ < 0 || seqpacket_ < 0) {
        std::fprintf(stderr, "e2e: cannot connect to the receiver: %s\n", std::strerror(errno));
        return false;
    }
    socket_tune(stream_);
    socket_tune(seqpacket_);
#ifdef PLAIT_BENCH_HAVE_ZMQ
    // ZeroMQ is optional at run time too: a failure here is printed and open still succeeds.
    zmq_ctx_ = zmq_ctx_new();
    if (zmq_ctx_ != nullptr)
        zmq_sock_ = zmq_socket(zmq_ctx_, ZMQ_PUSH);
    int ms = io_timeout_ms;
    if (zmq_sock_ == nullptr || zmq_setsockopt(zmq_sock_, ZMQ_SNDTIMEO, &ms, sizeof ms) != 0 ||
        zmq_connect(zmq_sock_, ep_.zmq_endpoint) != 0) {
        std::fprintf(stderr, "e2e: ZeroMQ unavailable, skipped\n");
        if (zmq_sock_ != nullptr)
            zmq_close(zmq_sock_);
        // Null marks ZeroMQ as absent and keeps the destructor from closing the socket a second
        // time. The context is left for the destructor.
        zmq_sock_ = nullptr;
    }
#endif
    return true;
}

namespace {

// The units' bytes of the library's compressed sends, from its trace lines.
uint64_t unit_bytes;

// Called with each line the library logs; a line that does not yield both numbers is ignored.
// "Message compressed from 1000 to 400" after the prefix adds 400. The sum is a global because the
// callback is handed no pointer to a sender.
void unit_count(int32_t, const char *text)
{
    unsigned from = 0, to = 0;
    if (std::sscanf(text, "(PLAIT): Message compressed from %u to %u", &from, &to) == 2)
        unit_bytes += to;
}

} // namespace

bool sender::peer_span(int64_t &start_ns, int64_t &end_ns) const
{
    // ok doubles as the mark of a valid span: run clears it before each job and peer_run sets it
    // by storing a good reply. On false the outputs are untouched.
    if (shm_last_.ok == 0)
        return false;
    start_ns = shm_last_.start_ns;
    end_ns = shm_last_.end_ns;
    return true;
}

// Hands the job to the sending peer and waits for its answer.
bool sender::peer_run(const job &j, char *err, std::size_t err_len)
{
    // The job and the reply cross the pipe ends as raw structs, so both processes must agree on
    // their layout. The reply may take twice as long as the command.
    peer_reply rep{};
    if (!write_full(shm_.cmd_fd, &j, sizeof j, io_timeout_ms) ||
        !read_full(shm_.res_fd, &rep, sizeof rep, 2 * io_timeout_ms)) {
        std::snprintf(err, err_len, "the plait_shm sender is gone");
        return false;
    }
    if (rep.ok == 0) {
        // The precision bounds the read to the array, so the peer's text needs no terminating NUL.
        std::snprintf(err, err_len, "%.*s", static_cast<int>(sizeof rep.error), rep.error);
        return false;
    }
    shm_last_ = rep;
    return true;
}

uint64_t sender::packed_bytes() const
{
    // zlib_send adds to the first counter and the logger to the second; run zeroes both, so the
    // sum belongs to the latest job.
    return packed_bytes_ + unit_bytes;
}

// Compresses one message with bare libdeflate (a compressor made for it, as zlib's stream
// is) into packed_; its length, or 0.
uint32_t ldeflate_pack(const uint8_t *p, uint32_t len, std::vector<uint8_t> &packed)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(ldeflate_level);
    if (c == nullptr)
        return 0;
    // libdeflate returns 0 when the result does not fit, so the caller must size packed beforehand
    // and can treat 0 as the one failure value.
    const std::size_t n = libdeflate_zlib_compress(c, p, len, packed.data(), packed.size());
    libdeflate_free_compressor(c);
    return static_cast<uint32_t>(n);
}

// Deflates one message as the library once did (deflateInit at level 9, one deflate with
// Z_FINISH), or with bare libdeflate, and writes its length and bytes to the stream. The
// time counted is both, as plait_send_compressed's is its compression and its sends.
bool sender::zlib_send(const uint8_t *p, uint32_t len, bool ldeflate, char *err,
                       std::size_t err_len)
{
    // With no stream given, deflateBound assumes the worst case for any settings. The buffer only
    // grows, and does so before t0, so that its allocation is not in the counted time.
    const uLong room = deflateBound(nullptr, len) + 16;
    if (packed_.size() < room)
        packed_.resize(room);
    const int64_t t0 = now_ns();
    if (ldeflate) {
        // The length goes ahead of the data as 4 bytes in host order, because a byte stream has no
        // message boundaries of its own.
        const uint32_t n = ldeflate_pack(p, len, packed_);
        if (n == 0 || !stream_write(stream_, reinterpret_cast<const uint8_t *>(&n), 4) ||
            !stream_write(stream_, packed_.data(), n)) {
            std::snprintf(err, err_len, "libdeflate or stream write failed");
            return false;
        }
        deflate_ns_ += now_ns() - t0;
        packed_bytes_ += n;
        return true;
    }
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream d{};
    if (deflateInit(&d, 9) != Z_OK) {
        std::snprintf(err, err_len, "deflateInit failed");
        return false;
    }
    d.next_in = const_cast<Bytef *>(p);
    d.avail_in = len;
    d.next_out = packed_.data();
    d.avail_out = static_cast<uInt>(packed_.size());
    const int ret = deflate(&d, Z_FINISH);
    const auto packed_len = static_cast<uint32_t>(d.total_out);
    // Ended before ret is looked at, so that the stream's memory is freed on failure too;
    // total_out has been read by then.
    deflateEnd(&d);
    // With Z_FINISH in a single call, only Z_STREAM_END says that the whole message was packed;
    // running out of room gives another code.
    if (ret != Z_STREAM_END) {
        std::snprintf(err, err_len, "deflate failed");
        return false;
    }
    if (!stream_write(stream_, reinterpret_cast<const uint8_t *>(&packed_len), 4) ||
        !stream_write(stream_, packed_.data(), packed_len)) {
        std::snprintf(err, err_len, "stream write: %s", std::strerror(errno));
        return false;
    }
    packed_bytes_ += packed_len;
    deflate_ns_ += now_ns() - t0;
    return true;
}

// Sends the job's messages in order and stops at the first failure, with the reason in err. The
// counters start again from zero for each job.
bool sender::run(const job &j, char *err, std::size_t err_len)
{
    deflate_ns_ = 0;
    packed_bytes_ = 0;
    unit_bytes = 0;
    shm_last_.ok = 0;
    // Without a running peer a plait_shm job goes on to the loop below and leaves through this
    // process's own q_.
    if (j.how == method::plait_shm && shm_.pid > 0)
        return peer_run(j, err, err_len);
    plait_register_logger(unit_count); // the first call holds
    // The threads are started before the job's clock runs, and stopped after it. They may
    // run on any CPU: the sender's own two would hold only two of them.
    struct threads {
        explicit threads(bool on) : on_(on)
        {
            if (!on_)
                return;
            // New threads inherit the CPU mask of the thread that starts them, so the mask is
            // widened just around the start and then put back. Bits of CPUs that do not exist are
            // ignored.
            cpu_set_t mine, any;
            sched_getaffinity(0, sizeof mine, &mine);
            CPU_ZERO(&any);
            for (int c = 0; c < CPU_SETSIZE; ++c)
                CPU_SET(c, &any);
            sched_setaffinity(0, sizeof any, &any);
            plait_compression_threads_set(8);
            sched_setaffinity(0, sizeof mine, &mine);
        }
        ~threads()
        {
            // As a destructor this also runs on the early returns of the loop, so a failed job
            // does not leave the threads on for the next.
            if (on_)
                plait_compression_threads_set(0);
        }
        bool on_;
    } const eight(j.how == method::plait_z8);
    for (uint32_t i = 0; i < j.count; ++i) {
        const uint8_t *p = message_bytes(data_, j, i);
        switch (j.how) {
        case method::plait:
        case method::plait_shm: // in the sending peer
        case method::plait_z:
        case method::plait_z8:
        case method::plait_tcp:
        case method::plait_tcp_curve: {
            plait_iovec piece{const_cast<uint8_t *>(p), j.msg_size};
            // Queue and address are chosen by the same flag, so that a remote job never mixes a
            // local queue with a remote receiver.
            const bool remote = method_remote(j.how);
            const tarn_q q = remote ? remote_q_ : q_;
            const tarn_addr to = remote ? ep_.remote_receiver : ep_.receiver;
            uint32_t rc =
                j.how == method::plait_z || j.how == method::plait_z8
                    ? plait_send_compressed(q, to, plait_opcode, &piece, 1, nullptr, nullptr)
                    : plait_send(q, to, plait_opcode, &piece, 1, nullptr, nullptr);
            if (rc != PLAIT_OK) {
                std::snprintf(err, err_len, "plait_send: %s", plait_result_name(rc));
                return false;
            }
            break;
        }
        case method::stream:
            if (!stream_write(stream_, p, j.msg_size)) {
                std::snprintf(err, err_len, "stream write: %s", std::strerror(errno));
                return false;
            }
            break;
        case method::seqpacket:
        case method::seqpacket_fresh:
            if (!seqpacket_send(seqpacket_, p, j.msg_size)) {
                std::snprintf(err, err_len, "seqpacket send: %s", std::strerror(errno));
                return false;
            }
            break;
        case method::ring:
        case method::ring_fresh:
            if (!ring_put(*ep_.slots, p, j.msg_size, io_timeout_ms)) {
                std::snprintf(err, err_len, "ring: no room within the time-out");
                return false;
            }
            break;
        case method::zmq: {
#ifdef PLAIT_BENCH_HAVE_ZMQ
            zmq_msg_t m;
            // Zero-copy: the message points at the reference bytes, which never change.
            if (zmq_msg_init_data(&m, const_cast<uint8_t *>(p), j.msg_size, nullptr, nullptr) !=
                    0 ||
                zmq_msg_send(&m, zmq_sock_, 0) < 0) {
                std::snprintf(err, err_len, "zmq_msg_send: %s", zmq_strerror(zmq_errno()));
                // A message that was not sent still belongs to the caller and is closed here,
                // after the error text is taken; a sent one has passed to ZeroMQ.
                zmq_msg_close(&m);
                return false;
            }
            break;
#else
            std::snprintf(err, err_len, "built without ZeroMQ");
            return false;
#endif
        }
        case method::zmq_tcp:
        case method::zmq_tcp_curve:
            if (!tcp_.send(j.how == method::zmq_tcp_curve, p, j.msg_size, err, err_len))
                return false;
            break;
        case method::zlib:
        case method::ldeflate:
            if (!zlib_send(p, j.msg_size, j.how == method::ldeflate, err, err_len))
                return false;
            break;
        }
    }
    return true;
}

} // namespace bench
