// Flow control between processes of different nodes: a receiving queue grants each
// sending process a window, in bytes and in messages, and the sender sends within it. The
// receive thread therefore always reads, ZeroMQ's pipes never fill, and one queue that
// does not read pauses only the processes that send to it.
//
// The window is implicit at first: a sender may have window_bytes and window_msgs to a
// queue on its way and not yet taken by the queue's thread. The receiving process gives
// back, in a credit message to the sender's node, what the queue took of that process's
// messages, once that is half a window. A sender that finds its destination's process
// gone (or a newer one in its place) starts again with a whole window, as does that
// process for a sender it has not heard yet.
#ifndef TARN_REMOTE_CREDIT_H
#define TARN_REMOTE_CREDIT_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace tarn {

// The window: 8 MiB holds two of the tool's 4 MiB messages in fragments and keeps a link
// of 10 Gbit/s busy over a round trip of 3 ms; 256 messages of 1 KB keep the receiving
// queue's thread fed between credits. What an inbox holds is at most a window per process
// that sends to it.
constexpr uint64_t window_bytes = uint64_t{8} << 20;
constexpr uint32_t window_msgs = 256;

// A destination queue of this process's sends.
struct credit_key {
    uint64_t domain;
    uint32_t node, sap;
    bool operator<(const credit_key &o) const
    {
        return std::tie(domain, node, sap) < std::tie(o.domain, o.node, o.sap);
    }
};

// The sender's side: what this process may still send to each destination queue; any
// thread.
class credit_out {
  public:
    // Takes room for a message of len bytes to dest, waiting until deadline_ns (monotonic;
    // 0: not at all) for a credit: false when none came in time.
    bool take(const credit_key &dest, uint32_t len, int64_t deadline_ns);
    // Gives back what take took for a message that did not go.
    void give_back(const credit_key &dest, uint32_t len);
    // The destination queue took bytes and msgs of ours.
    void grant(const credit_key &dest, uint64_t bytes, uint32_t msgs);
    // The process of node is gone: its successor starts from a whole window.
    void reset_node(uint32_t node);

  private:
    struct room {
        uint64_t bytes = window_bytes;
        uint64_t msgs = window_msgs;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<credit_key, room> rooms_;
};

// The receiver's side, in a queue's inbox: what the queue's thread took of each sending
// process since it was last given back. The queue's thread only.
struct credit_taken {
    uint32_t node;
    uint32_t epoch; // the sending process's session
    uint64_t bytes;
    uint32_t msgs;
};
// Notes that a message of len bytes from the process {node, epoch} was taken; true when
// half a window of it waits to be given back.
bool credit_note(std::vector<credit_taken> &taken, uint32_t node, uint32_t epoch, uint32_t len);
// Takes the credits that are due (all, with all set) out of taken.
std::vector<credit_taken> credit_due(std::vector<credit_taken> &taken, bool all);

} // namespace tarn

#endif
