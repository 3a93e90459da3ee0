// tarn message rings: small messages keep their order with those that go by the pool or
// the socket, a full ring loses nothing and keeps the send time-out, a killed sender's
// messages arrive whole before its end, forged ring contents are discarded and counted,
// tarn_fd_get's descriptor polls readable while ring messages wait, and descriptors and
// mappings come back to where they started.
#include "tarn_fixture.h"

#include <iterator>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>

namespace {

constexpr tarn_addr rx_addr{72, 1};
constexpr tarn_addr tx_addr{73, 1};
const char ring_name[] = "memfd:tarn-ring";

int send_n(tarn_q q, uint32_t n, uint32_t len)
{
    std::vector<unsigned char> data = pattern(n, len);
    return send_bytes(q, rx_addr, n, data.data(), len);
}

// In a sender: sends messages 0..setup_count-1 one at a time, each after the receiver
// took the one before (step), so that the connection and its ring are up.
constexpr uint32_t setup_count = 4;
bool setup_send(tarn_q q, ready_signal &step, uint32_t len)
{
    for (uint32_t n = 0; n < setup_count; ++n) {
        if (send_n(q, n, len) != 0 || !step.wait())
            return false;
    }
    return true;
}

// In the receiver: takes those messages.
void setup_recv(tarn_q rx, ready_signal &step, uint32_t len)
{
    for (uint32_t n = 0; n < setup_count; ++n) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 20000), 0) << n;
        EXPECT_EQ(check(m, n, len), "");
        ASSERT_EQ(tarn_drop(rx, &m), 0);
        ASSERT_TRUE(step.post());
    }
}

// Receives messages first..first+count-1 of lengths len (or len[0] for all).
void recv_all(tarn_q rx, uint32_t first, uint32_t count, const std::vector<uint32_t> &len)
{
    for (uint32_t n = first; n < first + count; ++n) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 20000), 0) << n;
        const std::string wrong = check(m, n, len.size() == 1 ? len[0] : len[n]);
        ASSERT_EQ(tarn_drop(rx, &m), 0);
        ASSERT_EQ(wrong, "");
    }
}

// On leaving its scope, checks that the descriptors and the rings' mappings of the process
// are back to what they were when it was made.
class nothing_left {
  public:
    nothing_left() : fds_(open_fd_count()) {}
    ~nothing_left()
    {
        EXPECT_EQ(open_fd_count(), fds_);
        EXPECT_EQ(pool_mapped(ring_name), 0u);
    }
    nothing_left(const nothing_left &) = delete;
    nothing_left &operator=(const nothing_left &) = delete;

  private:
    int fds_;
};

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// TARN_SHM=0 keeps every message on the socket: no ring is made.
TEST(TarnRing, OnlyTarnShmOffGoesWithoutARing)
{
    struct setting_case {
        const char *value;
        bool ring;
    };
    const setting_case cases[] = {{nullptr, true}, {"1", true}, {"0", false}};
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "TARN_SHM unset");
        env_var setting("TARN_SHM", c.value);
        test_queue rx(rx_addr);
        test_queue tx(tx_addr);
        for (uint32_t n = 0; n < setup_count; ++n) {
            ASSERT_EQ(send_n(tx, n, 100), 0);
            recv_all(rx, n, 1, {100});
        }
        // Both sides map it: the sender all of it, the receiver its two parts.
        EXPECT_EQ(pool_mapped(ring_name), c.ring ? 2u * TARN_RING_BYTES : 0u);
    }
}

