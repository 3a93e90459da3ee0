// Switchover clean-up over the real transport: card states, the recorded active and standby
// nodes, and the incomplete messages that a new first fragment makes stale.
#include "reasm_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

using harness::frag;
using harness::traced_starting;

namespace {

// Nodes 0x40 to 0x43 share one ZEL number (bits 2-7 of the node); 0x44 is the next one.
constexpr uint32_t node_tx = 0x40; // the fixture's sender
constexpr uint32_t sap = 200;

const char *const line_same = "(PLAIT) Drop issued while freeing incomplete messages\n";
const char *const line_active =
    "(PLAIT) Drop issued while freeing incomplete messages for old active\n";
const char *const line_standby =
    "(PLAIT) Drop issued while freeing incomplete messages for old standby\n";

// One purge seen in the trace: the rule's line, and the message its drop released.
struct purge {
    std::string line;
    uint32_t node = 0;
    uint32_t sap = 0;
    uint32_t relate = 0;
    bool operator==(const purge &) const = default;
};

std::ostream &operator<<(std::ostream &os, const purge &p)
{
    return os << "{" << p.line.substr(p.line.find("messages")) << " node " << p.node << " sap "
              << p.sap << " relate " << p.relate << "}";
}

// The purges traced since the last reset, in order: each purge line with the source and
// relate id of the recorded drop line that follows it.
std::vector<purge> purges()
{
    std::vector<purge> out;
    const auto &lines = harness::traced();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.rfind("(PLAIT) Drop issued", 0) != 0)
            continue;
        EXPECT_EQ(lines[i].level, 3) << lines[i].text;
        purge p;
        p.line = lines[i].text;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const std::string &t = lines[j].text;
            if (lines[j].level != 1 || t.rfind("(PLAIT) Dropping mesg:", 0) != 0)
                continue;
            size_t s = t.find("saddr(Node:");
            size_t r = t.find("relate_id:");
            EXPECT_NE(s, std::string::npos);
            EXPECT_NE(r, std::string::npos);
            if (s != std::string::npos && r != std::string::npos) {
                std::sscanf(t.c_str() + s, "saddr(Node:%u SAP:%u)", &p.node, &p.sap);
                std::sscanf(t.c_str() + r, "relate_id:%u", &p.relate);
            }
            break;
        }
        out.push_back(p);
    }
    return out;
}

} // namespace

class Switchover : public Reasm {
  protected:
    // A first fragment held in a bucket, with what identifies its message.
    struct held {
        tarn_msg m{};
        uint32_t node = 0;
        uint32_t sap = 0;
        uint32_t relate = 0;
        purge dropped(const char *line) const { return {line, node, sap, relate}; }
    };

    // The sender queue on node:s, opened on first use; the fixture's tx for its address.
    const harness::queue &from(uint32_t node, uint32_t s = sap)
    {
        if (node == tx.addr().node && s == tx.addr().sap)
            return tx;
        auto &q = senders_[{node, s}];
        if (!q)
            q = std::make_unique<harness::queue>(tarn_addr{node, s});
        return *q;
    }

    // Gathers on rx the first fragment of a two-fragment message from node:s.
    held open_msg(uint32_t node, uint32_t s, uint8_t card, uint32_t sync = 0)
    {
        frag f = harness::message_frags(2000, 1000, node + s)[0];
        f.card_state = card;
        f.sync_event = sync;
        held h;
        EXPECT_EQ(gather(f, &h.m, from(node, s)), PLAIT_ERR_INCOMPLETE)
            << "node " << node << " sap " << s;
        h.node = node;
        h.sap = s;
        h.relate = last_msg_id;
        return h;
    }

    // A single-fragment message from node:s, completed on rx.
    held single_msg(uint32_t node, uint32_t s)
    {
        frag f = harness::message_frags(300, 300, node)[0];
        held h;
        EXPECT_EQ(gather(f, &h.m, from(node, s)), PLAIT_OK);
        h.node = node;
        h.sap = s;
        h.relate = last_msg_id;
        return h;
    }

