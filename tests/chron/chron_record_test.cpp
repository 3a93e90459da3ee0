// Recording and reading back: texts, fields, sizes, reopening, and the ring a transport
// event goes to.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <chron.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;

namespace {

// Service, size and event shared by the tests below. CallsOnARingThatIsNotOpenFail expects -ENOENT
// for this uuid at first, so no ring of it may still be open from an earlier test in the same
// process.
constexpr uint32_t uuid = 446;
constexpr uint32_t size = 0x80000;
constexpr uint32_t event = 0x730000;

// Reads CLOCK_REALTIME because the result is compared with the time_ns of records. The seconds are
// widened to 64 bits before the multiplication, so the product does not overflow where time_t is
// narrower.
int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts directory entries whose name contains ".ring". A directory that cannot be opened gives
// -1, which no expected count equals, so it is not mistaken for an empty one.
int ring_files()
{
    int n = 0;
    DIR *d = opendir(test_history_dir());
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (std::strstr(e->d_name, ".ring") != nullptr)
            ++n;
    closedir(d);
    return n;
}

// One call and the record it must leave. len is what the call is told and may be smaller than buf:
// "hello world" has 11 bytes but len 5, so "hello" is wanted. cut is true only when the text
// exceeds CHRON_TEXT_MAX, not when len merely ends it.
struct text_case {
    const char *name;
    std::vector<char> buf; // exactly the bytes the caller owns
    uint32_t len;
    std::string want;
    bool cut;
};

// total must be at least s.size(), or the copy runs past the vector. No NUL is added, so with
// total equal to s.size() only len can end the text.
std::vector<char> bytes(const std::string &s, size_t total)
{
    std::vector<char> v(total, 'J'); // junk after the text
    std::memcpy(v.data(), s.data(), s.size());
    return v;
}

std::vector<char> with_nul(const std::string &s)
{
    std::vector<char> v(s.begin(), s.end());
    v.push_back('\0');
    return v;
}

} // namespace

TEST(ChronRecord, TextIsKeptUpToItsNulOrLen)
{
    const std::string max(CHRON_TEXT_MAX, 'm');
    const std::string over(CHRON_TEXT_MAX + 100, 'o');
    std::vector<char> line(1024, 'J');
    // The 28 bytes are 27 characters and the NUL. The other 996 bytes stay 'J', so a call that
    // ignored the NUL would show them in the text.
    std::memcpy(line.data(), "(PLAIT):tarn_send() failed\n", 28);
    std::vector<text_case> cases = {
        {"line in a 1024-byte buffer", line, 1024, "(PLAIT):tarn_send() failed\n", false},
        {"cut at len", bytes("hello world", 11), 5, "hello", false},
        {"no NUL within len", bytes("abcdefgh", 8), 8, "abcdefgh", false},
        {"len 0", with_nul("abc"), 0, "", false},
        {"empty", with_nul(""), 1, "", false},
        {"exactly the longest", with_nul(max), CHRON_TEXT_MAX + 1, max, false},
        {"the longest, ended by len", bytes(max, max.size()), CHRON_TEXT_MAX, max, false},
        {"longer than the longest", with_nul(over), static_cast<uint32_t>(over.size() + 1),
         over.substr(0, CHRON_TEXT_MAX), true},
        {"binary bytes kept", bytes(std::string("a\x01\x7f\xff\n b", 7), 7), 7,
         std::string("a\x01\x7f\xff\n b", 7), false},
    };
    ASSERT_EQ(chron_hist_init_for_uuid(uuid, size), 0);
    // These two readings bracket the calls, so every record's time must lie between them.
    const int64_t before = realtime_ns();
    for (const text_case &c : cases)
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, c.len, c.buf.data()), 0)
            << c.name;
    const int64_t after = realtime_ns();

    auto d = read_ring(ring_path(uuid));
    ASSERT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.next_rc, 0);
    ASSERT_EQ(d.recs.size(), cases.size());
    int64_t prev = before;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto &r = d.recs[i];
        // A new ring numbers its records from 0 without gaps, so record i belongs to case i.
        EXPECT_EQ(r.seq, i);
        EXPECT_EQ(r.kind, CHRON_KIND_TEXT);
        EXPECT_EQ(r.event, event);
        EXPECT_EQ(r.text, cases[i].want);
        EXPECT_EQ((r.rec_flags & CHRON_REC_CUT) != 0, cases[i].cut);
        // prev starts at the time before the first call and then moves to each record's own time,
        // so this also checks that times never run backwards.
        EXPECT_GE(r.time_ns, prev);
        EXPECT_LE(r.time_ns, after);
        prev = r.time_ns;
    }
}

