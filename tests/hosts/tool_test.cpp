// The plait tool between two hosts with --nodes: what it stores is byte for byte what was
// sent, and a listener whose sender's node goes away releases what that sender left.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "cluster.h"
#include "harness.h"
#include "tool_run.h"

namespace {

using tool_tests::process;

constexpr int sender_host = 0, listener_host = 1;
const std::string listen_at = "32:2"; // node 0x20
const std::string send_from = "16:1"; // node 0x10

// How often needle occurs in hay.
size_t occurrences(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

class HostsTool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!cl_.ok())
            GTEST_SKIP() << cl_.why();
    }

    // The tool on host h with its node table.
    process tool(int h, std::vector<std::string> args)
    {
        args.push_back("--nodes");
        args.push_back(cl_.table(h));
        tool_tests::spawn_options how;
        how.in_child = [this, h] { return net_.enter(h); };
        return process(PLAIT_TOOL_PATH, args, how);
    }

    // A file of len pattern bytes in host h's directory; its path.
    std::string file_make(int h, const std::string &name, uint32_t len, uint32_t seed)
    {
        std::vector<uint8_t> bytes = harness::pattern(len, seed);
        const std::string path = net_.dir(h) + "/" + name;
        EXPECT_TRUE(tool_tests::file_write(path, std::string(bytes.begin(), bytes.end())));
        return path;
    }

    void transfer_check(uint32_t len, const char *chunk,
                        const std::function<void(process &listener)> &during = nullptr);

    hosts::network net_{2};
    hosts::cluster cl_{net_, {0x10, 0x20}, {sender_host, listener_host}};
};

} // namespace

// Sends len bytes to the listener with --chunk chunk and checks the file it stored; during
// is done to the listener meanwhile.
void HostsTool::transfer_check(uint32_t len, const char *chunk,
                               const std::function<void(process &listener)> &during)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string file = file_make(sender_host, "sent.bin", len, 1);
    process listener = tool(listener_host, {"listen", listen_at, "--out", out, "--count", "1",
                                            "--timeout", "120s", "-q"});
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    process sender = tool(sender_host, {"send", listen_at, file, "--from", send_from, "--chunk",
                                        chunk, "--timeout", "30s", "-q"});
    if (during)
        during(listener);
    // Both pipes move meanwhile: a listener whose line per message found its standard
    // output full would stop taking messages.
    std::vector<tool_tests::run_result> ends = tool_tests::finish_all({&sender, &listener}, 300000);
    EXPECT_EQ(ends[0].status, 0) << ends[0].err;
    EXPECT_EQ(ends[1].status, 0) << ends[1].err;
    EXPECT_EQ(tool_tests::dir_list(out), std::vector<std::string>{"msg-000001.bin"});
    EXPECT_TRUE(tool_tests::file_read(out + "/msg-000001.bin") == tool_tests::file_read(file));
}

TEST_F(HostsTool, A64MiBMessageToAnotherHostIsStoredByteForByte)
{
    transfer_check(64u << 20, "64M");
}

// Ten thousand messages of 1000 bytes, each with its manifest.
TEST_F(HostsTool, TenThousand1KBMessagesToAnotherHostAreStoredByteForByte)
{
    transfer_check(10000 * 1000, "1000");
}

TEST_F(HostsTool, AListenerReleasesWhatASenderWhoseNodeWentAwayLeft)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string file = file_make(sender_host, "big.bin", 256u << 20, 3);
    process listener = tool(listener_host, {"listen", listen_at, "--out", out, "--idle", "60s",
                                            "--timeout", "30s", "-q"});
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    // The sender goes in the middle of its transfer, once a message of it is stored.
    process sender = tool(sender_host, {"send", listen_at, file, "--from", send_from, "-q"});
    ASSERT_TRUE(listener.wait_out("message 1 from", 1, 60000)) << listener.so_far().err;
    sender.signal(SIGKILL);
    sender.finish(20000);
    ASSERT_TRUE(listener.wait_err("plait: node 16 went away: ", 30000)) << listener.so_far().err;
    ASSERT_TRUE(listener.wait_out("abandoned: its node went away", 1, 10000))
        << listener.so_far().out;
    // The listener goes on, and holds nothing of the sender.
    listener.signal(SIGUSR1);
    EXPECT_TRUE(listener.wait_err("in flight: 0 incomplete messages", 10000))
        << listener.so_far().err;
    listener.signal(SIGTERM);
    tool_tests::run_result l = listener.finish(20000);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(tool_tests::dir_list(out).empty());
}

