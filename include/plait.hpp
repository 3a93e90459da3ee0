// plait.hpp: a thin header-only C++20 layer over the C API of plait.h.
//
// It adds ownership and types and nothing else: a queue closes when it goes, a received
// whole message releases all its fragments when it goes, payloads are
// std::span<const std::byte>, and results stay the library's 32-bit codes. Every function
// is noexcept and nothing here throws, so no exception ever meets the C ABI. The rules of
// the C API still hold: one call into the library at a time.
#ifndef PLAIT_HPP
#define PLAIT_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <plait.h>

namespace plait {

// A result code of the C API: PLAIT_OK, a PLAIT_ERR_ code, or a transport failure.
struct result {
    uint32_t code = PLAIT_OK;

    // True for PLAIT_OK.
    constexpr bool ok() const noexcept { return code == PLAIT_OK; }
    constexpr explicit operator bool() const noexcept { return ok(); }
    // The transport's errno for a PLAIT_ERR_TRANSPORT code (ECONNREFUSED: nobody listens),
    // else 0.
    constexpr int transport_errno() const noexcept
    {
        return (code & ~PLAIT_ERR_TRANSPORT_MASK) == PLAIT_ERR_TRANSPORT
                   ? static_cast<int>(code & PLAIT_ERR_TRANSPORT_MASK)
                   : 0;
    }
    // The code's name, e.g. "PLAIT_ERR_NOMEM"; never null.
    const char *name() const noexcept { return plait_result_name(code); }
    // A short description of the code; never null.
    const char *text() const noexcept { return plait_result_text(code); }
};

// An open transport queue, closed when it goes. Declare it before the messages received on
// it, so that they are released before it closes.
class queue {
  public:
    // Opens a queue on addr; is_open() tells whether that worked, error() why not.
    explicit queue(tarn_addr addr) noexcept : err_(tarn_open(addr, &q_))
    {
        if (err_ != 0)
            q_ = 0;
    }
    queue(queue &&o) noexcept : q_(std::exchange(o.q_, 0)), err_(o.err_) {}
    queue &operator=(queue &&o) noexcept
    {
        if (this != &o) {
            close();
            q_ = std::exchange(o.q_, 0);
            err_ = o.err_;
        }
        return *this;
    }
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
    ~queue() { close(); }

    // True while the queue is open.
    bool is_open() const noexcept { return q_ > 0; }
    // 0, or the negative errno of the failed open (-EADDRINUSE: the address is taken).
    int error() const noexcept { return err_; }
    // The handle for the C calls.
    tarn_q get() const noexcept { return q_; }
    // Closes the queue now; the transport releases what it still holds.
    void close() noexcept
    {
        if (q_ > 0)
            tarn_close(std::exchange(q_, 0));
    }

