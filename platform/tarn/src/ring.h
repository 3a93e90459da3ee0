// Message rings (ring.cpp): small messages of a connection go through memory the sender
// writes and the receiver reads, without a system call per message while both sides are
// busy. The socket pair stays the connection's order and its wake-up: a ring-on message
// on it says that what follows is in the ring, an off record in the ring that what follows
// is on the socket again; a receiver that found the ring empty says it sleeps, and the
// next message written makes the sender send a wake message on the socket, which is what
// the receiver (and an application polling tarn_fd_get's descriptor) waits on. Nothing
// the sender writes is trusted: the receiver copies each record out before it acts on it
// and checks it against its own count of what it consumed.
#ifndef TARN_RING_H
#define TARN_RING_H

#include "internal.h"

namespace tarn {

class shm_fds;

// Sends iov[0..count) on the active connection c: by its ring when that is up and has
// room, else on the socket as conn_write does, with its time-outs; 0 or an errno.
int conn_put(queue &q, conn &c, queue *local, const iovec *iov, size_t count) noexcept;

// Acts on a ring, ring-on or wake message of peer i read from its socket; false when the
// message is none of these.
bool ring_control(queue &q, uint32_t i, const unsigned char *data, size_t n,
                  const shm_fds &fds) noexcept;
// Takes the next message of peer i's ring into the reserved slot index. rx::empty when
// the ring holds none, or when it switched back to the socket (in_ring is then false).
rx ring_take(queue &q, uint32_t i, uint32_t index, int *err) noexcept;
// For peer i in ring mode with an empty ring, what to read next: 1 its socket (a wake, a
// segment, the socket's end, or what follows an off record), 2 the ring again (it has
// messages now), 0 nothing.
int ring_socket_next(queue &q, uint32_t i) noexcept;
// Adds the peers whose rings hold messages to the sources ready to be read.
void rings_ready_add(queue &q) noexcept;
// True when every ring is empty; each is then told that we sleep (after a spin of
// q.ring_spin_ns), and tarn_fd_get's descriptor stops polling readable for them.
bool rings_idle(queue &q) noexcept;
// Forgets peer i's ring.
void ring_drop(queue &q, uint32_t i) noexcept;

} // namespace tarn

#endif
