// The trace path: recorded and trace-only lines, the lazy history, the callback.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include <chron_test.h>
#include <tarn_test.h>

#include "frame/msg_snapshot.h"
#include "frame/trace_lines.h"
#include "harness.h"
#include "test_env.h"

using harness::history_texts;
using harness::traced;

namespace {

// Traces lines and compares what a callback saw with what the history recorded, then checks the
// message descriptors that feed some of those lines. The history opens lazily and the opening line
// is not recorded, so several tests spend one line on that first. The history state, the format
// buffer, the callback and the snapshot pointer are shared by the whole process, which is why
// tests reset, restore or count on them being untouched. The descriptor tests send real fragments
// between two queues and fill descriptors from the records that arrive.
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
    // The callback sees three lines and the history keeps two, because the line with 5 was spent
    // on opening it.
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
    // Had this line not opened the history, LINE_STATE_FAILED below would have been the opening
    // line and the history would end up empty.
    trace_only_line();
    EXPECT_EQ(plait_global.hist_initialized, 1);
    trace_only_line();
    plait::trace(LINE_STATE_FAILED);
    ASSERT_EQ(traced().size(), 3u);
    EXPECT_EQ(traced()[0].level, 2);
    EXPECT_EQ(traced()[0].text, "(PLAIT):Key to find plait bucket Relate ID:1 Sync Event:2 "
                                "Saddr(node:3, SAP:4) tarn_q:5 Local ID:6 ZEL:7\n");
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"failed tarn_get_state()\n"}));
}

TEST(Trace, FailedOpeningIsRetriedByEveryLine)
{
    harness::trace_reset();
    // The fault stays set until it is cleared, so each of the next three lines meets a failing
    // init.
    chron_fault_set_sticky(chron_fault_init, 1, -5);
    plait::trace(LINE_STATE_FAILED);
    trace_only_line();
    plait::trace(LINE_STATE_FAILED);
    // Three lines, three attempts: a failure is not remembered, and a trace-only line tries as
    // well.
    EXPECT_EQ(chron_test_calls(chron_fault_init), 3u);
    EXPECT_EQ(plait_global.hist_initialized, 0);
    chron_fault_clear_all();
    plait::trace(LINE_STATE, 1); // opens it, is not recorded
    plait::trace(LINE_STATE, 2);
    // Three lines under the fault and two after it.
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
    // The mode is put back before the checks, since a failing ASSERT leaves the test at once and
    // would skip it.
    chmod(test_history_dir(), 0700);
    EXPECT_EQ(plait_global.hist_initialized, 0);
    std::vector<harness::line> said = harness::traced_starting("(PLAIT):No history: ");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, 3);
    EXPECT_NE(said[0].text.find(test_history_dir()), std::string::npos) << said[0].text;
    // The three traced lines plus the single notice; the second and third line do not repeat it.
    EXPECT_EQ(traced().size(), 4u);
    EXPECT_TRUE(history_texts().empty());
}

TEST(Trace, LongLinesAreCutToTheBuffer)
{
    harness::trace_reset();
    plait::trace(LINE_STATE, 0); // open the history
    std::string word(3000, 'x');
    plait::trace(LINE_SENT_DROP_FAILED, word.c_str());
    ASSERT_EQ(traced().size(), 2u);
    // One byte of the buffer goes to the terminator, so PLAIT_LOG_BUF_LEN - 1 characters survive,
    // the "(PLAIT):" prefix counted among them. Callback and history get the same cut text.
    std::string expect = ("(PLAIT):" + word).substr(0, PLAIT_LOG_BUF_LEN - 1);
    EXPECT_EQ(traced()[1].text, expect);
    EXPECT_EQ(history_texts().back(), expect);
}

TEST(Trace, LinesAreFormattedWithoutCallback)
{
    // Without a callback the formatted text can still be read from the global buffer, which holds
    // the latest line.
    plait::trace(LINE_STATE, 42);
    EXPECT_STREQ(plait_global.log_buf, "tarn_get_state: 42\n");
    plait_dbg_print(1, "nobody listens"); // no callback: nothing happens
}

