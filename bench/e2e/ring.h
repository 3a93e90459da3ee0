// The bare shared-memory baseline: a ring of fragment-sized slots in one memfd mapping that
// the sender and the forked receiver share, one producer and one consumer.
#ifndef PLAIT_BENCH_RING_H
#define PLAIT_BENCH_RING_H

#include <cstddef>
#include <cstdint>

namespace bench {

struct ring;

// Maps a new ring before the receiver is forked, so that both inherit it; null with errno.
ring *ring_map();
void ring_unmap(ring *r);

// The memfd's name, which the receiver's shared-memory count leaves out.
inline constexpr const char *ring_memfd_name = "plait-bench-ring";

// Copies a message of len bytes from p into slots of at most 119968 data bytes, waiting for
// room at most timeout_ms at a time; false on a time-out.
bool ring_put(ring &r, const uint8_t *p, uint32_t len, int timeout_ms);

// Copies one message of exactly len bytes out of the slots into buf; false with the reason
// in why on a time-out or a slot that does not fit the message.
bool ring_take(ring &r, uint8_t *buf, uint32_t len, int timeout_ms, const char **why);

} // namespace bench

#endif
