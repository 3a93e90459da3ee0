// The receiving process of the end-to-end benchmark: one loop per method, each checking
// every byte of every message against the reference data (time not counted) and
// releasing it before the next.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <plait.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#ifdef PLAIT_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "e2e.h"
#include "ring.h"

namespace bench {

namespace {

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using heap_ptr = std::unique_ptr<uint8_t, free_deleter>;

// The receiver's endpoints and buffers, kept for the whole run.
struct rx_state {
    const dataset *data = nullptr;
    tarn_q q = 0;
    tarn_q remote_q = 0; // on the remote receiver's node, when the remote rows run
    int stream = -1;
    int seqpacket = -1;
    void *zmq_ctx = nullptr;
    void *zmq_sock = nullptr;
    zmq_tcp_link tcp;
    heap_ptr reasm; // the reused buffer of the stream and SEQPACKET baselines
    std::size_t reasm_len = 0;
    heap_ptr packet;             // one SEQPACKET message
    std::vector<uint8_t> packed; // one deflated message of the zlib baseline
    ring *slots = nullptr;
    peer shm; // the receiving peer of plait_shm
};

bool fail(job_result &r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

bool fail(job_result &r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.error, sizeof r.error, fmt, ap);
    va_end(ap);
    r.ok = 0;
    return false;
}

// True when payload holds exactly message i of the job; adds the time taken to r.
bool check(const rx_state &st, const job &j, uint32_t i, const void *payload, std::size_t len,
           job_result &r)
{
    int64_t t0 = now_ns();
    bool same = payload != nullptr && len == j.msg_size &&
                std::memcmp(payload, message_bytes(*st.data, j, i), len) == 0;
    r.verify_ns += now_ns() - t0;
    if (!same)
        return fail(r, "message %u of %u: %zu bytes, %s", i, j.count, len,
                    payload == nullptr ? "no payload" : "bytes differ");
    return true;
}

// A reused buffer of at least len bytes, touched once so that no page fault is counted.
uint8_t *reasm_get(rx_state &st, std::size_t len)
{
    if (st.reasm_len < len) {
        st.reasm.reset(static_cast<uint8_t *>(std::malloc(len)));
        if (!st.reasm)
            return nullptr;
        std::memset(st.reasm.get(), 0, len);
        st.reasm_len = len;
    }
    return st.reasm.get();
}

// Messages this large report the shared memory they hold, outside the job's time.
constexpr uint32_t shm_held_from = 16u << 20;

bool plait_receive(rx_state &st, const job &j, job_result &r)
{
    const tarn_q q = method_remote(j.how) ? st.remote_q : st.q;
    const bool compressed = j.how == method::plait_z || j.how == method::plait_z8;
    for (uint32_t i = 0; i < j.count;) {
        tarn_msg m;
        if (tarn_recv(q, &m, io_timeout_ms) != 0)
            return fail(r, "tarn_recv: %s", std::strerror(tarn_errno_get(q)));
        uint32_t rc = plait_gather(q, &m, nullptr);
        if (rc == PLAIT_ERR_INCOMPLETE)
            continue;
        if (rc != PLAIT_OK) {
            plait_drop(q, &m);
            return fail(r, "plait_gather: %s", plait_result_name(rc));
        }
        int64_t t0 = now_ns();
        const void *p = plait_payload_get(q, &m);
        uint32_t len = plait_payload_size(q, &m);
        if (compressed)
            r.access_ns += now_ns() - t0;
        bool ok = check(st, j, i, p, len, r);
        if (ok && j.msg_size >= shm_held_from) {
            const int64_t t1 = now_ns();
            const auto held = static_cast<int64_t>(shared_resident_bytes());
            r.shm_held = held > r.shm_held ? held : r.shm_held;
            r.verify_ns += now_ns() - t1;
        }
        plait_drop(q, &m);
        if (!ok)
            return false;
        ++i;
    }
    return true;
}

// Reads exactly len bytes from a blocking stream socket (its receive time-out set).
bool stream_read(int fd, uint8_t *p, std::size_t len)
{
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool stream_receive(rx_state &st, const job &j, job_result &r)
{
    uint8_t *buf = reasm_get(st, j.msg_size);
    if (buf == nullptr)
        return fail(r, "no memory");
    for (uint32_t i = 0; i < j.count; ++i) {
        if (!stream_read(st.stream, buf, j.msg_size))
            return fail(r, "stream read: %s", std::strerror(errno));
        if (!check(st, j, i, buf, j.msg_size, r))
            return false;
    }
    return true;
}

// One message from SEQPACKET fragments of a 36-byte header (offset at byte 4, data
// length at byte 0, host order) and data, copied into buf.
bool seqpacket_message(rx_state &st, const job &j, uint8_t *buf, job_result &r)
{
    for (std::size_t got = 0; got < j.msg_size;) {
        ssize_t n = recv(st.seqpacket, st.packet.get(), seqpacket_hdr_len + seqpacket_data_len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < static_cast<ssize_t>(seqpacket_hdr_len))
            return fail(r, "seqpacket recv: %s", n < 0 ? std::strerror(errno) : "short");
        uint32_t len, off;
        std::memcpy(&len, st.packet.get(), 4);
        std::memcpy(&off, st.packet.get() + 4, 4);
        if (len != static_cast<std::size_t>(n) - seqpacket_hdr_len || off > j.msg_size ||
            len > j.msg_size - off)
            return fail(r, "seqpacket: bad fragment");
        std::memcpy(buf + off, st.packet.get() + seqpacket_hdr_len, len);
        got += len;
    }
    return true;
}

// One message from the ring's slots, copied into buf.
bool ring_message(rx_state &st, const job &j, uint8_t *buf, job_result &r)
{
    const char *why = nullptr;
    if (!ring_take(*st.slots, buf, j.msg_size, io_timeout_ms, &why))
        return fail(r, "%s", why);
    return true;
}

// The fragments of each message copied into one reused buffer, or into a zeroed one of its
// own (the fresh methods).
bool copy_receive(rx_state &st, const job &j, job_result &r,
                  bool (*message)(rx_state &, const job &, uint8_t *, job_result &))
{
    const bool fresh = j.how == method::seqpacket_fresh || j.how == method::ring_fresh;
    uint8_t *reused = fresh ? nullptr : reasm_get(st, j.msg_size);
    if (!fresh && reused == nullptr)
        return fail(r, "no memory");
    for (uint32_t i = 0; i < j.count; ++i) {
        heap_ptr own;
        uint8_t *buf = reused;
        if (fresh) {
            own.reset(static_cast<uint8_t *>(std::calloc(1, j.msg_size)));
            if (!own)
                return fail(r, "no memory");
            buf = own.get();
        }
        if (!message(st, j, buf, r) || !check(st, j, i, buf, j.msg_size, r))
            return false;
    }
    return true;
}

#ifdef PLAIT_BENCH_HAVE_ZMQ
bool zmq_receive(rx_state &st, const job &j, job_result &r)
{
    for (uint32_t i = 0; i < j.count; ++i) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, st.zmq_sock, 0) < 0) {
            zmq_msg_close(&m);
            return fail(r, "zmq_msg_recv: %s", zmq_strerror(zmq_errno()));
        }
        bool ok = check(st, j, i, zmq_msg_data(&m), zmq_msg_size(&m), r);
        zmq_msg_close(&m);
        if (!ok)
            return false;
    }
    return true;
}
#endif

