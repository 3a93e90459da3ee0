// The trace path: recorded and trace-only lines, the lazy history, the callback.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include <chron_test.h>
#include <tarn_test.h>

#include "frame/trace_lines.h"
#include "harness.h"
#include "test_env.h"

using harness::history_texts;
using harness::traced;

namespace {

// The tests send lines through plait::trace and compare two outcomes: what the callback received,
// read with traced(), and what the chron history recorded, read with history_texts(). The first
// line to find the history closed opens it and is not itself recorded, so many tests spend one
// line on that. trace_reset puts the history back to unopened, and the later tests without it rely
// on no logger having been registered yet. The Descriptor tests check the snapshot of a message
// that such a line prints.
void trace_only_line()
{
    plait::trace(LINE_LOOKUP_KEY, 1u, 2u, 3u, 4u, 5u, 6u, 7);
}

} // namespace

TEST(Trace, FirstLineOpensHistoryAndIsNotRecorded)
{
    harness::trace_reset();
    ASSERT_EQ(plait_global.hist_initialized, 0);
    plait::trace(LINE_STATE, 5);
    EXPECT_EQ(plait_global.hist_initialized, 1);
    plait::trace(LINE_STATE, 6);
    plait::trace(LINE_STATE_FAILED);
    // The callback got all three lines while the history below holds two: the one that opened it
    // is absent.
    ASSERT_EQ(traced().size(), 3u);
    EXPECT_EQ(traced()[0].level, 1);
    EXPECT_EQ(traced()[0].text, "tarn_get_state: 5\n");
    EXPECT_EQ(traced()[2].level, 3);
    EXPECT_EQ(history_texts(),
              (std::vector<std::string>{"tarn_get_state: 6\n", "failed tarn_get_state()\n"}));
}

TEST(Trace, TraceOnlyLinesOpenHistoryButAreNeverRecorded)
{
    harness::trace_reset();
    trace_only_line();
    EXPECT_EQ(plait_global.hist_initialized, 1);
    // The first call would be missing from the history anyway, as the line that opened it. This
    // second one shows that the line is left out for its kind.
    trace_only_line();
    plait::trace(LINE_STATE_FAILED);
    ASSERT_EQ(traced().size(), 3u);
    EXPECT_EQ(traced()[0].level, 2);
    // The seven arguments are all different, so two swapped fields would show in the text.
    EXPECT_EQ(traced()[0].text, "(PLAIT):Key to find plait bucket Relate ID:1 Sync Event:2 "
                                "Saddr(node:3, SAP:4) tarn_q:5 Local ID:6 ZEL:7\n");
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"failed tarn_get_state()\n"}));
}

TEST(Trace, FailedOpeningIsRetriedByEveryLine)
{
    harness::trace_reset();
    // The fault is sticky: opening fails from the first attempt until the faults are cleared.
    chron_fault_set_sticky(chron_fault_init, 1, -5);
    plait::trace(LINE_STATE_FAILED);
    trace_only_line();
    plait::trace(LINE_STATE_FAILED);
    // Three lines made three attempts, so a failure is not remembered, and the trace-only line
    // tries as well.
    EXPECT_EQ(chron_test_calls(chron_fault_init), 3u);
    EXPECT_EQ(plait_global.hist_initialized, 0);
    chron_fault_clear_all();
    plait::trace(LINE_STATE, 1); // opens it, is not recorded
    plait::trace(LINE_STATE, 2);
    // Three lines during the fault and two after it: the callback does not depend on the history.
    EXPECT_EQ(traced().size(), 5u); // the callback saw every line
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"tarn_get_state: 2\n"}));
}

TEST(Trace, AHistoryThatCannotBeKeptIsSaidOnce)
{
    harness::trace_reset();
    // A history directory that others may write to is refused: nobody else must be able
    // to plant or remove this process's rings.
    ASSERT_EQ(chmod(test_history_dir(), 0777), 0);
    plait::trace(LINE_STATE_FAILED);
    plait::trace(LINE_STATE, 1);
    plait::trace(LINE_STATE_FAILED);
    // The mode goes back before the first ASSERT that could end the test, since the directory is
    // not this test's own.
    chmod(test_history_dir(), 0700);
    EXPECT_EQ(plait_global.hist_initialized, 0);
    std::vector<harness::line> said = harness::traced_starting("(PLAIT):No history: ");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, 3);
    EXPECT_NE(said[0].text.find(test_history_dir()), std::string::npos) << said[0].text;
    // Three traced lines and the one notice make four, although each line found the history
    // closed.
    EXPECT_EQ(traced().size(), 4u);
    EXPECT_TRUE(history_texts().empty());
}

TEST(Trace, LongLinesAreCutToTheBuffer)
{
    harness::trace_reset();
    // Without this line the long one would open the history and so be missing from it.
    plait::trace(LINE_STATE, 0); // open the history
    std::string word(3000, 'x');
    plait::trace(LINE_SENT_DROP_FAILED, word.c_str());
    ASSERT_EQ(traced().size(), 2u);
    // One byte of the buffer goes to the terminating zero. The prefix takes 8 characters, so the
    // cut falls inside the run of x and PLAIT_LOG_BUF_LEN - 9 of them remain.
    std::string expect = ("(PLAIT):" + word).substr(0, PLAIT_LOG_BUF_LEN - 1);
    EXPECT_EQ(traced()[1].text, expect);
    EXPECT_EQ(history_texts().back(), expect);
}

