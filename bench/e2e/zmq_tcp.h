// ZeroMQ PUSH/PULL over loopback TCP, plain and with CURVE: the raw baseline that plait over
// the transport's remote nodes is measured against.
#ifndef PLAIT_BENCH_E2E_ZMQ_TCP_H
#define PLAIT_BENCH_E2E_ZMQ_TCP_H

#include <cstddef>
#include <cstdint>

namespace bench {

// The largest message of a job over TCP: a whole fragment as plait sends it, 36-byte header
// and 119968 data bytes, so both pay the same per-message costs.
inline constexpr uint32_t zmq_tcp_chunk = 120004;

// What both sides need before the fork: CURVE keys made by the parent (Z85, 40 characters).
struct zmq_tcp_keys {
    char server_public[41];
    char server_secret[41];
    char client_public[41];
    char client_secret[41];
    bool curve; // the library has CURVE and the keys were made
};
// Makes the keys; keys.curve false when this libzmq has no CURVE.
void zmq_tcp_keys_make(zmq_tcp_keys &keys);

// The receiver's word to the sender once bound: where to connect, on the result pipe.
struct zmq_tcp_ready {
    char plain[64]; // "" when not bound
    char curve[64];
};

// One side's context and its two sockets.
class zmq_tcp_link {
  public:
    zmq_tcp_link() = default;
    zmq_tcp_link(const zmq_tcp_link &) = delete;
    zmq_tcp_link &operator=(const zmq_tcp_link &) = delete;
    ~zmq_tcp_link();
    // The receiver: binds PULL sockets on free loopback ports and says where.
    void bind(const zmq_tcp_keys &keys, zmq_tcp_ready &where);
    // The sender: connects PUSH sockets to them.
    void connect(const zmq_tcp_keys &keys, const zmq_tcp_ready &where);
    bool has(bool curve) const { return sock(curve) != nullptr; }
    // One message of len bytes, in chunks of at most zmq_tcp_chunk, zero-copy.
    bool send(bool curve, const uint8_t *p, uint32_t len, char *err, std::size_t err_len);
    // One message of len bytes from its chunks, each copied into buf at its place.
    bool receive(bool curve, uint8_t *buf, uint32_t len, char *err, std::size_t err_len);

  private:
    void *sock(bool curve) const { return curve ? curve_ : plain_; }
    void *open(int type, const zmq_tcp_keys &keys, bool curve, bool server);
    // A PULL socket bound to a free loopback port, written to at, or a PUSH socket
    // connected to at; null on failure.
    void *attach(const zmq_tcp_keys &keys, bool curve, bool server, char *at);

    void *ctx_ = nullptr;
    void *plain_ = nullptr;
    void *curve_ = nullptr;
};

} // namespace bench

#endif