// Each message from its ZeroMQ TCP chunks, copied into the reused buffer.
bool zmq_tcp_receive(rx_state &st, const job &j, job_result &r)
{
    uint8_t *buf = reasm_get(st, j.msg_size);
    if (buf == nullptr)
        return fail(r, "no memory");
    for (uint32_t i = 0; i < j.count; ++i)
        if (!st.tcp.receive(j.how == method::zmq_tcp_curve, buf, j.msg_size, r.error,
                            sizeof r.error) ||
            !check(st, j, i, buf, j.msg_size, r)) {
            r.ok = 0;
            return false;
        }
    return true;
}

// Reads each deflated message from the stream and inflates it into the reused buffer as
// the library does (inflateInit, one inflate with Z_FINISH), timing the inflate.
bool zlib_receive(rx_state &st, const job &j, job_result &r)
{
    uint8_t *buf = reasm_get(st, j.msg_size);
    if (buf == nullptr)
        return fail(r, "no memory");
    for (uint32_t i = 0; i < j.count; ++i) {
        uint32_t len = 0;
        if (!stream_read(st.stream, reinterpret_cast<uint8_t *>(&len), 4) ||
            len > j.msg_size + (j.msg_size >> 3) + 4096)
            return fail(r, "zlib: a bad length");
        if (st.packed.size() < len)
            st.packed.resize(len);
        if (!stream_read(st.stream, st.packed.data(), len))
            return fail(r, "stream read: %s", std::strerror(errno));
        const int64_t t0 = now_ns();
        if (j.how == method::ldeflate) {
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            std::size_t out = 0;
            const bool ok =
                d != nullptr && libdeflate_zlib_decompress(d, st.packed.data(), len, buf,
                                                           j.msg_size, &out) == LIBDEFLATE_SUCCESS;
            libdeflate_free_decompressor(d);
            r.access_ns += now_ns() - t0;
            if (!ok)
                return fail(r, "libdeflate failed");
            if (!check(st, j, i, buf, out, r))
                return false;
            continue;
        }
        z_stream s{};
        if (inflateInit(&s) != Z_OK)
            return fail(r, "inflateInit failed");
        s.next_in = st.packed.data();
        s.avail_in = len;
        s.next_out = buf;
        s.avail_out = j.msg_size;
        const int ret = inflate(&s, Z_FINISH);
        const uLong out = s.total_out;
        inflateEnd(&s);
        r.access_ns += now_ns() - t0;
        if (ret != Z_STREAM_END)
            return fail(r, "inflate: %d", ret);
        if (!check(st, j, i, buf, out, r))
            return false;
    }
    return true;
}

