// The reader refuses files that are not rings or are damaged, and lists a directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <chron.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;

namespace {

// The test's history directory (set by the test entry point, so not before main).
std::string base()
{
    return test_history_dir();
}
using bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector and no error, so callers check the size where
// it matters.
bytes load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. Tests write to one path again and again, and a shorter file must not
// keep the tail of a longer one.
void save(const std::string &path, const bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes v in the machine's byte order. Copying bytes avoids alignment trouble at odd offsets; the
// caller keeps off + sizeof v within b.
template <typename T> void put(bytes &b, size_t off, T v)
{
    std::memcpy(&b[off], &v, sizeof v);
}
template <typename T> T get(const bytes &b, size_t off)
{
    T v;
    std::memcpy(&v, &b[off], sizeof v);
    return v;
}

// Layout facts the damage below aims at.
constexpr size_t hdr = 256;
constexpr size_t off_version = 8, off_ring_size = 16, off_comm = 48;
// Both are 64-bit positions and not 32-bit fields like the ring size, so they have to be read and
// written as uint64_t.
constexpr size_t off_head = 128, off_tail = 136;

// A sound ring of this process with a few records, as bytes: the first record at hdr,
// the second right after it.
bytes sound_ring()
{
    EXPECT_EQ(chron_hist_init_for_uuid(446, CHRON_SIZE_MIN * 2), 0);
    for (const char *t : {"first", "second", "third"})
        EXPECT_EQ(chron_his_log_event_for_uuid_inst(446, 1, 0, 0, 1024, t), 0);
    // The file is read while this process still has the ring open: records are visible in it
    // without closing anything.
    return load(ring_path(446));
}

} // namespace

// Each case damages a fresh copy of one good ring. The "sound" case changes nothing and shows that
// the copying itself does no harm, so the other refusals come from the damage.
TEST(ChronReader, DamagedRingsAreRefused)
{
    const bytes good = sound_ring();
    ASSERT_EQ(good.size(), CHRON_SIZE_MIN * 2);
    const uint32_t first_len = get<uint32_t>(good, hdr);
    // Pins the layout that the cases aim at. With 48, the second record starts at 256 + 48 = 304;
    // if records change shape, the test stops here and does not patch the wrong field.
    ASSERT_EQ(first_len, 48u);
    const size_t second = hdr + first_len;
    // Within a record the cases patch the length at 0, the kind at 4, the flags at 6, the sequence
    // number at 8 and the payload length at 36. Lengths are multiples of 8, so 44 is refused.
    // Sequence numbers start at 0, so the second record has 1 and writing 5 there makes a gap.
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        int want;
    } cases[] = {
        {"sound", [](bytes &) {}, 0},
        {"empty file", [](bytes &b) { b.clear(); }, -EBADMSG},
        {"header only", [](bytes &b) { b.erase(b.begin() + hdr, b.end()); }, -EBADMSG},
        {"truncated", [](bytes &b) { b.erase(b.end() - 64, b.end()); }, -EBADMSG},
        {"grown", [](bytes &b) { b.insert(b.end(), 64, 0); }, -EBADMSG},
        {"other magic", [](bytes &b) { b[0] ^= 1; }, -EBADMSG},
        {"other version", [](bytes &b) { put<uint32_t>(b, off_version, 2); }, -EPROTONOSUPPORT},
        {"ring size too large", [](bytes &b) { put<uint32_t>(b, off_ring_size, 1u << 30); },
         -EBADMSG},
        {"ring size not aligned", [](bytes &b) { put<uint32_t>(b, off_ring_size, 4100); },
         -EBADMSG},
        {"name without NUL", [](bytes &b) { std::memset(&b[off_comm], 'n', 16); }, -EBADMSG},
        {"tail past head",
         [](bytes &b) { put<uint64_t>(b, off_tail, get<uint64_t>(b, off_head) + 8); }, -EBADMSG},
        {"head a lap ahead", [](bytes &b) { put<uint64_t>(b, off_head, 1ull << 40); }, -EBADMSG},
        {"record length odd", [](bytes &b) { put<uint32_t>(b, hdr, 44); }, -EBADMSG},
        {"record length zero", [](bytes &b) { put<uint32_t>(b, hdr, 0); }, -EBADMSG},
        {"record past the area", [](bytes &b) { put<uint32_t>(b, hdr, 0x7ffffff8); }, -EBADMSG},
        {"record past the head", [&](bytes &b) { put<uint32_t>(b, second, 4000); }, -EBADMSG},
        {"unknown kind", [](bytes &b) { put<uint16_t>(b, hdr + 4, 9); }, -EBADMSG},
        {"unknown record flag", [](bytes &b) { put<uint16_t>(b, hdr + 6, 0x80); }, -EBADMSG},
        {"payload longer than record", [](bytes &b) { put<uint32_t>(b, hdr + 36, 100); }, -EBADMSG},
        {"payload shorter than record", [](bytes &b) { put<uint32_t>(b, hdr + 36, 0); }, -EBADMSG},
        {"sequence gap", [&](bytes &b) { put<uint64_t>(b, second + 8, 5); }, -EBADMSG},
        {"pad that does not reach the end",
         [](bytes &b) {
             // The length keeps its value and only the kind changes to padding. Padding has to run
             // to the end of the record area, and one that stops at 256 + 48 = 304 does not.
             put<uint32_t>(b, hdr, 48);
             put<uint16_t>(b, hdr + 4, 0xFFFF);
         },
         -EBADMSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = good;
        c.damage(b);
        const std::string path = base() + "/damaged.ring";
        save(path, b);
        auto d = read_ring(path);
        EXPECT_EQ(d.open_rc, c.want);
        if (c.want == 0) {
            EXPECT_EQ(d.recs.size(), 3u);
        }
    }
}

TEST(ChronReader, WhatIsNotARingFileIsRefused)
{
    const std::string fifo = base() + "/pipe.ring";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = base() + "/dir.ring";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(5);
    // As large as the sound ring of the other tests, so the size alone gives no reason to refuse
    // it.
    bytes noise(CHRON_SIZE_MIN * 2);
    for (auto &c : noise)
        c = static_cast<unsigned char>(rng());
    save(base() + "/noise.ring", noise);
    bytes text(CHRON_SIZE_MIN * 2, 'A');
    save(base() + "/text.ring", text);

    EXPECT_EQ(read_ring(base() + "/none.ring").open_rc, -ENOENT);
    EXPECT_EQ(read_ring(fifo).open_rc, -EBADMSG); // and does not wait for a writer
    // A directory gets its own error, unlike the pipe and the files with wrong content.
    EXPECT_EQ(read_ring(dir).open_rc, -EISDIR);
    EXPECT_EQ(read_ring(base() + "/noise.ring").open_rc, -EBADMSG);
    EXPECT_EQ(read_ring(base() + "/text.ring").open_rc, -EBADMSG);
    // Starts as a non-null value that must never be followed, so the null seen below proves that a
    // failed open clears the caller's pointer.
    chron_reader *r = reinterpret_cast<chron_reader *>(1);
    EXPECT_EQ(chron_reader_open(nullptr, &r), -EINVAL);
    EXPECT_EQ(chron_reader_open((base() + "/none.ring").c_str(), &r), -ENOENT);
    EXPECT_EQ(r, nullptr);
    // Closing null is allowed and does nothing.
    chron_reader_close(nullptr);
}

TEST(ChronReader, RandomDamageIsRefusedOrReadWithinBounds)
{
    // Whatever bytes change, the reader either refuses the file or hands out records
    // that are well-formed; it never reads outside the file (the sanitizers watch).
    bytes good = sound_ring();
    // Lengths run from 0 to 96 and then 0 to 2 again, so the ring holds empty texts and records
    // that need different amounts of alignment.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(
            chron_his_log_event_for_uuid_inst(446, 1, 0, 0, 1024, std::string(i % 97, 'z').c_str()),
            0);
    good = load(ring_path(446));
    // The seed and the round are printed on failure. All rounds draw from one generator, so
    // repeating a round means running the ones before it too.
    const uint32_t seed = 20240601;
    std::mt19937 rng(seed);
    const std::string path = base() + "/fuzz.ring";
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        bytes b = good;
        const int flips = 1 + static_cast<int>(rng() % 8);
        // About half of the hits fall in bytes 128 to 639, which begin at the head position and
        // reach into the first records; the others fall anywhere in the file.
        for (int f = 0; f < flips; ++f) {
            // Mostly the positions and the first records, where damage matters most.
            size_t at = rng() % 2 ? 128 + rng() % 512 : rng() % b.size();
            // The new byte can equal the old one, so a round may leave the file sound; that is why
            // no single round is required to be refused.
            b[at] = static_cast<unsigned char>(rng());
        }
        save(path, b);
        auto d = read_ring(path);
        if (d.open_rc != 0) {
            EXPECT_TRUE(d.open_rc == -EBADMSG || d.open_rc == -EPROTONOSUPPORT) << d.open_rc;
            ++refused;
            continue;
        }
        // Once a file has been opened, reading must come to a regular end and not to an error.
        EXPECT_EQ(d.next_rc, 0);
        for (const auto &r : d.recs) {
            ASSERT_TRUE(r.kind == CHRON_KIND_TEXT || r.kind == CHRON_KIND_TARN);
            ASSERT_LE(r.text.size(), CHRON_TEXT_MAX);
        }
    }
    // Guards the test itself: if no round were refused, the damage would not be reaching anything
    // that is checked.
    EXPECT_GT(refused, 0);
}

