// Many hosts sending to one listener at once, a few of the senders killed in the middle of
// their transfers and run again: every transfer is stored once, byte for byte, every
// sender that was not killed exits 0, and nothing half-written stays in the listener's
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include <sys/stat.h>

#include "harness.h"
#include "host_tool.h"

namespace {

using tool_tests::process;

// Host 0 listens; every other host sends from a node of its own. 50 hosts in all, as many
// as a fan-in to one listener is asked to take; the network is made in a few seconds.
constexpr int hosts_n = 50;
constexpr int listener_host = 0;
constexpr uint32_t listener_node = 500;
constexpr uint32_t sender_node_base = 100;
// Senders killed in the middle of their transfers, then run again.
constexpr int killed_n = 5;

std::string addr_of(uint32_t node, uint32_t sap)
{
    return std::to_string(node) + ":" + std::to_string(sap);
}

} // namespace

TEST(HostsFanIn, FiftyHostsSendAtOnceWithKillsAndRetriesAndEveryTransferIsStored)
{
    std::vector<uint32_t> nodes{listener_node};
    std::vector<int> at{listener_host};
    for (int h = 1; h < hosts_n; ++h) {
        nodes.push_back(sender_node_base + static_cast<uint32_t>(h));
        at.push_back(h);
    }
    hosts::network net(hosts_n);
    hosts::cluster cl(net, nodes, at);
    if (!cl.ok())
        GTEST_SKIP() << cl.why();
    const int senders = hosts_n - 1;
    // PLAIT_FANIN_SEED repeats a run's choice.
    const char *given = std::getenv("PLAIT_FANIN_SEED");
    const uint32_t seed = given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                           : static_cast<uint32_t>(time(nullptr));
    std::printf("%d senders to one listener, kills chosen from seed %u\n", senders, seed);
    std::fflush(stdout);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // Which senders are killed, and each file's size (256 KiB to 2 MiB), from the seed.
    uint32_t x = seed;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    std::vector<int> order;
    for (int h = 1; h < hosts_n; ++h)
        order.push_back(h);
    for (int i = static_cast<int>(order.size()) - 1; i > 0; --i)
        std::swap(order[static_cast<size_t>(i)], order[next() % static_cast<uint32_t>(i + 1)]);
    std::vector<bool> killed(hosts_n, false);
    for (int i = 0; i < killed_n; ++i)
        killed[static_cast<size_t>(order[static_cast<size_t>(i)])] = true;
    std::vector<std::string> files(hosts_n), bytes(hosts_n);
    for (int h = 1; h < hosts_n; ++h) {
        const uint32_t len = (256u << 10) + (next() % (7u << 8)) * 1024u;
        files[h] = hosts::pattern_file(net, h, "sent.bin", len, 1000 + static_cast<uint32_t>(h));
        ASSERT_FALSE(files[h].empty());
        bytes[h] = tool_tests::file_read(files[h]);
    }

    const std::string out = net.dir(listener_host) + "/in";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string listen_at = addr_of(listener_node, 2);
    process listener = hosts::host_tool(net, cl, listener_host,
                                        {"listen", listen_at, "--out", out, "--count",
                                         std::to_string(senders), "--max-transfers",
                                         std::to_string(hosts_n * 2), "--timeout", "120s", "-q"});
    ASSERT_TRUE(listener.wait_err("listening on", 30000)) << listener.so_far().err;

    auto from_of = [](int h) { return addr_of(sender_node_base + static_cast<uint32_t>(h), 1); };
    auto send_args = [&](int h, const std::string &what) {
        return std::vector<std::string>{"send",    listen_at,   what,        "--from", from_of(h),
                                        "--nodes", cl.table(h), "--timeout", "60s",    "-q"};
    };
    auto spawn = [&](int h, const std::vector<std::string> &args, bool held) {
        tool_tests::spawn_options how;
        how.in_child = [&net, h] { return net.enter(h); };
        how.hold_input = held;
        auto p = std::make_unique<process>(PLAIT_TOOL_PATH, args, how);
        // Half of the file, and the input kept open: the transfer cannot end before the
        // kill, whatever the machine's speed.
        if (held) {
            EXPECT_TRUE(p->input_write(bytes[h].substr(0, bytes[h].size() / 2)));
        }
        return p;
    };
    // All at once: those to be killed read their input from a pipe held open.
    std::vector<std::unique_ptr<process>> run(hosts_n);
    for (int h = 1; h < hosts_n; ++h)
        run[h] =
            killed[h] ? spawn(h, send_args(h, "-"), true) : spawn(h, send_args(h, files[h]), false);
    // Each killed sender goes once a message of it is stored, and is run again at once
    // with its file, as a user does after a crash.
    std::map<int, std::unique_ptr<process>> retried;
    for (int h = 1; h < hosts_n; ++h) {
        if (!killed[h])
            continue;
        ASSERT_TRUE(listener.wait_out(" from " + from_of(h) + ":", 1, 120000))
            << "host " << h << ": " << listener.so_far().err << listener.so_far().out;
        run[h]->signal(SIGKILL);
        tool_tests::run_result k = run[h]->finish(20000);
        EXPECT_EQ(k.status, -1) << "host " << h << " ended before its kill: " << k.err;
        retried[h] = spawn(h, send_args(h, files[h]), false);
    }

    std::vector<process *> all{&listener};
    std::vector<int> host_of{listener_host};
    for (int h = 1; h < hosts_n; ++h) {
        all.push_back(killed[h] ? retried[h].get() : run[h].get());
        host_of.push_back(h);
    }
    std::vector<tool_tests::run_result> ends = tool_tests::finish_all(all, 300000);
    for (size_t i = 1; i < ends.size(); ++i)
        EXPECT_EQ(ends[i].status, 0)
            << "host " << host_of[i] << (killed[host_of[i]] ? " (the retry)" : "") << ": "
            << ends[i].err;
    EXPECT_EQ(ends[0].status, 0) << ends[0].err;
    // Each killed transfer is ended by the retry's new session, before its first message.
    size_t abandoned = 0;
    for (const std::string &line : tool_tests::lines_of(ends[0].out))
        abandoned += line.find(" abandoned: its node went away") != std::string::npos;
    EXPECT_EQ(abandoned, static_cast<size_t>(killed_n)) << ends[0].out;

    // Exactly one stored file per sender, each some sender's file, nothing partial.
    std::vector<std::string> stored = tool_tests::dir_list(out);
    EXPECT_EQ(stored.size(), static_cast<size_t>(senders));
    std::map<std::string, int> owner;
    for (int h = 1; h < hosts_n; ++h)
        owner[bytes[h]] = h;
    std::vector<int> times(hosts_n, 0);
    for (const std::string &name : stored) {
        auto it = owner.find(tool_tests::file_read(out + "/" + name));
        if (it == owner.end())
            ADD_FAILURE() << name << " is no sender's file";
        else
            ++times[it->second];
    }
    for (int h = 1; h < hosts_n; ++h)
        EXPECT_EQ(times[h], 1) << "host " << h << "'s file stored " << times[h] << " times";
    std::printf("%d transfers stored, %d of them retries after a kill\n",
                static_cast<int>(stored.size()), killed_n);
}
