// chronread as the way to look at what the library did: the levels it derives for the
// library's lines, and print with --level, --levels and --grep on rings written by the
// library in this process and by a run of the plait tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <plait.h>

#include "levels.h"
#include "test_env.h"
#include "tool_run.h"

using namespace tool_tests;

namespace {

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The path of the ring that the library writes in process pid. The file stays after the process
// has ended, so the ring of a finished tool can be read too.
std::string ring_of(long pid)
{
    return std::string(test_history_dir()) + "/" + std::to_string(PLAIT_HIST_UUID) + "-" +
           std::to_string(pid) + ".ring";
}

TEST(ChronreadLevels, LibraryLinesGetTheLevelOfTheirTraceList)
{
    // Level 1 is info, 3 is error, and 0 means that no known line fits. The level follows from the
    // form of the line and not from its tone: "Message compressed from 100 to 20" is no failure,
    // yet has level 3. The whole line must fit, unless cut says that its end was lost.
    struct {
        const char *text;
        bool cut;
        int level;
    } cases[] = {
        {"(PLAIT):tarn_send() failed\n", false, 3},
        {"(PLAIT):First fragment: Total length:61 Total fragments:1 Relate_ID:0 Source SAP:9\n",
         false, 1},
        {"(PLAIT): Last fragment : Total length : 5 Total fragments : 1 Relate ID : 0 Source "
         "SAP : 9\n",
         false, 1},
        {"tarn_get_state: -1\n", false, 1},
        {"failed tarn_get_state()\n", false, 3},
        {"User_Iovecs[3] Valid_Iovecs[2]", false, 1},
        {"(PLAIT):Not enough memory to allocate iovecs\n", false, 3},
        {"(PLAIT):send_fn plait_gather() failed. retval :41490003\n", false, 3},
        {"(PLAIT) Drop issued while freeing incomplete messages for old standby\n", false, 3},
        {"(PLAIT): Message compressed from 100 to 20\n", false, 3},
        {"(PLAIT):Decompression ERROR.  Status 0xfffffffd\n", false, 3},
        {"(PLAIT): Corrupt compressed data\n", false, 3},
        {"Received a out of order fragment.Fragment Details: PLAIT_HDR: Frag size : 10 Frag "
         "Offset: 0 Total Len: 20 Total Frags: 2 Flags : 0 Relate ID: 0 SRC SAP: 5 "
         "Is_Last_Frag: 1",
         false, 3},
        {"(PLAIT) Dropping mesg:opc_ver:8 opc:1 msg_type:1 saddr(Node:2 SAP:200) daddr(Node:1 "
         "SAP:100) sync_event:0 tstamp:1797962632871955986 ha_seqno:0 msg_id:9 rr_token:0 "
         "relate_id:1\n",
         false, 1},
        // A line cut short when it was recorded still names its level.
        {"(PLAIT):Not a plait message:Source(Node:2 SA", true, 3},
        {"(PLAIT):Not a plait message:Source(Node:2 SA", false, 0},
        // Lines that only go to the callback never reach a ring: no level is guessed.
        {"(PLAIT):Key to find plait bucket Relate ID:1 Sync Event:0 Saddr(node:2, SAP:7) "
         "tarn_q:3 Local ID:1 ZEL:1\n",
         false, 0},
        {"(PLAIT):First fragment: Total length:x Total fragments:1 Relate_ID:0 Source SAP:9\n",
         false, 0},
        {"tarn_get_state: 1 and more\n", false, 0},
        {"an application's own line", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(chronread::line_level(c.text, c.cut), c.level);
    }
    // %d takes a sign and %u does not, and a newline at the end may be missing on either side. %s
    // must be able to take more on a second try: in "x=y=3" stopping at the first '=' leaves
    // "y=3", which is no number, so it has to take "x=y".
    struct {
        const char *format, *text;
        bool match;
    } forms[] = {
        {"a:%d\n", "a:-12\n", true}, {"a:%u\n", "a:-12\n", false}, {"a:%x", "a:ff", true},
        {"a:%lld", "a:9", true},     {"%s=%d", "x=y=3", true},     {"a%sb", "axx", false},
        {"a%%b", "a%b", true},       {"a:%d", "a:", false},        {"a\n", "a", true},
        {"a", "a\n", true},          {"a", "ab", false},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(std::string(f.format) + " / " + f.text);
        EXPECT_EQ(chronread::format_matches(f.format, f.text, false), f.match);
    }
    EXPECT_STREQ(chronread::result_name(PLAIT_ERR_INCOMPLETE), "PLAIT_ERR_INCOMPLETE");
    // A transport failure carries a further code added to the base value, and the sum still gets
    // the name of the base.
    EXPECT_STREQ(chronread::result_name(PLAIT_ERR_TRANSPORT + 111), "PLAIT_ERR_TRANSPORT");
    EXPECT_EQ(chronread::result_name(0x2a), nullptr);
}

// Lines of chronread's output that contain text.
size_t count_lines(const std::string &out, const std::string &text)
{
    // Counts lines and not occurrences: a line that has the text twice counts once.
    size_t n = 0;
    for (const auto &l : lines_of(out))
        n += contains(l, text) ? 1 : 0;
    return n;
}

TEST(ChronreadLevels, EveryLineTheLibraryRecordsShowsItsLevel)
{
    // Make the library record lines of both levels in this process's ring: a send to our
    // own queue, its gathering and release, a message that is not plait's, and a send to
    // nobody.
    tarn_q q;
    ASSERT_EQ(tarn_open(tarn_addr{3, 30}, &q), 0);
    std::vector<char> data(300000);
    plait_iovec piece{data.data(), static_cast<uint32_t>(data.size())};
    ASSERT_EQ(plait_send(q, tarn_addr{3, 30}, 1, &piece, 1, nullptr, nullptr), PLAIT_OK);
    ASSERT_EQ(plait_send(q, tarn_addr{3, 30}, 1, &piece, 1, nullptr, nullptr), PLAIT_OK);
    // Each of the two sends arrives as three fragments, so six messages are received. A change to
    // the size of data can change that number, and a fragment left in the queue would be taken for
    // the plain message below.
    for (int i = 0; i < 6; ++i) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(q, &m, 5000), 0);
        uint32_t rc = plait_gather(q, &m, nullptr);
        // Gathering has no complete message to give until the last fragment is in, so other
        // results are expected here and not checked. The two that complete are dropped, which
        // gives the "Dropping mesg" lines counted below.
        if (rc == PLAIT_OK)
            plait_drop(q, &m);
    }
    tarn_send_attrs attrs{};
    attrs.version = 1;
    tarn_msg sent;
    // Sent past plait, so it has no plait header. The sender's own message in sent has to be
    // released as well as the one received.
    ASSERT_EQ(tarn_send(q, tarn_addr{3, 30}, 5, 0, 0, &sent, nullptr, &attrs), 0);
    tarn_drop(q, &sent);
    tarn_msg plain;
    ASSERT_EQ(tarn_recv(q, &plain, 5000), 0);
    EXPECT_EQ(plait_gather(q, &plain, nullptr), PLAIT_ERR_NOT_PLAIT);
    // A message that plait refuses is still the caller's, and goes back through tarn_drop() and
    // not plait_drop().
    tarn_drop(q, &plain);
    // No queue is open at 31, so this gives the one "tarn_send() failed" line.
    EXPECT_NE(plait_send(q, tarn_addr{3, 31}, 1, &piece, 1, nullptr, nullptr), PLAIT_OK);
    tarn_close(q);

