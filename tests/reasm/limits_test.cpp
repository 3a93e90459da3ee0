// Bounded memory: senders that begin messages and never finish them cannot take more than
// the application allows, and every message released to stay within it is released whole.
#include <memory>
#include <string>

#include <unistd.h>

#include "reasm/limits.h"
#include "reasm_fixture.h"

using harness::frag;
using harness::message_frags;

TEST_F(Reasm, LimitsBoundWhatWithheldMessagesHold)
{
    const uint32_t len = 10 * PLAIT_MAX_FRAG_DATA;

    // Twenty senders each send the first fragment of a message and withhold the rest.
    constexpr int senders = 20;
    std::vector<std::unique_ptr<harness::queue>> tx_of;
    std::vector<tarn_msg> firsts(senders);
    plait_limits limits{};
    uint64_t per_message = 0;
    for (int i = 0; i < senders; ++i) {
        tx_of.push_back(std::make_unique<harness::queue>(
            tarn_addr{0x100u + static_cast<uint32_t>(i), 900u + static_cast<uint32_t>(i)}));
        frag f = message_frags(len, PLAIT_MAX_FRAG_DATA, static_cast<uint32_t>(i))[0];
        ASSERT_EQ(gather(f, &firsts[i], *tx_of.back()), PLAIT_ERR_INCOMPLETE);
        plait_stats st;
        plait_stats_get(&st);
        if (i == 0) {
            // What a message counts: its buffer, and every fragment it will hold.
            per_message = st.incomplete_bytes;
            EXPECT_GE(per_message, 2 * uint64_t{len});
            limits = plait_limits{0, 0, 5 * per_message, 0};
            plait_limits_set(&limits);
        }
        EXPECT_LE(st.incomplete_bytes, limits.max_incomplete_bytes);
    }
    plait_stats st;
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 5u);
    EXPECT_EQ(st.released_msgs, static_cast<uint64_t>(senders - 5));
    // Every source held as much: the one with the oldest message gave it back.
    EXPECT_EQ(
        harness::traced_starting("(PLAIT):Released an incomplete message (fair share)").size(),
        static_cast<size_t>(senders - 5));
    // The oldest went first, each with the fragment it held.
    EXPECT_EQ(tarn_live_count(rx.q()), 5u);
    for (int i = 0; i < senders - 5; ++i)
        EXPECT_EQ(tarn_drop(rx.q(), &firsts[i]), -1) << "released with its message";

    // A message that alone would pass a limit is refused and stays the caller's.
    limits.max_message_len = len - 1;
    plait_limits_set(&limits);
    tarn_msg big;
    EXPECT_EQ(gather(message_frags(len, PLAIT_MAX_FRAG_DATA, 50)[0], &big), PLAIT_ERR_LIMIT);
    EXPECT_TRUE(harness::traced_has(
        3, "(PLAIT):Message beyond the limits: Total Len:" + std::to_string(len) +
               " Bytes:" + std::to_string(per_message) + "\n"));
    EXPECT_EQ(tarn_drop(rx.q(), &big), 0);
    EXPECT_EQ(ordtab_size(&plait_table), 5u);

    // Even a small new message needs room: the oldest goes. Once complete it leaves the
    // list; the age purge releases what is left.
    tarn_msg small;
    EXPECT_EQ(gather(message_frags(100, 100, 51)[0], &small), PLAIT_OK);
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 4u);
    EXPECT_EQ(plait_drop(rx.q(), &small), 0u);
    EXPECT_EQ(plait_purge_older_than(60000), 0u);
    EXPECT_EQ(plait_purge_older_than(0), 4u);
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 0u);
    EXPECT_EQ(st.incomplete_bytes, 0u);
    plait_limits_set(nullptr);
}

