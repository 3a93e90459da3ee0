// The peer processes that the receive thread hears from, one session each, held here and
// changed only here. A session is {node, epoch}: the epoch is new in every process (the
// high half of the stream epoch of each of its queues), so a new process on a node is a
// new session, and whatever belongs to an older one never touches it.
//
//   first message of {node, epoch} ----------------------------------------> up
//   our link to a node with no session up came up ------------------------> up, epoch 0
//   up, epoch 0 -- first message of {node, epoch} --------------------> up, that epoch
//   up   -- a connection that brought its messages closed --------------> its loss told
//   up   -- our link to its node dropped, its connection to us still open -> draining
//   up   -- nothing of it, heartbeats included, for the liveness time-out -> its loss told
//   draining -- its connection closed, or due_ns came -----------------> its loss told
//   its loss told --------------------------------------------------------> gone
//   up or draining -- first message of a newer process of its node ------> gone, its
//                     loss told at once, before that message
//   gone -- a message of the same epoch (a partition healed) -----------> up
//
// up:       (epoch 0: a process we only reached, by our link, and have not heard yet: the
//           first process heard is taken for it.) Its messages are delivered, and a reply to it
//           waits for the link back to its node (which is made again at once when the session
//           starts and the link is down or reached an older process).
// draining: it was found gone, but its last messages may still come on its connection to
//           us (a stopped process keeps it open): its loss is told after them, at due_ns
//           at the latest.
// gone:     its loss was told, once, to the queues that talk to its node; once a newer
//           process of the node is heard, what still comes of it is discarded and no event
//           of its connections or of a link that reached it touches the newer session.
// The receive thread's own: no locks.
#ifndef TARN_REMOTE_SESSION_H
#define TARN_REMOTE_SESSION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tarn {

enum class session_state : uint8_t { up, draining, gone };

struct session {
    uint32_t node = 0;
    uint32_t epoch = 0;
    session_state state = session_state::gone;
    int64_t due_ns = 0;      // draining: when its loss is told at the latest
    int64_t heard_ns = 0;    // when a message of it last came
    uint32_t open_conns = 0; // connections to our endpoints that brought its messages
};

// What a message of {node, epoch} is to its node's sessions.
enum class arrival {
    same,       // of the current session, which is up or draining
    first,      // the first of a session: no earlier one of its node is up
    supersedes, // the first of a newer process while an older one was up or draining:
                // that one's loss is to be told before this message
    stale,      // of a process the node's current session replaced: discard it
};

// The process epoch that a stream epoch carries.
inline uint32_t session_epoch_of(uint64_t stream_epoch)
{
    return static_cast<uint32_t>(stream_epoch >> 32);
}

class session_table {
  public:
    // Takes a message of {node, epoch} that came on connection fd (-1: unknown); the
    // node's current session is then {node, epoch} unless the message is stale. For
    // supersedes, *old gets the session it replaced (gone now; its loss is the caller's
    // to tell).
    arrival arrive(uint32_t node, uint32_t epoch, int fd, int64_t now, session *old);
    // A connection to our endpoints closed: the session it brought messages of, when
    // that is its node's current one and not gone yet; else null.
    session *conn_closed(int fd);
    // Our link to node dropped; it had reached the process of bound_epoch (0: not known).
    // The node's current session when the drop is its own and it is up; else null.
    session *link_dropped(uint32_t node, uint32_t bound_epoch);
    // Marks the current session of node draining until due_ns, or gone once its loss was
    // told.
    void drain(uint32_t node, int64_t due_ns);
    void told(uint32_t node);
    // Our link to node came up: a node with no session up has one of epoch 0 now, so that
    // a peer we only send to is told gone too.
    void link_up(uint32_t node);
    // Whether connection fd is known to bring the messages of {node, epoch}.
    bool knows(int fd, uint32_t node, uint32_t epoch) const;
    // The current session of node, or null.
    session *current(uint32_t node);
    // The nodes whose draining session is due at now, in node order.
    std::vector<uint32_t> due(int64_t now) const;
    // The nodes whose session is up, was heard before and not since before (silent:
    // their process stopped, or its host is cut off).
    std::vector<uint32_t> silent(int64_t before) const;
    // True while some session is draining.
    bool draining() const { return draining_ != 0; }

  private:
    // Epochs of processes a node's current session replaced: their stragglers, held up
    // in other connections, come after the newcomer's first message.
    static constexpr std::size_t retired_max = 16;
    struct node_sessions {
        session cur;
        std::vector<uint32_t> retired; // oldest first
    };
    void state_set(session &s, session_state to);

    std::map<uint32_t, node_sessions> nodes_;
    struct conn {
        uint32_t node;
        uint32_t epoch;
    };
    std::map<int, conn> conns_;
    int draining_ = 0;
};

// A fresh stream epoch for a queue of this process: this process's epoch (new in every
// process, forked ones too) in the high half, the queue's number in the low half; 0 when
// no random epoch could be had.
uint64_t session_stream_epoch() noexcept;
// This process's epoch (0 when none could be had).
uint32_t session_own_epoch() noexcept;

} // namespace tarn

#endif
