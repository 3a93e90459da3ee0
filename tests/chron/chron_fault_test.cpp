// Fault points: the Nth call of an operation fails with the chosen result and does
// nothing else.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <chron.h>
#include <chron_test.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;

namespace {

constexpr uint32_t uuid = 446;

// Ties a fault point to a call that passes through it, so that one test body can drive all the
// operations.
struct op_case {
    const char *name;
    chron_fault_op op;
    // Where a call adds a record, i ends up in it, as the text or as the status, so the ring shows
    // later which calls got through.
    std::function<int(int i)> call; // the operation, for the ith call
    bool records;                   // whether a good call adds a record
};

std::vector<op_case> op_cases()
{
    // Static because the lambda that takes its address runs after this function has returned; for
    // the same reason it needs no capture.
    static tarn_msg junk{}; // not a live record: recorded without addresses
    return {
        {"init", chron_fault_init, [](int) { return chron_hist_init_for_uuid(uuid, 0x80000); },
         false},
        {"log_event", chron_fault_log_event,
         [](int i) {
             // The test drops the first five characters, "line ", and parses the rest as the
             // number, so the prefix must keep that length.
             std::string t = "line " + std::to_string(i);
             return chron_his_log_event_for_uuid_inst(uuid, 1, 0, 0, 1024, t.c_str());
         },
         true},
        {"tarn_event", chron_fault_tarn_event,
         [](int i) { return chron_hist_tarn_event(CHRON_TARN_SENT, &junk, i, 0); }, true},
    };
}

class ChronFault : public ::testing::Test {
  protected:
    // Armed faults would carry over into the next test in the same process. Clearing them here
    // also covers a test that an ASSERT ended early.
    void TearDown() override { chron_fault_clear_all(); }
};

} // namespace

TEST_F(ChronFault, NthCallFailsOnceOrFromThenOn)
{
    for (bool sticky : {false, true}) {
        for (const op_case &c : op_cases()) {
            SCOPED_TRACE(std::string(c.name) + (sticky ? " sticky" : " once"));
            chron_test_reset();
            // The log operations need an open ring. For the init case this is also a call made
            // before arming, and it does not count: the third call after arming is the one that
            // fails.
            ASSERT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), 0);
            auto arm = sticky ? chron_fault_set_sticky : chron_fault_set;
            ASSERT_EQ(arm(c.op, 3, -EIO), 0);
            const uint32_t calls_before = chron_test_calls(c.op);
            std::vector<int> got;
            for (int i = 1; i <= 5; ++i)
                got.push_back(c.call(i));
            std::vector<int> want = sticky ? std::vector<int>{0, 0, -EIO, -EIO, -EIO}
                                           : std::vector<int>{0, 0, -EIO, 0, 0};
            EXPECT_EQ(got, want);
            // Calls that were made to fail are counted like the good ones.
            EXPECT_EQ(chron_test_calls(c.op), calls_before + 5);
            chron_fault_clear_all();
            EXPECT_EQ(c.call(6), 0);
            // An init that succeeds adds no record, so there is nothing to compare for it.
            if (!c.records)
                continue;
            // The failed calls left no trace in the ring; the one after clearing did.
            auto d = read_ring(ring_path(uuid));
            ASSERT_EQ(d.open_rc, 0);
            std::vector<uint64_t> recorded;
            for (const auto &r : d.recs)
                recorded.push_back(r.kind == CHRON_KIND_TARN ? r.tarn.status
                                                             : std::stoull(r.text.substr(5)));
            // Sticky loses calls 3, 4 and 5, while a single fault loses only 3. Call 6 comes after
            // the clearing and is there in both.
            const std::vector<uint64_t> want_recorded =
                sticky ? std::vector<uint64_t>{1, 2, 6} : std::vector<uint64_t>{1, 2, 4, 5, 6};
            EXPECT_EQ(recorded, want_recorded);
        }
    }
}

TEST_F(ChronFault, FailedInitLeavesTheRingClosedUntilARetry)
{
    // What a caller that opens its history lazily relies on: a failed opening creates
    // nothing, and a later call opens the ring.
    ASSERT_EQ(chron_fault_set_sticky(chron_fault_init, 1, -ENOSPC), 0);
    // The result is the negative errno value, and errno itself is set to the positive one.
    EXPECT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), -ENOSPC);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), -ENOSPC);
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid, 1, 0, 0, 1024, "lost"), -ENOENT);
    struct stat st;
    // The failed opening must not leave even an empty file behind.
    EXPECT_NE(stat(ring_path(uuid).c_str(), &st), 0);

    chron_fault_clear_all();
    EXPECT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), 0);
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid, 1, 0, 0, 1024, "kept"), 0);
    auto d = read_ring(ring_path(uuid));
    ASSERT_EQ(d.open_rc, 0);
    // One record and not two: the line logged while the ring was closed was dropped, not kept for
    // later.
    ASSERT_EQ(d.recs.size(), 1u);
    EXPECT_EQ(d.recs[0].text, "kept");
}

TEST_F(ChronFault, AnyResultCanBeChosenAndUnknownOpsAreRefused)
{
    ASSERT_EQ(chron_fault_set(chron_fault_init, 1, 1), 0); // "nonzero", not an errno
    EXPECT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), 1);
    // The fault was armed for one call only and is used up, so the same call now opens the ring.
    EXPECT_EQ(chron_hist_init_for_uuid(uuid, 0x80000), 0);
    ASSERT_EQ(chron_fault_set(chron_fault_log_event, 1, -EIO), 0);
    ASSERT_EQ(chron_fault_set(chron_fault_log_event, 0, -EIO), 0); // nth 0 disarms
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid, 1, 0, 0, 1024, "x"), 0);
    // Values outside the known operations give -1 when arming and a count of 0 when asked for
    // calls.
    EXPECT_EQ(chron_fault_set(static_cast<chron_fault_op>(3), 1, -EIO), -1);
    EXPECT_EQ(chron_fault_set_sticky(static_cast<chron_fault_op>(-1), 1, -EIO), -1);
    EXPECT_EQ(chron_test_calls(static_cast<chron_fault_op>(7)), 0u);
}