// Each transfer is a new sending process on the same node and address, as a user runs
// `plait send` again and again: every one is stored, whatever the gap since the last one
// (the listener's answer goes back over a link to a node whose previous process ended).
TEST_F(HostsTool, RepeatedSendsFromOneHostAreAllStoredWhateverTheGap)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const int gaps_ms[] = {0, 0, 300, 600, 1000, 2000, 3000};
    const int sends = static_cast<int>(std::size(gaps_ms));
    process listener = tool(listener_host, {"listen", listen_at, "--out", out, "--count",
                                            std::to_string(sends), "--timeout", "60s", "-q"});
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    std::vector<std::string> files;
    for (int i = 0; i < sends; ++i) {
        // The gap is the scenario's input: the time since the last sender ended.
        timespec ts{gaps_ms[i] / 1000, (gaps_ms[i] % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        files.push_back(file_make(sender_host, "sent" + std::to_string(i) + ".bin", 1u << 20,
                                  static_cast<uint32_t>(10 + i)));
        process sender = tool(sender_host, {"send", listen_at, files.back(), "--from", send_from,
                                            "--timeout", "30s", "-q"});
        tool_tests::run_result r = sender.finish(60000);
        EXPECT_EQ(r.status, 0) << "send " << i << " after " << gaps_ms[i] << " ms: " << r.err;
    }
    tool_tests::run_result l = listener.finish(60000);
    EXPECT_EQ(l.status, 0) << l.err;
    std::vector<std::string> stored = tool_tests::dir_list(out);
    ASSERT_EQ(stored.size(), files.size()) << l.err;
    for (int i = 0; i < sends; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "msg-%06d.bin", i + 1);
        EXPECT_TRUE(tool_tests::file_read(out + "/" + name) == tool_tests::file_read(files[i]))
            << name;
    }
}