    // True when the table holds a bucket of h's message.
    static bool in_table(const held &h)
    {
        for (uint32_t i = 1; i <= ordtab_size(&plait_table); ++i) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, i));
            if (b->src_node == h.node && b->src_sap == h.sap && b->relate_id == h.relate)
                return true;
        }
        return false;
    }

    // Releases h's message with its bucket.
    void release(held &h) { EXPECT_EQ(plait_drop(rx.q(), &h.m), 0u) << "node " << h.node; }

    // The received record was released (by the purge): the transport no longer holds it.
    void expect_released(held &h)
    {
        EXPECT_EQ(tarn_drop(rx.q(), &h.m), -1) << "node " << h.node << " still held";
    }

    static void nodes_reset()
    {
        src_act_node = 0;
        src_std_node = 0;
    }

    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<harness::queue>> senders_;
};

TEST_F(Switchover, CardStateFollowsTheTransportState)
{
    const struct {
        uint32_t state;
        uint32_t card;
    } cases[] = {
        {0, 0}, {1, 0}, {3, 0}, {9, 0}, {0xFFFFFFFFu, 0}, // no role, any state above 8 too
        {5, 1}, {6, 1}, {4, 2}, {7, 2}, {8, 2},           // active, standby
        {2, 3},                                           // other
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(tarn_state_set(rx.q(), c.state), 0);
        harness::trace_reset();
        EXPECT_EQ(plait_card_state_get(rx.q()), c.card);
        ASSERT_EQ(harness::traced().size(), 1u);
        EXPECT_EQ(harness::traced()[0].level, 1);
        EXPECT_EQ(harness::traced()[0].text,
                  "tarn_get_state: " + std::to_string(static_cast<int>(c.state)) + "\n");
    }

    // A failing query gives no role, whatever state the queue is in.
    ASSERT_EQ(tarn_state_set(rx.q(), 5), 0);
    harness::trace_reset();
    tarn_fault_arm(TARN_FAULT_GET_STATE, 1, -1, EIO);
    EXPECT_EQ(plait_card_state_get(rx.q()), 0u);
    ASSERT_EQ(harness::traced().size(), 1u);
    EXPECT_EQ(harness::traced()[0].level, 3);
    EXPECT_EQ(harness::traced()[0].text, "failed tarn_get_state()\n");
}

TEST_F(Switchover, OnlyActiveAndStandbyAreRecorded)
{
    const struct {
        uint8_t card;
        uint32_t active;
        uint32_t standby;
    } steps[] = {
        {0, 0, 0},          // no role: nothing recorded
        {3, 0, 0},          // other: nothing recorded
        {1, 0x41, 0},       // active
        {2, 0x41, 0x42},    // standby
        {0, 0x41, 0x42},    // no role: the recorded nodes stay
        {3, 0x41, 0x42},    // other: they stay
        {4, 0x41, 0x42},    // not a card state
        {0xFF, 0x41, 0x42}, // nor this
    };
    const uint32_t node_of[] = {0x50, 0x41, 0x42, 0x53};
    // As at load: earlier tests of this process may have recorded nodes.
    src_act_node = 0;
    src_std_node = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(static_cast<int>(s.card));
        // The SAP is not part of what is recorded.
        plait_update_global_nodes({node_of[s.card < 4 ? s.card : 3], 999}, s.card);
        EXPECT_EQ(src_act_node, s.active);
        EXPECT_EQ(src_std_node, s.standby);
    }
    plait_update_global_nodes({0x60, 1}, PLAIT_CARD_ACTIVE);
    plait_update_global_nodes({0x61, 1}, PLAIT_CARD_STANDBY);
    EXPECT_EQ(src_act_node, 0x60u);
    EXPECT_EQ(src_std_node, 0x61u);
}