// A ring past a queue's bound of what it maps is not made, or not taken: its sender stays
// on the socket, and no message is lost in a ring that nobody reads.
TEST(TarnRing, ARingPastTheMappingBoundIsNotUsed)
{
    env_var setting("TARN_SHM", nullptr);
    struct bound_case {
        const char *what;
        bool rx_bound;  // else the sender's
        uint64_t rings; // mapped by both sides together
    };
    const bound_case cases[] = {
        {"the receiver's bound", true, TARN_RING_BYTES},
        {"the sender's bound", false, 0},
    };
    constexpr uint32_t count = 400; // more than the ring holds at once
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.what);
        const nothing_left after;
        test_queue rx(rx_addr);
        test_queue tx(tx_addr);
        ASSERT_EQ(tarn_test_shm_mapped_max_set(c.rx_bound ? rx : tx, 0), 0);
        for (uint32_t n = 0; n < setup_count; ++n) {
            ASSERT_EQ(send_n(tx, n, 1000), 0);
            recv_all(rx, n, 1, {1000});
        }
        for (uint32_t n = setup_count; n < count; ++n)
            ASSERT_EQ(send_n(tx, n, 1000), 0);
        recv_all(rx, setup_count, count - setup_count, {1000});
        EXPECT_EQ(pool_mapped(ring_name), c.rings);
        EXPECT_EQ(tarn_discarded_count(rx), 0u);
    }
}

TEST(TarnRing, OrderIsKeptAcrossRingPoolAndSocket)
{
    // Ring records, pool references (themselves in the ring) and what goes by the socket:
    // too large for the ring, or sent while a slow receiver left it full.
    const uint32_t sizes[] = {0, 1, 64, 1000, 8191, 8192, 20000, 100000};
    constexpr uint32_t count = 3000;
    std::mt19937 gen(test_seed());
    std::vector<uint32_t> len(count);
    for (uint32_t &l : len)
        l = sizes[gen() % std::size(sizes)];
    for (const char *shm : {static_cast<const char *>(nullptr), "1"}) {
        SCOPED_TRACE(shm != nullptr ? shm : "TARN_SHM unset");
        env_var setting("TARN_SHM", shm);
        const nothing_left after;
        {
            test_queue rx(rx_addr);
            pid_t pid = child_start([&] {
                tarn_q q;
                CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
                for (uint32_t n = 0; n < count; ++n)
                    CHILD_CHECK(send_n(q, n, len[n]) == 0);
                // What the ring holds is read after its sender is gone.
                CHILD_CHECK(tarn_close(q) == 0);
                return 0;
            });
            for (uint32_t n = 0; n < count; ++n) {
                if (gen() % 128 == 0)
                    usleep(2000);
                tarn_msg m;
                ASSERT_EQ(tarn_recv(rx, &m, 20000), 0) << n;
                const std::string wrong = check(m, n, len[n]);
                ASSERT_EQ(tarn_drop(rx, &m), 0);
                ASSERT_EQ(wrong, "");
            }
            EXPECT_EQ(child_wait(pid), 0);
            tarn_msg m;
            EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
            EXPECT_EQ(tarn_discarded_count(rx), 0u);
        }
    }
}

