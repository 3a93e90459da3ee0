// tarn connections between processes: a sender that the receiver has heard from sends on
// a connection of its own, which holds more than the kernel's few datagrams per receiver,
// keeps the order across the change, survives the receiver's restart and still carries
// only messages that name their sender, come from an allowed user and bring no
// descriptors. Forked children, a sending queue handed between threads and destinations
// that went away leave it working.
#include "tarn_fixture.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

constexpr tarn_addr rx_addr{60, 1};
constexpr tarn_addr tx_addr{61, 1};

// Receives message n (opcode n, pattern n of len bytes) within timeout_ms; "" or what
// was wrong.
std::string expect_message(tarn_q q, uint32_t n, uint32_t len, int timeout_ms = 20000)
{
    tarn_msg m;
    if (tarn_recv(q, &m, timeout_ms) != 0)
        return "no message " + std::to_string(n) + ", errno " + std::to_string(tarn_errno_get(q));
    std::string wrong;
    if (tarn_opc_get(&m) != n)
        wrong = "message " + std::to_string(tarn_opc_get(&m)) + " instead of " + std::to_string(n);
    else if (tarn_payload_len_get(&m) != len)
        wrong = "message " + std::to_string(n) + " has another length";
    else if (len != 0 && std::memcmp(tarn_payload_get(&m), pattern(n, len).data(), len) != 0)
        wrong = "message " + std::to_string(n) + " has other bytes";
    tarn_drop(q, &m);
    return wrong;
}

int send_n(tarn_q q, uint32_t n, uint32_t len)
{
    std::vector<unsigned char> data = pattern(n, len);
    return send_bytes(q, rx_addr, n, data.data(), len);
}

// A message from src to rx_addr with opcode n and pattern n of len bytes, as it travels.
std::vector<unsigned char> wire_message(tarn_addr src, uint32_t n, uint32_t len)
{
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = TARN_MSG_DATA;
    h.payload_len = len;
    h.opc = n;
    h.msg_id = n + 1;
    h.src_node = src.node;
    h.src_sap = src.sap;
    h.dst_node = rx_addr.node;
    h.dst_sap = rx_addr.sap;
    std::vector<unsigned char> d(sizeof h);
    std::memcpy(d.data(), &h, sizeof h);
    std::vector<unsigned char> p = pattern(n, len);
    d.insert(d.end(), p.begin(), p.end());
    return d;
}

TEST(TarnConn, ConnectedSenderIsNotHeldToAFewDatagramsAndKeepsItsOrder)
{
    constexpr uint32_t queued = 100; // ten times what the kernel keeps for a named socket
    constexpr uint32_t streamed = 5000;
    test_queue rx(rx_addr);
    ready_signal first, go, done;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_n(q, 0, 1000) == 0);
        CHILD_CHECK(first.post());
        CHILD_CHECK(go.wait());
        // The receiver has taken the first message and with it the connection: nothing
        // waits for room now.
        CHILD_CHECK(tarn_send_timeout_set(q, 0) == 0);
        for (uint32_t n = 1; n <= queued; ++n)
            CHILD_CHECK(send_n(q, n, 1000) == 0);
        CHILD_CHECK(done.post());
        CHILD_CHECK(tarn_send_timeout_set(q, 5000) == 0);
        for (uint32_t n = queued + 1; n <= queued + streamed; ++n)
            CHILD_CHECK(send_n(q, n, n % 7 == 0 ? 20000 : n % 300) == 0);
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(expect_message(rx, 0, 1000), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(done.wait());
    // What waits on the connection makes the queue's descriptor readable.
    pollfd p{tarn_fd_get(rx), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    for (uint32_t n = 1; n <= queued; ++n)
        ASSERT_EQ(expect_message(rx, n, 1000), "");
    for (uint32_t n = queued + 1; n <= queued + streamed; ++n)
        ASSERT_EQ(expect_message(rx, n, n % 7 == 0 ? 20000 : n % 300), "");
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_discarded_count(rx), 0u);
    EXPECT_EQ(tarn_live_count(rx), 0u);
    // The sender closed its queue: its connection ends without a message and nothing waits.
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
    EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
}

