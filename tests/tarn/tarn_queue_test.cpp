// tarn queues: opening and closing, handles, domains, per-queue settings, the pollable
// descriptor, receive time-outs, and queues on several threads.
#include "tarn_fixture.h"

#include <cstdlib>
#include <string>
#include <thread>

#include <sys/time.h>

namespace {

// Checks the queue handle and what belongs to it, in the domain that TARN_DOMAIN names unless a
// test selects another. The tests share these two addresses, so each must close its queues before
// the next one opens them; test_queue does that even when an assertion ends the test early. The
// domain, the environment and the SIGALRM handler are process-wide, so a test that changes one
// puts it back. Peers that must send late run in forked children, and two-way traffic runs on
// threads.
constexpr tarn_addr addr_a{60, 1};
constexpr tarn_addr addr_b{60, 2};

TEST(TarnQueue, OpenCloseAndAddressInUse)
{
    tarn_q q = 0;
    ASSERT_EQ(tarn_open(addr_a, &q), 0);
    EXPECT_GT(q, 0);
    EXPECT_EQ(tarn_sap_get(q), addr_a.sap);
    tarn_q again = 0;
    EXPECT_EQ(tarn_open(addr_a, &again), -EADDRINUSE);
    EXPECT_EQ(tarn_open(addr_b, nullptr), -EINVAL);
    EXPECT_EQ(tarn_close(q), 0);
    EXPECT_EQ(tarn_close(q), -1);
    ASSERT_EQ(tarn_open(addr_a, &again), 0);
    EXPECT_NE(again, q) << "a closed handle must not name the new queue";
    // The old handle stays dead although a queue is open at the same address again.
    EXPECT_EQ(tarn_errno_get(q), EBADF);
    EXPECT_EQ(tarn_close(again), 0);
}

TEST(TarnQueue, BadHandlesRefusedEverywhere)
{
    tarn_msg m{};
    uint32_t state = 5;
    // No queue is open here, so the small positive values name nothing either, just like zero, the
    // negative one and the largest.
    for (tarn_q q : {0, -1, 1, 12345, 0x7FFFFFFF}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(tarn_errno_get(q), EBADF);
        EXPECT_EQ(tarn_close(q), -1);
        EXPECT_EQ(tarn_recv(q, &m, 0), -1);
        EXPECT_EQ(tarn_send(q, addr_a, 1, 0, 0, &m, nullptr, nullptr), -1);
        EXPECT_EQ(tarn_drop(q, &m), -1);
        EXPECT_EQ(tarn_fd_get(q), -1);
        EXPECT_EQ(tarn_options_set(q, 1, 2), -1);
        // Calls that return a value rather than a status give 0 for a bad handle, which looks like
        // an ordinary answer; tarn_errno_get tells the two apart.
        EXPECT_EQ(tarn_options_get(q, 1), 0);
        EXPECT_EQ(tarn_get_state(q, &state), -1);
        // The 5 set before the loop shows that a refused call leaves the caller's variable alone.
        EXPECT_EQ(state, 5u);
        EXPECT_EQ(tarn_state_set(q, 1), -1);
        EXPECT_EQ(tarn_sync_timeout_set(q, 1), -1);
        EXPECT_EQ(tarn_send_timeout_set(q, 1), -1);
        EXPECT_EQ(tarn_notify_peer_set(q, addr_a), -1);
        EXPECT_EQ(tarn_allow_other_users(q, 1), -1);
        EXPECT_EQ(tarn_live_count(q), 0u);
        EXPECT_EQ(tarn_discarded_count(q), 0u);
        EXPECT_EQ(tarn_sap_get(q), 0u);
        EXPECT_EQ(tarn_respond_reject(q, 0, 0, &m, nullptr, 0), -1);
    }
}

TEST(TarnQueue, DomainsKeepQueuesApart)
{
    ASSERT_EQ(tarn_domain_set("other-domain"), 0);
    test_queue other(addr_a);
    ASSERT_EQ(tarn_domain_set(nullptr), 0); // back to TARN_DOMAIN
    test_queue mine(addr_a);                // the same address, another domain
    ASSERT_GT(other.get(), 0);
    ASSERT_GT(mine.get(), 0);
    // Each queue sends to its own address. Were the domains mixed up, a message would turn up in
    // the other queue, which the opcodes 1 and 2 and the final empty receives would show.
    ASSERT_EQ(send_bytes(mine, addr_a, 1, "mine", 4), 0);
    ASSERT_EQ(send_bytes(other, addr_a, 2, "other", 5), 0);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(mine, &m, 5000), 0);
    EXPECT_EQ(tarn_opc_get(&m), 1u);
    tarn_drop(mine, &m);
    ASSERT_EQ(tarn_recv(other, &m, 5000), 0);
    EXPECT_EQ(tarn_opc_get(&m), 2u);
    tarn_drop(other, &m);
    EXPECT_EQ(tarn_recv(mine, &m, 0), -1);
    EXPECT_EQ(tarn_recv(other, &m, 0), -1);
}