// A receiver that reads nothing: the ring fills, the socket after it, and then the send
// fails after its time-out as it does without a ring; every message sent arrives.
TEST(TarnRing, AFullRingLosesNothingAndKeepsTheSendTimeOut)
{
    env_var setting("TARN_SHM", nullptr);
    constexpr uint32_t len = 1000;
    constexpr uint32_t most = 100000; // far beyond the ring and the socket's buffer
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        ready_signal step, done;
        int count_pipe[2];
        ASSERT_EQ(pipe(count_pipe), 0);
        pid_t pid = child_start([&] {
            tarn_q q;
            CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
            CHILD_CHECK(tarn_send_timeout_set(q, 50) == 0);
            CHILD_CHECK(setup_send(q, step, len));
            uint32_t n = setup_count;
            while (n < most && send_n(q, n, len) == 0)
                ++n;
            CHILD_CHECK(n < most && tarn_errno_get(q) == EAGAIN);
            CHILD_CHECK(write(count_pipe[1], &n, sizeof n) == sizeof n);
            CHILD_CHECK(done.wait());
            return 0;
        });
        close(count_pipe[1]);
        setup_recv(rx, step, len);
        uint32_t sent = 0;
        pollfd p{count_pipe[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1);
        ASSERT_EQ(read(count_pipe[0], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
        close(count_pipe[0]);
        // More than the ring holds went, and each one arrives in order.
        EXPECT_GT(sent - setup_count, TARN_RING_DATA_BYTES / len);
        recv_all(rx, setup_count, sent - setup_count, {len});
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        ASSERT_TRUE(done.post());
        EXPECT_EQ(child_wait(pid), 0);
        EXPECT_EQ(tarn_discarded_count(rx), 0u);
    }
}

// The messages in the ring when its sender is killed are all read, whole, then the
// connection's end is all there is, as on the socket.
TEST(TarnRing, MessagesOfAKilledSenderArriveWholeBeforeItsEnd)
{
    env_var setting("TARN_SHM", nullptr);
    constexpr uint32_t len = 1000;
    constexpr uint32_t count = 150; // the ring holds them all
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        ready_signal step, done;
        pid_t pid = child_start([&] {
            tarn_q q;
            CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
            CHILD_CHECK(setup_send(q, step, len));
            for (uint32_t n = setup_count; n < setup_count + count; ++n)
                CHILD_CHECK(send_n(q, n, len) == 0);
            CHILD_CHECK(done.post());
            pause();
            return 0;
        });
        setup_recv(rx, step, len);
        ASSERT_TRUE(done.wait());
        EXPECT_GT(pool_mapped(ring_name), 0u);
        kill(pid, SIGKILL);
        EXPECT_EQ(child_wait(pid), 128 + SIGKILL);
        recv_all(rx, setup_count, count, {len});
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        EXPECT_EQ(tarn_discarded_count(rx), 0u);
        // The ring went with the connection.
        EXPECT_EQ(pool_mapped(ring_name), 0u);
    }
}

// A ring of our own making, passed on a connection offered to rx by hand.
class forged_ring {
  public:
    explicit forged_ring(tarn_q rx) : sender_(tx_addr, rx_addr)
    {
        conn_ = sender_.ok() ? sender_.connect_to(rx) : -1;
        fd_ = memfd_create("forged-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0 || ftruncate(fd_, TARN_RING_BYTES) != 0 ||
            fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return;
        void *m = mmap(nullptr, TARN_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m != MAP_FAILED)
            map_ = static_cast<unsigned char *>(m);
    }
    ~forged_ring()
    {
        if (map_ != nullptr)
            munmap(map_, TARN_RING_BYTES);
        if (fd_ >= 0)
            close(fd_);
        if (conn_ >= 0)
            close(conn_);
    }
    forged_ring(const forged_ring &) = delete;
    forged_ring &operator=(const forged_ring &) = delete;

    // Passes the ring and switches to it; true when both went.
    bool pass()
    {
        if (map_ == nullptr || conn_ < 0)
            return false;
        tarn_wire_hdr h = wire_header(tx_addr, rx_addr, TARN_WIRE_RING, 0);
        iovec iov{&h, sizeof h};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        passed_fds passed;
        passed.attach(mh, {fd_});
        if (sendmsg(conn_, &mh, 0) != static_cast<ssize_t>(sizeof h))
            return false;
        return control(TARN_WIRE_RING_ON);
    }
    bool control(uint8_t type)
    {
        tarn_wire_hdr h = wire_header(tx_addr, rx_addr, type, 0);
        return send(conn_, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    }
    // Writes a record at the head and moves the head past it.
    void record(uint32_t len, uint32_t kind, const void *bytes = nullptr, uint32_t n = 0)
    {
        const tarn_ring_rec r{len, kind};
        unsigned char *at = map_ + TARN_RING_DATA_AT + head_ % TARN_RING_DATA_BYTES;
        std::memcpy(at, &r, sizeof r);
        if (n != 0)
            std::memcpy(at + sizeof r, bytes, n);
        head_ += (sizeof r + n + 7) & ~7u;
    }
    // A data message of the ring's sender with payload text, as it goes on the connection.
    static std::vector<unsigned char> data_message(const char *text)
    {
        const auto n = static_cast<uint32_t>(std::strlen(text));
        std::vector<unsigned char> m(TARN_WIRE_HDR_LEN + n);
        const tarn_wire_hdr h = wire_header(tx_addr, rx_addr, TARN_MSG_DATA, n);
        std::memcpy(m.data(), &h, sizeof h);
        std::memcpy(m.data() + sizeof h, text, n);
        return m;
    }
    // Writes a data message with payload text into the ring.
    void message(const char *text)
    {
        const std::vector<unsigned char> m = data_message(text);
        record(static_cast<uint32_t>(m.size()), TARN_RING_MSG, m.data(),
               static_cast<uint32_t>(m.size()));
    }
    // Publishes head_ plus extra bytes that were never written.
    void publish(uint32_t extra = 0)
    {
        const uint32_t head = head_ + extra;
        std::memcpy(map_ + 4096, &head, sizeof head);
    }
    uint32_t word(size_t at) const
    {
        uint32_t w;
        std::memcpy(&w, map_ + at, sizeof w);
        return w;
    }

    // Sends a data message with payload text on the connection's socket.
    bool socket_message(const char *text)
    {
        const std::vector<unsigned char> m = data_message(text);
        return send(conn_, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size());
    }

  private:
    raw_sender sender_;
    int conn_ = -1;
    int fd_ = -1;
    unsigned char *map_ = nullptr;
    uint32_t head_ = 0;
};

std::string text_of(const tarn_msg &m)
{
    const auto *p = static_cast<const char *>(tarn_payload_get(&m));
    return p == nullptr ? "" : std::string(p, tarn_payload_len_get(&m));
}

// Records that do not hold up give the ring up: they are counted once, nothing is read
// out of bounds, and the connection's socket is read on.
TEST(TarnRing, ForgedRingContentsAreDiscardedAndCounted)
{
    struct forgery {
        const char *what;
        std::function<void(forged_ring &)> write;
    };
    const forgery cases[] = {
        {"a length past the ring's end",
         [](forged_ring &r) {
             r.record(TARN_RING_DATA_BYTES, TARN_RING_MSG);
             r.publish();
         }},
        {"a head past what the ring holds",
         [](forged_ring &r) { r.publish(TARN_RING_DATA_BYTES + 8); }},
        {"a head inside a record", [](forged_ring &r) { r.publish(4); }},
        {"a length past the head",
         [](forged_ring &r) {
             r.record(1000, TARN_RING_MSG);
             r.publish();
         }},
        {"a record of no kind",
         [](forged_ring &r) {
             r.record(64, 7);
             r.publish();
         }},
        {"a message shorter than its header",
         [](forged_ring &r) {
             r.record(10, TARN_RING_MSG);
             r.publish();
         }},
        {"a wrap past the head",
         [](forged_ring &r) {
             r.record(0, TARN_RING_WRAP);
             r.publish();
         }},
    };
    const nothing_left after;
    for (const forgery &f : cases) {
        SCOPED_TRACE(f.what);
        test_queue rx(rx_addr);
        forged_ring r(rx);
        ASSERT_TRUE(r.pass());
        r.message("in the ring");
        r.publish();
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        EXPECT_EQ(text_of(m), "in the ring");
        ASSERT_EQ(tarn_drop(rx, &m), 0);
        EXPECT_EQ(r.word(128), 1u) << "the receiver says it mapped the ring";

        f.write(r);
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        EXPECT_EQ(tarn_discarded_count(rx), 1u);
        // Given up, the ring is not read again, whatever is written there.
        r.message("after the forgery");
        r.publish();
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_EQ(pool_mapped(ring_name), 0u);

        ASSERT_TRUE(r.socket_message("socket"));
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        EXPECT_EQ(text_of(m), "socket");
        ASSERT_EQ(tarn_drop(rx, &m), 0);
    }
}

// A receive that takes one of several messages waiting in a ring, with nothing on the
// socket and no wake-up to come (the receiver never said it sleeps), leaves the
// descriptor readable until a receive finds the ring empty.
TEST(TarnRing, DescriptorStaysReadableWhileARingHoldsMore)
{
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        forged_ring r(rx);
        ASSERT_TRUE(r.pass());
        r.message("one");
        r.message("two");
        r.publish();
        const int fd = tarn_fd_get(rx);
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        EXPECT_EQ(text_of(m), "one");
        ASSERT_EQ(tarn_drop(rx, &m), 0);
        EXPECT_TRUE(readable(fd));
        ASSERT_EQ(tarn_recv(rx, &m, 0), 0);
        EXPECT_EQ(text_of(m), "two");
        ASSERT_EQ(tarn_drop(rx, &m), 0);
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_FALSE(readable(fd));
        // Now it sleeps, and says so where the sender looks.
        EXPECT_EQ(r.word(64), 1u);
    }
}

// An application that polls tarn_fd_get's descriptor sees it readable while messages wait
// in a ring, whether the receiver was busy (no wake-up sent) or asleep (woken).
TEST(TarnRing, DescriptorPollsReadableWhileRingMessagesWait)
{
    env_var setting("TARN_SHM", nullptr);
    constexpr uint32_t len = 100;
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        test_queue tx(tx_addr);
        for (uint32_t n = 0; n < setup_count; ++n) {
            ASSERT_EQ(send_n(tx, n, len), 0);
            recv_all(rx, n, 1, {len});
        }
        ASSERT_GT(pool_mapped(ring_name), 0u);
        const int fd = tarn_fd_get(rx);
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_FALSE(readable(fd));

        uint32_t n = setup_count;
        for (uint32_t k = 0; k < 3; ++k)
            ASSERT_EQ(send_n(tx, n + k, len), 0);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(readable(fd)) << k;
            recv_all(rx, n++, 1, {len});
        }
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_FALSE(readable(fd));
        ASSERT_EQ(send_n(tx, n, len), 0);
        EXPECT_TRUE(readable(fd));
        recv_all(rx, n, 1, {len});
    }
}