bool job_receive(rx_state &st, const job &j, job_result &r)
{
    switch (j.how) {
    case method::plait:
    case method::plait_shm: // in the receiving peer
    case method::plait_z:
    case method::plait_z8:
    case method::plait_tcp:
    case method::plait_tcp_curve:
        return plait_receive(st, j, r);
    case method::stream:
        return stream_receive(st, j, r);
    case method::seqpacket:
    case method::seqpacket_fresh:
        return copy_receive(st, j, r, seqpacket_message);
    case method::ring:
    case method::ring_fresh:
        return copy_receive(st, j, r, ring_message);
    case method::zmq:
#ifdef PLAIT_BENCH_HAVE_ZMQ
        if (st.zmq_sock != nullptr)
            return zmq_receive(st, j, r);
#endif
        return fail(r, "built without ZeroMQ");
    case method::zmq_tcp:
    case method::zmq_tcp_curve:
        return zmq_tcp_receive(st, j, r);
    case method::zlib:
    case method::ldeflate:
        return zlib_receive(st, j, r);
    }
    return fail(r, "not a transport job");
}

// Hands a plait_shm job to the receiving peer and passes on its n results as they come.
bool peer_relay(const peer &p, const job &j, uint32_t n, int result_fd)
{
    if (!write_full(p.cmd_fd, &j, sizeof j, io_timeout_ms))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        job_result r{};
        if (!read_full(p.res_fd, &r, sizeof r, 2 * io_timeout_ms)) {
            r.ok = 0;
            std::snprintf(r.error, sizeof r.error, "the plait_shm receiver is gone");
        }
        if (!write_full(result_fd, &r, sizeof r, io_timeout_ms) || r.ok == 0)
            return false;
    }
    return true;
}

// Receives one job (each message of a ping-pong job alone, answered before the next) and
// reports on result_fd; false when the run ends.
bool job_serve(rx_state &st, const job &j, int result_fd)
{
    const uint32_t n = j.pingpong != 0 ? j.count : 1;
    if (j.how == method::plait_shm && st.shm.pid > 0)
        return peer_relay(st.shm, j, n, result_fd);
    for (uint32_t i = 0; i < n; ++i) {
        job_result r{};
        r.ok = 1;
        job_receive(st, j.pingpong != 0 ? pingpong_message(j, i) : j, r);
        r.end_ns = now_ns();
        if (!write_full(result_fd, &r, sizeof r, io_timeout_ms) || r.ok == 0)
            return false;
    }
    return true;
}

// Accepts one connection within the time-out and gives it blocking time-outs; -1.
int accept_one(int listener)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, io_timeout_ms) != 1)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    timeval tv{io_timeout_ms / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int bytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

} // namespace

