// ZeroMQ over loopback TCP, plain and with CURVE.
#include "zmq_tcp.h"

#include <cstdio>
#include <cstring>

#include "e2e.h"

#ifdef PLAIT_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

namespace bench {

#ifdef PLAIT_BENCH_HAVE_ZMQ

void zmq_tcp_keys_make(zmq_tcp_keys &keys)
{
    keys.curve = zmq_has("curve") != 0 &&
                 zmq_curve_keypair(keys.server_public, keys.server_secret) == 0 &&
                 zmq_curve_keypair(keys.client_public, keys.client_secret) == 0;
}

zmq_tcp_link::~zmq_tcp_link()
{
    for (void *s : {plain_, curve_}) {
        if (s == nullptr)
            continue;
        int zero = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(s);
    }
    if (ctx_ != nullptr)
        zmq_ctx_term(ctx_);
}

void *zmq_tcp_link::open(int type, const zmq_tcp_keys &keys, bool curve, bool server)
{
    if (ctx_ == nullptr)
        ctx_ = zmq_ctx_new();
    void *s = ctx_ != nullptr ? zmq_socket(ctx_, type) : nullptr;
    if (s == nullptr)
        return nullptr;
    int ms = io_timeout_ms;
    int one = 1;
    bool ok = zmq_setsockopt(s, server ? ZMQ_RCVTIMEO : ZMQ_SNDTIMEO, &ms, sizeof ms) == 0;
    if (curve && server)
        ok = ok && zmq_setsockopt(s, ZMQ_CURVE_SERVER, &one, sizeof one) == 0 &&
             zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, keys.server_secret, 40) == 0;
    else if (curve)
        ok = ok && zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, keys.server_public, 40) == 0 &&
             zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, keys.client_public, 40) == 0 &&
             zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, keys.client_secret, 40) == 0;
    if (!ok) {
        zmq_close(s);
        return nullptr;
    }
    return s;
}

void *zmq_tcp_link::attach(const zmq_tcp_keys &keys, bool curve, bool server, char *at)
{
    if (!server && at[0] == '\0')
        return nullptr;
    void *s = open(server ? ZMQ_PULL : ZMQ_PUSH, keys, curve, server);
    std::size_t len = sizeof(zmq_tcp_ready::plain);
    bool ok = s != nullptr && (server ? zmq_bind(s, "tcp://127.0.0.1:*") == 0 &&
                                            zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, at, &len) == 0
                                      : zmq_connect(s, at) == 0);
    if (ok)
        return s;
    if (server)
        at[0] = '\0';
    if (s != nullptr)
        zmq_close(s);
    return nullptr;
}

void zmq_tcp_link::bind(const zmq_tcp_keys &keys, zmq_tcp_ready &where)
{
    std::memset(&where, 0, sizeof where);
    plain_ = attach(keys, false, true, where.plain);
    if (keys.curve)
        curve_ = attach(keys, true, true, where.curve);
}

void zmq_tcp_link::connect(const zmq_tcp_keys &keys, const zmq_tcp_ready &where)
{
    zmq_tcp_ready at = where;
    plain_ = attach(keys, false, false, at.plain);
    if (keys.curve)
        curve_ = attach(keys, true, false, at.curve);
}

bool zmq_tcp_link::send(bool curve, const uint8_t *p, uint32_t len, char *err, std::size_t err_len)
{
    for (uint32_t off = 0; off < len;) {
        const uint32_t n = len - off < zmq_tcp_chunk ? len - off : zmq_tcp_chunk;
        zmq_msg_t m;
        // Zero-copy: the message points at the reference bytes, which never change.
        if (zmq_msg_init_data(&m, const_cast<uint8_t *>(p + off), n, nullptr, nullptr) != 0 ||
            zmq_msg_send(&m, sock(curve), 0) < 0) {
            std::snprintf(err, err_len, "zmq_msg_send: %s", zmq_strerror(zmq_errno()));
            zmq_msg_close(&m);
            return false;
        }
        off += n;
    }
    return true;
}

bool zmq_tcp_link::receive(bool curve, uint8_t *buf, uint32_t len, char *err, std::size_t err_len)
{
    for (uint32_t off = 0; off < len;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, sock(curve), 0) < 0) {
            std::snprintf(err, err_len, "zmq_msg_recv: %s", zmq_strerror(zmq_errno()));
            zmq_msg_close(&m);
            return false;
        }
        const std::size_t n = zmq_msg_size(&m);
        const bool fits = n > 0 && n <= zmq_tcp_chunk && n <= len - off;
        if (fits)
            std::memcpy(buf + off, zmq_msg_data(&m), n);
        zmq_msg_close(&m);
        if (!fits) {
            std::snprintf(err, err_len, "ZeroMQ TCP: a chunk of %zu bytes at %u of %u", n, off,
                          len);
            return false;
        }
        off += static_cast<uint32_t>(n);
    }
    return true;
}

#else

void zmq_tcp_keys_make(zmq_tcp_keys &keys)
{
    keys.curve = false;
}
zmq_tcp_link::~zmq_tcp_link() = default;
void zmq_tcp_link::bind(const zmq_tcp_keys &, zmq_tcp_ready &where)
{
    std::memset(&where, 0, sizeof where);
}
void zmq_tcp_link::connect(const zmq_tcp_keys &, const zmq_tcp_ready &) {}
bool zmq_tcp_link::send(bool, const uint8_t *, uint32_t, char *err, std::size_t err_len)
{
    std::snprintf(err, err_len, "built without ZeroMQ");
    return false;
}
bool zmq_tcp_link::receive(bool, uint8_t *, uint32_t, char *err, std::size_t err_len)
{
    std::snprintf(err, err_len, "built without ZeroMQ");
    return false;
}

#endif

} // namespace bench