TEST(ChronReader, ListGivesEveryRingFile)
{
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(7, CHRON_SIZE_MIN), 0);
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(7, 1, 0, 0, 1024, "one"), 0);
    // A damaged file with a ring's name is still reported, with its error as the status. The text
    // file and the directory named like a ring are left out, which makes three entries.
    save(base() + "/bad.ring", bytes(CHRON_SIZE_MIN, 0));
    save(base() + "/notes.txt", bytes(10, 'x'));
    ASSERT_EQ(mkdir((base() + "/sub.ring").c_str(), 0700), 0);

    struct seen {
        int status;
        chron_ring_info info;
    };
    std::map<std::string, seen> all;
    // Captures nothing, so that it converts to the plain function pointer the walk takes; the map
    // comes in through ctx. The info is copied for the damaged file as well, so it has to be
    // non-null even with an error status.
    auto fn = [](void *ctx, const char *path, int status, const chron_ring_info *info) {
        (*static_cast<std::map<std::string, seen> *>(ctx))[path] = seen{status, *info};
        return 0;
    };
    ASSERT_EQ(chron_reader_list(base().c_str(), fn, &all), 0);
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(all.count(ring_path(446)));
    ASSERT_TRUE(all.count(ring_path(7)));
    ASSERT_TRUE(all.count(base() + "/bad.ring"));
    EXPECT_EQ(all[base() + "/bad.ring"].status, -EBADMSG);
    const auto &r446 = all[ring_path(446)];
    EXPECT_EQ(r446.status, 0);
    EXPECT_EQ(r446.info.uuid, 446u);
    EXPECT_EQ(r446.info.pid, getpid());
    // The writer is this very process, so it counts as running.
    EXPECT_EQ(r446.info.alive, 1);
    // Opening a ring does not add a record by itself.
    EXPECT_EQ(r446.info.records, 0u);
    EXPECT_EQ(r446.info.file_size, 0x80000u);
    EXPECT_EQ(all[ring_path(7)].info.records, 1u);

    // The runtime directory is the default, a callback can stop the walk, and a missing
    // directory is an error.
    std::map<std::string, seen> again;
    ASSERT_EQ(chron_reader_list(nullptr, fn, &again), 0);
    EXPECT_EQ(again.size(), 3u);
    int calls = 0;
    auto stop = [](void *ctx, const char *, int, const chron_ring_info *) {
        ++*static_cast<int *>(ctx);
        return 42;
    };
    // A nonzero result from the callback ends the walk at once and becomes the result of the list
    // call.
    EXPECT_EQ(chron_reader_list(base().c_str(), stop, &calls), 42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chron_reader_list((base() + "/missing").c_str(), fn, &again), -ENOENT);
    EXPECT_EQ(chron_reader_list(base().c_str(), nullptr, nullptr), -EINVAL);
}