TEST(Trace, LinesAreFormattedWithoutCallback)
{
    // There is no trace_reset here, and the text is read straight from the library's buffer, which
    // is filled even when nobody listens.
    plait::trace(LINE_STATE, 42);
    EXPECT_STREQ(plait_global.log_buf, "tarn_get_state: 42\n");
    plait_dbg_print(1, "nobody listens"); // no callback: nothing happens
}

namespace {

// A logger is a plain function with no context argument, so the lines are collected in globals.
// They are kept as strings because the next trace line reuses the buffer.
std::vector<std::string> first_lines, second_lines;
void first_logger(int32_t, const char *text)
{
    first_lines.emplace_back(text);
}
void second_logger(int32_t, const char *text)
{
    second_lines.emplace_back(text);
}

} // namespace

TEST(RegisterLogger, OnlyTheFirstRegistrationTakesEffect)
{
    EXPECT_EQ(plait_register_logger(first_logger), 0);
    EXPECT_EQ(plait_register_logger(second_logger), -1);
    // The call reports success although its logger is ignored, so the return value does not tell
    // whether the logger was taken.
    EXPECT_EQ(plait_options_set(second_logger, 0), PLAIT_OK); // keeps the first too
    plait::trace(LINE_STATE, 3);
    plait_dbg_print(2, "direct");
    // The direct text arrives as it was given, with no newline added.
    EXPECT_EQ(first_lines, (std::vector<std::string>{"tarn_get_state: 3\n", "direct"}));
    EXPECT_TRUE(second_lines.empty());
}

TEST(RegisterLogger, NullFirstRegistrationSilencesForGood)
{
    // A null logger returns 0 like any other first registration and uses up the only chance, so
    // the real one after it gets -1.
    EXPECT_EQ(plait_register_logger(nullptr), 0);
    EXPECT_EQ(plait_register_logger(first_logger), -1);
    plait::trace(LINE_STATE, 3);
    EXPECT_TRUE(first_lines.empty());
}

// The two queues differ in both node and SAP, so a snapshot that mixed up source and destination
// would fail. They are opened as members, before SetUp runs.
class Descriptor : public ::testing::Test {
  protected:
    void SetUp() override { harness::trace_reset(); }
    harness::queue rx{{10, 20}};
    harness::queue tx{{11, 21}};
};

TEST_F(Descriptor, SnapshotTakesEveryFieldButTheRelateId)
{
    harness::frag f;
    f.opc = 77;
    f.sync_event = 9;
    f.opc_ver = 0x0B;
    uint32_t id = 0;
    tarn_msg m = harness::frag_send(tx, rx, f, &id);
    plait_msg_desc d;
    // A value other than zero is planted so that the zero expected below proves the fill cleared
    // the field.
    d.relate_id = 1234;
    ASSERT_EQ(plait_msg_desc_fill(&m, &d), 0);
    EXPECT_EQ(d.opc_ver, 0x0B);
    EXPECT_EQ(d.opc, 77u);
    EXPECT_EQ(d.msg_type, TARN_MSG_DATA);
    EXPECT_EQ(d.saddr.node, 11u);
    EXPECT_EQ(d.saddr.sap, 21u);
    EXPECT_EQ(d.daddr.node, 10u);
    EXPECT_EQ(d.daddr.sap, 20u);
    EXPECT_EQ(d.sync_event, 9u);
    // The time stamp cannot be known in advance, so it is only checked for being set, and the
    // expected text further down is built from it.
    EXPECT_NE(d.tstamp, 0);
    EXPECT_EQ(d.msg_id, id);
    EXPECT_EQ(d.rr_token, 0u);
    EXPECT_EQ(d.relate_id, 0u);

    // trace_desc is given only the line and prints the descriptor held in plait_global, so the
    // snapshot has to be copied there first.
    plait_global.msg_desc = d;
    plait::trace_desc(LINE_SENT_DESC);
    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "(PLAIT) plait sent msg desc :opc_ver:11 opc:77 msg_type:1 saddr(Node:11 "
                  "SAP:21) daddr(Node:10 SAP:20) sync_event:9 tstamp:%lld ha_seqno:0 "
                  "msg_id:%u rr_token:0 relate_id:0\n",
                  static_cast<long long>(d.tstamp), id);
    ASSERT_EQ(traced().size(), 1u);
    EXPECT_EQ(traced()[0].level, 2);
    EXPECT_EQ(traced()[0].text, expect);
    tarn_drop(rx.q(), &m);
}

TEST_F(Descriptor, UnreadableAddressStopsTheSnapshot)
{
    tarn_msg m = harness::frag_send(tx, rx, harness::frag{});
    plait_msg_desc d;
    EXPECT_EQ(plait_msg_desc_fill(nullptr, &d), -1);
    // The first read of the destination address fails with -7, and the fill must hand that same
    // value back. The source address is read before it, which is why the node is already there.
    tarn_fault_arm(TARN_FAULT_DADDR_GET, 1, -7, EINVAL);
    EXPECT_EQ(plait_msg_desc_fill(&m, &d), -7);
    EXPECT_EQ(d.saddr.node, 11u); // filled before the failure
    EXPECT_EQ(d.sync_event, 0u);  // the rest stays zero
    EXPECT_EQ(d.msg_id, 0u);
    // The faults are cleared before the message is dropped, so that none is still armed during the
    // clean-up.
    tarn_fault_clear_all();
    tarn_drop(rx.q(), &m);
}
