// plait send of several files and directories, and plait listen --names storing them:
// the tree on disk as sent (bytes, modes, times), names that would leave --out refused,
// and the exit codes of a set that partly fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <plait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "manifest.h"
#include "test_env.h"
#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

// What a tree holds, by relative name: contents (files), permission bits, time.
struct node_seen {
    bool directory = false;
    std::string bytes;
    mode_t mode = 0;
    timespec mtime{};
};

void tree_read(const std::string &root, const std::string &name,
               std::map<std::string, node_seen> *out)
{
    const std::string path = root + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    node_seen n;
    n.directory = S_ISDIR(st.st_mode);
    n.mode = st.st_mode & 07777;
    n.mtime = st.st_mtim;
    if (!n.directory)
        n.bytes = file_read(path);
    (*out)[name] = n;
    if (n.directory)
        for (const auto &child : dir_list(path))
            tree_read(root, name + "/" + child, out);
}

std::map<std::string, node_seen> tree_of(const std::string &root, const std::string &name)
{
    std::map<std::string, node_seen> out;
    tree_read(root, name, &out);
    return out;
}

void mode_and_time_set(const std::string &path, mode_t mode, time_t sec, long nsec)
{
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ToolTree : public transfer_fixture {
  protected:
    void SetUp() override
    {
        transfer_fixture::SetUp();
        src_ = std::string(test_history_dir()) + "/src";
        ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    }

    // A file or directory in the source tree, with its mode and time.
    void make(const std::string &name, const std::string *bytes, mode_t mode, time_t sec)
    {
        const std::string path = src_ + "/" + name;
        if (bytes != nullptr)
            ASSERT_TRUE(file_write(path, *bytes));
        else
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        mode_and_time_set(path, mode, sec, 123456789);
    }

    std::string src_;
};

TEST_F(ToolTree, ANestedTreeIsStoredAsItWasWithItsModesAndTimes)
{
    const std::string a = "alpha\n", b = random_bytes(300000, 21), c = "", d = log_text(5000);
    ASSERT_EQ(mkdir((src_ + "/top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/top/sub").c_str(), 0755), 0);
    make("top/a.txt", &a, 0640, 1600000000);
    make("top/sub/deeper", nullptr, 0755, 1500000000);
    make("top/sub/deeper/b.bin", &b, 0600, 1400000000);
    make("top/sub/empty.txt", &c, 0444, 1300000000);
    make("top/sub/deeper/d.log", &d, 0755, 1200000000);
    make("top/nothing", nullptr, 0700, 1100000000);
    // Set last, as the files above changed their directories' times.
    mode_and_time_set(src_ + "/top/sub/deeper", 0755, 1500000000, 5);
    mode_and_time_set(src_ + "/top/sub", 0750, 1000000000, 6);
    mode_and_time_set(src_ + "/top", 0711, 900000000, 7);
    const std::string lone = input("lone.txt", "by itself");
    mode_and_time_set(lone, 0604, 800000000, 8);

    auto l = listener({"--names", "--count", "1", "--timeout", "20s"});
    // A message of 100k: b.bin goes as three.
    auto s = run_plait({"send", listen_at, src_ + "/top", lone, "--chunk", "100k"});
    auto r = l->finish();
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(s.err.empty()) << s.err;
    EXPECT_TRUE(contains(s.out, "sent 5 files and 4 directories to 1:100: 305015 bytes")) << s.out;
    EXPECT_TRUE(contains(s.out, "; all stored\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "sent top/sub/deeper/b.bin: 300000 bytes, crc32 ")) << s.out;
    EXPECT_TRUE(contains(s.out, "stored as " + out_ + "/top/sub/deeper/b.bin\n")) << s.out;
    EXPECT_EQ(count_of(s.out, "\nsent ") + 1, 6u) << s.out; // a line per file and the summary
    EXPECT_TRUE(contains(r.out, "directory top/nothing from 2:")) << r.out;

    const auto want = tree_of(src_, "top"), got = tree_of(out_, "top");
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[name, w] : want) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        const node_seen &g = got.at(name);
        EXPECT_EQ(g.directory, w.directory);
        EXPECT_TRUE(g.bytes == w.bytes);
        EXPECT_EQ(g.mode, w.mode);
        EXPECT_EQ(g.mtime.tv_sec, w.mtime.tv_sec);
        EXPECT_EQ(g.mtime.tv_nsec, w.mtime.tv_nsec);
    }
    const auto lone_got = tree_of(out_, "lone.txt").at("lone.txt");
    EXPECT_EQ(lone_got.bytes, "by itself");
    EXPECT_EQ(lone_got.mode, 0604u);
    EXPECT_EQ(lone_got.mtime.tv_sec, 800000000);
    EXPECT_EQ(dir_list(out_), (std::vector<std::string>{"lone.txt", "top"}));
}

// A listener of 8 MiB a source takes messages of up to 3 MiB: the first file's first
// message of 4 MiB goes before its answer and is refused, so that file goes again in
// chunks that fit, and every entry after it is sent in them at once.
TEST_F(ToolTree, AChunkLargerThanTheListenerTakesIsLoweredForEveryEntry)
{
    const std::string big = random_bytes(7000000, 31), small = "small",
                      other = random_bytes(5000000, 32);
    const std::string first = input("big.bin", big);
    ASSERT_EQ(mkdir((src_ + "/t").c_str(), 0755), 0);
    make("t/a.txt", &small, 0644, 1000);
    make("t/b.bin", &other, 0644, 1000);
    spawn_options how;
    how.in_child = [] { return setenv("PLAIT_MAX_SOURCE_BYTES", "8M", 1) == 0; };
    auto l = listener({"--names", "--count", "1", "--timeout", "20s"}, how);
    auto s = run_plait({"send", listen_at, first, src_ + "/t", "-q"});
    auto r = l->finish();
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.err, "plait: 1:100 takes messages of up to 3.0 MiB, for its PLAIT_MAX_SOURCE_BYTES "
                     "of 8.0 MiB (raise that for larger): sending chunks of 3.0 MiB instead of "
                     "4.0 MiB\n");
    // 3 messages, 1, 2 and the directory's empty one: none of 4 MiB went.
    EXPECT_TRUE(contains(s.out, "sent 3 files and 1 directory to 1:100: 12000005 bytes (11.4 MiB) "
                                "in 7 messages, plain,"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "; all stored\n")) << s.out;
    EXPECT_FALSE(contains(r.out + r.err, "abandoned")) << r.out << r.err;
    EXPECT_TRUE(file_read(out_ + "/big.bin") == big);
    EXPECT_EQ(file_read(out_ + "/t/a.txt"), small);
    EXPECT_TRUE(file_read(out_ + "/t/b.bin") == other);
}