// A sender that starts a new message abandons its unfinished one, whatever the relate ids
// and whatever the shape or role of the new message.
TEST_F(Switchover, SameSenderDropsItsUnfinishedMessage)
{
    const struct {
        const char *name;
        int stale_frags; // fragments of the stale three-fragment message gathered
        uint32_t new_frags;
        uint8_t card;
        int hdr_relate; // relate_id in the new first header: 0, -1 (the stale one's), -2 (~0)
        uint32_t sync;
    } cases[] = {
        {"single fragment after one fragment", 1, 1, 0, 0, 0},
        {"single fragment after two fragments", 2, 1, 0, -1, 0},
        {"two fragments, no role", 1, 2, 0, -1, 0},
        {"two fragments, active", 2, 2, 1, -2, 0},
        {"two fragments, standby, sync event 7", 1, 2, 2, 0, 7},
        {"two fragments, other role", 2, 2, 3, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nodes_reset();
        auto stale = harness::message_frags(3000, 1000, 20);
        for (auto &f : stale)
            f.sync_event = c.sync;
        std::vector<tarn_msg> sm;
        std::vector<uint32_t> rc;
        if (c.stale_frags == 1)
            gather_order(stale, {0}, &sm, &rc);
        else
            gather_order(stale, {0, 1}, &sm, &rc);
        ASSERT_EQ(ordtab_size(&plait_table), 1u);
        uint32_t stale_relate = relate_;

        frag f = harness::message_frags(c.new_frags * 500, 500, 21)[0];
        f.card_state = c.card;
        f.sync_event = c.sync;
        f.relate_id = c.hdr_relate == 0 ? 0 : c.hdr_relate == -1 ? stale_relate : 0xFFFFFFFFu;
        harness::trace_reset();
        held n;
        EXPECT_EQ(gather(f, &n.m), c.new_frags == 1 ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
        EXPECT_EQ(purges(), (std::vector<purge>{{line_same, node_tx, sap, stale_relate}}));
        // Every stored fragment of the stale message went with it.
        EXPECT_EQ(traced_starting("(PLAIT) Dropping mesg:").size(),
                  static_cast<size_t>(c.stale_frags));
        for (int i = 0; i < c.stale_frags; ++i)
            EXPECT_EQ(tarn_drop(rx.q(), &sm[static_cast<size_t>(i)]), -1);
        EXPECT_EQ(ordtab_size(&plait_table), 1u);
        EXPECT_EQ(tarn_live_count(rx.q()), 1u);
        release(n);
    }
}

// What the same-sender rule compares besides the sender's node: sync event, SAP, the
// receiving queue. A bucket that differs in one of them stays.
TEST_F(Switchover, SameSenderRuleNeedsTheSameSyncEventSapAndQueue)
{
    harness::queue rx2{{0x01000001, 100}};
    const struct {
        const char *name;
        uint32_t new_node;
        uint32_t new_sap;
        uint32_t new_sync;
        bool stale_on_rx2;
        uint32_t new_frags;
    } cases[] = {
        {"another sync event", node_tx, sap, 1, false, 2},
        {"another sync event, single fragment", node_tx, sap, 3, false, 1},
        {"another SAP", node_tx, 201, 0, false, 2},
        {"another SAP, single fragment", node_tx, 201, 0, false, 1},
        {"another node of the same ZEL", 0x41, sap, 0, false, 2},
        {"another receiving queue", node_tx, sap, 0, true, 2},
        {"another receiving queue, single fragment", node_tx, sap, 0, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        frag s = harness::message_frags(2000, 1000, 22)[0];
        tarn_msg sm;
        const harness::queue &srx = c.stale_on_rx2 ? rx2 : rx;
        sm = harness::frag_send(tx, srx, s);
        ASSERT_EQ(plait_gather(srx.q(), &sm, nullptr), PLAIT_ERR_INCOMPLETE);

        frag f = harness::message_frags(c.new_frags * 500, 500, 23)[0];
        f.sync_event = c.new_sync;
        harness::trace_reset();
        held n;
        EXPECT_EQ(gather(f, &n.m, from(c.new_node, c.new_sap)),
                  c.new_frags == 1 ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
        EXPECT_TRUE(purges().empty());
        EXPECT_EQ(ordtab_size(&plait_table), 2u);
        EXPECT_EQ(tarn_live_count(srx.q()), c.stale_on_rx2 ? 1u : 2u);
        release(n);
        EXPECT_EQ(plait_drop(srx.q(), &sm), 0u);
    }
    EXPECT_EQ(tarn_live_count(rx2.q()), 0u);
}

// Five incomplete buckets, two of them stale by the old-active rule: the walk from the last
// position down drops exactly those, the higher position first, and leaves the others.
TEST_F(Switchover, OfFiveBucketsExactlyTheStaleOnesAreDroppedFromTheTop)
{
    struct layout {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> others; // node, SAP of buckets that stay
        std::set<uint32_t> stale_positions;
    };
    // Layouts run in this order: the first sends the first message of every queue it uses,
    // so that all its relate ids are equal and the order within ZEL 17 goes by node, SAP.
    const layout layouts[] = {
        {"interleaved", {{0x3C, sap}, {0x41, 201}, {0x44, sap}}, {2, 4}},
        {"at the bottom", {{0x44, sap}, {0x48, sap}, {0x4C, sap}}, {1, 2}},
        {"at the top", {{0x3C, sap}, {0x38, sap}, {0x34, sap}}, {4, 5}},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        nodes_reset();
        plait_update_global_nodes({node_tx, sap}, PLAIT_CARD_ACTIVE);
        std::vector<held> stale = {open_msg(0x41, sap, 0), open_msg(0x42, sap, 0)};
        std::vector<held> others;
        for (auto [node, s] : l.others)
            others.push_back(open_msg(node, s, 0));
        ASSERT_EQ(ordtab_size(&plait_table), 5u);

        // The drops expected, from the highest position down.
        std::vector<purge> want;
        std::set<uint32_t> positions;
        for (uint32_t pos = 5; pos >= 1; --pos) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, pos));
            for (const held &h : stale) {
                if (b->src_node == h.node && b->src_sap == h.sap && b->relate_id == h.relate) {
                    want.push_back(h.dropped(line_active));
                    positions.insert(pos);
                }
            }
        }
        ASSERT_EQ(positions, l.stale_positions) << "the layout is not what it should show";

        harness::trace_reset();
        held trigger = open_msg(0x43, sap, PLAIT_CARD_ACTIVE);
        EXPECT_EQ(purges(), want);
        EXPECT_EQ(src_act_node, 0x43u);
        for (held &h : stale)
            expect_released(h);
        EXPECT_EQ(ordtab_size(&plait_table), 4u);
        EXPECT_EQ(tarn_live_count(rx.q()), 4u);
        for (held &h : others) {
            EXPECT_TRUE(in_table(h)) << "node " << h.node;
            release(h);
        }
        release(trigger);
    }
}

TEST_F(Switchover, ABucketStaleByTwoRulesIsDroppedOnceAsSameSender)
{
    held stale = open_msg(0x43, sap, PLAIT_CARD_ACTIVE);
    EXPECT_EQ(src_act_node, 0x43u);
    plait_update_global_nodes({0x41, sap}, PLAIT_CARD_ACTIVE);
    held other = open_msg(0x42, sap, 0);

    harness::trace_reset();
    held n = open_msg(0x43, sap, PLAIT_CARD_ACTIVE);
    // The same sender's bucket matches both rules; the other node's bucket only the second.
    std::vector<purge> got = purges();
    ASSERT_EQ(got.size(), 2u);
    std::set<std::string> lines_of_stale, lines_of_other;
    for (const purge &p : got)
        (p.node == 0x43 ? lines_of_stale : lines_of_other).insert(p.line);
    EXPECT_EQ(lines_of_stale, std::set<std::string>{line_same});
    EXPECT_EQ(lines_of_other, std::set<std::string>{line_active});
    EXPECT_EQ(traced_starting("(PLAIT) Dropping mesg:").size(), 2u) << "each dropped once";
    expect_released(stale);
    expect_released(other);
    EXPECT_EQ(src_act_node, 0x43u);
    release(n);
}

// The old-active and old-standby rules: the first sender seen in the role is only recorded;
// a later one from another node drops every incomplete bucket of its SAP and ZEL number,
// from whichever node, its own included; a later one from the recorded node drops nothing.
TEST_F(Switchover, ARoleSeenOnAnotherNodeDropsTheOldMessages)
{
    const struct {
        const char *name;
        uint8_t card;
        uint32_t *recorded;
        uint32_t *other;
        const char *line;
    } roles[] = {
        {"active", PLAIT_CARD_ACTIVE, &src_act_node, &src_std_node, line_active},
        {"standby", PLAIT_CARD_STANDBY, &src_std_node, &src_act_node, line_standby},
    };
    for (const auto &r : roles) {
        SCOPED_TRACE(r.name);
        nodes_reset();
        std::vector<held> stale = {open_msg(0x41, sap, 0), open_msg(0x42, sap, 0),
                                   open_msg(0x43, sap, 0, 9)}; // the new node's, other sync
        held other_sap = open_msg(0x41, 201, 0);
        held other_zel = open_msg(0x44, sap, 0);
        EXPECT_TRUE(purges().empty());

        harness::trace_reset();
        held first = open_msg(node_tx, sap, r.card);
        EXPECT_TRUE(purges().empty()) << "no node recorded yet";
        EXPECT_EQ(*r.recorded, node_tx);
        EXPECT_EQ(*r.other, 0u);
        stale.push_back(first);

        harness::trace_reset();
        held second = open_msg(0x43, sap, r.card);
        std::vector<purge> got = purges();
        std::vector<purge> want;
        for (const held &h : stale)
            want.push_back(h.dropped(r.line));
        auto by_node = [](const purge &a, const purge &b) { return a.node < b.node; };
        std::sort(got.begin(), got.end(), by_node);
        std::sort(want.begin(), want.end(), by_node);
        EXPECT_EQ(got, want);
        EXPECT_EQ(*r.recorded, 0x43u) << "recorded after the purge";
        EXPECT_EQ(*r.other, 0u);
        for (held &h : stale)
            expect_released(h);
        EXPECT_TRUE(in_table(other_sap));
        EXPECT_TRUE(in_table(other_zel));
        EXPECT_EQ(ordtab_size(&plait_table), 3u);

        // From the recorded node (another sync event, so not as the same sender): nothing.
        held later = open_msg(0x42, sap, 0);
        harness::trace_reset();
        held third = open_msg(0x43, sap, r.card, 1);
        EXPECT_TRUE(purges().empty());
        EXPECT_EQ(*r.recorded, 0x43u);
        EXPECT_EQ(ordtab_size(&plait_table), 5u);
        for (held *h : {&other_sap, &other_zel, &second, &later, &third})
            release(*h);
    }
}

TEST_F(Switchover, CompletedMessagesAreNeverPurged)
{
    plait_update_global_nodes({0x41, sap}, PLAIT_CARD_ACTIVE);
    plait_update_global_nodes({0x41, sap}, PLAIT_CARD_STANDBY);
    std::vector<held> done = {single_msg(node_tx, sap), single_msg(0x42, sap)};
    // A two-fragment message completed by its second fragment.
    auto frags = harness::message_frags(2000, 1000, 24);
    std::vector<tarn_msg> m;
    std::vector<uint32_t> rc;
    ASSERT_EQ(gather_order(frags, {0, 1}, &m, &rc), PLAIT_OK);
    held two;
    two.m = m[1];

    // The same sender, a new active node and a new standby node (the sender of a completed
    // message) each start a message; each would purge an incomplete message of the others.
    const struct {
        const char *name;
        uint32_t node;
        uint8_t card;
    } starts[] = {{"same sender", node_tx, 0},
                  {"new active", 0x43, PLAIT_CARD_ACTIVE},
                  {"new standby", 0x42, PLAIT_CARD_STANDBY}};
    for (const auto &s : starts) {
        SCOPED_TRACE(s.name);
        harness::trace_reset();
        held n = open_msg(s.node, sap, s.card);
        EXPECT_TRUE(purges().empty());
        EXPECT_EQ(ordtab_size(&plait_table), 4u);
        release(n);
    }
    EXPECT_EQ(src_act_node, 0x43u);
    EXPECT_EQ(src_std_node, 0x42u);
    auto want = harness::pattern(2000, 24);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &two.m), want.data(), 2000), 0);
    for (held &h : done)
        EXPECT_EQ(plait_payload_size(rx.q(), &h.m), 300u);
    for (held &h : done)
        release(h);
    release(two);
}

