// tarn between users: another user can neither take a queue's name, nor receive what is
// sent to it, nor send to it, nor pose as one of its user's queues; a queue that allows
// other users talks with them, answers included. Peers run as another user in forked
// children, so these tests need root.
#include "tarn_fixture.h"

namespace {

constexpr tarn_addr rx_addr{80, 1};
constexpr tarn_addr tx_addr{81, 1};

#define NEEDS_ROOT()                                                                               \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root to run a peer as another user";                            \
    } while (0)

// Sends count messages of the largest payload, message n with pattern n; 0 or the errno.
int send_large(tarn_q q, tarn_addr dest, uint32_t count)
{
    for (uint32_t n = 0; n < count; ++n) {
        std::vector<unsigned char> d = pattern(n, TARN_MAX_PAYLOAD);
        if (send_bytes(q, dest, 1, d.data(), TARN_MAX_PAYLOAD) != 0)
            return tarn_errno_get(q);
    }
    return 0;
}

// Takes count messages of the largest payload from q and checks their patterns; "" or
// what is wrong.
std::string recv_large(tarn_q q, uint32_t count)
{
    for (uint32_t n = 0; n < count; ++n) {
        tarn_msg m;
        if (tarn_recv(q, &m, 5000) != 0)
            return "message " + std::to_string(n) + " did not arrive";
        const bool same =
            tarn_payload_len_get(&m) == TARN_MAX_PAYLOAD &&
            pattern(n, TARN_MAX_PAYLOAD) ==
                std::vector<unsigned char>(static_cast<unsigned char *>(tarn_payload_get(&m)),
                                           static_cast<unsigned char *>(tarn_payload_get(&m)) +
                                               TARN_MAX_PAYLOAD);
        tarn_drop(q, &m);
        if (!same)
            return "message " + std::to_string(n) + " differs";
    }
    return "";
}

// Another user who took both queues' public names first, and tried their socket files,
// stops neither the receiver from opening nor the sender from sending it 1 MiB, and gets
// none of it.
TEST(TarnUsers, ASquatterOfTheNamesStopsNoQueueAndGetsNothing)
{
    NEEDS_ROOT();
    constexpr uint32_t count = (1u << 20) / TARN_MAX_PAYLOAD;
    sockaddr_un file;
    const socklen_t file_len = name_of(rx_addr, file);
    ready_signal squatted, done;
    pid_t squatter = child_start([&] {
        CHILD_CHECK(become_other_user());
        // The receiver's socket file is out of reach.
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        CHILD_CHECK(s >= 0);
        CHILD_CHECK(bind(s, reinterpret_cast<sockaddr *>(&file), file_len) != 0 && errno == EACCES);
        close(s);
        // Its public names are not: queues of ours that take anything from anyone.
        tarn_q rx, tx;
        CHILD_CHECK(tarn_open(rx_addr, &rx) == 0 && tarn_open(tx_addr, &tx) == 0);
        CHILD_CHECK(tarn_allow_other_users(rx, 1) == 0 && tarn_allow_other_users(tx, 1) == 0);
        CHILD_CHECK(squatted.post());
        CHILD_CHECK(done.wait());
        tarn_msg m;
        CHILD_CHECK(tarn_recv(rx, &m, 0) == -1 && tarn_recv(tx, &m, 0) == -1);
        CHILD_CHECK(tarn_discarded_count(rx) == 0 && tarn_discarded_count(tx) == 0);
        tarn_close(tx);
        tarn_close(rx);
        return 0;
    });
    ASSERT_TRUE(squatted.wait());

    test_queue rx(rx_addr);
    ASSERT_GT(rx.get(), 0);
    pid_t sender = child_start([&] {
        tarn_q tx;
        CHILD_CHECK(tarn_open(tx_addr, &tx) == 0);
        CHILD_CHECK(send_large(tx, rx_addr, count) == 0);
        tarn_close(tx);
        return 0;
    });
    EXPECT_EQ(recv_large(rx, count), "");
    EXPECT_EQ(child_wait(sender), 0);
    ASSERT_TRUE(done.post());
    EXPECT_EQ(child_wait(squatter), 0) << "the squatter got something";
}