TEST(ChronReader, ALaggingReaderSkipsAndCountsOverwrittenRecords)
{
    ASSERT_EQ(chron_hist_init_for_uuid(3, CHRON_SIZE_MIN * 2), 0);
    // These get the sequence numbers 0 to 4, and the 500 lines written later get 5 to 504.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(3, 1, 0, 0, 1024, "early"), 0);
    chron_reader *r = nullptr;
    ASSERT_EQ(chron_reader_open(ring_path(3).c_str(), &r), 0);
    chron_record rec;
    ASSERT_EQ(chron_reader_next(r, &rec), 1);
    EXPECT_EQ(rec.seq, 0u);
    // Far more than the ring holds, while the reader waits.
    const std::string line(200, 'w');
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(chron_his_log_event_for_uuid_inst(3, 2, 0, 0, 1024, line.c_str()), 0);
    uint64_t prev = rec.seq, count = 0;
    int rc;
    while ((rc = chron_reader_next(r, &rec)) == 1) {
        // The numbers must rise but may jump, since a jump is how overwritten records show up.
        EXPECT_GT(rec.seq, prev);
        prev = rec.seq;
        ++count;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(prev, 504u);
    // After record 0 there are 504 more, and each one was either read or counted as lost. The sum
    // holds however many the ring could keep.
    EXPECT_EQ(count + chron_reader_lost(r), 504u);
    // Without a loss the writer would not have overtaken the reader, and the test would prove
    // nothing about skipping.
    EXPECT_GT(chron_reader_lost(r), 0u);
    // Caught up: nothing now, and a new record later.
    EXPECT_EQ(chron_reader_next(r, &rec), 0);
    // A result of 0 means that there is nothing yet, not that the reader is finished: the same
    // reader picks up what is written afterwards, numbered 505.
    ASSERT_EQ(chron_his_log_event_for_uuid_inst(3, 3, 0, 0, 1024, "late"), 0);
    ASSERT_EQ(chron_reader_next(r, &rec), 1);
    EXPECT_STREQ(rec.text, "late");
    EXPECT_EQ(rec.seq, 505u);
    chron_reader_close(r);
}
