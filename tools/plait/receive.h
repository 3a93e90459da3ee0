// Receiving whole messages for the tool's commands.
#ifndef PLAIT_CLI_RECEIVE_H
#define PLAIT_CLI_RECEIVE_H

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <plait.h>

#include "rate.h"

namespace cli {

// One message as it arrived.
struct received {
    tarn_msg msg;        // the completing fragment: the message's handle until dropped
    tarn_addr from;      // the sending queue
    uint32_t opcode;     // the message's opcode
    uint32_t size;       // payload bytes the application gets
    uint32_t frags;      // fragments gathered for it
    uint64_t wire_bytes; // fragment data bytes on the wire (the compressed size)
    bool compressed;
    double first_at; // when its first fragment came (now_seconds)
    double done_at;
};

// Told of every fragment gathered: its message's source and opcode, the message's data
// bytes gathered so far and its total on the wire.
using fragment_fn =
    std::function<void(const tarn_addr &from, uint32_t opcode, uint64_t done, uint32_t total)>;

// Told of the transport's peer-lost notice after the unfinished messages of what it names
// were released: from is {node, 0} for a node that went away, else the sending queue whose
// messages were lost on the way.
using lost_fn =
    std::function<void(const tarn_addr &from, const tarn_peer_lost &lost, uint32_t released)>;

// Told of a message the library gave up on (eviction, purge, failover, age), once the
// library call that gave it up has returned; not of those the gatherer released itself.
using loss_fn = std::function<void(const plait_loss &loss)>;

// Told of a message whose first fragment the library refused (rc), so that none of it
// is gathered.
using refused_fn = std::function<void(const tarn_addr &from, uint32_t opcode, uint32_t rc)>;

// Gathers fragments from a queue into whole messages, keeping the figures of each
// message from its first fragment on, whatever else arrives in between. Answers every
// fragment of a synchronous sender, and rejects the fragments it refuses, so that such a
// sender learns of it at once.
class gatherer {
  public:
    // Hears of the messages the library gives up (one gatherer at a time: the library
    // has one loss handler for the process).
    explicit gatherer(tarn_q q);
    // Releases the messages still being gathered.
    ~gatherer();
    gatherer(const gatherer &) = delete;
    gatherer &operator=(const gatherer &) = delete;

    // Gathers until a message completes. exit_ok with *out filled (the caller drops
    // out->msg with plait_drop); exit_timeout when nothing came for timeout_ms (-1: no
    // limit), or when return_ms (-1: no limit) passed since the call however much came;
    // exit_failed when stop_requested was set or receiving failed (the reason on
    // standard error).
    int next(int timeout_ms, received *out, const fragment_fn &on_fragment = {},
             int return_ms = -1);

    // Releases, whole, the messages that from has begun and not finished.
    void abandon(const tarn_addr &from);
    // Releases, whole, the messages that had no fragment for idle_ms, and lets the
    // library purge by age what it holds that nobody here waits for; at most once a
    // second, the calls between do nothing.
    void purge(uint32_t idle_ms);
    // Fragments and data bytes of the messages from has begun and not finished.
    void pending(const tarn_addr &from, uint32_t *frags, uint64_t *bytes) const;

    // Who hears of peer-lost notices (none by default: they are handled all the same).
    void lost_handler_set(lost_fn fn) { on_lost_ = std::move(fn); }
    // Who hears of the library's losses (the gatherer forgets them in any case).
    void loss_handler_set(loss_fn fn) { on_loss_ = std::move(fn); }
    // Who hears of messages refused whole.
    void refused_handler_set(refused_fn fn) { on_refused_ = std::move(fn); }

    // Fragments the library refused (and we released) so far.
    uint32_t refused() const { return refused_; }
    // Messages with fragments gathered but not yet complete.
    size_t incomplete() const { return partial_.size(); }
    // Whether stop_requested ended the last wait.
    bool stopped() const { return stopped_; }
    // When a message (of any kind) last arrived, by now_seconds; 0 before the first.
    double arrived_at() const { return arrived_at_; }

  private:
    struct partial {
        uint32_t frags = 0;
        uint64_t wire_bytes = 0;
        bool compressed = false;
        double first_at = 0;
        double last_at = 0;
        bool have_record = false;
        tarn_msg record{}; // one fragment the library holds: a handle to release it by
    };
    // Source node, SAP, relate id, sync event: as the library tells its messages apart.
    using key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

    // The library's loss handler: a message it gave up is no longer ours to keep; it is
    // noted for on_loss_, told once the library call returned.
    static void lost(const plait_loss *loss, void *ctx) noexcept;
    // Releases the records of the entries that match, erased first (dropping one is a
    // loss the handler hears of).
    template <typename Match> void release_if(Match match);
    void refusal_print(const tarn_addr &from, uint32_t rc);
    // Releases what a peer-lost notice m names, and m.
    void peer_lost(tarn_msg &m);
    // Tells on_loss_ of the losses noted, but of those the gatherer released itself.
    void losses_tell();

    tarn_q q_;
    uint32_t refused_ = 0;
    bool stopped_ = false;
    double arrived_at_ = 0;
    double purged_at_ = 0;
    std::map<key, partial> partial_;
    line_limit refusal_lines_;
    lost_fn on_lost_;
    loss_fn on_loss_;
    refused_fn on_refused_;
    std::vector<plait_loss> losses_; // recorded by the library's handler, not yet told
};

} // namespace cli

#endif