// Where the receiver is not open, another user listening on its public name gets not one
// byte: the send fails before anything goes out, unless the sender allows other users.
TEST(TarnUsers, ASendReachesAnotherUsersListenerOnlyWhenAllowed)
{
    NEEDS_ROOT();
    struct allow_case {
        const char *name;
        bool allow;
        int want_errno; // 0: sent
    } cases[] = {
        {"refused", false, EACCES},
        {"allowed", true, 0},
    };
    for (const allow_case &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_un pub;
        const socklen_t pub_len = public_name_of(rx_addr, pub);
        ready_signal listening, tried;
        pid_t pid = child_start([&] {
            CHILD_CHECK(become_other_user());
            int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            CHILD_CHECK(l >= 0 && bind(l, reinterpret_cast<sockaddr *>(&pub), pub_len) == 0 &&
                        listen(l, 8) == 0);
            CHILD_CHECK(listening.post());
            CHILD_CHECK(tried.wait());
            // The sender connected to look; what did it leave?
            int conn = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            CHILD_CHECK(conn >= 0);
            size_t bytes = 0;
            unsigned char buf[TARN_WIRE_HDR_LEN + 64];
            for (ssize_t r; (r = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                bytes += static_cast<size_t>(r);
            CHILD_CHECK(c.allow ? bytes > 0 : bytes == 0);
            close(conn);
            close(l);
            return 0;
        });
        ASSERT_TRUE(listening.wait());
        test_queue tx(tx_addr);
        ASSERT_EQ(tarn_allow_other_users(tx, c.allow ? 1 : 0), 0);
        errno = 0;
        EXPECT_EQ(send_bytes(tx, rx_addr, 1, "secret", 6), c.want_errno == 0 ? 0 : -1);
        EXPECT_EQ(tarn_errno_get(tx), c.want_errno);
        if (c.want_errno != 0) {
            EXPECT_EQ(errno, c.want_errno);
        }
        ASSERT_TRUE(tried.post());
        EXPECT_EQ(child_wait(pid), 0);
    }
}

// Another user cannot reach a queue's socket file at all, and what it sends to the queue's
// public name is counted and refused while the queue does not allow other users.
TEST(TarnUsers, AnotherUserCannotSendToAQueue)
{
    NEEDS_ROOT();
    test_queue rx(rx_addr);
    sockaddr_un file;
    const socklen_t file_len = name_of(rx_addr, file);
    pid_t pid = child_start([&] {
        CHILD_CHECK(become_other_user());
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        CHILD_CHECK(s >= 0);
        CHILD_CHECK(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&file), file_len) == -1 &&
                    errno == EACCES);
        CHILD_CHECK(connect(s, reinterpret_cast<sockaddr *>(&file), file_len) == -1 &&
                    errno == EACCES);
        close(s);
        tarn_q tx;
        CHILD_CHECK(tarn_open(tx_addr, &tx) == 0);
        CHILD_CHECK(send_bytes(tx, rx_addr, 1, "let me in", 9) == 0);
        tarn_close(tx);
        return 0;
    });
    EXPECT_EQ(child_wait(pid), 0);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 200), -1);
    EXPECT_EQ(tarn_discarded_count(rx), 2u) << "the connection's greeting and its message";
}

// A queue that allows other users takes a request of another user and its answer reaches
// the requester; the requester may not claim the address of a queue of the receiver's own
// user, which its failover would believe, even with that address's public name taken
// first.
TEST(TarnUsers, AnotherUsersRequestIsAnsweredButItMayNotPoseAsOurQueue)
{
    NEEDS_ROOT();
    struct pose_case {
        const char *name;
        bool our_queue_at_its_address;
    } cases[] = {
        {"its own address", false},
        {"the address of a queue of ours", true},
    };
    for (const pose_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_queue rx(rx_addr);
        ASSERT_EQ(tarn_allow_other_users(rx, 1), 0);
        ready_signal opened, go;
        pid_t pid = child_start([&] {
            CHILD_CHECK(become_other_user());
            tarn_q tx;
            CHILD_CHECK(tarn_open(tx_addr, &tx) == 0);
            CHILD_CHECK(opened.post());
            CHILD_CHECK(go.wait());
            CHILD_CHECK(tarn_allow_other_users(tx, 1) == 0);
            CHILD_CHECK(tarn_options_set(tx, 7, TARN_OPT_SYNC) == 0);
            CHILD_CHECK(tarn_sync_timeout_set(tx, c.our_queue_at_its_address ? 300 : 10000) == 0);
            tarn_msg reply;
            const int r = send_bytes(tx, rx_addr, 7, "question", 8, &reply);
            if (c.our_queue_at_its_address) {
                CHILD_CHECK(r == -1 && tarn_errno_get(tx) == ETIMEDOUT);
            } else {
                CHILD_CHECK(r == 0 && tarn_payload_len_get(&reply) == 6);
                CHILD_CHECK(std::memcmp(tarn_payload_get(&reply), "answer", 6) == 0);
                tarn_drop(tx, &reply);
            }
            tarn_close(tx);
            return 0;
        });
        ASSERT_TRUE(opened.wait());
        tarn_q ours = 0;
        if (c.our_queue_at_its_address) {
            ASSERT_EQ(tarn_open(tx_addr, &ours), 0);
        }
        ASSERT_TRUE(go.post());
        tarn_msg m;
        if (c.our_queue_at_its_address) {
            EXPECT_EQ(child_wait(pid), 0);
            EXPECT_EQ(tarn_recv(rx, &m, 0), -1) << "taken as from our own queue";
            EXPECT_GE(tarn_discarded_count(rx), 1u);
            tarn_msg none;
            EXPECT_EQ(tarn_recv(ours, &none, 0), -1);
            tarn_close(ours);
            continue;
        }
        ASSERT_EQ(tarn_recv(rx, &m, 10000), 0);
        tarn_addr src;
        ASSERT_EQ(tarn_saddr_get(&m, &src), 0);
        EXPECT_EQ(src.node, tx_addr.node);
        EXPECT_EQ(src.sap, tx_addr.sap);
        EXPECT_EQ(send_bytes(rx, tarn_addr{TARN_NODE_REPLY, 0}, 7, "answer", 6, nullptr, &m), 0);
        tarn_drop(rx, &m);
        EXPECT_EQ(child_wait(pid), 0);
    }
}

} // namespace
