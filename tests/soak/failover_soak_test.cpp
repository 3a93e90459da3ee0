// Failover soak: sender cards on two nodes with the same SAP and ZEL number take turns as
// the active one; the driver kills each at a random point in the middle of a message, the
// other takes over, and the receiver gathers throughout. At the end every message that was
// sent whole has been received whole exactly once, and nothing of a dead card is held.
//
// PLAIT_SOAK_ROUNDS sets the number of kills (default 200; run it by hand with thousands);
// PLAIT_SOAK_SEED replays the seed that a failure printed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include <fcntl.h>
#include <tarn_test.h>
#include <unistd.h>

#include "harness.h"
#include "mem/alloc.h"
#include "process.h"

namespace {

constexpr tarn_addr receiver_addr{0x01000000, 700};
constexpr tarn_addr cards[2] = {{0x40, 701}, {0x41, 701}};
constexpr uint32_t opcode = 5;
constexpr uint32_t transport_active = 6;

struct plan {
    uint32_t round;
    uint32_t messages;  // messages the card sends
    uint32_t kill_frag; // 0: none; else the card dies before its kill_frag-th fragment
    uint32_t seed;
};

// The payload of message i of a round: its identity, then a pattern.
std::vector<uint8_t> message_bytes(uint32_t round, uint32_t index, uint32_t len)
{
    std::vector<uint8_t> out = harness::pattern(len, round * 1000 + index + 1);
    std::memcpy(out.data(), &round, 4);
    std::memcpy(out.data() + 4, &index, 4);
    return out;
}

uint32_t message_len(uint32_t seed, uint32_t index)
{
    std::mt19937 rng(seed * 31 + index);
    return 8 + static_cast<uint32_t>(rng() % (5 * PLAIT_MAX_FRAG_DATA));
}

// A card: active, sends its messages and reports each one sent whole on fd; with a kill
// point it stops sending there and waits to be killed.
int card_run(const plan &p, int fd, const std::function<void()> &ready)
{
    tarn_q q;
    if (tarn_open(cards[p.round % 2], &q) != 0)
        return 10;
    tarn_state_set(q, transport_active);
    ready();
    if (p.kill_frag != 0)
        tarn_fault_arm_sticky(TARN_FAULT_SEND, p.kill_frag, -1, EIO);
    for (uint32_t i = 0; i < p.messages; ++i) {
        uint32_t len = message_len(p.seed, i);
        // A dead card's unfinished message goes when a card next starts a message of
        // several fragments: a single fragment carries no card state, and from the other
        // node it does not match the same-sender rule. The card that is not killed ends
        // with such a message, so that by then nothing of the dead may be held.
        if (p.kill_frag == 0 && i + 1 == p.messages && len <= PLAIT_MAX_FRAG_DATA)
            len += PLAIT_MAX_FRAG_DATA;
        std::vector<uint8_t> bytes = message_bytes(p.round, i, len);
        plait_iovec piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
        if (plait_send(q, receiver_addr, opcode, &piece, 1, nullptr, nullptr) != PLAIT_OK)
            break;
        if (write(fd, &i, sizeof i) != sizeof i)
            return 11;
    }
    uint32_t done = UINT32_MAX;
    if (write(fd, &done, sizeof done) != sizeof done)
        return 12;
    if (p.kill_frag != 0)
        pause(); // killed here, in the middle of a message
    return 0;
}

} // namespace

TEST(FailoverSoak, EveryWholeMessageArrivesAndNothingOfTheDeadIsHeld)
{
    const char *env = std::getenv("PLAIT_SOAK_ROUNDS");
    const uint32_t rounds = env != nullptr ? static_cast<uint32_t>(std::atoi(env)) : 200;
    const char *seed_env = std::getenv("PLAIT_SOAK_SEED");
    const uint32_t seed = seed_env != nullptr
                              ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10))
                              : static_cast<uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    harness::queue rx(receiver_addr);
    const size_t blocks = plait::testing::alloc_live();
    std::set<std::pair<uint32_t, uint32_t>> sent, received;
    uint64_t killed_mid_message = 0;

    for (uint32_t r = 0; r <= rounds; ++r) {
        auto draw = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        plan p{r, 1 + draw(3), r == rounds ? 0 : 1 + draw(12), draw(UINT32_MAX)};
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        e2e::child c = e2e::child_start([&](const std::function<void()> &ready) {
            close(fds[0]);
            return card_run(p, fds[1], ready);
        });
        close(fds[1]);
        ASSERT_TRUE(e2e::child_ready(c));
        bool card_done = false;
        // Gather until the card has said it is done; all it sent is in the queue by then.
        for (;;) {
            uint32_t i;
            while (read(fds[0], &i, sizeof i) == sizeof i) {
                if (i == UINT32_MAX)
                    card_done = true;
                else
                    sent.insert({r, i});
            }
            tarn_msg m;
            if (tarn_recv(rx.q(), &m, card_done ? 0 : 5) != 0) {
                if (card_done)
                    break;
                continue;
            }
            uint32_t rc = plait_gather(rx.q(), &m, nullptr);
            if (rc == PLAIT_ERR_INCOMPLETE)
                continue;
            ASSERT_EQ(rc, PLAIT_OK) << plait_result_name(rc);
            uint32_t len = plait_payload_size(rx.q(), &m);
            const auto *got = static_cast<const uint8_t *>(plait_payload_get(rx.q(), &m));
            uint32_t round, index;
            std::memcpy(&round, got, 4);
            std::memcpy(&index, got + 4, 4);
            std::vector<uint8_t> want = message_bytes(round, index, len);
            EXPECT_EQ(std::memcmp(got, want.data(), len), 0) << round << "/" << index;
            EXPECT_TRUE(received.insert({round, index}).second) << "delivered twice";
            plait_drop(rx.q(), &m);
        }
        if (p.kill_frag != 0) {
            kill(c.pid, SIGKILL);
            killed_mid_message += ordtab_size(&plait_table);
        }
        EXPECT_NE(e2e::child_wait(c), -2);
        close(fds[0]);
    }

    EXPECT_EQ(received, sent);
    EXPECT_EQ(ordtab_size(&plait_table), 0u) << "a dead card's message is still held";
    EXPECT_EQ(tarn_live_count(rx.q()), 0u);
    EXPECT_EQ(plait::testing::alloc_live(), blocks);
    std::printf("soak: %u kills, %zu messages whole, %llu left mid-message and purged\n", rounds,
                received.size(), static_cast<unsigned long long>(killed_mid_message));
}