TEST(TarnConn, SenderReachesAReceiverThatOpenedAgain)
{
    ready_signal sent, opened;
    // The receiver opens after the fork, so that the sender holds no copy of its socket
    // and the name is free again once it closes.
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(opened.wait());
        CHILD_CHECK(send_n(q, 1, 10) == 0); // the connect goes with it
        CHILD_CHECK(sent.post());
        CHILD_CHECK(opened.wait());
        CHILD_CHECK(send_n(q, 2, 10) == 0); // on the connection
        CHILD_CHECK(sent.post());
        CHILD_CHECK(opened.wait());
        // The receiver closed the connection: these reach the queue open now, first by
        // datagram, then on a new connection.
        for (uint32_t n = 3; n < 40; ++n)
            CHILD_CHECK(send_n(q, n, n * 100) == 0);
        tarn_close(q);
        return 0;
    });
    auto rx = std::make_unique<test_queue>(rx_addr);
    ASSERT_TRUE(opened.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(*rx, 1, 10), "");
    ASSERT_TRUE(opened.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(*rx, 2, 10), "");
    rx.reset();
    rx = std::make_unique<test_queue>(rx_addr);
    ASSERT_GT(rx->get(), 0);
    ASSERT_TRUE(opened.post());
    for (uint32_t n = 3; n < 40; ++n)
        ASSERT_EQ(expect_message(*rx, n, n * 100), "");
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_discarded_count(*rx), 0u);
}

TEST(TarnConn, MessagesOnAConnectionMustNameItsSender)
{
    test_queue rx(rx_addr);
    ready_signal sent, go;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_n(q, 1, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        CHILD_CHECK(send_n(q, 2, 10) == 0); // switches to the connection
        // Well formed but for the source: another queue's address, then a broken header.
        tarn_wire_hdr h{};
        h.magic = TARN_WIRE_MAGIC;
        h.version = TARN_WIRE_VERSION;
        h.msg_type = TARN_MSG_DATA;
        h.opc = 3;
        h.msg_id = 77;
        h.src_node = tx_addr.node + 1;
        h.src_sap = tx_addr.sap;
        h.dst_node = rx_addr.node;
        h.dst_sap = rx_addr.sap;
        CHILD_CHECK(tarn_test_send_raw(q, rx_addr, &h, sizeof h) == 0);
        h.src_node = tx_addr.node;
        h.payload_len = 5;
        CHILD_CHECK(tarn_test_send_raw(q, rx_addr, &h, sizeof h) == 0);
        // An empty message is refused like any other, and is not taken for the sender
        // closing its connection.
        CHILD_CHECK(tarn_test_send_raw(q, rx_addr, nullptr, 0) == 0);
        CHILD_CHECK(send_n(q, 4, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 1, 10), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 2, 10), "");
    ASSERT_EQ(expect_message(rx, 4, 10), "");
    EXPECT_EQ(tarn_discarded_count(rx), 3u);
    ASSERT_TRUE(go.post());
    EXPECT_EQ(child_wait(pid), 0);
}

