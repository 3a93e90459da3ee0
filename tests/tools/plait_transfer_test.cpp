// plait send and plait listen run as programs: files written, exit codes and the lines
// they print; and the listener against crafted manifests and peers that refuse or stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <plait.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "manifest.h"
#include "status.h"
#include "test_env.h"
#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

// Runs the send and listen commands as child processes and checks their exit status, the lines
// they print and the bytes they store. Where a real listener serves, it is started before the
// sender, which gives up when nobody is at the address. To play a listener that refuses or stalls,
// peer opens that address itself and answers the manifest by hand. In the other direction, crafted
// sends manifests that manifest_of builds and a case then spoils. Cases of one test share the
// output directory, so it is emptied before each, because file numbers and listings are compared
// exactly.
constexpr tarn_addr listen_addr{1, 100};

// The length is narrowed to zlib's uInt, so a string of 4 GiB or more would be checksummed only in
// part; the inputs here are far smaller.
uint32_t crc_of(const std::string &s)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

class ToolTransfer : public transfer_fixture {};

// One send to a fresh listener. With from_stdin the data goes through the sender's standard input
// and "-" stands in for the file, so the listener has no name to print.
struct round_trip_case {
    const char *what;
    std::string data;
    std::vector<std::string> options;
    bool from_stdin;
    const char *listen_says; // in the message line
    const char *send_says;   // in the sender's line
};

