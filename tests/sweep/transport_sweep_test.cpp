// Every call of a transport operation fails in turn (tarn_send, tarn_drop, the accessors
// the library checks, tarn_get_state) in each scenario of receiving and sending. The step
// that meets the failure reports it with its result and line, or the library absorbs it
// and carries on (a descriptor line skipped, the card state taken as none); nothing is
// left held once the caller releases what it holds.
#include "sweep_fixture.h"

#include <set>

namespace {

constexpr int err = EIO;
const uint32_t transport_eio = PLAIT_ERR_TRANSPORT + err;

struct op_case {
    const char *name;
    tarn_fault_op op;
    int result; // how the operation reports failure
};

// Not tarn_opc_version_get: its failure (0) cannot be told from a message without the
// marker, so plait_drop would take a stored fragment for a foreign message and release it
// alone. Our transport fails it only for records that are not live.
const op_case ops[] = {
    {"tarn_send", TARN_FAULT_SEND, -1},
    {"tarn_drop", TARN_FAULT_DROP, -1},
    {"tarn_saddr_get", TARN_FAULT_SADDR_GET, -1},
    {"tarn_payload_get", TARN_FAULT_PAYLOAD_GET, 0},
    {"tarn_payload_len_get", TARN_FAULT_PAYLOAD_LEN_GET, 0},
    {"tarn_get_state", TARN_FAULT_GET_STATE, -1},
};

// The results a step of this kind may give when op fails under it, and its line.
std::set<uint32_t> allowed(const op_case &c, char kind)
{
    switch (c.op) {
    case TARN_FAULT_SEND:
        return {transport_eio};
    case TARN_FAULT_DROP:
        // A send stops with the transport's error; plait_drop hands on tarn_drop's -1.
        return kind == 's' ? std::set<uint32_t>{transport_eio} : std::set<uint32_t>{0xFFFFFFFFu};
    case TARN_FAULT_SADDR_GET:
        return {PLAIT_ERR_NO_SADDR, PLAIT_ERR_NO_PAYLOAD};
    default:
        return {PLAIT_ERR_NO_PAYLOAD};
    }
}

const char *line_of(const op_case &c, char kind)
{
    if (c.op == TARN_FAULT_SEND)
        return "(PLAIT):tarn_send() failed\n";
    if (c.op == TARN_FAULT_GET_STATE)
        return "failed tarn_get_state()\n";
    if (kind != 'g')
        return nullptr;
    if (c.op == TARN_FAULT_SADDR_GET)
        return "(PLAIT):Unable to get saddr\n";
    if (c.op == TARN_FAULT_PAYLOAD_GET || c.op == TARN_FAULT_PAYLOAD_LEN_GET)
        return "(PLAIT):Unknown header\n";
    return nullptr;
}

class TransportSweep : public Sweep {
  protected:
    // Runs s with the nth call of each operation failing, n = 1, 2, ... until s runs
    // without reaching it; prints and returns the points found over all operations.
    uint32_t sweep(const char *scenario_name, const scenario &s)
    {
        uint32_t total = 0;
        for (const op_case &c : ops) {
            uint32_t absorbed = 0;
            uint32_t n = 1;
            for (;; ++n) {
                SCOPED_TRACE(::testing::Message() << c.name << " call " << n);
                harness::trace_reset();
                tarn_fault_arm(c.op, n, c.result, err);
                std::vector<step_result> steps = s();
                const bool reached = tarn_fault_calls(c.op) >= n;
                tarn_fault_clear_all();
                size_t first = steps.size();
                for (size_t i = 0; i < steps.size(); ++i)
                    if (steps[i].failed) {
                        first = i;
                        break;
                    }
                if (!reached) {
                    EXPECT_EQ(first, steps.size()) << "failed without meeting the fault";
                    clean_up();
                    break;
                }
                if (first < steps.size()) {
                    const step_result &r = steps[first];
                    EXPECT_EQ(allowed(c, r.kind).count(r.rc), 1u)
                        << "step " << first << " gave " << plait_result_name(r.rc) << std::hex
                        << " 0x" << r.rc;
                    if (const char *line = line_of(c, r.kind)) {
                        EXPECT_TRUE(harness::traced_has(3, line)) << line;
                    }
                } else {
                    // Absorbed: a descriptor line skipped, a purge that cannot read its
                    // fragment, a card state taken as none. The rules below still hold.
                    ++absorbed;
                    if (c.op == TARN_FAULT_GET_STATE) {
                        EXPECT_TRUE(harness::traced_has(3, "failed tarn_get_state()\n"));
                    }
                }
                clean_up();
                harness::trace_reset();
                for (const step_result &r : s())
                    EXPECT_FALSE(r.failed) << "the library does not work after the failure";
                clean_up();
            }
            std::printf("%s, %s: %u failure points (%u absorbed)\n", scenario_name, c.name, n - 1,
                        absorbed);
            total += n - 1;
        }
        std::printf("%s: %u transport failure points\n", scenario_name, total);
        return total;
    }
};

TEST_F(TransportSweep, SingleFragmentMessage)
{
    bytes all = fuzz::pattern(1000, 1);
    sweep("single fragment", [&] { return receive(message({{0x40u, 200}, 11}, all, 1000), all); });
}

TEST_F(TransportSweep, MultiFragmentMessage)
{
    bytes all = fuzz::pattern(3000, 2);
    sweep("multi fragment", [&] { return receive(message({{0x40u, 200}, 21}, all, 1000), all); });
}

TEST_F(TransportSweep, PurgeOnANewMessage)
{
    bytes stale = fuzz::pattern(2000, 4), fresh = fuzz::pattern(2000, 5);
    sweep("purge", [&] {
        auto old = message({{0x40u, 200}, 41}, stale, 1000);
        std::vector<step_result> steps{gather(deliver(old[0].first, old[0].second), false)};
        return receive(message({{0x40u, 200}, 51}, fresh, 1000), fresh, steps);
    });
}

TEST_F(TransportSweep, FailoverPurge)
{
    bytes stale = fuzz::pattern(2000, 6), fresh = fuzz::pattern(2000, 7);
    sweep("failover purge", [&] {
        auto old = message({{0x40u, 200}, 61}, stale, 1000, 0, PLAIT_CARD_ACTIVE);
        std::vector<step_result> steps{gather(deliver(old[0].first, old[0].second), false)};
        return receive(message({{0x140u, 200}, 71}, fresh, 1000, 0, PLAIT_CARD_ACTIVE), fresh,
                       steps);
    });
}

// The caller's record, so that a send record whose release fails stays reachable.
TEST_F(TransportSweep, PlainSend)
{
    std::vector<bytes> pieces{fuzz::pattern(2 * PLAIT_MAX_FRAG_DATA + 100, 8)};
    sweep("plain send", [&] {
        tarn_msg rec{};
        return send_receive(pieces, false, &rec);
    });
}

TEST_F(TransportSweep, CompressedSend)
{
    std::vector<bytes> pieces{fuzz::pattern(150000, 9), bytes(200000, 'a')};
    sweep("compressed send", [&] {
        tarn_msg rec{};
        return send_receive(pieces, true, &rec);
    });
}

} // namespace