// A receive that only looks, and finds the switch in the socket, also finds what waits on
// the connection behind it.
TEST(TarnConn, ReceiveThatOnlyLooksFindsMessagesBehindTheSwitch)
{
    test_queue rx(rx_addr);
    raw_sender tx(tx_addr, rx_addr);
    ASSERT_TRUE(tx.ok());
    const int end = tx.connect_to(rx);
    ASSERT_GE(end, 0);
    for (uint32_t n = 1; n <= 2; ++n) {
        std::vector<unsigned char> d = wire_message(tx_addr, n, 10);
        ASSERT_EQ(send(end, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    ASSERT_EQ(expect_message(rx, 1, 10, 0), "");
    ASSERT_EQ(expect_message(rx, 2, 10, 0), "");
    close(end);
}

// A new socket pair of type: both ends go to keep, the ends numbered in ends to pass.
int pair_offer(int type, std::initializer_list<int> ends, std::vector<int> &keep,
               std::vector<int> &pass)
{
    int sv[2];
    int r = socketpair(AF_UNIX, type, 0, sv);
    keep = {sv[0], sv[1]};
    pass.clear();
    for (int e : ends)
        pass.push_back(sv[e]);
    return r;
}

// A connect must carry one connected socket pair end; anything else is closed, and no
// peer is kept for it.
TEST(TarnConn, ConnectWithoutAConnectionEndIsRefusedAndItsDescriptorsClosed)
{
    test_queue rx(rx_addr);
    // A good connection first, so that what the receiver keeps for its peers is open.
    raw_sender good(tarn_addr{62, 1}, rx_addr);
    ASSERT_TRUE(good.ok());
    const int good_end = good.connect_to(rx);
    ASSERT_GE(good_end, 0);
    struct offer {
        const char *name;
        int (*make)(std::vector<int> &keep, std::vector<int> &pass);
    } offers[] = {
        {"a pipe",
         [](std::vector<int> &keep, std::vector<int> &pass) {
             int p[2];
             int r = pipe(p);
             keep = {p[0], p[1]};
             pass = {p[0]};
             return r;
         }},
        {"a datagram socket pair end",
         [](std::vector<int> &keep, std::vector<int> &pass) {
             return pair_offer(SOCK_DGRAM, {1}, keep, pass);
         }},
        {"a stream socket pair end",
         [](std::vector<int> &keep, std::vector<int> &pass) {
             return pair_offer(SOCK_STREAM, {1}, keep, pass);
         }},
        {"an unconnected packet socket",
         [](std::vector<int> &keep, std::vector<int> &pass) {
             int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
             keep = {s};
             pass = {s};
             return s >= 0 ? 0 : -1;
         }},
        {"both ends of a pair",
         [](std::vector<int> &keep, std::vector<int> &pass) {
             return pair_offer(SOCK_SEQPACKET, {0, 1}, keep, pass);
         }},
    };
    uint32_t sap = 1;
    for (const offer &o : offers) {
        SCOPED_TRACE(o.name);
        raw_sender bad(tarn_addr{63, sap++}, rx_addr);
        ASSERT_TRUE(bad.ok());
        std::vector<int> keep, pass;
        ASSERT_EQ(o.make(keep, pass), 0);
        const int before = open_fd_count();
        ASSERT_TRUE(bad.setup(TARN_WIRE_CONNECT, pass));
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        EXPECT_EQ(open_fd_count(), before) << "the receiver kept a descriptor";
        for (int fd : keep)
            close(fd);
    }
    // The good connection still carries messages.
    std::vector<unsigned char> d = wire_message(tarn_addr{62, 1}, 7, 100);
    ASSERT_EQ(send(good_end, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    ASSERT_EQ(expect_message(rx, 7, 100, 5000), "");
    close(good_end);
}

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

// Descriptors that come with messages on a connection are closed and the messages
// refused, whether the sender passed them or had the receiving end ask for them.
TEST(TarnConn, DescriptorsArrivingOnAConnectionAreClosed)
{
    test_queue rx(rx_addr);
    struct way {
        const char *name;
        bool (*prepare)(int far_end);
        bool pass_pipe;
    } ways[] = {
        {"passed with the message", [](int) { return true; }, true},
        {"a process descriptor the receiving end asks for",
         [](int far_end) {
             int on = 1;
             return setsockopt(far_end, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
         },
         false},
    };
    uint32_t sap = 1;
    for (const way &w : ways) {
        SCOPED_TRACE(w.name);
        const tarn_addr self{64, sap++};
        raw_sender tx(self, rx_addr);
        ASSERT_TRUE(tx.ok());
        bool prepared = false;
        const int end = tx.connect_to(rx, [&](int far_end) { prepared = w.prepare(far_end); });
        ASSERT_GE(end, 0);
        if (!prepared) {
            close(end);
            continue; // a kernel without the option
        }
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const int before = open_fd_count();
        const uint32_t discarded = tarn_discarded_count(rx);
        constexpr uint32_t count = 20;
        for (uint32_t n = 0; n < count; ++n) {
            std::vector<unsigned char> d = wire_message(self, n, 10);
            iovec iov{d.data(), d.size()};
            passed_fds passed;
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            if (w.pass_pipe)
                passed.attach(mh, {p[0]});
            ASSERT_EQ(sendmsg(end, &mh, 0), static_cast<ssize_t>(d.size()));
        }
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
        EXPECT_EQ(tarn_discarded_count(rx) - discarded, count);
        EXPECT_EQ(open_fd_count(), before) << "descriptors left open in the receiver";
        close(p[0]);
        close(p[1]);
        close(end);
    }
}

// A connection is its sender's: when the receiver stops accepting other users, messages
// that one of them sends on its connection are refused as its datagrams would be.
TEST(TarnConn, ConnectionOfAnotherUserIsRefusedOnceNoLongerAllowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    test_queue rx(rx_addr);
    ASSERT_EQ(tarn_allow_other_users(rx, 1), 0);
    ready_signal sent, go;
    pid_t pid = child_start([&] {
        CHILD_CHECK(setgid(65534) == 0);
        CHILD_CHECK(setuid(65534) == 0);
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        for (uint32_t n = 1; n <= 3; ++n) {
            CHILD_CHECK(send_n(q, n, 10) == 0); // 1 with the connect, then on the connection
            CHILD_CHECK(sent.post());
            CHILD_CHECK(go.wait());
        }
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 1, 10), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 2, 10), "");
    ASSERT_EQ(tarn_allow_other_users(rx, 0), 0);
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
    EXPECT_EQ(tarn_discarded_count(rx), 1u);
    ASSERT_TRUE(go.post());
    EXPECT_EQ(child_wait(pid), 0);
}

// A forked child that closes the queues it inherited leaves its parent's connections as
// they were: the parent goes on receiving on them, and its descriptor polls for them.
TEST(TarnConn, ChildClosingAnInheritedQueueLeavesTheParentsConnections)
{
    test_queue rx(rx_addr);
    ready_signal sent, go;
    constexpr uint32_t count = 20;
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_n(q, 1, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        CHILD_CHECK(send_n(q, 2, 10) == 0); // switches to the connection
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        for (uint32_t n = 3; n <= count; ++n)
            CHILD_CHECK(send_n(q, n, 10) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 1, 10), "");
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(expect_message(rx, 2, 10), "");
    // The receiver's epolls are shared with the child, which must not take the peer out.
    pid_t closer = child_start([&] { return tarn_close(rx) == 0 ? 0 : 1; });
    ASSERT_EQ(child_wait(closer), 0);
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    pollfd p{tarn_fd_get(rx), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    for (uint32_t n = 3; n <= count; ++n)
        ASSERT_EQ(expect_message(rx, n, 10, 2000), "");
    ASSERT_TRUE(go.post());
    EXPECT_EQ(child_wait(pid), 0);
}

// A queue used from another thread reaches the receiver on a connection; used afterwards
// from the receiver's own thread, whose queues it otherwise reaches by datagram, it goes
// on with the connection, so what it sent on it is not overtaken.
TEST(TarnConn, SenderUsedFromTheReceiversThreadKeepsItsOrder)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    constexpr uint32_t from_other = 20;
    constexpr uint32_t count = 40;
    std::thread([&] { EXPECT_EQ(send_n(tx, 0, 10), 0); }).join();
    ASSERT_EQ(expect_message(rx, 0, 10), ""); // the receiver takes the connect with it
    std::thread([&] {
        for (uint32_t n = 1; n <= from_other; ++n)
            EXPECT_EQ(send_n(tx, n, 10), 0);
    }).join();
    for (uint32_t n = from_other + 1; n <= count; ++n)
        ASSERT_EQ(send_n(tx, n, 10), 0) << n;
    for (uint32_t n = 1; n <= count; ++n)
        ASSERT_EQ(expect_message(rx, n, 10, 2000), "");
    EXPECT_EQ(tarn_discarded_count(rx), 0u);
}

// Destinations that went away do not hold the sender's table of connections: once it is
// full of them, a new destination still gets a connection, and with it room for more than
// the kernel keeps for a named socket.
TEST(TarnConn, DestinationsThatWentAwayLeaveRoomForNewConnections)
{
    constexpr uint32_t table = 1024; // connections a queue keeps
    constexpr uint32_t batch = 256;
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4 * table) {
        lim.rlim_cur = lim.rlim_max < 4 * table ? lim.rlim_max : 4 * table;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        if (lim.rlim_cur < 4 * table)
            GTEST_SKIP() << "needs room for " << 4 * table << " descriptors";
    }
    test_queue tx(tx_addr);
    ASSERT_EQ(tarn_send_timeout_set(tx, 0), 0);
    // Queues that another thread opens are not this thread's, so each is offered a
    // connection; they close without taking it.
    for (uint32_t first = 0; first < table; first += batch) {
        std::vector<std::unique_ptr<test_queue>> gone(batch);
        std::thread([&] {
            for (uint32_t i = 0; i < batch; ++i)
                gone[i] = std::make_unique<test_queue>(tarn_addr{100, first + i});
        }).join();
        for (uint32_t i = 0; i < batch; ++i)
            ASSERT_EQ(send_bytes(tx, tarn_addr{100, first + i}, 1, "x", 1), 0) << first + i;
    }
    std::unique_ptr<test_queue> rx;
    std::thread([&] { rx = std::make_unique<test_queue>(rx_addr); }).join();
    ASSERT_GT(rx->get(), 0);
    ASSERT_EQ(send_n(tx, 0, 10), 0);
    ASSERT_EQ(expect_message(*rx, 0, 10), ""); // takes the connect
    constexpr uint32_t count = 100;
    for (uint32_t n = 1; n <= count; ++n)
        ASSERT_EQ(send_n(tx, n, 10), 0) << "message " << n << ", errno " << tarn_errno_get(tx);
    for (uint32_t n = 1; n <= count; ++n)
        ASSERT_EQ(expect_message(*rx, n, 10), "");
}

TEST(TarnConn, ConnectionsLeaveTheApplicationHalfItsDescriptors)
{
    constexpr uint32_t senders = 40;
    constexpr rlim_t limit = 48; // the receiver's: 40 connections would take nearly all
    ready_signal opened;
    pid_t pid = child_start([&] {
        rlimit lim{};
        CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0);
        lim.rlim_cur = limit;
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
        tarn_q q;
        CHILD_CHECK(tarn_open(rx_addr, &q) == 0);
        CHILD_CHECK(opened.post());
        std::vector<uint32_t> next(senders, 1);
        for (uint32_t k = 0; k < 2 * senders; ++k) {
            tarn_msg m;
            CHILD_CHECK(tarn_recv(q, &m, 20000) == 0);
            tarn_addr src;
            CHILD_CHECK(tarn_saddr_get(&m, &src) == 0);
            CHILD_CHECK(src.node == 70 && src.sap < senders);
            // Each sender's two messages in order, whichever way each came.
            CHILD_CHECK(tarn_opc_get(&m) == next[src.sap]++);
            tarn_drop(q, &m);
        }
        // The connections took half the limit at most: the process still opens files.
        std::vector<int> fds;
        for (int k = 0; k < 8; ++k)
            fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (int fd : fds) {
            CHILD_CHECK(fd >= 0);
            close(fd);
        }
        tarn_close(q);
        return 0;
    });
    ASSERT_TRUE(opened.wait());
    std::vector<std::unique_ptr<test_queue>> tx;
    for (uint32_t i = 0; i < senders; ++i)
        tx.push_back(std::make_unique<test_queue>(tarn_addr{70, i}));
    for (uint32_t round = 1; round <= 2; ++round) {
        for (uint32_t i = 0; i < senders; ++i)
            ASSERT_EQ(send_bytes(*tx[i], rx_addr, round, "ab", 2), 0)
                << "sender " << i << ", errno " << tarn_errno_get(*tx[i]);
    }
    EXPECT_EQ(child_wait(pid), 0);
}

} // namespace