    const std::string ring = ring_of(getpid());
    auto all = run_chronread({"print", "--levels", ring});
    ASSERT_EQ(all.status, 0) << all.err;
    const size_t total = lines_of(all.out).size();
    const size_t texts = count_lines(all.out, " event 0x730000 ");
    const size_t info = count_lines(all.out, " L1 event 0x730000 ");
    const size_t error = count_lines(all.out, " L3 event 0x730000 ");
    // "L?" marks a line for which no level was found. A line added to the library that chronread
    // does not know fails here once this test provokes it.
    EXPECT_EQ(count_lines(all.out, " L?"), 0u) << all.out;
    EXPECT_EQ(info + error, texts) << all.out;
    // What is not a text of the library must be a transport event, so the two kinds together make
    // up the whole output.
    EXPECT_EQ(count_lines(all.out, " -- tarn sent: "), total - texts) << all.out;
    EXPECT_GT(total - texts, 0u);
    // The exact counts here and below hold only while nothing else in this process provokes the
    // same lines, since they share the ring.
    EXPECT_EQ(count_lines(all.out, "L3 event 0x730000 inst 0: (PLAIT):Not a plait message:"), 1u);
    EXPECT_EQ(count_lines(all.out, "L3 event 0x730000 inst 0: (PLAIT):tarn_send() failed"), 1u);
    EXPECT_GE(count_lines(all.out, "L1 event 0x730000 inst 0: (PLAIT) Dropping mesg:"), 2u);

