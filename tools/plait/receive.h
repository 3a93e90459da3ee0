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
    explicit gatherer(tarn_q q) : q_(q) {}
    // Releases the messages still being gathered.
    ~gatherer();
    gatherer(const gatherer &) = delete;
    gatherer &operator=(const gatherer &) = delete;

    // Gathers until a message completes. exit_ok with *out filled (the caller drops
    // out->msg with plait_drop); exit_timeout when nothing came for timeout_ms (-1: no
    // limit); exit_failed when stop_requested was set or receiving failed (the reason on
    // standard error).
    int next(int timeout_ms, received *out, const fragment_fn &on_fragment = {});

    // Releases, whole, the messages that from has begun and not finished.
    void abandon(const tarn_addr &from);
    // Releases, whole, the messages that had no fragment for idle_ms, and lets the
    // library purge by age what it holds that nobody here waits for.
    void purge(uint32_t idle_ms);
    // Fragments and data bytes of the messages from has begun and not finished.
    void pending(const tarn_addr &from, uint32_t *frags, uint64_t *bytes) const;

    // Who hears of peer-lost notices (none by default: they are handled all the same).
    void lost_handler_set(lost_fn fn) { on_lost_ = std::move(fn); }
    // Who hears of the library's losses: the process's loss handler is this gatherer's
    // until it ends.
    void loss_handler_set(loss_fn fn);
    // Who hears of messages refused whole.
    void refused_handler_set(refused_fn fn) { on_refused_ = std::move(fn); }

    // Fragments the library refused (and we released) so far.
    uint32_t refused() const { return refused_; }
    // Messages with fragments gathered but not yet complete.
    size_t incomplete() const { return partial_.size(); }
    // Whether stop_requested ended the last wait.
    bool stopped() const { return stopped_; }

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
    using key = std::tuple<uint32_t, uint32_t, uint32_t>; // source node, SAP, relate id

    void refusal_print(const tarn_addr &from, uint32_t rc);
    // Releases what a peer-lost notice m names, and m.
    void peer_lost(tarn_msg &m);
    // The library's handler: keeps the record, for losses_tell once the library returned.
    static void loss_record(const plait_loss *loss, void *self);
    // Forgets the lost messages, and tells on_loss_ of those it did not release itself.
    void losses_tell();

    tarn_q q_;
    uint32_t refused_ = 0;
    bool stopped_ = false;
    std::map<key, partial> partial_;
    line_limit refusal_lines_;
    lost_fn on_lost_;
    loss_fn on_loss_;
    refused_fn on_refused_;
    std::vector<plait_loss> losses_; // recorded by the library's handler, not yet told
};

} // namespace cli

#endif
