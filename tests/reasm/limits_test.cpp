// Bounded memory: senders that begin messages and never finish them cannot take more than
// the application allows, and every message released to stay within it is released whole.
#include <memory>

#include "reasm/limits.h"
#include "reasm_fixture.h"

using harness::frag;
using harness::message_frags;

TEST_F(Reasm, LimitsBoundWhatWithheldMessagesHold)
{
    const uint32_t len = 10 * PLAIT_MAX_FRAG_DATA;
    const uint64_t per_message = plait::bucket_bytes(len, 10);
    plait_limits limits{0, 0, 5 * per_message};
    plait_limits_set(&limits);

    // Twenty senders each send the first fragment of a message and withhold the rest.
    constexpr int senders = 20;
    std::vector<std::unique_ptr<harness::queue>> tx_of;
    std::vector<tarn_msg> firsts(senders);
    for (int i = 0; i < senders; ++i) {
        tx_of.push_back(std::make_unique<harness::queue>(
            tarn_addr{0x100u + static_cast<uint32_t>(i), 900u + static_cast<uint32_t>(i)}));
        frag f = message_frags(len, PLAIT_MAX_FRAG_DATA, static_cast<uint32_t>(i))[0];
        ASSERT_EQ(gather(f, &firsts[i], *tx_of.back()), PLAIT_ERR_INCOMPLETE);
        plait_stats st;
        plait_stats_get(&st);
        EXPECT_LE(st.incomplete_bytes, limits.max_incomplete_bytes);
    }
    plait_stats st;
    plait_stats_get(&st);
    EXPECT_EQ(st.incomplete_msgs, 5u);
    EXPECT_EQ(st.released_msgs, static_cast<uint64_t>(senders - 5));
    EXPECT_EQ(
        harness::traced_starting("(PLAIT):Released an incomplete message (memory limit)").size(),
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
