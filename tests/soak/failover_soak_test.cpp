// Failover soak: sender cards on two nodes with the same SAP and ZEL number take turns as
// the active one; the driver kills each at a random point in the middle of a message, the
// other takes over, and the receiver gathers throughout. At the end every message that was
// sent whole has been received whole exactly once, nothing of a dead card is held, and each
// message a dead card left mid-message was reported lost exactly once, as it was left.
//
// PLAIT_SOAK_ROUNDS sets the number of kills (default 200; run it by hand with thousands);
// PLAIT_SOAK_SEED replays the seed that a failure printed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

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

bool same_key(const plait_bucket_key &a, const plait_bucket_key &b)
{
    return a.relate_id == b.relate_id && a.sync_event == b.sync_event && a.src_node == b.src_node &&
           a.src_sap == b.src_sap && a.tarn_q == b.tarn_q && a.zel == b.zel;
}

// A message a killed card left mid-message, as the receiver held it then.
struct left_behind {
    plait_inflight held;
    uint32_t round;
    bool reported = false;
};

// Takes note of what the receiver holds after a kill: the messages it had not yet noted.
void left_note(std::vector<left_behind> &left, uint32_t round)
{
    std::vector<plait_inflight> now(plait_inflight_get(nullptr, 0));
    now.resize(plait_inflight_get(now.data(), static_cast<uint32_t>(now.size())));
    for (const plait_inflight &e : now) {
        bool known = false;
        for (const left_behind &l : left)
            known = known || (!l.reported && same_key(l.held.key, e.key));
        if (!known)
            left.push_back(left_behind{e, round});
    }
}

// Matches the losses reported since the last call to the messages left behind: each one
// left once, as it was held, and by a failover.
void losses_match(std::vector<plait_loss> &losses, std::vector<left_behind> &left)
{
    for (const plait_loss &loss : losses) {
        auto it = left.begin();
        while (it != left.end() && (it->reported || !same_key(it->held.key, loss.key)))
            ++it;
        if (it == left.end()) {
            ADD_FAILURE() << "a loss reported twice, or of a message nobody left: relate id "
                          << loss.key.relate_id << " from " << loss.key.src_node << ":"
                          << loss.key.src_sap << ", reason " << loss.reason;
            continue;
        }
        SCOPED_TRACE("left in round " + std::to_string(it->round));
        it->reported = true;
        EXPECT_TRUE(loss.reason == PLAIT_LOSS_OLD_ACTIVE || loss.reason == PLAIT_LOSS_OLD_STANDBY ||
                    loss.reason == PLAIT_LOSS_SENDER_RESTARTED)
            << "reason " << loss.reason;
        EXPECT_EQ(loss.declared_len, it->held.declared_len);
        EXPECT_EQ(loss.frags, it->held.frags);
        EXPECT_EQ(loss.bytes, it->held.bytes);
    }
    losses.clear();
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
    std::vector<plait_loss> losses;
    std::vector<left_behind> left;
    // Called during plait_gather, after the release: it only takes note.
    plait_loss_handler_set(
        [](const plait_loss *loss, void *ctx) {
            static_cast<std::vector<plait_loss> *>(ctx)->push_back(*loss);
        },
        &losses);
    plait_stats before;
    plait_stats_get(&before);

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
        // The losses of this round first: a message it released may share its key with
        // one the card now killed leaves behind.
        losses_match(losses, left);
        if (p.kill_frag != 0) {
            kill(c.pid, SIGKILL);
            left_note(left, r);
        }
        EXPECT_NE(e2e::child_wait(c), -2);
        close(fds[0]);
    }

    EXPECT_EQ(received, sent);
    EXPECT_EQ(ordtab_size(&plait_table), 0u) << "a dead card's message is still held";
    EXPECT_EQ(tarn_live_count(rx.q()), 0u);
    EXPECT_EQ(plait::testing::alloc_live(), blocks);
    plait_loss_handler_set(nullptr, nullptr);
    size_t reported = 0;
    for (const left_behind &l : left) {
        EXPECT_TRUE(l.reported) << "never reported: left in round " << l.round;
        reported += l.reported;
    }
    plait_stats after;
    plait_stats_get(&after);
    EXPECT_EQ(after.lost_msgs - before.lost_msgs, left.size()) << "the counters agree";
    const auto by = [&](uint32_t reason) {
        return static_cast<unsigned long long>(after.lost_by_reason[reason] -
                                               before.lost_by_reason[reason]);
    };
    std::printf("soak: %u kills, %zu messages whole, %zu left mid-message, %zu reported lost "
                "(old active %llu, old standby %llu, sender restarted %llu)\n",
                rounds, received.size(), left.size(), reported, by(PLAIT_LOSS_OLD_ACTIVE),
                by(PLAIT_LOSS_OLD_STANDBY), by(PLAIT_LOSS_SENDER_RESTARTED));
}