TEST(ChronRecord, FieldsAndInfoRoundTrip)
{
    ASSERT_EQ(chron_hist_init_for_uuid(7, CHRON_SIZE_MIN), 0);
    // All three values have the top bit set and differ from one another, so a sign extension, a
    // narrowing or a swap of two fields would show.
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(7, 0xdeadbeef, 0xfffffffe, 0x80000001, 3, "xyz"),
              0);
    // A null buffer is accepted when len is 0 and gives an empty text; with len 5 the same null
    // pointer is -EINVAL in the next test.
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(7, 0, 1, 2, 0, nullptr), 0);

    auto d = read_ring(ring_path(7));
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 2u);
    EXPECT_EQ(d.recs[0].event, 0xdeadbeefu);
    EXPECT_EQ(d.recs[0].inst, 0xfffffffeu);
    EXPECT_EQ(d.recs[0].flags, 0x80000001u);
    EXPECT_EQ(d.recs[0].text, "xyz");
    EXPECT_EQ(d.recs[1].inst, 1u);
    EXPECT_EQ(d.recs[1].flags, 2u);
    EXPECT_EQ(d.recs[1].text, "");

    EXPECT_EQ(d.info.uuid, 7u);
    EXPECT_EQ(d.info.pid, getpid());
    EXPECT_EQ(d.info.alive, 1);
    EXPECT_EQ(d.info.file_size, CHRON_SIZE_MIN);
    // Two records numbered 0 and 1 give records 2, first_seq 0 and next_seq 2, the number the next
    // record would take.
    EXPECT_EQ(d.info.records, 2u);
    EXPECT_EQ(d.info.first_seq, 0u);
    EXPECT_EQ(d.info.next_seq, 2u);
    EXPECT_EQ(d.info.dropped, 0u);
    EXPECT_LE(d.info.start_ns, d.recs[0].time_ns);
    char comm[64] = {};
    FILE *f = std::fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
    std::fclose(f);
    // The kernel ends the name with a newline that the ring does not keep. Without a newline
    // strcspn gives the string's length, so the write then only replaces the NUL.
    comm[std::strcspn(comm, "\n")] = '\0';
    EXPECT_STREQ(d.info.comm, comm);
}

TEST(ChronRecord, CallsOnARingThatIsNotOpenFail)
{
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, 1024, "x"), -ENOENT);
    tarn_msg msg{};
    EXPECT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &msg, 0, 0), -ENOENT);
    ASSERT_EQ(chron_hist_init_for_uuid(uuid, size), 0);
    // An open ring serves its own uuid only; another uuid still gives -ENOENT.
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid + 1, event, 0, 0, 1024, "x"), -ENOENT);
    // The ring is open by now, so -EINVAL comes from the null argument and not from a missing
    // ring.
    EXPECT_EQ(chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, 5, nullptr), -EINVAL);
    EXPECT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, nullptr, 0, 0), -EINVAL);
    auto d = read_ring(ring_path(uuid));
    ASSERT_EQ(d.open_rc, 0);
    // None of the refused calls may leave a record behind.
    EXPECT_TRUE(d.recs.empty());
}