TEST_F(ToolTransfer, SendsAndListensEachWay)
{
    // The threaded case needs --chunk 8M: its 6 << 20 = 6291456 bytes would go as two messages at
    // the default chunk of 4 MiB, and the sender's line would not say "in 1 message". The
    // compressed size depends on the zlib-like work of the compressor, so the expected texts stop
    // short of it.
    const round_trip_case cases[] = {
        {"plain file",
         random_bytes(300000, 1),
         {},
         false,
         "300000 bytes in 3 fragments, plain",
         "in 1 message, plain,"},
        {"compressed",
         log_text(400000),
         {"--compress"},
         false,
         "400000 bytes in 1 fragment, compressed",
         "in 1 message, compressed to "},
        {"compressed at the smallest level on threads",
         log_text(6 << 20),
         {"--compress", "--level", "12", "--threads", "4", "--chunk", "8M"},
         false,
         "6291456 bytes in ",
         "in 1 message, compressed to "},
        {"synchronous",
         random_bytes(300000, 2),
         {"--sync"},
         false,
         "in 3 fragments, plain",
         "plain, synchronous"},
        {"synchronous compressed on another opcode",
         log_text(500000),
         {"--sync", "--compress", "--opcode", "0x20"},
         false,
         "compressed",
         ":1), synchronous"},
        {"standard input",
         random_bytes(200000, 3),
         {},
         true,
         "200000 bytes in 2 fragments",
         "sent standard input"},
        {"empty", "", {}, false, "0 bytes in 1 fragment, plain", "0 bytes"},
        {"empty, compressed",
         "",
         {"-z"},
         false,
         "0 bytes in 1 fragment, plain",
         "0 bytes (0 B) in 1 message, plain (empty),"},
        {"incompressible goes plain",
         random_bytes(50000, 4),
         {"--compress"},
         false,
         "50000 bytes in 1 fragment, plain",
         "plain (it did not shrink when compressed)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &name : dir_list(out_))
            std::remove((out_ + "/" + name).c_str());
        // With --count 1 the listener ends by itself after one verified transfer, so finish()
        // needs no signal. The time-out only bounds a run in which the transfer fails.
        auto l = listener({"--count", "1", "--timeout", "10s"});
        std::vector<std::string> args = {"send", listen_at,
                                         c.from_stdin ? "-" : input("data.bin", c.data)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto s = run_plait(args, c.from_stdin ? c.data : "");
        auto r = l->finish();
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(contains(s.out, c.send_says)) << s.out;
        EXPECT_TRUE(s.err.empty()) << s.err; // no progress bar off a terminal
        EXPECT_EQ(r.status, 0) << r.err;

        const std::string file = out_ + "/msg-000001.bin";
        // The whole listing is compared, so a partial file left beside the stored one fails the
        // case as well.
        EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000001.bin"});
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print hundreds of kilobytes of
        // binary data on a mismatch.
        EXPECT_TRUE(file_read(file) == c.data) << "the file differs from what was sent";
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        // Eight hex digits and the terminator need nine bytes. The zero padding matters, as a
        // checksum with leading zeros has to match the listener's text too.
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", crc_of(c.data));
        EXPECT_EQ(lines[0].rfind("message 1 from 2:", 0), 0u) << lines[0];
        EXPECT_TRUE(contains(lines[0], c.listen_says)) << lines[0];
        EXPECT_TRUE(contains(lines[0], std::string("crc32 ") + crc + " verified -> " + file))
            << lines[0];
        // The name has to be there for a file and absent for standard input, so both directions
        // are checked in one comparison.
        EXPECT_EQ(contains(lines[0], "(data.bin)"), !c.from_stdin) << lines[0];
    }
}

struct chunked_case {
    const char *what;
    std::string data;
    std::vector<std::string> options;
    bool from_stdin;
    const char *first_part; // the first message's line
};

TEST_F(ToolTransfer, ChunkedInputIsReassembledInOrder)
{
    // 300k is 307200 bytes: three full messages make 921600 and the fourth carries the last 78400.
    // 0.29M is 304087.04 bytes, cut to 304087; three of those make 912261 and leave 87739, so this
    // case gives four messages as well.
    const chunked_case cases[] = {
        {"file",
         random_bytes(1000000, 5),
         {"--chunk", "300k"},
         false,
         "307200 bytes in 3 fragments, plain"},
        {"standard input",
         random_bytes(1000000, 6),
         {"--chunk", "300k"},
         true,
         "307200 bytes in 3 fragments, plain"},
        {"compressed and synchronous",
         log_text(1000000),
         {"--chunk=0.29M", "--compress", "--sync"},
         false,
         "304087 bytes in 1 fragment, compressed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &data = c.data;
        for (const auto &name : dir_list(out_))
            std::remove((out_ + "/" + name).c_str());
        auto l = listener({"--count", "1", "--timeout", "10s"});
        std::vector<std::string> args = {"send", listen_at,
                                         c.from_stdin ? "-" : input("big.bin", data)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto s = run_plait(args, c.from_stdin ? data : "");
        auto r = l->finish();
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(contains(s.out, "1000000 bytes (976.6 KiB) in 4 messages")) << s.out;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000001.bin"});
        EXPECT_TRUE(file_read(out_ + "/msg-000001.bin") == data) << "reassembled file differs";

        auto lines = lines_of(r.out);
        // Four lines for the parts and one for the transfer as a whole. This has to be an ASSERT,
        // since the checks below index up to lines[4].
        ASSERT_EQ(lines.size(), 5u) << r.out;
        for (int i = 0; i < 4; ++i) {
            // A stream's length is known only at its end.
            std::string part = "verified, part " + std::to_string(i + 1);
            if (!c.from_stdin || i == 3)
                part += " of 4";
            EXPECT_TRUE(contains(lines[static_cast<size_t>(i)], part)) << lines[i];
        }
        EXPECT_TRUE(contains(lines[0], c.first_part)) << lines[0];
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", crc_of(data));
        EXPECT_TRUE(contains(lines[4], std::string("transfer 1 from 2:")) &&
                    contains(lines[4], "1000000 bytes in 4 messages") &&
                    contains(lines[4], std::string("crc32 ") + crc + " verified -> " + out_ +
                                           "/msg-000001.bin"))
            << lines[4];
    }
}

// Whether the file at path holds size zero bytes and nothing more.
bool zeros_of_size(const std::string &path, uint64_t size)
{
    // Reads in blocks of 1 MiB so that a file of hundreds of megabytes is not held in memory at
    // once. A file that cannot be opened counts as different.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    bool zeros = true;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += static_cast<uint64_t>(n);
        // Once a block holds another byte the scan is skipped for the rest, while reading goes on
        // to the end of the file.
        zeros = zeros && std::all_of(buf.begin(), buf.begin() + n, [](char c) { return c == 0; });
    }
    close(fd);
    // read gives 0 at the end of the file and -1 on an error, so a file that could be read only in
    // part does not pass.
    return n == 0 && zeros && total == size;
}

TEST_F(ToolTransfer, ChunksLargerThanTheListenerTakesAreLowered)
{
    // Zeros, in a sparse file: more than a default listener takes in one message.
    constexpr uint64_t big_size = 240ull << 20;
    const std::string big = std::string(test_history_dir()) + "/big.bin";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way writes no data; the new range reads back as zeros.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(big_size)), 0);
    close(fd);
    const std::string small_data = random_bytes(10 << 20, 11);
    const std::string small = input("small.bin", small_data);
    // A default listener holds 1 GiB of incomplete messages where memory allows.
    const bool defaults_full = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) >=
                               (4ull << 30);
    // The start of the warning; each case appends the chunk size it asked for, because the sender
    // repeats that at the end of the line.
    const std::string lowered = "plait: 1:100 takes messages of up to 224.0 MiB, for its "
                                "PLAIT_MAX_SOURCE_BYTES of 512.0 MiB (raise that for larger): "
                                "sending chunks of 224.0 MiB instead of ";
    // The message counts follow from the lowered chunk: 240 MiB at 224 MiB is 224 + 16, two
    // messages, and 10 MiB at 3 MiB is 3 + 3 + 3 + 1, four. Asking for exactly 224M sits on the
    // limit, so that case expects an empty standard error.
    const struct {
        const char *what;
        const char *source_bytes; // the listener's PLAIT_MAX_SOURCE_BYTES; null: the default
        std::vector<std::string> options;
        bool big;
        int status;
        std::string says; // the sender's standard error
        const char *sent; // in the sender's line
    } cases[] = {
        {"--chunk 256M at a default listener",
         nullptr,
         {"--chunk", "256M"},
         true,
         0,
         lowered + "256.0 MiB\n",
         "in 2 messages"},
        {"--chunk 1G at a default listener",
         nullptr,
         {"--chunk", "1G"},
         true,
         0,
         lowered + "1.0 GiB\n",
         "in 2 messages"},
        {"the largest a default listener takes",
         nullptr,
         {"--chunk", "224M"},
         true,
         0,
         "",
         "in 2 messages"},
        {"the default chunk at a listener of 8 MiB a source",
         "8M",
         {},
         false,
         0,
         "plait: 1:100 takes messages of up to 3.0 MiB, for its PLAIT_MAX_SOURCE_BYTES of 8.0 "
         "MiB (raise that for larger): sending chunks of 3.0 MiB instead of 4.0 MiB\n",
         "in 4 messages"},
        {"a listener that takes no message",
         "100K",
         {},
         false,
         4,
         "plait: 1:100 refused the transfer: a message of 4.0 MiB is more than it takes: no "
         "messages at all, for its PLAIT_MAX_SOURCE_BYTES of 100.0 KiB (raise that for larger)\n",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected texts of these cases name the default limits, which a machine with less
        // memory would not have, so they are skipped and not failed.
        if (c.source_bytes == nullptr && !defaults_full) {
            std::printf("skipped: a default listener holds less than 1 GiB on this machine\n");
            continue;
        }
        for (const auto &name : dir_list(out_))
            std::remove((out_ + "/" + name).c_str());
        spawn_options how;
        // The variable is handed to the listener's child alone. The sender runs without it, so the
        // limit it names has to come from the listener.
        how.in_child = [v = c.source_bytes] {
            return v == nullptr || setenv("PLAIT_MAX_SOURCE_BYTES", v, 1) == 0;
        };
        auto l = listener({"--count", "1", "--timeout", "10s"}, how);
        // -q still leaves the sender's closing line on standard output, where c.sent is looked
        // for.
        std::vector<std::string> args = {"send", listen_at, c.big ? big : small, "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A size refused or lowered at once: no wait for a time-out.
        auto r = run_plait(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Compared as a whole, so a case that expects nothing also proves that the chunk was not
        // lowered.
        EXPECT_EQ(r.err, c.says);
        // A refused transfer does not count towards --count, so the listener is still waiting and
        // has to be stopped by a signal. Leaving the turn here also keeps the null c.sent away
        // from contains().
        if (c.status != 0) {
            EXPECT_TRUE(dir_list(out_).empty());
            l->signal(SIGTERM);
            l->finish();
            continue;
        }
        EXPECT_TRUE(contains(r.out, c.sent)) << r.out;
        EXPECT_EQ(l->finish().status, 0);
        const std::string stored = out_ + "/msg-000001.bin";
        if (c.big) {
            EXPECT_TRUE(zeros_of_size(stored, big_size)) << "the stored file differs";
        } else {
            EXPECT_TRUE(file_read(stored) == small_data) << "the stored file differs";
        }
    }
}

TEST_F(ToolTransfer, EachTransferGetsAFileOfItsOwn)
{
    // Numbered in order of arrival; with --names, after the sender's name made safe and
    // without replacing a file.
    // A null name: standard input, which has none.
    struct {
        const char *name;
        // The name expected in out_. Numbers follow the place in this table: ".." is the sixth
        // send and leaves no usable name, so it becomes msg-000006.bin. The eighth has no name and
        // would be msg-000008.bin, but the seventh already took that one, so ".1" is added.
        const char *file;
    } sends[] = {
        {"report.txt", "report.txt"},
        {"report.txt", "report.txt.1"},
        {"../../up/evil", "evil"},
        {".hidden", "hidden"},
        {"a b\tc", "a_b_c"},
        {"..", "msg-000006.bin"},
        // A peer's name may be one of our own: neither replaces the other.
        {"msg-000008.bin", "msg-000008.bin"},
        {nullptr, "msg-000008.bin.1"},
        {"msg-000010.bin.part", "msg-000010.bin_part"},
    };
    // The count has to equal the number of entries in sends. With a larger one the listener would
    // wait for more and time out, with a smaller one the last senders would find nobody.
    auto l = listener({"--count", "9", "--timeout", "10s", "--names"});
    // run_plait returns once the sender has ended, so the transfers arrive one at a time and in
    // table order, which the numbered names depend on.
    for (size_t i = 0; i < std::size(sends); ++i) {
        const std::string data = "payload " + std::to_string(i);
        auto s =
            sends[i].name == nullptr
                ? run_plait({"send", listen_at, "-"}, data)
                : run_plait({"send", listen_at, input("in.bin", data), "--name", sends[i].name});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(contains(s.out, std::string("; stored as ") + out_ + "/" + sends[i].file))
            << s.out;
    }
    auto r = l->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < std::size(sends); ++i) {
        SCOPED_TRACE(sends[i].file);
        EXPECT_EQ(file_read(out_ + "/" + sends[i].file), "payload " + std::to_string(i));
    }
    // As many files as sends: none was replaced and nothing else was left behind.
    EXPECT_EQ(dir_list(out_).size(), std::size(sends));
    EXPECT_FALSE(file_exists(std::string(test_history_dir()) + "/up"));

    // Without --names the files are numbered.
    auto l2 = listener({"--count", "2", "--timeout", "10s"});
    EXPECT_EQ(run_plait({"send", listen_at, input("x.bin", "x")}).status, 0);
    EXPECT_EQ(run_plait({"send", listen_at, input("y.bin", "yy")}).status, 0);
    EXPECT_EQ(l2->finish().status, 0);
    // The new listener numbers from 1 again, even though out_ still holds numbered files of the
    // first one.
    EXPECT_EQ(file_read(out_ + "/msg-000001.bin"), "x");
    EXPECT_EQ(file_read(out_ + "/msg-000002.bin"), "yy");
}

TEST_F(ToolTransfer, ListenToStandardOutputKeepsTheLinesOnStandardError)
{
    const std::string data = random_bytes(250000, 6);
    auto l = std::make_unique<process>(
        PLAIT_TOOL_PATH, std::vector<std::string>{"listen", listen_at, "--out", "-", "--count", "1",
                                                  "--timeout", "10s"});
    // The sender may start only once the address is taken; before that it would end with "no
    // listener".
    ASSERT_TRUE(l->wait_err("listening on"));
    // The sender waits for the word that the listener gives once its output is read.
    process s(PLAIT_TOOL_PATH, {"send", listen_at, "-", "--chunk", "100k"}, data);
    // Both are read together. The 250000 bytes on the listener's standard output are more than a
    // pipe usually holds, so waiting for the sender first would leave the listener stuck in its
    // write and the sender without its final word.
    auto both = finish_all({l.get(), &s});
    const run_result &r = both[0], &sent = both[1];
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(contains(sent.out, "stored as standard output")) << sent.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data) << "standard output differs from what was sent";
    // 100k is 102400 bytes: two full messages make 204800 and the third carries 45200.
    EXPECT_TRUE(contains(r.err, "250000 bytes in 3 messages")) << r.err;
    EXPECT_TRUE(contains(r.err, "verified -> standard output")) << r.err;
    EXPECT_TRUE(dir_list(out_).empty());
}

TEST_F(ToolTransfer, MissingPeerAndTimeOutsHaveTheirExitCodes)
{
    auto s = run_plait({"send", listen_at, input("a.bin", "abc")});
    EXPECT_EQ(s.status, 3) << s.err;
    // The child inherits the same environment, so the test can build the exact message; an unset
    // variable shows as "default".
    const char *domain = std::getenv("TARN_DOMAIN");
    EXPECT_EQ(s.err, std::string("plait: no listener at 1:100 (transport domain ") +
                         (domain != nullptr ? domain : "default") + ")\n");

    auto quiet = run_plait({"listen", listen_at, "--out", out_, "--timeout", "200ms"});
    EXPECT_EQ(quiet.status, 5) << quiet.err;
    EXPECT_TRUE(contains(quiet.err, "nothing arrived within 200 ms")) << quiet.err;

    // One of the two transfers asked for.
    auto l = listener({"--count", "2", "--timeout", "300ms"});
    EXPECT_EQ(run_plait({"send", listen_at, input("b.bin", "b")}).status, 0);
    // The listener ends with the time-out's status because one transfer is missing, yet the one
    // that came stays stored, as the last check shows.
    auto r = l->finish();
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(contains(r.err, "1 of 2 transfers")) << r.err;
    EXPECT_EQ(file_read(out_ + "/msg-000001.bin"), "b");
}

// A queue of the test's own at the listener's address, playing a peer that misbehaves.
class peer {
  public:
    // The address is held for as long as the object lives, so two peers must not overlap; the
    // tests give each its own scope. A constructor cannot use ASSERT, hence EXPECT.
    peer() { EXPECT_EQ(tarn_open(listen_addr, &q_), 0); }
    ~peer() { tarn_close(q_); }
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    // Receives one message within timeout_ms; false when none came.
    bool recv(tarn_msg *m, int timeout_ms = 10000) { return tarn_recv(q_, m, timeout_ms) == 0; }
    tarn_q q() const { return q_; }

    // Receives a manifest and takes its transfer on, as plait listen would; false when
    // none came.
    bool accept()
    {
        // Only a message that never came gives false. A manifest with a wrong opcode or content is
        // recorded as a failure, but is still answered.
        tarn_msg m;
        if (!recv(&m))
            return false;
        EXPECT_EQ(tarn_opc_get(&m), cli::manifest_opcode);
        EXPECT_EQ(plait_gather(q_, &m, nullptr), PLAIT_OK);
        cli::manifest got;
        EXPECT_TRUE(
            cli::manifest_decode(plait_payload_get(q_, &m), plait_payload_size(q_, &m), &got));
        // The sender's address and the transfer's id are kept for say(), and both are taken before
        // the message is dropped.
        tarn_saddr_get(&m, &sender_);
        transfer_id_ = got.transfer_id;
        plait_drop(q_, &m);
        // The sender holds its data back until it gets this word; a manifest left unanswered
        // brings no data at all.
        say(cli::status_kind::accepted, "");
        return true;
    }
    // Gives the sender of the transfer taken on a status.
    void say(cli::status_kind kind, const std::string &text)
    {
        // Needs an earlier accept(): until then there is neither a sender's address nor a transfer
        // id to answer with.
        cli::status st = cli::status_of(kind, transfer_id_);
        st.text = text;
        EXPECT_EQ(cli::status_send(q_, sender_, st), PLAIT_OK);
    }

  private:
    tarn_q q_ = -1;
    tarn_addr sender_{};
    uint32_t transfer_id_ = 0;
};

TEST_F(ToolTransfer, RefusedAndStalledSendsHaveTheirExitCodes)
{
    const std::string file = input("d.bin", random_bytes(400000, 8));
    {
        // A listener that rejects the first fragment of the synchronous data message.
        peer p;
        process s(PLAIT_TOOL_PATH, {"send", listen_at, file, "--sync", "--timeout", "5s"});
        tarn_msg m;
        ASSERT_TRUE(p.accept());
        // The manifest was consumed by accept(), so this is the first fragment of the data.
        ASSERT_TRUE(p.recv(&m));
        EXPECT_EQ(tarn_respond_reject(p.q(), 0, 1, &m, nullptr, 0), 0);
        tarn_drop(p.q(), &m);
        auto r = s.finish();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, "1:100 refused the message")) << r.err;
    }
    {
        // A listener that takes the fragments and never answers.
        peer p;
        process s(PLAIT_TOOL_PATH, {"send", listen_at, file, "--sync", "--timeout", "300ms"});
        tarn_msg m;
        ASSERT_TRUE(p.accept());
        ASSERT_TRUE(p.recv(&m));
        // The peer stays open until the sender has ended, so what runs out is the wait for an
        // answer; a closed queue would be a listener that went away.
        tarn_drop(p.q(), &m);
        auto r = s.finish();
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_TRUE(contains(r.err, "no answer from 1:100 within 300 ms")) << r.err;
    }
    {
        // A listener that takes the transfer on and then reads nothing: its queue fills up.
        peer p;
        // More than the connection to it holds.
        process s(PLAIT_TOOL_PATH, {"send", listen_at, input("e.bin", random_bytes(24 << 20, 9)),
                                    "--timeout", "300ms"});
        ASSERT_TRUE(p.accept());
        auto r = s.finish();
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_TRUE(contains(r.err, "queue stayed full")) << r.err;
    }
    {
        // A queue that never answers the manifest, as one of another user or another
        // program: nothing more is sent, and the transfer counts as refused.
        peer p;
        process s(PLAIT_TOOL_PATH, {"send", listen_at, file, "--timeout", "300ms"});
        tarn_msg m;
        ASSERT_TRUE(p.recv(&m));
        EXPECT_EQ(tarn_opc_get(&m), cli::manifest_opcode);
        tarn_drop(p.q(), &m);
        auto r = s.finish();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, "1:100 did not take the transfer within 300 ms")) << r.err;
        // Asked whether it is there, but sent no data.
        while (p.recv(&m, 200)) {
            EXPECT_EQ(tarn_opc_get(&m), cli::manifest_opcode)
                << "data sent although the transfer was not taken on";
            tarn_drop(p.q(), &m);
        }
    }
    // A listener that stops with the manifest unanswered: not a refusal, whether one file
    // goes or several.
    const std::string second = input("second.txt", "2");
    for (const auto &files : std::vector<std::vector<std::string>>{{file}, {file, second}}) {
        SCOPED_TRACE(files.size());
        std::vector<std::string> args = {"send", listen_at};
        args.insert(args.end(), files.begin(), files.end());
        process s(PLAIT_TOOL_PATH, args);
        {
            // The inner scope closes the queue before the sender is waited for. The sender then
            // sees its listener gone and ends with 3, as when nobody was there, and not with the 4
            // of a listener that stays silent.
            peer p;
            tarn_msg m;
            ASSERT_TRUE(p.recv(&m));
            tarn_drop(p.q(), &m);
        }
        auto r = s.finish();
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "plait: the listener at 1:100 stopped before it took the transfer on; "
                         "nothing is stored\n");
    }
    {
        // Each word of a listener that gives the transfer up has its exit code.
        const struct {
            cli::status_kind kind;
            int status;
            const char *says;
        } verdicts[] = {
            {cli::status_kind::not_stored, 7, "did not store the transfer: disk on fire"},
            {cli::status_kind::corrupt, 6, "found the transfer corrupt: disk on fire"},
            {cli::status_kind::refused, 4, "refused the transfer: disk on fire"},
            {cli::status_kind::timed_out, 5, "gave the transfer up: disk on fire"},
        };
        for (const auto &v : verdicts) {
            SCOPED_TRACE(v.says);
            peer p;
            process s(PLAIT_TOOL_PATH, {"send", listen_at, file});
            // The verdict has to follow accept(), which learns whom to answer and for which
            // transfer.
            ASSERT_TRUE(p.accept());
            p.say(v.kind, "disk on fire");
            auto r = s.finish();
            EXPECT_EQ(r.status, v.status) << r.err;
            EXPECT_TRUE(contains(r.err, "plait: 1:100 " + std::string(v.says))) << r.err;
            // The line that reports a transfer as sent must not appear for one the listener gave
            // up.
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

// Whether a bar's drawings show a share between none and all: it moved within the send.
bool bar_moved(const std::string &bar)
{
    // Each drawing has its percentage right before "% [", so this goes through all drawings left
    // in the captured text, not just the last one.
    for (size_t at = bar.find("% ["); at != std::string::npos; at = bar.find("% [", at + 1)) {
        // Takes up to three characters before the sign: " 42% [" gives " 42" and so 42. Near the
        // start of the text the piece may run into the sign, where atoi stops. Text that is no
        // number gives 0, which does not count as movement.
        int pct = std::atoi(bar.substr(at >= 3 ? at - 3 : 0, 3).c_str());
        if (pct > 0 && pct < 100)
            return true;
    }
    return false;
}

// Whether the last thing on the terminal erased the bar.
bool bar_erased(const std::string &bar)
{
    // The four bytes are a carriage return and the three of the escape sequence that clears to the
    // end of the line. The size is checked first because size() - 4 would wrap on a shorter text.
    return bar.size() >= 4 && bar.compare(bar.size() - 4, 4, "\r\033[K") == 0;
}

TEST_F(ToolTransfer, ProgressBarShowsOnATerminal)
{
    terminal term;
    // A listener that answers each synchronous fragment after a while, so that the send
    // takes longer than a moment.
    peer p;
    // Standard output is still captured in r.out, while the bar is drawn on the terminal and read
    // from there.
    process s(PLAIT_TOOL_PATH,
              {"send", listen_at, input("slow.bin", random_bytes(400000, 10)), "--sync"}, "",
              term.tool_end());
    // The test's own copy of this end has to go, or the terminal would stay open after the sender
    // has exited and reading would not see its end.
    term.close_tool_end();
    tarn_msg m;
    ASSERT_TRUE(p.accept());
    // The 400000 bytes come as four fragments, each answered after 150 ms, so the send lasts at
    // least 600 ms and the bar gets drawn between none and all.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(p.recv(&m));
        usleep(150 * 1000);
        // The response is made from the received message, so it goes out before the message is
        // dropped.
        EXPECT_EQ(plait_send_response(p.q(), nullptr, 0, nullptr, &m, nullptr), PLAIT_OK);
        tarn_drop(p.q(), &m);
    }
    // A sender whose data has all been answered still waits for the listener's verdict; this lets
    // it end with 0.
    p.say(cli::status_kind::stored, "somewhere");
    auto r = s.finish();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "sent slow.bin to 1:100: 400000 bytes")) << r.out;

    term.read_until("", 200);
    const std::string &bar = term.text();
    EXPECT_TRUE(contains(bar, "sending ")) << bar;
    // 400000 / 1024 is 390.625, shown with one decimal.
    EXPECT_TRUE(contains(bar, " of 390.6 KiB")) << bar;
    // The bar moves within the one long send, and is gone at the end.
    EXPECT_TRUE(bar_moved(bar)) << bar;
    EXPECT_TRUE(bar_erased(bar)) << bar;
}