    // --level keeps the lines of its levels and no transport events.
    auto errors = run_chronread({"print", "--level", "3", ring});
    EXPECT_EQ(errors.status, 0) << errors.err;
    EXPECT_EQ(lines_of(errors.out).size(), error) << errors.out;
    EXPECT_EQ(count_lines(errors.out, "(PLAIT):tarn_send() failed"), 1u);
    // Names and numbers, a list, and the option given twice must all select alike. Repeated levels
    // widen the choice, so 1 and error together give every text.
    EXPECT_EQ(lines_of(run_chronread({"print", "--level=info", ring}).out).size(), info);
    EXPECT_EQ(lines_of(run_chronread({"print", "-L", "1,3", ring}).out).size(), texts);
    EXPECT_EQ(lines_of(run_chronread({"print", "-L", "1", "-L", "error", ring}).out).size(), texts);
    // Filters add up: a level and a text.
    auto last = run_chronread({"print", "--level", "1", "--grep", "Last fragment", ring});
    // Both filters must hold for a line. The expected number comes from the unfiltered output, and
    // is at least 2 because two messages were sent.
    EXPECT_EQ(lines_of(last.out).size(), count_lines(all.out, "L1 event 0x730000 inst 0: (PLAIT): "
                                                              "Last fragment"));
    EXPECT_GE(lines_of(last.out).size(), 2u);
    // Junk after the number, an unknown level, nothing at all and a gap in the list are each
    // refused with status 2 instead of being ignored.
    for (const char *bad : {"2x", "4", "", "1,,3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run_chronread({"print", "--level", bad, ring}).status, 2);
    }
}

TEST(ChronreadLevels, ReadsTheRingOfAToolRun)
{
    const std::string file = std::string(test_history_dir()) + "/p.bin";
    ASSERT_TRUE(file_write(file, std::string(250000, 'p')));
    // Nobody listens: the tool's library records its fragments and the failure.
    process tool(PLAIT_TOOL_PATH, {"send", "1:100", file});
    ASSERT_TRUE(tool.started());
    // Needed to find the ring, whose name contains the pid of the tool and not of this test.
    const pid_t pid = tool.pid();
    auto r = tool.finish();
    ASSERT_EQ(r.status, 3) << r.err;
    const std::string ring = ring_of(pid);

    auto list = run_chronread({"list"});
    EXPECT_EQ(list.status, 0);
    // Exactly one, so no other run of the tool may have left a ring in this history directory.
    EXPECT_EQ(count_lines(list.out, " plait "), 1u) << list.out;
    EXPECT_EQ(count_lines(list.out, std::to_string(pid) + " plait            ended"), 1u)
        << list.out;

    auto print = run_chronread({"print", "-l", ring});
    EXPECT_EQ(print.status, 0) << print.err;
    EXPECT_EQ(count_lines(print.out, " L3 event 0x730000 inst 0: (PLAIT):tarn_send() failed"), 1u)
        << print.out;
    EXPECT_EQ(count_lines(print.out, " L?"), 0u) << print.out;
    // By service id and pid, filtered by level and by text.
    const std::string id = std::to_string(PLAIT_HIST_UUID) + "-" + std::to_string(pid);
    auto errors = run_chronread({"print", "--level", "3", id});
    EXPECT_EQ(lines_of(errors.out).size(), 1u) << errors.out;
    EXPECT_TRUE(contains(errors.out, "(PLAIT):tarn_send() failed")) << errors.out;
    auto grep = run_chronread({"print", "--grep", "tarn_send", id});
    // The failure is the only line that mentions tarn_send, so the text and the level pick the
    // same one.
    EXPECT_EQ(lines_of(grep.out), lines_of(errors.out));
    EXPECT_TRUE(run_chronread({"print", "--grep", "nothing like it", id}).out.empty());
}

} // namespace