TEST(ChronRecord, SizesOutsideTheLimitsAreRefused)
{
    struct {
        uint32_t size;
        int want;
    } cases[] = {
        {0, -EINVAL},
        {CHRON_SIZE_MIN - 1, -EINVAL},
        {CHRON_SIZE_MIN, 0},
        {CHRON_SIZE_MIN + 5, 0}, // not a multiple of 8
        {size, 0},
        {CHRON_SIZE_MAX, 0},
        {CHRON_SIZE_MAX + 1, -EINVAL},
        {UINT32_MAX, -EINVAL},
    };
    uint32_t id = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Each case takes a new id, from 1001 on. A ring that is already open keeps its first
        // size, so a shared id would hide the result for later sizes.
        ++id;
        ASSERT_EQ(chron_hist_init_for_uuid(id, c.size), c.want);
        struct stat st;
        int exists = stat(ring_path(id).c_str(), &st);
        if (c.want != 0) {
            // A refused size must leave neither a file nor an open ring, hence -ENOENT from the
            // record call.
            EXPECT_NE(exists, 0);
            EXPECT_EQ(chron_his_log_event_for_uuid_inst(id, event, 0, 0, 1, "x"), -ENOENT);
            continue;
        }
        ASSERT_EQ(exists, 0);
        // The file has exactly the size asked for, even for CHRON_SIZE_MIN + 5.
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
        // The largest record fits even in the smallest ring.
        std::string longest(CHRON_TEXT_MAX, 'q');
        ASSERT_EQ(
            chron_his_log_event_for_uuid_inst(id, event, 0, 0, CHRON_TEXT_MAX, longest.c_str()), 0);
        auto d = read_ring(ring_path(id));
        ASSERT_EQ(d.open_rc, 0);
        ASSERT_EQ(d.recs.size(), 1u);
        EXPECT_EQ(d.recs[0].text, longest);
    }
}

TEST(ChronRecord, ReopeningAnOpenRingKeepsIt)
{
    ASSERT_EQ(chron_hist_init_for_uuid(uuid, size), 0);
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, 1024, "before"), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(uuid, size), 0);
    // A different size for an open ring is no error, but it has no effect: file_size below is
    // still 0x80000.
    ASSERT_EQ(chron_hist_init_for_uuid(uuid, CHRON_SIZE_MIN), 0); // the first size stays
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(uuid, event, 0, 0, 1024, "after"), 0);

    EXPECT_EQ(ring_files(), 1);
    auto d = read_ring(ring_path(uuid));
    ASSERT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.info.file_size, size);
    ASSERT_EQ(d.recs.size(), 2u);
    EXPECT_EQ(d.recs[0].text, "before");
    EXPECT_EQ(d.recs[1].text, "after");
    // Number 1 shows that the repeated opens did not restart the numbering.
    EXPECT_EQ(d.recs[1].seq, 1u);
}

TEST(ChronRecord, EachServiceHasItsOwnRingUpToTheLimit)
{
    for (uint32_t i = 0; i < CHRON_RINGS_MAX; ++i)
        ASSERT_EQ(chron_hist_init_for_uuid(100 + i, CHRON_SIZE_MIN), 0) << i;
    // One ring more than the limit is refused, while the next call succeeds because its ring is
    // already open and needs no new place.
    EXPECT_EQ(chron_hist_init_for_uuid(100 + CHRON_RINGS_MAX, CHRON_SIZE_MIN), -EMFILE);
    EXPECT_EQ(chron_hist_init_for_uuid(100, CHRON_SIZE_MIN), 0); // open ones still are
    for (uint32_t i = 0; i < CHRON_RINGS_MAX; ++i) {
        std::string text = "service " + std::to_string(100 + i);
        // Text and inst both depend on i, so a record written to the wrong service's ring fails
        // the checks below.
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(100 + i, event, i, 0, 1024, text.c_str()), 0);
    }
    // The refused open must not have left a file either.
    EXPECT_EQ(ring_files(), static_cast<int>(CHRON_RINGS_MAX));
    for (uint32_t i = 0; i < CHRON_RINGS_MAX; ++i) {
        auto d = read_ring(ring_path(100 + i));
        ASSERT_EQ(d.open_rc, 0);
        ASSERT_EQ(d.recs.size(), 1u);
        EXPECT_EQ(d.recs[0].text, "service " + std::to_string(100 + i));
        EXPECT_EQ(d.recs[0].inst, i);
    }
}