TEST_F(ToolTransfer, ProgressBarMovesWhileCompressing)
{
    // Compressing takes most of the time; the bar moves once per message of the default
    // size.
    terminal term;
    auto l = listener({"--count", "1", "--timeout", "30s"});
    process s(PLAIT_TOOL_PATH, {"send", listen_at, input("log.txt", log_text(192 << 20)), "-z"}, "",
              term.tool_end());
    term.close_tool_end();
    // Both are waited for together and with a longer limit, as compressing 192 MiB takes a while.
    auto both = finish_all({l.get(), &s}, 60000);
    EXPECT_EQ(both[1].status, 0) << both[1].out;
    // 192 MiB in messages of the default 4 MiB makes 48, so the bar has 47 steps at which it can
    // show a share below the whole.
    EXPECT_TRUE(contains(both[1].out, "in 48 messages, compressed to ")) << both[1].out;
    term.read_until("", 200);
    EXPECT_TRUE(bar_moved(term.text())) << term.text();
    EXPECT_TRUE(bar_erased(term.text())) << term.text();
}

// Sends crafted manifests and data messages from a queue of the test's own, as plait send
// would, or not.
class crafted {
  public:
    // A fixed address, because one test looks for "from 2:777" in the listener's output.
    crafted() { EXPECT_EQ(tarn_open(tarn_addr{2, 777}, &q_), 0); }
    ~crafted() { tarn_close(q_); }
    crafted(const crafted &) = delete;
    crafted &operator=(const crafted &) = delete;