namespace {

// The loggers are plain functions with no context argument, so what they hear is kept at namespace
// scope. They copy the text into strings, as the pointer may refer to a buffer that the next line
// overwrites.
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

// Expects that nothing has registered a logger in this process yet; the test below expects the
// same, so the two cannot share a process without a reset of that state.
TEST(RegisterLogger, OnlyTheFirstRegistrationTakesEffect)
{
    EXPECT_EQ(plait_register_logger(first_logger), 0);
    EXPECT_EQ(plait_register_logger(second_logger), -1);
    // Unlike plait_register_logger, this call reports success even though its logger is ignored.
    EXPECT_EQ(plait_options_set(second_logger, 0), PLAIT_OK); // keeps the first too
    plait::trace(LINE_STATE, 3);
    // The text reaches the logger as given, with no prefix or newline added.
    plait_dbg_print(2, "direct");
    EXPECT_EQ(first_lines, (std::vector<std::string>{"tarn_get_state: 3\n", "direct"}));
    EXPECT_TRUE(second_lines.empty());
}

TEST(RegisterLogger, NullFirstRegistrationSilencesForGood)
{
    // Null takes the one registration there is, so the real logger after it is turned away with
    // -1.
    EXPECT_EQ(plait_register_logger(nullptr), 0);
    EXPECT_EQ(plait_register_logger(first_logger), -1);
    plait::trace(LINE_STATE, 3);
    EXPECT_TRUE(first_lines.empty());
}

// Fixture with a receiver at node 10, SAP 20 and a sender at node 11, SAP 21, the numbers that the
// expected lines spell out. Both queues are members, so they are open before SetUp runs, and tx,
// declared last, is destroyed first.
class Descriptor : public ::testing::Test {
  protected:
    void SetUp() override { harness::trace_reset(); }
    // A received fragment with fields of its own; *id gets its message id.
    tarn_msg sample(uint32_t *id)
    {
        // The opcode 77 differs from the fragment's default of 7, so a field that was not copied
        // would show. The caller owns the returned record and has to drop it.
        harness::frag f;
        f.opc = 77;
        f.sync_event = 9;
        f.opc_ver = 0x0B;
        return harness::frag_send(tx, rx, f, id);
    }
    // d is the snapshot of sample()'s message of id.
    static void expect_sample(const plait_msg_desc &d, uint32_t id)
    {
        EXPECT_EQ(d.opc_ver, 0x0B);
        EXPECT_EQ(d.opc, 77u);
        EXPECT_EQ(d.msg_type, TARN_MSG_DATA);
        EXPECT_EQ(d.saddr.node, 11u);
        EXPECT_EQ(d.saddr.sap, 21u);
        EXPECT_EQ(d.daddr.node, 10u);
        EXPECT_EQ(d.daddr.sap, 20u);
        EXPECT_EQ(d.sync_event, 9u);
        // The transport chooses the time, so here it can only be checked for being set.
        EXPECT_NE(d.tstamp, 0);
        EXPECT_EQ(d.msg_id, id);
        EXPECT_EQ(d.rr_token, 0u);
        EXPECT_EQ(d.relate_id, 0u);
    }
    harness::queue rx{{10, 20}};
    harness::queue tx{{11, 21}};
};

TEST_F(Descriptor, SnapshotTakesEveryFieldButTheRelateId)
{
    uint32_t id = 0;
    tarn_msg m = sample(&id);
    plait_msg_desc d;
    // A stale value put in on purpose: expect_sample wants 0, which shows that the fill clears the
    // relate id rather than leaving it alone.
    d.relate_id = 1234;
    ASSERT_EQ(plait_msg_desc_fill(&m, &d), 0);
    expect_sample(d, id);

    // trace_desc takes no descriptor and prints the global one, so the copy has to come first.
    plait_global.msg_desc = d;
    plait::trace_desc(LINE_SENT_DESC);
    char expect[512];
    // opc_ver is printed in decimal, so 0x0B appears as 11. The timestamp and the message id are
    // taken from the run itself.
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
    // Makes the next destination lookup fail with -7, which the fill hands back unchanged. The
    // source address is read before it and is therefore already in d.
    tarn_fault_arm(TARN_FAULT_DADDR_GET, 1, -7, EINVAL);
    EXPECT_EQ(plait_msg_desc_fill(&m, &d), -7);
    EXPECT_EQ(d.saddr.node, 11u); // filled before the failure
    EXPECT_EQ(d.sync_event, 0u);  // the rest stays zero
    EXPECT_EQ(d.msg_id, 0u);
    tarn_fault_clear_all();
    tarn_drop(rx.q(), &m);
}

// The descriptor from the transport's one-resolve snapshot and from the contract's
// accessors alone (as with a transport that lacks the snapshot): the same fields, the same
// failures, the same lines of a whole receive.
class DescriptorSource : public Descriptor, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override
    {
        Descriptor::SetUp();
        // A null pointer sends the fill down the accessor path, as with a transport that lacks the
        // call.
        if (!GetParam())
            plait::msg_snapshot_get = nullptr;
    }
    void TearDown() override { plait::msg_snapshot_get = saved_; }
    // Initialized at construction, before SetUp may clear the pointer, so TearDown restores the
    // real value for later tests.
    plait::snapshot_fn saved_ = plait::msg_snapshot_get;
};