TEST_F(ToolTree, WithoutNamesEachFileIsNumberedAndWithThemModesLoseSetIdBitsAndTheUmask)
{
    const std::string x = "x", y = "yy";
    ASSERT_EQ(mkdir((src_ + "/t").c_str(), 0755), 0);
    make("t/x", &x, 04755, 1000);
    make("t/y", &y, 0666, 1000);
    {
        auto l = listener({"--count", "1", "--timeout", "20s"});
        auto s = run_plait({"send", listen_at, src_ + "/t"});
        auto r = l->finish();
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "directory t from 2:")) << r.out;
        EXPECT_TRUE(contains(r.out, "not kept without --names")) << r.out;
        EXPECT_EQ(dir_list(out_), (std::vector<std::string>{"msg-000001.bin", "msg-000002.bin"}));
        EXPECT_EQ(file_read(out_ + "/msg-000001.bin"), "x");
        EXPECT_EQ(file_read(out_ + "/msg-000002.bin"), "yy");
    }
    for (const auto &n : dir_list(out_))
        unlink((out_ + "/" + n).c_str());
    // What is in ".", by its own names; the listener's umask holds for them.
    const mode_t mask = umask(022);
    auto l = listener({"--names", "--count", "1", "--timeout", "20s"});
    umask(mask);
    EXPECT_EQ(run_plait({"send", listen_at, src_ + "/t/."}).status, 0);
    EXPECT_EQ(l->finish().status, 0);
    EXPECT_EQ(dir_list(out_), (std::vector<std::string>{"x", "y"}));
    // A peer does not make us keep programs that run as their owner.
    EXPECT_EQ(tree_of(out_, "x").at("x").mode, 0755u);
    EXPECT_EQ(tree_of(out_, "y").at("y").mode, 0644u);
}