TEST_F(Reasm, OneSourceMakesRoomFromItsOwnOldest)
{
    const uint32_t len = 3 * PLAIT_MAX_FRAG_DATA;
    std::vector<frag> legit = message_frags(len, PLAIT_MAX_FRAG_DATA, 7);
    std::vector<tarn_msg> legit_msgs(legit.size());
    ASSERT_EQ(gather(legit[0], &legit_msgs[0]), PLAIT_ERR_INCOMPLETE);
    const uint32_t relate = last_msg_id;
    plait_stats st;
    plait_stats_get(&st);
    const uint64_t per_message = st.incomplete_bytes;
    const uint64_t released_before = st.released_msgs;
    const plait_limits limits{0, 0, 6 * per_message, 3 * per_message};
    plait_limits_set(&limits);

    // Another source floods first fragments of messages it never finishes, each under a
    // sync event of its own so that none makes the one before stale.
    harness::queue flooder({0x41, 300});
    constexpr int flood = 20;
    for (int i = 0; i < flood; ++i) {
        frag f = message_frags(len, PLAIT_MAX_FRAG_DATA, 100 + static_cast<uint32_t>(i))[0];
        f.sync_event = 1 + static_cast<uint32_t>(i);
        tarn_msg m;
        ASSERT_EQ(gather(f, &m, flooder), PLAIT_ERR_INCOMPLETE);
    }
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 4u) << "the flooder's share and the message in progress";
    EXPECT_EQ(st.released_msgs - released_before, static_cast<uint64_t>(flood - 3));
    EXPECT_EQ(
        harness::traced_starting("(PLAIT):Released an incomplete message (source limit)").size(),
        static_cast<size_t>(flood - 3));
    EXPECT_TRUE(
        harness::traced_starting("(PLAIT):Released an incomplete message (memory limit)").empty());

    // The message in progress was never the flood's to evict: it completes whole.
    for (size_t i = 1; i < legit.size(); ++i) {
        legit[i].relate_id = relate;
        EXPECT_EQ(gather(legit[i], &legit_msgs[i]),
                  i + 1 == legit.size() ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
    }
    const std::vector<uint8_t> want = harness::pattern(len, 7);
    ASSERT_EQ(plait_payload_size(rx.q(), &legit_msgs.back()), len);
    EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &legit_msgs.back()), want.data(), len), 0);
    EXPECT_EQ(plait_drop(rx.q(), &legit_msgs.back()), 0u);
    EXPECT_EQ(plait_purge_older_than(0), 3u);
    plait_limits_set(nullptr);
}

TEST_F(Reasm, PastTheTotalTheSourceThatHoldsTheMostGivesBackFirst)
{
    const uint32_t len = 3 * PLAIT_MAX_FRAG_DATA;
    // Three steady sources each begin a message and finish it after the flood.
    std::vector<std::unique_ptr<harness::queue>> steady;
    std::vector<std::vector<frag>> steady_frags;
    std::vector<uint32_t> relates;
    for (uint32_t i = 0; i < 3; ++i) {
        steady.push_back(std::make_unique<harness::queue>(tarn_addr{0x200u + i, 500}));
        steady_frags.push_back(message_frags(len, PLAIT_MAX_FRAG_DATA, 20 + i));
        tarn_msg m;
        ASSERT_EQ(gather(steady_frags.back()[0], &m, *steady.back()), PLAIT_ERR_INCOMPLETE);
        relates.push_back(last_msg_id);
    }
    plait_stats st;
    plait_stats_get(&st);
    const uint64_t per_message = st.incomplete_bytes / 3;
    // Room for eight such messages; no per-source share, so that only the total decides.
    const plait_limits limits{0, 0, 8 * per_message, 0};
    const uint64_t lost_before = st.lost_msgs;
    const uint64_t fair_before = st.lost_by_reason[PLAIT_LOSS_FAIR_SHARE];

    // Each flood queue declares messages twice as large and sends only their first
    // fragments: whatever it holds is more than a steady source's message.
    for (uint32_t queues : {1u, 3u, 10u}) {
        SCOPED_TRACE(std::to_string(queues) + " flood queues");
        plait_limits_set(&limits);
        std::vector<std::unique_ptr<harness::queue>> flood;
        for (uint32_t i = 0; i < queues; ++i)
            flood.push_back(std::make_unique<harness::queue>(tarn_addr{0x300u + i, 600 + i}));
        for (uint32_t round = 0; round < 30 / queues + 2; ++round) {
            for (auto &q : flood) {
                frag f = message_frags(2 * len, PLAIT_MAX_FRAG_DATA, 40)[0];
                f.sync_event = 1 + round;
                tarn_msg m;
                ASSERT_EQ(gather(f, &m, *q), PLAIT_ERR_INCOMPLETE);
                plait_stats_get(&st);
                ASSERT_LE(st.incomplete_bytes, limits.max_incomplete_bytes);
            }
        }
        plait_inflight list[16];
        const uint32_t n = plait_inflight_get(list, 16);
        uint32_t steady_held = 0;
        for (uint32_t i = 0; i < n && i < 16; ++i)
            steady_held += list[i].key.src_node < 0x300u ? 1 : 0;
        EXPECT_EQ(steady_held, 3u) << "no steady message was the flood's to evict";

        // A new message that would make its source hold the most is refused, and stays
        // the caller's.
        harness::queue greedy({0x400, 700});
        tarn_msg big;
        EXPECT_EQ(gather(message_frags(5 * len, PLAIT_MAX_FRAG_DATA, 41)[0], &big, greedy),
                  PLAIT_ERR_LIMIT);
        EXPECT_EQ(tarn_drop(rx.q(), &big), 0);
        // The flood's leftovers go, the steady messages stay.
        for (const auto &q : flood)
            plait_purge_source(q->addr().node, q->addr().sap);
    }
    plait_stats_get(&st);
    EXPECT_GT(st.lost_by_reason[PLAIT_LOSS_FAIR_SHARE], fair_before);
    plait_limits_set(nullptr);

    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<frag> &fs = steady_frags[i];
        tarn_msg m;
        for (size_t k = 1; k < fs.size(); ++k) {
            fs[k].relate_id = relates[i];
            EXPECT_EQ(gather(fs[k], &m, *steady[i]),
                      k + 1 == fs.size() ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
        }
        const std::vector<uint8_t> want = harness::pattern(len, 20 + i);
        ASSERT_EQ(plait_payload_size(rx.q(), &m), len);
        EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &m), want.data(), len), 0);
        EXPECT_EQ(plait_drop(rx.q(), &m), 0u);
    }
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 0u);
    EXPECT_GT(st.lost_msgs, lost_before);
}

