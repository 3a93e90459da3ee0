// What the receivers of the scenarios between hosts share: a receive step that knows the
// transport's peer-lost notices, and a look at what a process holds afterwards.
#ifndef PLAIT_TEST_HOSTS_SCENARIO_H
#define PLAIT_TEST_HOSTS_SCENARIO_H

#include <cstdint>
#include <functional>
#include <vector>

#include <plait.h>

namespace hosts {

// tarn_open, with the reason on standard error when it fails.
bool queue_open(tarn_addr addr, tarn_q *q);

// What one receive step found.
enum class got {
    nothing,    // no message within the time-out
    incomplete, // a fragment, absorbed
    whole,      // the last fragment of a message: ev.msg is the whole message
    refused,    // a fragment the library refused (released here)
    lost,       // a peer-lost notice (released here)
};

struct rx_event {
    got what = got::nothing;
    uint32_t rc = 0; // plait_gather's result
    tarn_msg msg{};
    tarn_addr from{};
    tarn_peer_lost lost{}; // got::lost: the notice
};

// Receives one transport message within timeout_ms and gathers it. A peer-lost notice is
// read and released; with purge set, the incomplete messages of what it names are
// released too (every SAP of a node that went away).
rx_event rx_next(tarn_q q, int timeout_ms, bool purge);

// Releases the incomplete messages of source {node, sap}, or of every SAP of node when
// sap is 0; how many.
uint32_t source_purge(uint32_t node, uint32_t sap);

// Whether the whole message m holds exactly harness::pattern(len, seed).
bool payload_is(tarn_q q, tarn_msg *m, uint32_t len, uint32_t seed);

// What a receiving process holds, sent to the parent at its end.
struct held {
    uint32_t incomplete_msgs; // plait_stats_get
    uint32_t inflight;        // plait_inflight_get
    uint32_t table;           // buckets in plait_table
    uint32_t live;            // tarn_live_count of the queue
};
held held_now(tarn_q q);
// Fails the test unless h shows nothing held: no incomplete message, no bucket, no
// transport message.
void nothing_held_expect(const held &h);

// The reasons of the losses the library reported in this process (its loss handler).
void losses_record();
// A receiving child's start: records its losses, opens its queue and says it is ready.
bool receiver_open(tarn_addr addr, tarn_q *q, const std::function<void()> &ready);
const std::vector<uint32_t> &losses();

} // namespace hosts

#endif