    // The manifest goes out as an ordinary message, told apart by its opcode. No answer from the
    // listener is read, so a case can send its next piece without being taken on.
    void manifest(const cli::manifest &m) { bytes(cli::manifest_opcode, cli::manifest_encode(m)); }
    // The default opcode is the one manifest_of writes into its manifests, so the two agree unless
    // a case changes one.
    void data(const std::string &d, uint32_t opcode = 1)
    {
        bytes(opcode, std::vector<uint8_t>(d.begin(), d.end()));
    }
    // The listener may have ended on what came before, so a send may find nobody.
    void bytes(uint32_t opcode, std::vector<uint8_t> b)
    {
        plait_iovec piece{b.data(), static_cast<uint32_t>(b.size())};
        plait_send(q_, listen_addr, opcode, &piece, 1, nullptr, nullptr);
    }

  private:
    tarn_q q_ = -1;
};

// The manifest plait send would give part seq of a transfer made of parts.
cli::manifest manifest_of(const std::vector<std::string> &parts, uint32_t seq)
{
    // seq counts from 0 and must be below parts.size(), as parts[seq] is not checked. For the
    // second part of two, seq is 1, offset 11 and expected 22.
    cli::manifest m;
    // The same id for every part is what makes them one transfer to the listener.
    m.transfer_id = 42;
    m.seq = seq;
    m.total = static_cast<uint32_t>(parts.size());
    m.opcode = 1;
    m.length = static_cast<uint32_t>(parts[seq].size());
    m.crc = crc_of(parts[seq]);
    std::string whole;
    // offset adds up only the parts before seq, while whole gathers all of them for the total
    // length and the last part's checksum.
    for (uint32_t i = 0; i < parts.size(); ++i) {
        if (i < seq)
            m.offset += parts[i].size();
        whole += parts[i];
    }
    m.expected = whole.size();
    // Only the last part carries the flag and the checksum of the whole, so a listener can judge
    // the whole only when that part has come.
    if (seq + 1 == parts.size()) {
        m.flags = cli::manifest_last;
        m.whole_crc = crc_of(whole);
    }
    m.name = "crafted.bin";
    return m;
}

