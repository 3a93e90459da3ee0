// Receive steps and reports of the scenarios between hosts.
#include "scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "harness.h"

namespace hosts {

namespace {

// Opens queues, turns each arrival into one classified event, and takes stock of what the receiver
// still holds. A receiver starts with receiver_open, loops on rx_next, then reads losses and
// held_now before it closes the queue. Purges made in rx_next and losses reported by the library
// meet in this one list, which is per process, so a forked receiver must send its totals back
// itself.
std::vector<uint32_t> loss_reasons;

void loss_note(const plait_loss *loss, void *)
{
    loss_reasons.push_back(loss->reason);
}

} // namespace

bool queue_open(tarn_addr addr, tarn_q *q)
{
    const int rc = tarn_open(addr, q);
    if (rc != 0)
        std::fprintf(stderr, "tarn_open %u:%u: %s %s\n", addr.node, addr.sap, std::strerror(-rc),
                     tarn_nodes_error());
    return rc == 0;
}

// Sap 0 means the whole node: with messages open from saps 1, 1 and 2, the set makes that two
// purges, one per source.
uint32_t source_purge(uint32_t node, uint32_t sap)
{
    if (sap != 0)
        return plait_purge_source(node, sap);
    // A node that went away takes all its SAPs: the sources that have messages open.
    std::vector<plait_inflight> open(plait_inflight_get(nullptr, 0) + 16);
    uint32_t n = plait_inflight_get(open.data(), static_cast<uint32_t>(open.size()));
    std::set<uint32_t> saps;
    // The count returned can exceed the array if more messages opened since it was sized, so both
    // bounds are checked.
    for (uint32_t i = 0; i < n && i < open.size(); ++i)
        if (open[i].key.src_node == node)
            saps.insert(open[i].key.src_sap);
    uint32_t purged = 0;
    for (uint32_t s : saps)
        purged += plait_purge_source(node, s);
    return purged;
}

// A whole message is left for the caller to drop; lost notices and refused fragments are dropped
// here.
rx_event rx_next(tarn_q q, int timeout_ms, bool purge)
{
    rx_event ev;
    if (tarn_recv(q, &ev.msg, timeout_ms) != 0)
        return ev;
    tarn_saddr_get(&ev.msg, &ev.from);
    if (tarn_msg_type_get(&ev.msg) == TARN_MSG_PEER_LOST) {
        ev.what = got::lost;
        const void *p = tarn_payload_get(&ev.msg);
        if (p != nullptr && tarn_payload_len_get(&ev.msg) >= sizeof ev.lost)
            std::memcpy(&ev.lost, p, sizeof ev.lost);
        // The notice was copied into ev.lost first, because its payload goes with the message.
        tarn_drop(q, &ev.msg);
        if (purge)
            source_purge(ev.lost.node, ev.from.sap);
        return ev;
    }
    ev.rc = plait_gather(q, &ev.msg, nullptr);
    if (ev.rc == PLAIT_OK) {
        ev.what = got::whole;
    } else if (ev.rc == PLAIT_ERR_INCOMPLETE) {
        ev.what = got::incomplete;
    } else {
        ev.what = got::refused;
        plait_drop(q, &ev.msg);
    }
    return ev;
}

bool payload_is(tarn_q q, tarn_msg *m, uint32_t len, uint32_t seed)
{
    if (plait_payload_size(q, m) != len)
        return false;
    // An empty message matches before its payload pointer is looked at, so a null one does not
    // fail it.
    if (len == 0)
        return true;
    const void *p = plait_payload_get(q, m);
    std::vector<uint8_t> want = harness::pattern(len, seed);
    return p != nullptr && std::memcmp(p, want.data(), len) == 0;
}

held held_now(tarn_q q)
{
    plait_stats s{};
    plait_stats_get(&s);
    return {s.incomplete_msgs, plait_inflight_get(nullptr, 0), ordtab_size(&plait_table),
            tarn_live_count(q)};
}

void nothing_held_expect(const held &h)
{
    EXPECT_EQ(h.incomplete_msgs, 0u);
    EXPECT_EQ(h.inflight, 0u);
    EXPECT_EQ(h.table, 0u);
    EXPECT_EQ(h.live, 0u);
}

bool receiver_open(tarn_addr addr, tarn_q *q, const std::function<void()> &ready)
{
    // Recording starts before the queue opens, so no early loss goes unlisted.
    losses_record();
    if (!queue_open(addr, q))
        return false;
    ready();
    return true;
}

void losses_record()
{
    loss_reasons.clear();
    plait_loss_handler_set(loss_note, nullptr);
}

const std::vector<uint32_t> &losses()
{
    return loss_reasons;
}

} // namespace hosts