// A stale bucket gathered on another queue goes whole on that queue, even when the queue of
// the new fragment holds a bucket whose key differs only in the queue.
TEST_F(Switchover, AStaleBucketOfAnotherQueueIsReleasedOnItsOwnQueue)
{
    harness::queue rx2{{0x01000001, 100}};
    const harness::queue &s41 = from(0x41);
    plait_update_global_nodes({node_tx, sap}, PLAIT_CARD_ACTIVE);

    frag f = harness::message_frags(2000, 1000, 25)[0];
    uint32_t relate = 0;
    tarn_msg on_rx2 = harness::frag_send(s41, rx2, f, &relate);
    ASSERT_EQ(plait_gather(rx2.q(), &on_rx2, nullptr), PLAIT_ERR_INCOMPLETE);

    // Its twin on rx: the same message id from the same sender, made by hand.
    std::vector<uint8_t> payload = harness::frag_bytes(f, sap);
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = TARN_MSG_DATA;
    h.opc_ver = f.opc_ver;
    h.payload_len = static_cast<uint32_t>(payload.size());
    h.opc = f.opc;
    h.msg_id = relate;
    h.src_node = 0x41;
    h.src_sap = sap;
    h.dst_node = rx.addr().node;
    h.dst_sap = rx.addr().sap;
    h.timestamp_ns = 1;
    std::vector<uint8_t> datagram(TARN_WIRE_HDR_LEN + payload.size());
    std::memcpy(datagram.data(), &h, TARN_WIRE_HDR_LEN);
    std::memcpy(datagram.data() + TARN_WIRE_HDR_LEN, payload.data(), payload.size());
    ASSERT_EQ(tarn_test_send_raw(s41.q(), rx.addr(), datagram.data(),
                                 static_cast<uint32_t>(datagram.size())),
              0);
    tarn_msg twin = rx.recv();
    ASSERT_EQ(plait_gather(rx.q(), &twin, nullptr), PLAIT_ERR_INCOMPLETE);
    ASSERT_EQ(ordtab_size(&plait_table), 2u);
    for (uint32_t i = 1; i <= 2; ++i)
        EXPECT_EQ(static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, i))->relate_id,
                  relate);

    harness::trace_reset();
    held n = open_msg(0x43, sap, PLAIT_CARD_ACTIVE);
    std::vector<purge> got = purges();
    EXPECT_EQ(got, (std::vector<purge>{{line_active, 0x41, sap, relate},
                                       {line_active, 0x41, sap, relate}}));
    EXPECT_EQ(tarn_live_count(rx2.q()), 0u) << "the bucket of rx2 released on rx2";
    EXPECT_EQ(tarn_drop(rx2.q(), &on_rx2), -1);
    EXPECT_EQ(tarn_drop(rx.q(), &twin), -1);
    EXPECT_EQ(ordtab_size(&plait_table), 1u);
    EXPECT_EQ(tarn_live_count(rx.q()), 1u);
    release(n);
}