// Once the sender of the last ring has gone, nothing waits: a receive that finds its end
// leaves the descriptor quiet (were it left readable, an application that polls would
// spin on it for good).
TEST(TarnRing, DescriptorIsQuietOnceTheLastRingsSenderHasGone)
{
    env_var setting("TARN_SHM", nullptr);
    constexpr uint32_t len = 100;
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        const int fd = tarn_fd_get(rx);
        {
            test_queue tx(tx_addr);
            for (uint32_t n = 0; n < setup_count; ++n) {
                ASSERT_EQ(send_n(tx, n, len), 0);
                recv_all(rx, n, 1, {len});
            }
            ASSERT_GT(pool_mapped(ring_name), 0u);
            // The one taken last leaves the ring's signal up until a receive finds it empty.
            ASSERT_EQ(send_n(tx, setup_count, len), 0);
            recv_all(rx, setup_count, 1, {len});
        }
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_FALSE(readable(fd));
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_FALSE(readable(fd));
    }
}

// An application that waits only by polling the descriptor, and then takes what is there
// without waiting, gets every message of a sender that keeps writing: a receiver that
// goes back to polling while the ring holds messages finds the descriptor readable,
// woken or not.
TEST(TarnRing, APollingReceiverGetsEveryMessageOfABusySender)
{
    env_var setting("TARN_SHM", nullptr);
    constexpr uint32_t len = 100;
    constexpr uint32_t count = 20000;
    const nothing_left after;
    {
        test_queue rx(rx_addr);
        ready_signal step;
        pid_t pid = child_start([&] {
            tarn_q q;
            CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
            CHILD_CHECK(setup_send(q, step, len));
            for (uint32_t n = setup_count; n < count; ++n)
                CHILD_CHECK(send_n(q, n, len) == 0);
            CHILD_CHECK(step.wait());
            return 0;
        });
        setup_recv(rx, step, len);
        const int fd = tarn_fd_get(rx);
        uint32_t n = setup_count;
        while (n < count) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "nothing to poll with message " << n << " due";
            tarn_msg m;
            while (n < count && tarn_recv(rx, &m, 0) == 0) {
                const std::string wrong = check(m, n++, len);
                ASSERT_EQ(tarn_drop(rx, &m), 0);
                ASSERT_EQ(wrong, "");
            }
        }
        ASSERT_TRUE(step.post());
        EXPECT_EQ(child_wait(pid), 0);
    }
}

} // namespace