// send plays the sender's side against a listener with --count 1; status is the exit code of that
// listener and says is looked for on its standard output.
struct crafted_case {
    const char *what;
    void (*send)(crafted &c);
    int status;
    const char *says;
    bool file_written;
};

// Both parts are 11 bytes long, and the offsets and totals in the expected texts below rest on
// that.
const std::vector<std::string> two = {"first part ", "second part"};

// Status 6 stands for a transfer whose content or order was found wrong. Status 5 comes where
// nothing was verified and the listener waited until its time-out, be it for a refused message,
// data without a manifest or a transfer cut short.
const crafted_case crafted_cases[] = {
    {"a crc that does not match",
     [](crafted &c) {
         auto m = manifest_of({"payload"}, 0);
         // Flipping one bit is sure to give a different checksum, whatever the payload's own is.
         m.crc ^= 1;
         c.manifest(m);
         c.data("payload");
     },
     6, "CORRUPT: the manifest says 7 bytes", false},
    {"a length that does not match",
     [](crafted &c) {
         c.manifest(manifest_of({"payload"}, 0));
         // Eight bytes where the manifest announced seven.
         c.data("payload!");
     },
     6, "CORRUPT: the manifest says 7 bytes", false},
    {"a sequence that starts late",
     [](crafted &c) {
         // Index 1 is the second part, which the listener's text calls message 2.
         c.manifest(manifest_of(two, 1));
         c.data(two[1]);
     },
     6, "begins with its message 2", false},
    {"a part at the wrong offset",
     [](crafted &c) {
         c.manifest(manifest_of(two, 0));
         c.data(two[0]);
         auto m = manifest_of(two, 1);
         // The part belongs at 11, so the manifest now says 12 and leaves a gap of one byte.
         m.offset += 1;
         c.manifest(m);
         c.data(two[1]);
     },
     6, "message 2 at offset 12 came after 1 message of 11 bytes", false},
    {"a whole that does not match",
     [](crafted &c) {
         c.manifest(manifest_of(two, 0));
         c.data(two[0]);
         auto m = manifest_of(two, 1);
         // Both parts still match their own checksums, so only the check of the reassembled whole
         // can catch this.
         m.whole_crc ^= 1;
         c.manifest(m);
         c.data(two[1]);
     },
     6, "the whole is 22 bytes in 2 messages", false},
    {"a manifest without its data",
     [](crafted &c) {
         c.manifest(manifest_of(two, 0));
         // A second manifest where the listener expects the data of the first.
         c.manifest(manifest_of(two, 1));
     },
     6, "message 1 did not follow its manifest", false},
    {"a later message beyond what the listener takes",
     [](crafted &c) {
         c.manifest(manifest_of(two, 0));
         c.data(two[0]);
         auto m = manifest_of(two, 1);
         // 3u << 30 is 3221225472, which still fits the 32-bit length. Only the manifest goes out,
         // since its length alone is enough for a refusal.
         m.length = 3u << 30;
         c.manifest(m);
     },
     5, "refused: a message of 3.0 GiB is more than it takes: messages of up to ", false},
    {"an unreadable manifest",
     [](crafted &c) {
         c.bytes(cli::manifest_opcode, {'P', 'L', 'M'});
     },
     6, "an unreadable manifest", false},
    // Written, but not counted: --count counts verified transfers.
    {"data without a manifest", [](crafted &c) { c.data("anything"); }, 5,
     "unverified (no manifest) -> ", true},
    {"a transfer cut short",
     [](crafted &c) {
         c.manifest(manifest_of(two, 0));
         c.data(two[0]);
     },
     5, "incomplete (timed out): 1 message, 1 fragment, 11 bytes had arrived; no file written",
     false},
};