// Single-fragment messages carry no role: they may end their sender's unfinished message
// but never purge by role, and never change the recorded nodes.
TEST_F(Switchover, SingleFragmentMessagesPurgeOnlyAsTheSameSender)
{
    plait_update_global_nodes({0x41, sap}, PLAIT_CARD_ACTIVE);
    plait_update_global_nodes({0x42, sap}, PLAIT_CARD_STANDBY);
    held a = open_msg(0x41, sap, 0), b = open_msg(0x42, sap, 0), c = open_msg(0x43, sap, 0);

    harness::trace_reset();
    held s1 = single_msg(node_tx, sap);
    held s2 = single_msg(0x44, sap);
    EXPECT_TRUE(purges().empty());
    held s3 = single_msg(0x43, sap);
    EXPECT_EQ(purges(), (std::vector<purge>{c.dropped(line_same)}));
    expect_released(c);
    EXPECT_EQ(src_act_node, 0x41u);
    EXPECT_EQ(src_std_node, 0x42u);
    EXPECT_EQ(ordtab_size(&plait_table), 5u);
    for (held *h : {&a, &b, &s1, &s2, &s3})
        release(*h);

    // With no node recorded, they record none.
    nodes_reset();
    held s4 = single_msg(0x41, sap);
    EXPECT_EQ(src_act_node, 0u);
    EXPECT_EQ(src_std_node, 0u);
    release(s4);
}