TEST(TarnQueue, DomainNamesAreChecked)
{
    // 64 characters is the longest name accepted; one more makes 65 and is refused.
    std::string longest(64, 'd');
    struct name_case {
        std::string name;
        bool ok;
    } cases[] = {{"a", true},
                 {longest, true},
                 {longest + "d", false},
                 {"", false},
                 {"sp ace", false},
                 {"tab\t", false},
                 {"\xC3\xA9t\xC3\xA9", false},
                 {"dots.and-dashes_/:", true}};
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarn_domain_set(c.name.c_str()), c.ok ? 0 : -1);
    }
    // The loop left its last accepted name in force, so the longest one has to be set again before
    // a queue is opened under it.
    ASSERT_EQ(tarn_domain_set(longest.c_str()), 0);
    {
        test_queue q(addr_b); // the longest name still fits a socket name
        EXPECT_GT(q.get(), 0);
    }
    ASSERT_EQ(tarn_domain_set(nullptr), 0);

    // A bad name in the environment is refused, not shortened.
    std::string saved = getenv("TARN_DOMAIN");
    setenv("TARN_DOMAIN", "bad name", 1);
    tarn_q q;
    // No domain is set by call at this point, so the open takes the name from the environment, and
    // it reports the bad one itself.
    EXPECT_EQ(tarn_open(addr_b, &q), -EINVAL);
    setenv("TARN_DOMAIN", saved.c_str(), 1);
}

TEST(TarnQueue, OptionsArePerOpcode)
{
    test_queue q(addr_a);
    unsigned seed = test_seed();
    srand(seed);
    std::vector<std::pair<uint32_t, uint16_t>> set = {
        {0, 0x2}, {1, 0xFFFF}, {7, 0x2}, {0xFFFFFFFFu, 0x8001}};
    // The opcodes are even, even when the sum wraps, so they never hit 1, 7, 0xFFFFFFFF or 1001,
    // which are checked separately below. The options run from 1 to 0xFFFF, leaving out 0 because
    // it means that none are set.
    for (int i = 0; i < 500; ++i)
        set.push_back({static_cast<uint32_t>(rand()) * 2u + 1000u,
                       static_cast<uint16_t>(rand() % 0xFFFF + 1)});
    for (auto [opc, opt] : set)
        ASSERT_EQ(tarn_options_set(q, opc, opt), 0);
    for (auto [opc, opt] : set)
        EXPECT_EQ(tarn_options_get(q, opc), opt) << opc;
    EXPECT_EQ(tarn_options_get(q, 2), 0);
    EXPECT_EQ(tarn_options_get(q, 1001), 0);
    // 0 clears; setting again overwrites.
    ASSERT_EQ(tarn_options_set(q, 7, 0), 0);
    EXPECT_EQ(tarn_options_get(q, 7), 0);
    ASSERT_EQ(tarn_options_set(q, 1, 0x4), 0);
    EXPECT_EQ(tarn_options_get(q, 1), 0x4);
    // Clearing opcode 7 and overwriting opcode 1 must leave the other entries as they were.
    EXPECT_EQ(tarn_options_get(q, 0xFFFFFFFFu), 0x8001);
    // Options belong to their queue.
    test_queue other(addr_b);
    EXPECT_EQ(tarn_options_get(other, 1), 0);
}