TEST_F(ToolTree, ALinkInTheOutputTreeFailsOnlyTheEntriesBelowIt)
{
    const std::string keep = "kept", lost = "not here";
    ASSERT_EQ(mkdir((src_ + "/t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/t/sub").c_str(), 0755), 0);
    make("t/a", &keep, 0644, 1000);
    make("t/sub/b", &lost, 0644, 1000);
    make("t/z", &keep, 0644, 1000);
    // The output tree has t/sub as a link to a directory outside it.
    const std::string outside = std::string(test_history_dir()) + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out_ + "/t").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (out_ + "/t/sub").c_str()), 0);

    auto l = listener({"--names", "--count", "1", "--timeout", "20s"});
    auto s = run_plait({"send", listen_at, src_ + "/t"});
    auto r = l->finish();
    EXPECT_EQ(s.status, 4) << s.err; // the first entry that failed was refused
    EXPECT_TRUE(contains(s.err, "1:100 refused t/sub/b: sub is in the way")) << s.err;
    EXPECT_TRUE(contains(s.out, "sent 3 files and 2 directories to 1:100: ")) << s.out;
    EXPECT_TRUE(contains(s.out, "; 3 stored, 2 failed\n")) << s.out;
    EXPECT_TRUE(contains(r.out, "(t/sub/b) REFUSED: sub is in the way")) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir_list(outside).empty());
    EXPECT_EQ(file_read(out_ + "/t/a"), "kept");
    EXPECT_EQ(file_read(out_ + "/t/z"), "kept");
}

// Sends manifests of entries of a set with names plait send would never give, each with
// its data, from a queue of the test's own.
void entry_send(tarn_q q, uint32_t id, const std::string &name, const std::string &data, bool more)
{
    cli::manifest m;
    m.flags = cli::manifest_meta | cli::manifest_last | (more ? cli::manifest_more : 0);
    m.transfer_id = id;
    m.total = 1;
    m.opcode = 1;
    m.length = static_cast<uint32_t>(data.size());
    m.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    m.expected = data.size();
    m.whole_crc = m.crc;
    m.mode = 0644;
    m.mtime_sec = 1000;
    m.name = name;
    std::vector<uint8_t> wire = cli::manifest_encode(m);
    plait_iovec mp{wire.data(), static_cast<uint32_t>(wire.size())};
    EXPECT_EQ(plait_send(q, tarn_addr{1, 100}, cli::manifest_opcode, &mp, 1, nullptr, nullptr),
              PLAIT_OK);
    std::string copy = data;
    plait_iovec dp{copy.data(), static_cast<uint32_t>(copy.size())};
    EXPECT_EQ(plait_send(q, tarn_addr{1, 100}, 1, &dp, 1, nullptr, nullptr), PLAIT_OK);
}