TEST_F(Reasm, LimitsAreOnByDefaultAndTheEnvironmentSetsThem)
{
    const uint64_t gib = uint64_t{1} << 30;
    const uint64_t quarter =
        uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 4;
    const uint64_t total = quarter < gib ? quarter : gib;
    plait_limits l{};
    plait_limits_get(&l);
    EXPECT_EQ(l.max_message_len, gib);
    EXPECT_EQ(l.max_incomplete_bytes, total);
    EXPECT_EQ(l.max_source_bytes, total / 2);

    // A declaration of 4 GiB - 1 is refused at once, before anything is allocated.
    frag huge = message_frags(1000, 1000, 3)[0];
    huge.total_len = UINT32_MAX;
    huge.total_frags = 40000;
    huge.is_last = 0;
    tarn_msg m;
    EXPECT_EQ(gather(huge, &m), PLAIT_ERR_LIMIT);
    EXPECT_TRUE(harness::traced_starting("(PLAIT):Message beyond the limits: Total Len:4294967295")
                    .size() == 1);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);

    struct {
        const char *name;
        const char *value;
        uint64_t message_len, incomplete, source;
        bool ignored;
    } cases[] = {
        {"PLAIT_MAX_INCOMPLETE_BYTES", "64M", gib, 64u << 20, 32u << 20, false},
        {"PLAIT_MAX_INCOMPLETE_BYTES", "0", gib, 0, 0, false},
        {"PLAIT_MAX_SOURCE_BYTES", "3k", gib, total, 3072, false},
        {"PLAIT_MAX_MESSAGE_LEN", "2G", 2 * gib, total, total / 2, false},
        {"PLAIT_MAX_MESSAGE_LEN", "9G", UINT32_MAX, total, total / 2, false},
        {"PLAIT_MAX_INCOMPLETE_BYTES", "lots", gib, total, total / 2, true},
        {"PLAIT_MAX_INCOMPLETE_BYTES", "-1", gib, total, total / 2, true},
        {"PLAIT_MAX_INCOMPLETE_BYTES", " -1", gib, total, total / 2, true},
        {"PLAIT_MAX_INCOMPLETE_BYTES", "-5", gib, total, total / 2, true},
        {"PLAIT_MAX_SOURCE_BYTES", "+3", gib, total, total / 2, true},
        {"PLAIT_MAX_MESSAGE_LEN", " 7", gib, total, total / 2, true},
        {"PLAIT_MAX_INCOMPLETE_BYTES", "\t-1G", gib, total, total / 2, true},
        {"PLAIT_MAX_SOURCE_BYTES", "12MB", gib, total, total / 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        harness::trace_reset();
        setenv(c.name, c.value, 1);
        plait_limits_set(nullptr);
        plait_limits_get(&l);
        unsetenv(c.name);
        EXPECT_EQ(l.max_message_len, c.message_len);
        EXPECT_EQ(l.max_incomplete_bytes, c.incomplete);
        EXPECT_EQ(l.max_source_bytes, c.source);
        EXPECT_EQ(harness::traced_has(3, std::string("(PLAIT):Ignored ") + c.name + "=" + c.value +
                                             ": not a size\n"),
                  c.ignored);
    }
    // A limit the application sets holds over the environment until it restores defaults.
    setenv("PLAIT_MAX_INCOMPLETE_BYTES", "1M", 1);
    const plait_limits mine{5000, 0, 6000, 7000};
    plait_limits_set(&mine);
    plait_limits_get(&l);
    EXPECT_EQ(l.max_incomplete_bytes, 6000u);
    plait_limits_set(nullptr);
    plait_limits_get(&l);
    EXPECT_EQ(l.max_incomplete_bytes, 1u << 20);
    unsetenv("PLAIT_MAX_INCOMPLETE_BYTES");
    plait_limits_set(nullptr);
}
