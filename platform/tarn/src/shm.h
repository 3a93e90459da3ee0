// The shared-memory path of connections: the sender's pool of slots (shm_pool.cpp) and
// the receiver's mapping of it (shm_ref.cpp).
//
// A sender writes a payload into a slot of its pool and sends a reference to it on the
// connection in place of the payload: one copy instead of the kernel's two, into pages
// that stay mapped on both sides. The receiver maps each segment once, read-only, and
// hands out a pointer into it; releasing the message writes the slot's index into the
// return ring, a small mapping both sides write, which the sender reads without a system
// call. Nothing the sender can write is trusted: the receiver checks every reference
// against its own record of the segments it mapped and the slots it holds, reads the
// header and the reference from its own receive buffer, and maps only memfds whose seals
// keep them from shrinking under the mapping.
#ifndef TARN_SHM_H
#define TARN_SHM_H

#include "internal.h"

#include <atomic>

namespace tarn {

constexpr uint32_t shm_slot_bytes = TARN_SHM_SLOT_BYTES;
constexpr uint32_t shm_seg_slots = TARN_SHM_SEGMENT_SLOTS;
constexpr size_t shm_seg_bytes = size_t{shm_slot_bytes} * shm_seg_slots;
constexpr uint32_t shm_ring_slots = TARN_SHM_RING_SLOTS;
// The ring has room for every slot, so a pool has at most this many segments (1 GiB).
constexpr uint32_t shm_max_segs = shm_ring_slots / shm_seg_slots;
constexpr uint64_t shm_pool_max = uint64_t{shm_max_segs} * shm_seg_bytes;
// A connection's pool unless told otherwise: the fragments of one of the library's
// largest messages and some more fit; a 32-bit address space takes less.
constexpr uint64_t shm_pool_default =
    sizeof(void *) == 8 ? uint64_t{256} << 20 : uint64_t{64} << 20;
// What a receiving queue maps of all its senders' pools at once: beyond it, new
// segments are refused and those senders' messages go inline. A sending queue's own
// pools are held to the same, so that many connections do not take the address space.
constexpr uint64_t shm_mapped_max = sizeof(void *) == 8 ? uint64_t{4} << 30 : uint64_t{256} << 20;

// The return ring, at the start of its own memfd. Each counter has a line of its own.
struct shm_ring {
    alignas(64) std::atomic<uint32_t> head;  // receiver: slots returned so far
    alignas(64) std::atomic<uint32_t> tail;  // sender: returns taken so far
    alignas(64) std::atomic<uint32_t> segs;  // receiver: segments mapped
    alignas(64) std::atomic<uint32_t> taken; // receiver: references received
    alignas(64) std::atomic<uint32_t> entries[shm_ring_slots];
};
static_assert(sizeof(shm_ring) <= TARN_SHM_RING_BYTES);
static_assert(offsetof(shm_ring, tail) == 64 && offsetof(shm_ring, segs) == 128 &&
              offsetof(shm_ring, taken) == 192 && offsetof(shm_ring, entries) == 256);
static_assert(TARN_SHM_RING_BYTES % 4096 == 0);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// A memfd of bytes named name, sealed so that a receiver's mapping cannot lose its pages,
// mapped read-write; null on failure, else the descriptor in *fd, to pass and close.
unsigned char *shm_sealed_map(size_t bytes, const char *name, int *fd) noexcept;
// True for a memfd of exactly bytes that can neither shrink nor grow, nor take other
// seals: a mapping of it never loses its pages (no SIGBUS) however its sender behaves.
bool shm_sealed(int fd, size_t bytes) noexcept;

// Sends iov[0..count) with up to two descriptors on sock, without waiting for room; true
// when it went.
bool shm_fds_send(int sock, const iovec *iov, size_t count, const int *fds, size_t nfds) noexcept;

// Reads TARN_SHM and TARN_SHM_POOL_BYTES into a new queue's settings.
void shm_settings_init(queue &q) noexcept;

// Sends the message iov[0..count) (our header first) on the active connection c with its
// payload in c's pool; false when it is to go inline instead (too small, no pool yet, the
// pool full), else true with 0 or an errno in *err.
bool shm_write(queue &q, conn &c, queue *local, const iovec *iov, size_t count, int *err) noexcept;

// Descriptors received with one message on a connection: closed unless taken.
class shm_fds {
  public:
    shm_fds() = default;
    shm_fds(const shm_fds &) = delete;
    shm_fds &operator=(const shm_fds &) = delete;
    ~shm_fds();
    // Keeps up to two passed descriptors; false (all closed) when the control data held
    // more, or anything else but credentials.
    bool take(msghdr &mh) noexcept;
    size_t count() const { return n_; }
    int fd(size_t i) const { return fds_[i]; }

  private:
    int fds_[2] = {-1, -1};
    size_t n_ = 0;
};

// True when the message of n bytes with header data is a segment or a reference.
bool shm_is_segment(const unsigned char *data, size_t n) noexcept;
bool shm_is_ref(const unsigned char *data, size_t n) noexcept;
// Maps a segment of peer p's pool passed with fds (body: the message's payload); a
// malformed one, or one out of order or without its seals, is discarded and counted.
void shm_segment_take(queue &q, peer &p, const unsigned char *data, const unsigned char *body,
                      size_t n, const shm_fds &fds) noexcept;
// Makes the reserved slot a pending message with the referenced payload; false when the
// reference does not hold up (the caller discards it).
bool shm_ref_store(queue &q, peer &p, uint32_t index, const unsigned char *data,
                   const unsigned char *body, size_t n) noexcept;
// Gives a released slot's shared-memory slot back to its sender.
void shm_slot_return(const queue &q, slot &s) noexcept;

} // namespace tarn

#endif