TEST_F(ToolTree, NamesThatWouldLeaveTheOutputDirectoryAreRefused)
{
    const std::string base = test_history_dir();
    // A file outside that a link in the output directory points at.
    ASSERT_TRUE(file_write(base + "/victim", "untouched"));
    ASSERT_EQ(symlink((base + "/victim").c_str(), (out_ + "/victim").c_str()), 0);
    const struct {
        std::string name;
        const char *says; // in the REFUSED line; nullptr: stored
    } names[] = {
        {"../escape", "climbs out"},
        {"a/../../escape", "climbs out"},
        {base + "/absolute", "an absolute name"},
        {"a//b", "an empty or \".\" component"},
        {"./a", "an empty or \".\" component"},
        {std::string("a\0/../../escape", 15), "a NUL byte"},
        {"victim/inside", "victim is in the way"},
        // The link is not written through: the file gets a name of its own beside it.
        {"victim", nullptr},
        {"fine/at/last", nullptr},
    };
    auto l = listener({"--names", "--count", "1", "--timeout", "20s"});
    {
        tarn_q q;
        ASSERT_EQ(tarn_open(tarn_addr{2, 778}, &q), 0);
        for (size_t i = 0; i < std::size(names); ++i)
            entry_send(q, 500 + static_cast<uint32_t>(i), names[i].name, "evil",
                       i + 1 < std::size(names));
        auto r = l->finish();
        tarn_close(q);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto &n : names) {
            SCOPED_TRACE(n.says != nullptr ? n.says : "stored");
            if (n.says != nullptr) {
                EXPECT_TRUE(contains(r.out, n.says)) << r.out;
            }
        }
        EXPECT_EQ(count_of(r.out, " REFUSED: "), std::size(names) - 2) << r.out;
    }
    EXPECT_EQ(file_read(base + "/victim"), "untouched");
    EXPECT_EQ(file_read(out_ + "/victim.1"), "evil");
    EXPECT_EQ(file_read(out_ + "/fine/at/last"), "evil");
    EXPECT_FALSE(file_exists(base + "/escape"));
    EXPECT_FALSE(file_exists(std::string(test_history_dir()) + "/../escape"));
    EXPECT_FALSE(file_exists(base + "/absolute"));
    EXPECT_EQ(dir_list(out_), (std::vector<std::string>{"fine", "victim", "victim.1"}));
}

} // namespace

namespace {

TEST(TreeManifest, AnEntryCarriesItsPathModeAndTimeAndASingleFileStaysVersionOne)
{
    cli::manifest m;
    m.flags = cli::manifest_meta | cli::manifest_more | cli::manifest_last;
    m.transfer_id = 7;
    m.name = std::string(1000, 'd') + "/leaf"; // longer than a single file's name may be
    m.mode = 0640;
    m.mtime_sec = -5; // before 1970
    m.mtime_nsec = 999999999;
    std::vector<uint8_t> wire = cli::manifest_encode(m);
    EXPECT_EQ(wire.size(), cli::manifest_meta_len + m.name.size());
    cli::manifest got;
    ASSERT_TRUE(cli::manifest_decode(wire.data(), static_cast<uint32_t>(wire.size()), &got));
    EXPECT_EQ(got.flags, m.flags);
    EXPECT_EQ(got.name, m.name);
    EXPECT_EQ(got.mode, 0640u);
    EXPECT_EQ(got.mtime_sec, -5);
    EXPECT_EQ(got.mtime_nsec, 999999999u);

    // A version 2 manifest that says it has no mode and time is not one.
    wire[7] &= static_cast<uint8_t>(~cli::manifest_meta);
    EXPECT_FALSE(cli::manifest_decode(wire.data(), static_cast<uint32_t>(wire.size()), &got));

    // A single file's manifest is as listeners of before read it: version 1, its name cut
    // at 255 bytes.
    cli::manifest one;
    one.name = m.name;
    wire = cli::manifest_encode(one);
    EXPECT_EQ(wire.size(), cli::manifest_fixed_len + cli::manifest_name_max);
    EXPECT_EQ(wire[4] << 8 | wire[5], 1);
    ASSERT_TRUE(cli::manifest_decode(wire.data(), static_cast<uint32_t>(wire.size()), &got));
    EXPECT_EQ(got.name, m.name.substr(0, cli::manifest_name_max));
    EXPECT_EQ(got.mode, 0u);
}

} // namespace