namespace {

// The limits and the queue every receiving process starts with; false with a message.
bool rx_open(rx_state &st, const endpoints &ep, const dataset &data)
{
    // The sweep's 256 MiB messages count twice that while incomplete: past the defaults.
    plait_limits limits{};
    plait_limits_get(&limits);
    limits.max_incomplete_bytes = 0;
    limits.max_source_bytes = 0;
    plait_limits_set(&limits);
    st.data = &data;
    if (tarn_open(ep.receiver, &st.q) != 0) {
        std::fprintf(stderr, "receiver: cannot open the queue\n");
        return false;
    }
    return true;
}

// Serves jobs until EOF on cmd_fd (0), or until one fails (1).
int jobs_serve(rx_state &st, int cmd_fd, int result_fd)
{
    job j;
    while (read_full(cmd_fd, &j, sizeof j, 24 * 3600 * 1000))
        if (!job_serve(st, j, result_fd))
            return 1;
    return 0;
}

} // namespace

int receiver_main(const endpoints &ep, const dataset &data, int cmd_fd, int result_fd,
                  int stream_listener, int seqpacket_listener, long run_pid, uint32_t largest)
{
    rx_state st;
    st.slots = ep.slots;
    st.packet.reset(static_cast<uint8_t *>(std::malloc(seqpacket_hdr_len + seqpacket_data_len)));
    if (!st.packet || !rx_open(st, ep, data))
        return 1;
    // Its queue is open before the sender hears that this side is ready.
    if (!peer_start(peer_role::receiver, run_pid, largest, st.shm))
        return 1;
    if (ep.remote && tarn_open(ep.remote_receiver, &st.remote_q) != 0) {
        std::fprintf(stderr, "receiver: cannot open the remote queue\n");
        st.remote_q = 0;
    }
#ifdef PLAIT_BENCH_HAVE_ZMQ
    st.zmq_ctx = zmq_ctx_new();
    if (st.zmq_ctx != nullptr) {
        st.zmq_sock = zmq_socket(st.zmq_ctx, ZMQ_PULL);
        int ms = io_timeout_ms;
        if (st.zmq_sock != nullptr &&
            (zmq_setsockopt(st.zmq_sock, ZMQ_RCVTIMEO, &ms, sizeof ms) != 0 ||
             zmq_bind(st.zmq_sock, ep.zmq_endpoint) != 0)) {
            zmq_close(st.zmq_sock);
            st.zmq_sock = nullptr;
        }
    }
#endif
    char ready = st.zmq_sock != nullptr ? 'z' : 'r';
    rx_ready where{};
    st.tcp.bind(ep.tcp_keys, where.tcp);
    where.remote = st.remote_q > 0;
    if (!write_full(result_fd, &ready, 1, io_timeout_ms) ||
        !write_full(result_fd, &where, sizeof where, io_timeout_ms))
        return 1;
    st.stream = accept_one(stream_listener);
    st.seqpacket = accept_one(seqpacket_listener);
    close(stream_listener);
    close(seqpacket_listener);
    if (st.stream < 0 || st.seqpacket < 0) {
        std::fprintf(stderr, "receiver: the sender did not connect\n");
        return 1;
    }

    // EOF on the command pipe ends the run; a job's failure is reported and ends it too.
    const int rc = jobs_serve(st, cmd_fd, result_fd);
    peer_stop(st.shm);
#ifdef PLAIT_BENCH_HAVE_ZMQ
    if (st.zmq_sock != nullptr) {
        int zero = 0;
        zmq_setsockopt(st.zmq_sock, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(st.zmq_sock);
    }
    if (st.zmq_ctx != nullptr)
        zmq_ctx_term(st.zmq_ctx);
#endif
    close(st.stream);
    close(st.seqpacket);
    tarn_close(st.q);
    if (st.remote_q > 0)
        tarn_close(st.remote_q);
    return rc;
}

int receiver_peer_main(const endpoints &ep, const dataset &data, int cmd_fd, int result_fd)
{
    rx_state st;
    char ready = 'r';
    if (!rx_open(st, ep, data) || !write_full(result_fd, &ready, 1, io_timeout_ms))
        return 1;
    const int rc = jobs_serve(st, cmd_fd, result_fd);
    tarn_close(st.q);
    return rc;
}

} // namespace bench