TEST(TarnQueue, StateStartsAtZeroAndIsKept)
{
    test_queue q(addr_a);
    uint32_t state = 99;
    ASSERT_EQ(tarn_get_state(q, &state), 0);
    EXPECT_EQ(state, 0u);
    for (uint32_t s : {6u, 7u, 2u, 0xFFFFFFFFu, 0u}) {
        ASSERT_EQ(tarn_state_set(q, s), 0);
        ASSERT_EQ(tarn_get_state(q, &state), 0);
        EXPECT_EQ(state, s);
    }
    // The handle is good and only the pointer is bad, so the error is EINVAL and not EBADF.
    EXPECT_EQ(tarn_get_state(q, nullptr), -1);
    EXPECT_EQ(tarn_errno_get(q), EINVAL);
}

TEST(TarnQueue, DescriptorPollsReadableWhileAMessageWaits)
{
    test_queue q(addr_a);
    test_queue tx(addr_b);
    pollfd p{tarn_fd_get(q), POLLIN, 0};
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(send_bytes(tx, addr_a, 1, "x", 1), 0);
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    tarn_msg m;
    // A time-out of 0 is enough, since the descriptor has just reported a waiting message.
    ASSERT_EQ(tarn_recv(q, &m, 0), 0);
    tarn_drop(q, &m);
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(TarnQueue, ReceiveTimesOut)
{
    test_queue q(addr_a);
    tarn_msg m;
    for (int timeout : {0, 1, 50}) {
        // A time-out of 0 does not wait, but it reports the same ETIMEDOUT as a wait that ran out.
        EXPECT_EQ(tarn_recv(q, &m, timeout), -1);
        EXPECT_EQ(tarn_errno_get(q), ETIMEDOUT);
    }
    EXPECT_EQ(tarn_recv(q, nullptr, 0), -1);
    EXPECT_EQ(tarn_errno_get(q), EINVAL);
}

int64_t elapsed_ms_since(const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s gives
    // 1000 - 800 = 200 ms.
    return (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
}

// Does nothing but has to exist: the default action of SIGALRM would end the process, and an
// ignored signal would not interrupt the wait.
void on_alarm(int) {}

// A receive waits its whole time-out whatever the time-outs before it were, and a signal
// that interrupts the wait does not end it early.
TEST(TarnQueue, ReceiveWaitsItsOwnTimeOut)
{
    test_queue q(addr_a);
    tarn_msg m;
    // Repeats a value, then goes down, to zero and up again, so a time-out left over from the
    // previous call would make a wait end too early.
    for (int timeout : {120, 120, 30, 0, 60}) {
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(tarn_recv(q, &m, timeout), -1);
        EXPECT_EQ(tarn_errno_get(q), ETIMEDOUT);
        EXPECT_GE(elapsed_ms_since(t0), timeout) << "time-out " << timeout;
    }

    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: the wait sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval it{};
    // The first signal comes after 40 ms and others follow at the same interval, so the 200 ms
    // wait below is interrupted several times and has to go on with the time that remains.
    it.it_value.tv_usec = 40000;
    it.it_interval.tv_usec = 40000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(tarn_recv(q, &m, 200), -1);
    EXPECT_EQ(tarn_errno_get(q), ETIMEDOUT);
    EXPECT_GE(elapsed_ms_since(t0), 200);

    // Signals go on during the next waits too, and a message that comes ends them.
    ready_signal ready;
    // A forked child does not inherit the interval timer, so these signals do not cut its sleep
    // short. The pipe is used the other way round here: the parent posts and the child waits.
    pid_t pid = child_start([&] {
        CHILD_CHECK(ready.wait());
        // Gives the parent time to enter its receive and be interrupted there before the message
        // comes.
        usleep(100000);
        tarn_q tx;
        CHILD_CHECK(tarn_open(addr_b, &tx) == 0);
        CHILD_CHECK(send_bytes(tx, addr_a, 4, "late", 4) == 0);
        return 0;
    });
    ASSERT_TRUE(ready.post());
    EXPECT_EQ(tarn_recv(q, &m, 20000), 0);
    EXPECT_EQ(tarn_opc_get(&m), 4u);
    tarn_drop(q, &m);
    // The timer is disarmed before the old handler returns; in the other order a late SIGALRM
    // could meet the default action and end the test process.
    it = itimerval{};
    setitimer(ITIMER_REAL, &it, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(child_wait(pid), 0);
}

TEST(TarnQueue, InfiniteReceiveReturnsWhenAMessageComes)
{
    test_queue q(addr_a);
    ready_signal ready;
    pid_t pid = child_start([&] {
        CHILD_CHECK(ready.wait());
        tarn_q tx;
        CHILD_CHECK(tarn_open(addr_b, &tx) == 0);
        CHILD_CHECK(send_bytes(tx, addr_a, 3, "late", 4) == 0);
        return 0;
    });
    // Releases the child only now, just before the receive. Should its message still come first,
    // the receive simply finds it waiting.
    ASSERT_TRUE(ready.post());
    tarn_msg m;
    ASSERT_EQ(tarn_recv(q, &m, -1), 0); // the child's alarm bounds this wait
    EXPECT_EQ(tarn_opc_get(&m), 3u);
    tarn_drop(q, &m);
    EXPECT_EQ(child_wait(pid), 0);
}

// Queues used on different threads at once, each by one thread, exchange messages; more
// than a socket holds, so both sides also meet full queues.
TEST(TarnQueue, QueuesOnSeparateThreads)
{
    constexpr uint32_t count = 400;
    auto side = [](tarn_addr self, tarn_addr peer, int *failures) {
        tarn_q q;
        if (tarn_open(self, &q) != 0) {
            ++*failures;
            return;
        }
        // Sends never wait, so two full queues cannot hold both threads in a send.
        tarn_send_timeout_set(q, 0);
        uint32_t sent = 0, got = 0;
        std::vector<unsigned char> data = pattern(self.sap, 20000);
        while (got < count || sent < count) {
            if (sent < count) {
                int r = send_bytes(q, peer, sent, data.data(), 20000);
                // Only a successful send moves on, so a refused message is tried again under the
                // same opcode and the peer sees no gap. EAGAIN means the peer's queue is full,
                // ECONNREFUSED that the peer has not opened its queue yet.
                if (r == 0)
                    ++sent;
                else if (tarn_errno_get(q) != EAGAIN && tarn_errno_get(q) != ECONNREFUSED)
                    ++*failures;
            }
            if (got == count)
                continue;
            tarn_msg m;
            // While there is more to send, the receive only looks, so the loop gets back to
            // sending. Once all is sent, it can wait for the peer.
            if (tarn_recv(q, &m, sent < count ? 0 : 10000) == 0) {
                // Opcodes count up from 0 on each side, so the number received so far is also the
                // opcode expected next; a lost, doubled or reordered message shows here.
                if (tarn_opc_get(&m) != got || tarn_payload_len_get(&m) != 20000)
                    ++*failures;
                ++got;
                tarn_drop(q, &m);
            } else if (sent == count) {
                // An empty receive counts as a failure only after the last send, when it has
                // waited its full 10 s. Leaving the loop avoids another such wait for each missing
                // message.
                ++*failures;
                break;
            }
        }
        tarn_close(q);
    };
    // One counter per thread, read after the joins, so the threads need no lock for them.
    int fail_a = 0, fail_b = 0;
    std::thread a(side, addr_a, addr_b, &fail_a);
    std::thread b(side, addr_b, addr_a, &fail_b);
    a.join();
    b.join();
    EXPECT_EQ(fail_a, 0);
    EXPECT_EQ(fail_b, 0);
}

} // namespace