TEST_F(ToolTransfer, CraftedTransfersAreCheckedAgainstTheirManifests)
{
    for (const auto &c : crafted_cases) {
        SCOPED_TRACE(c.what);
        for (const auto &name : dir_list(out_))
            std::remove((out_ + "/" + name).c_str());
        // Cases that do not end the listener by themselves last until this time-out, so it is kept
        // short.
        auto l = listener({"--count", "1", "--timeout", "500ms"});
        {
            // The sender's queue stays open until the listener has finished. Closed earlier, a
            // transfer cut short could be reported as abandoned by its sender and not as timed
            // out.
            crafted sender;
            c.send(sender);
            auto r = l->finish();
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        }
        // Nothing unchecked is left behind: no file, no part of one.
        EXPECT_EQ(dir_list(out_).size(), c.file_written ? 1u : 0u);
    }
}

TEST_F(ToolTransfer, AMessageTheLibraryRefusesFailsItsTransferAtOnce)
{
    // The manifest fits what the listener takes; the message that comes does not.
    spawn_options how;
    // 64K is 65536 bytes: the manifest's 7 fit, the 100000 that follow do not.
    how.in_child = [] { return setenv("PLAIT_MAX_MESSAGE_LEN", "64K", 1) == 0; };
    auto l = listener({"--count", "1", "--timeout", "2s"}, how);
    {
        crafted c;
        c.manifest(manifest_of({"payload"}, 0));
        c.data(random_bytes(100000, 15));
        // Awaited while the sender's queue is still open, so the failure comes from the refused
        // message and not from a sender that went away.
        EXPECT_TRUE(l->wait_out("transfer 1 from 2:777 (crafted.bin) the library refused its "
                                "message 1: "))
            << l->so_far().out;
    }
    // The data would not match the manifest either, so this makes sure that the refusal is what
    // gets reported.
    EXPECT_FALSE(contains(l->so_far().out, "CORRUPT")) << l->so_far().out;
    // No signal is sent: the failed transfer does not count, and the listener ends by its own
    // time-out at the latest.
    l->finish();
    EXPECT_TRUE(dir_list(out_).empty());
}

} // namespace
