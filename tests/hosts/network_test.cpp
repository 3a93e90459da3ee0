// The test hosts themselves: each sits on its own address, reaches the others, can be cut
// off and healed, and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network.h"

namespace {

#define HOSTS_OR_SKIP(net)                                                                         \
    if (!(net).ok())                                                                               \
    GTEST_SKIP() << (net).why()

sockaddr_in inet_of(const std::string &dotted, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    return a;
}

bool netns_listed(const std::string &name)
{
    return std::filesystem::exists("/run/netns/" + name);
}

// The first datagram that arrives on s within timeout_ms, or "" when none does.
std::string datagram_next(int s, int timeout_ms)
{
    pollfd p{s, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

TEST(TestHosts, EachHostBindsItsOwnAddressAndLoopbackOnly)
{
    hosts::network net(2);
    HOSTS_OR_SKIP(net);
    // In host 0: its own address and loopback can be bound, host 1's cannot.
    e2e::child c = net.run(0, [&](const std::function<void()> &) {
        auto bind_to = [](const std::string &dotted) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = inet_of(dotted, 0);
            int rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            close(s);
            return rc == 0;
        };
        if (!bind_to(net.addr(0)))
            return 1;
        if (!bind_to("127.0.0.1"))
            return 2;
        if (bind_to(net.addr(1)))
            return 3;
        return getenv("TARN_DIR") == net.dir(0) ? 0 : 4;
    });
    EXPECT_EQ(e2e::child_wait(c, 20000), 0);
}

TEST(TestHosts, ACutDropsTrafficBetweenTwoHostsUntilHealed)
{
    hosts::network net(3);
    HOSTS_OR_SKIP(net);
    int rx = net.socket_in(1, AF_INET, SOCK_DGRAM);
    int tx = net.socket_in(0, AF_INET, SOCK_DGRAM);
    int third = net.socket_in(2, AF_INET, SOCK_DGRAM);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    ASSERT_GE(third, 0);
    sockaddr_in at = inet_of(net.addr(1), 4000);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    auto send_to_rx = [&](int s, const char *word) {
        return sendto(s, word, std::strlen(word), 0, reinterpret_cast<sockaddr *>(&at), sizeof at);
    };

    ASSERT_EQ(send_to_rx(tx, "before"), 6);
    EXPECT_EQ(datagram_next(rx, 10000), "before");

    ASSERT_TRUE(net.cut(0, 1));
    send_to_rx(tx, "cut"); // refused locally or dropped on the way, but never delivered
    ASSERT_EQ(send_to_rx(third, "third"), 5);
    EXPECT_EQ(datagram_next(rx, 10000), "third"); // the others still talk

    ASSERT_TRUE(net.heal(0, 1));
    ASSERT_EQ(send_to_rx(tx, "after"), 5);
    EXPECT_EQ(datagram_next(rx, 10000), "after");
    close(rx);
    close(tx);
    close(third);
}

TEST(TestHosts, NothingIsLeftBehindAndStaleNetworksAreSwept)
{
    std::vector<std::string> names;
    {
        hosts::network net(2);
        HOSTS_OR_SKIP(net);
        names = {net.ns_name(0), net.ns_name(1)};
        e2e::child lingering = net.run(1, [](const std::function<void()> &) {
            pause();
            return 0;
        });
        ASSERT_GT(lingering.pid, 0);
        EXPECT_TRUE(netns_listed(names[0]));
        hosts::stale_sweep(); // ours are alive, so they stay
        EXPECT_TRUE(netns_listed(names[0]));
        EXPECT_TRUE(netns_listed(names[1]));
    }
    for (const std::string &n : names)
        EXPECT_FALSE(netns_listed(n)) << n;

    // A namespace left by a test process that died.
    e2e::child dead = e2e::child_start([](const std::function<void()> &) { return 0; });
    pid_t dead_pid = dead.pid;
    ASSERT_EQ(e2e::child_wait(dead), 0);
    std::string stale = std::string(hosts::name_prefix) + std::to_string(dead_pid) + "n1h0";
    ASSERT_EQ(hosts::command_run({"ip", "netns", "add", stale}), 0);
    // Another test process may sweep it first: either way it is gone.
    hosts::stale_sweep();
    EXPECT_FALSE(netns_listed(stale));
}