  private:
    tarn_q q_ = 0;
    int err_ = 0;
};

// A received message that the library reported complete: the handle of the whole
// payload. Move-only; when it goes it is handed to plait_drop, which releases every
// fragment of the message.
class message {
  public:
    // Holds nothing.
    message() noexcept = default;
    // Takes over m, a message for which plait_gather returned PLAIT_OK on q.
    static message adopt(tarn_q q, const tarn_msg &m) noexcept
    {
        message w;
        w.q_ = q;
        w.msg_ = m; // a transport record may be copied byte for byte
        w.held_ = true;
        return w;
    }
    message(message &&o) noexcept : q_(o.q_), msg_(o.msg_), held_(std::exchange(o.held_, false)) {}
    message &operator=(message &&o) noexcept
    {
        if (this != &o) {
            drop();
            q_ = o.q_;
            msg_ = o.msg_;
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    message(const message &) = delete;
    message &operator=(const message &) = delete;
    ~message() { drop(); }

    // True while a message is held.
    explicit operator bool() const noexcept { return held_; }

    // The reassembled (decompressed) payload; empty when nothing is held. Valid until the
    // message is dropped.
    std::span<const std::byte> payload() const noexcept
    {
        const void *data = held_ ? plait_payload_get(q_, rec()) : nullptr;
        if (data == nullptr)
            return {};
        return {static_cast<const std::byte *>(data), plait_payload_size(q_, rec())};
    }
    // The relate id the sender gave the message, or PLAIT_ERR_NO_BUCKET.
    uint32_t relate_id() const noexcept
    {
        return held_ ? plait_relate_id_get(q_, rec()) : PLAIT_ERR_NO_BUCKET;
    }
    // The message id of the completing fragment, or PLAIT_ERR_NO_BUCKET.
    uint32_t msg_id() const noexcept
    {
        return held_ ? plait_msg_id_get(q_, rec()) : PLAIT_ERR_NO_BUCKET;
    }
    // The sender's queue address; {0, 0} when nothing is held.
    tarn_addr source() const noexcept
    {
        tarn_addr a{};
        if (held_ && tarn_saddr_get(&msg_, &a) != 0)
            a = tarn_addr{};
        return a;
    }
    // The transport record, for the tarn_ accessors and as the request of send_response.
    const tarn_msg &record() const noexcept { return msg_; }

    // Releases the message now: plait_drop's result, or PLAIT_OK when nothing is held.
    result drop() noexcept
    {
        if (!std::exchange(held_, false))
            return {};
        return {plait_drop(q_, &msg_)};
    }

  private:
    // The access calls take a mutable record but only read it.
    tarn_msg *rec() const noexcept { return const_cast<tarn_msg *>(&msg_); }

    tarn_q q_ = 0;
    tarn_msg msg_{};
    bool held_ = false;
};

// What the library made of a received transport message.
struct gathered {
    // PLAIT_OK: whole holds the completed message. PLAIT_ERR_INCOMPLETE: the library keeps
    // the fragment until the rest arrives. Anything else: refused (PLAIT_ERR_NOT_PLAIT for
    // another protocol's message); the record is still the caller's to handle or release.
    result status;
    std::optional<message> whole;
};

// Hands m, received on q, to plait_gather. When the library takes the record (PLAIT_OK,
// PLAIT_ERR_INCOMPLETE) m is cleared, so it cannot be released twice; a refused m is left
// as it was. user: as for plait_gather, may be null.
inline gathered gather(tarn_q q, tarn_msg &m, uint32_t *user = nullptr) noexcept
{
    gathered g{{plait_gather(q, &m, user)}, std::nullopt};
    if (g.status.code == PLAIT_OK)
        g.whole.emplace(message::adopt(q, m));
    if (g.status.code == PLAIT_OK || g.status.code == PLAIT_ERR_INCOMPLETE)
        m = tarn_msg{};
    return g;
}

// Waits up to timeout_ms in all (-1: no limit) for the next whole message on q, gathering
// fragments on the way and releasing the messages the library refuses (counted in
// *refused when not null). PLAIT_OK with the message, or the transport failure:
// transport_errno() is ETIMEDOUT when the time ran out. It does not answer synchronous
// requests: use it for opcodes that are not synchronous.
inline gathered receive(tarn_q q, int timeout_ms, uint32_t *refused = nullptr) noexcept
{
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        tarn_msg m;
        if (tarn_recv(q, &m, wait) != 0) {
            auto err = static_cast<uint32_t>(tarn_errno_get(q)) & PLAIT_ERR_TRANSPORT_MASK;
            return {{PLAIT_ERR_TRANSPORT + err}, std::nullopt};
        }
        gathered g = gather(q, m);
        if (g.status.ok())
            return g;
        if (g.status.code != PLAIT_ERR_INCOMPLETE) {
            plait_drop(q, &m); // refused: ours to release
            if (refused != nullptr)
                ++*refused;
        }
    }
}

// A scatter piece over len bytes at base. The library only reads the pieces it sends.
inline plait_iovec piece(const void *base, uint32_t len) noexcept
{
    return plait_iovec{const_cast<void *>(base), len};
}

namespace detail {
// The piece array for the C calls, which take it mutable but only read it.
inline plait_iovec *pieces_of(std::span<const plait_iovec> pieces) noexcept
{
    return const_cast<plait_iovec *>(pieces.data());
}
// True when the number of pieces fits the C calls' 32-bit count.
constexpr bool count_fits(std::size_t n) noexcept
{
    return sizeof(std::size_t) <= sizeof(uint32_t) || n <= UINT32_MAX;
}
} // namespace detail

// Sends pieces as one message to dest with opcode opc (plait_send). msg and attrs as there:
// the caller's records, or null.
inline result send(tarn_q q, tarn_addr dest, uint32_t opc, std::span<const plait_iovec> pieces,
                   tarn_msg *msg = nullptr, tarn_send_attrs *attrs = nullptr) noexcept
{
    if (!detail::count_fits(pieces.size()))
        return {PLAIT_ERR_BAD_FRAG};
    return {plait_send(q, dest, opc, detail::pieces_of(pieces),
                       static_cast<uint32_t>(pieces.size()), msg, attrs)};
}

// As send, with the payload compressed first (plait_send_compressed).
inline result send_compressed(tarn_q q, tarn_addr dest, uint32_t opc,
                              std::span<const plait_iovec> pieces, tarn_msg *msg = nullptr,
                              tarn_send_attrs *attrs = nullptr) noexcept
{
    if (!detail::count_fits(pieces.size()))
        return {PLAIT_ERR_BAD_FRAG};
    return {plait_send_compressed(q, dest, opc, detail::pieces_of(pieces),
                                  static_cast<uint32_t>(pieces.size()), msg, attrs)};
}

// Answers request (a message held on q) with pieces (plait_send_response).
inline result send_response(tarn_q q, std::span<const plait_iovec> pieces, const tarn_msg &request,
                            tarn_msg *msg = nullptr, tarn_send_attrs *attrs = nullptr) noexcept
{
    if (!detail::count_fits(pieces.size()))
        return {PLAIT_ERR_BAD_FRAG};
    return {plait_send_response(q, detail::pieces_of(pieces), static_cast<uint32_t>(pieces.size()),
                                msg, const_cast<tarn_msg *>(&request), attrs)};
}

// Sends a notification with opcode opc to the queue's notification peer (plait_send_notify).
inline result send_notify(tarn_q q, uint32_t opc, std::span<const plait_iovec> pieces,
                          tarn_msg *msg = nullptr) noexcept
{
    if (!detail::count_fits(pieces.size()))
        return {PLAIT_ERR_BAD_FRAG};
    return {plait_send_notify(q, opc, detail::pieces_of(pieces),
                              static_cast<uint32_t>(pieces.size()), msg)};
}

} // namespace plait

#endif