TEST_P(DescriptorSource, ReceivedSentAndReleasedRecords)
{
    uint32_t id = 0;
    tarn_msg m = sample(&id);
    plait_msg_desc d;
    ASSERT_EQ(plait_msg_desc_fill(&m, &d), 0);
    expect_sample(d, id);
    // The accessors serve as the reference, so the snapshot variant must agree with them on values
    // the test cannot predict.
    EXPECT_EQ(d.tstamp, tarn_timestamp_get(&m));
    EXPECT_EQ(d.ha_seqno, tarn_ha_seqno_get(&m));

    // A sender's own record: its type, and the destination it went to.
    tarn_msg sent{};
    ASSERT_EQ(tarn_send(tx.q(), rx.addr(), 5, 0, 0, &sent, nullptr, nullptr), 0);
    ASSERT_EQ(plait_msg_desc_fill(&sent, &d), 0);
    EXPECT_EQ(d.msg_type, TARN_MSG_SENT);
    EXPECT_EQ(d.daddr.node, 10u);
    EXPECT_EQ(d.msg_id, tarn_msg_id_get(&sent));
    tarn_drop(tx.q(), &sent);
    // The plain send also put a record in the receiver's queue, which has to be taken out and
    // dropped too.
    tarn_msg sent_in = rx.recv();
    tarn_drop(rx.q(), &sent_in);

    // A released record has no snapshot, whichever way it is taken.
    tarn_drop(rx.q(), &m);
    // Only failure is required, not a particular code. d still holds the sent record's values
    // here, so the zero id shows that a failed fill wipes old contents.
    EXPECT_NE(plait_msg_desc_fill(&m, &d), 0);
    EXPECT_EQ(d.msg_id, 0u);
}

TEST_P(DescriptorSource, WholeReceiveGivesTheDescriptorLines)
{
    harness::frag f;
    f.data = harness::pattern(100, 3);
    // The total equals the data of this one fragment, so a single gather call completes the
    // message.
    f.total_len = 100;
    f.sync_event = 4;
    uint32_t id = 0;
    tarn_msg m = harness::frag_send(tx, rx, f, &id);
    ASSERT_EQ(plait_gather(rx.q(), &m, nullptr), PLAIT_OK);
    ASSERT_EQ(plait_payload_size(rx.q(), &m), 100u);
    ASSERT_EQ(plait_drop(rx.q(), &m), PLAIT_OK);
    char body[256];
    // Stops right before the timestamp, which varies. The tail checked later starts after
    // ha_seqno, so neither of those two numbers is compared.
    std::snprintf(body, sizeof body,
                  "opc_ver:%d opc:7 msg_type:1 saddr(Node:11 SAP:21) daddr(Node:10 SAP:20) "
                  "sync_event:4 tstamp:",
                  PLAIT_OPC_VER_MARK);
    // Gathering prints its descriptor twice, first with relate id 0 and then with the message id,
    // and the drop prints it once more. The order matters, as the lines are compared by index.
    const struct {
        const char *prefix;
        uint32_t relate_id;
    } lines[] = {
        {"(PLAIT) Gathered the message with details ", 0},
        {"(PLAIT) Gathered the message with details ", id},
        {"(PLAIT) Dropping mesg:", id},
    };
    std::vector<std::string> descs;
    for (const harness::line &l : traced())
        if (l.text.find(" tstamp:") != std::string::npos)
            descs.push_back(l.text);
    ASSERT_EQ(descs.size(), std::size(lines));
    for (std::size_t i = 0; i < descs.size(); ++i) {
        SCOPED_TRACE(descs[i]);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(descs[i].rfind(std::string(lines[i].prefix) + body, 0), 0u);
        char tail[64];
        std::snprintf(tail, sizeof tail, " msg_id:%u rr_token:0 relate_id:%u\n", id,
                      lines[i].relate_id);
        EXPECT_NE(descs[i].find(tail), std::string::npos);
    }
}

TEST_P(DescriptorSource, SendGivesItsDescriptorLineAndRelateId)
{
    std::vector<uint8_t> data = harness::pattern(100, 4);
    plait_iovec piece{data.data(), 100};
    ASSERT_EQ(plait_send(tx.q(), rx.addr(), 7, &piece, 1, nullptr, nullptr), PLAIT_OK);
    tarn_msg got = rx.recv();
    const uint32_t id = tarn_msg_id_get(&got);
    ASSERT_EQ(plait_gather(rx.q(), &got, nullptr), PLAIT_OK);
    // The sender's relate id is its record's message id, which the receiver keys by.
    EXPECT_EQ(plait_relate_id_get(rx.q(), &got), id);
    // The gather above traced descriptor lines too; the prefix picks out the sender's.
    const auto sent = harness::traced_starting("(PLAIT) plait sent msg desc :");
    ASSERT_EQ(sent.size(), 1u);
    char tail[80];
    // The sender's line shows relate id 0, although the receiver reports the message id as its
    // relate id.
    std::snprintf(tail, sizeof tail, " msg_id:%u rr_token:0 relate_id:0\n", id);
    // Type 4 marks the sender's own record; the received fragments above print type 1.
    EXPECT_NE(sent[0].text.find("msg_type:4 saddr(Node:11 SAP:21) daddr(Node:10 SAP:20) "),
              std::string::npos)
        << sent[0].text;
    EXPECT_NE(sent[0].text.find(tail), std::string::npos) << sent[0].text;
    EXPECT_EQ(plait_drop(rx.q(), &got), PLAIT_OK);
}

// Runs each DescriptorSource test twice: true keeps the snapshot pointer as the library set it,
// false clears it.
INSTANTIATE_TEST_SUITE_P(Both, DescriptorSource, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Snapshot" : "Accessors";
                         });