// A sender killed in the middle of a transfer, then the command run again at once and
// after a second (the listener's link back to the node is then down and waiting to try
// again): every retry is stored, and the killed sender's end does not end the retry.
TEST_F(HostsTool, ARetryAfterAKilledSenderIsStored)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string file = file_make(sender_host, "big.bin", 32u << 20, 5);
    const int gaps_ms[] = {0, 1000};
    process listener = tool(listener_host, {"listen", listen_at, "--out", out, "--count", "2",
                                            "--timeout", "60s", "-q"});
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    // As a user does after a crash: the same command again, from the same address.
    const std::string &from = send_from;
    for (int i = 0; i < 2; ++i) {
        // It goes once a message of it is stored.
        const size_t lines = occurrences(listener.so_far().out, " from " + from + ":");
        process killed = tool(sender_host, {"send", listen_at, file, "--from", from, "-q"});
        ASSERT_TRUE(listener.wait_out(" from " + from + ":", lines + 1, 60000))
            << listener.so_far().err;
        killed.signal(SIGKILL);
        killed.finish(20000);
        timespec ts{gaps_ms[i] / 1000, (gaps_ms[i] % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        process retry = tool(sender_host, {"send", listen_at, file, "--from", from, "-q"});
        tool_tests::run_result r = retry.finish(120000);
        EXPECT_EQ(r.status, 0) << "retry after " << gaps_ms[i] << " ms: " << r.err;
    }
    tool_tests::run_result l = listener.finish(60000);
    EXPECT_EQ(l.status, 0) << l.err;
    std::vector<std::string> stored = tool_tests::dir_list(out);
    ASSERT_EQ(stored.size(), 2u) << l.err;
    for (const std::string &name : stored)
        EXPECT_TRUE(tool_tests::file_read(out + "/" + name) == tool_tests::file_read(file)) << name;
}

// A listener stopped for longer than its heartbeats' time-outs, twice, in the middle of a
// large transfer: its sender waits and goes on, and everything is stored.
TEST_F(HostsTool, AListenerStoppedAndResumedDuringATransferStoresEverything)
{
    transfer_check(256u << 20, "4M", [](process &listener) {
        ASSERT_TRUE(listener.wait_out("message 1 from", 1, 60000)) << listener.so_far().err;
        // The pauses are the scenario: 4 s stopped, 1 s running, twice.
        for (int i = 0; i < 2; ++i) {
            listener.signal(SIGSTOP);
            timespec stopped{4, 0};
            nanosleep(&stopped, nullptr);
            listener.signal(SIGCONT);
            timespec running{1, 0};
            nanosleep(&running, nullptr);
        }
    });
}

// The link between sender and listener cut for 4 s in the middle of a transfer, well
// inside the liveness time-out (ten heartbeats of 1 s), with a message sent into the cut:
// both ends keep their session, and the transfer, sent with the tool's defaults, is
// stored whole with exit 0.
TEST_F(HostsTool, APartitionShorterThanTheLivenessTimeOutLosesNothing)
{
    const std::string out = net_.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string file = file_make(sender_host, "sent.bin", 3u << 20, 7);
    const std::string bytes = tool_tests::file_read(file);
    auto heartbeat = [this](int h) {
        return [this, h] { return net_.enter(h) && setenv("TARN_HEARTBEAT_MS", "1000", 1) == 0; };
    };
    tool_tests::spawn_options listen_how;
    listen_how.in_child = heartbeat(listener_host);
    process listener(PLAIT_TOOL_PATH,
                     {"listen", listen_at, "--out", out, "--count", "1", "--timeout", "120s", "-q",
                      "--nodes", cl_.table(listener_host)},
                     listen_how);
    ASSERT_TRUE(listener.wait_err("listening on", 20000)) << listener.so_far().err;
    // The input is a pipe held open, so the transfer is still going when the link goes.
    tool_tests::spawn_options send_how;
    send_how.in_child = heartbeat(sender_host);
    send_how.hold_input = true;
    process sender(PLAIT_TOOL_PATH,
                   {"send", listen_at, "-", "--from", send_from, "--name", "sent.bin", "-q",
                    "--nodes", cl_.table(sender_host)},
                   send_how);
    const size_t third = bytes.size() / 3;
    ASSERT_TRUE(sender.input_write(bytes.substr(0, third)));
    ASSERT_TRUE(listener.wait_out("message 1 from " + send_from + ":", 1, 60000))
        << listener.so_far().err;
    ASSERT_TRUE(net_.cut(sender_host, listener_host));
    // The second third goes while the link is cut; the cut's length is the scenario.
    ASSERT_TRUE(sender.input_write(bytes.substr(third, third)));
    timespec cut_for{4, 0};
    nanosleep(&cut_for, nullptr);
    ASSERT_TRUE(net_.heal(sender_host, listener_host));
    ASSERT_TRUE(sender.input_write(bytes.substr(2 * third)));
    sender.input_close();
    std::vector<tool_tests::run_result> ends = tool_tests::finish_all({&sender, &listener}, 120000);
    EXPECT_EQ(ends[0].status, 0) << ends[0].err;
    EXPECT_EQ(ends[1].status, 0) << ends[1].err;
    EXPECT_EQ(tool_tests::dir_list(out), std::vector<std::string>{"msg-000001.bin"});
    EXPECT_TRUE(tool_tests::file_read(out + "/msg-000001.bin") == bytes);
}