// A message that cannot be read, or whose payload is shorter than the fixed header, purges
// nothing and writes nothing; the same message read in full purges.
TEST_F(Switchover, AnUnreadableFirstFragmentPurgesNothing)
{
    held stale = open_msg(node_tx, sap, 0);
    const struct {
        const char *name;
        tarn_fault_op fault;
        int64_t cut;
    } cases[] = {
        {"no payload", TARN_FAULT_PAYLOAD_GET, -1},
        {"no source address", TARN_FAULT_SADDR_GET, -1},
        {"payload shorter than the fixed header", TARN_FAULT_OP_COUNT, 29},
    };
    frag f = harness::message_frags(1000, 500, 26)[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        frag g = f;
        g.payload_cut = c.cut;
        tarn_msg m = harness::frag_send(tx, rx, g);
        if (c.fault != TARN_FAULT_OP_COUNT)
            tarn_fault_arm(c.fault, 1, -1, EINVAL);
        harness::trace_reset();
        plait_free_incomplete_msgs(rx.q(), &m);
        tarn_fault_clear_all();
        EXPECT_TRUE(harness::traced().empty());
        EXPECT_EQ(ordtab_size(&plait_table), 1u);
        EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    }
    tarn_msg m = harness::frag_send(tx, rx, f);
    harness::trace_reset();
    plait_free_incomplete_msgs(rx.q(), &m);
    EXPECT_EQ(purges(), (std::vector<purge>{stale.dropped(line_same)}));
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
}
