// Every allocation of the library fails in turn, once and from there on (sticky), in each
// scenario of receiving and sending; see sweep_fixture.h for the rules each point keeps.
#include "sweep_fixture.h"

#include "codec/compress.h"

namespace {

#define NOMEM_HDR_COPY "(PLAIT):Failed to allocated memory for plait header\n"
#define NOMEM_BUCKET "(PLAIT):Failed to allocate memory for plait bucket\n"
#define NOMEM_PAYLOAD "(PLAIT):Failed to allocate memory for payload\n"
#define NOMEM_REFS "(PLAIT):Failed to allocate memory for plait message ref list\n"
#define NOMEM_IOVECS "(PLAIT):Not enough memory to allocate iovecs\n"
#define NOMEM_ZIOVECS "(PLAIT):Not enough memory to allocate compression iovecs\n"
#define NOMEM_ZBUF "(PLAIT): Not enough memory for compression buffer\n"
#define NOMEM_HDR "(PLAIT):Not enough memory to allocate header\n"
#define ZINIT_STATUS "(PLAIT):Decompression ERROR.  Status 0x4149000b\n"

// The four allocations of a first fragment, at step s.
std::vector<point> first_points(size_t s)
{
    return {{s, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY},
            {s, PLAIT_ERR_NOMEM, NOMEM_BUCKET},
            {s, PLAIT_ERR_NOMEM, NOMEM_PAYLOAD},
            {s, PLAIT_ERR_NOMEM, NOMEM_REFS}};
}

// Restoring a one-unit payload at step s: its buffer, then the decompressor. Without either
// there is no payload for now; a decompressor that cannot start shows PLAIT_ERR_ZINIT.
std::vector<point> restore_points(size_t s)
{
    return {{s, PLAIT_ERR_NO_PAYLOAD, nullptr}, {s, PLAIT_ERR_NO_PAYLOAD, ZINIT_STATUS}};
}

std::vector<point> operator+(std::vector<point> a, const std::vector<point> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes compressible(uint32_t len, uint32_t seed)
{
    bytes words = fuzz::pattern(len / 64 + 1, seed);
    bytes out(len);
    for (uint32_t i = 0; i < len; ++i)
        out[i] = static_cast<uint8_t>('a' + words[i / 64] % 8);
    return out;
}

// One compressed unit of text, as a sender makes it (with room to spare for zlib).
bytes unit_of(const bytes &text)
{
    bytes out(text.size() + 64);
    uint32_t n = 0;
    EXPECT_EQ(plait_compress(static_cast<uint32_t>(text.size()), text.data(),
                             static_cast<uint32_t>(out.size()), &n, out.data()),
              PLAIT_OK);
    out.resize(n);
    return out;
}

class AllocSweep : public Sweep {
  protected:
    // Runs s with the nth allocation failing (every one from the nth on when sticky) for
    // n = 1, 2, ... until s runs without reaching it; checks each point against points and
    // returns how many there were.
    uint32_t sweep(const scenario &s, const std::vector<point> &points, bool sticky)
    {
        uint32_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(::testing::Message() << (sticky ? "sticky " : "") << "allocation " << n);
            harness::trace_reset();
            plait::testing::alloc_fault_set(n, sticky);
            std::vector<step_result> steps = s();
            const bool reached = plait::testing::alloc_fault_calls() >= n;
            plait::testing::alloc_fault_set(0, false);
            size_t first = steps.size();
            for (size_t i = 0; i < steps.size(); ++i)
                if (steps[i].failed) {
                    first = i;
                    break;
                }
            clean_up();
            if (!reached) {
                EXPECT_EQ(first, steps.size()) << "failed without meeting the fault";
                break;
            }
            if (n > points.size()) {
                ADD_FAILURE() << "more failure points than expected";
                break;
            }
            const point &p = points[n - 1];
            EXPECT_EQ(first, p.step) << "the step that met the fault";
            if (first < steps.size()) {
                EXPECT_EQ(steps[first].rc, p.rc) << plait_result_name(steps[first].rc);
            }
            if (p.line != nullptr) {
                EXPECT_TRUE(harness::traced_has(3, p.line)) << p.line;
            }
            for (const step_result &r : steps)
                EXPECT_STRNE(plait_result_name(r.rc), "unknown") << std::hex << r.rc;

            harness::trace_reset();
            for (const step_result &r : s())
                EXPECT_FALSE(r.failed) << "the library does not work after the failure";
            clean_up();
        }
        EXPECT_EQ(n - 1, points.size()) << "failure points found";
        std::printf("%s%s: %u failure points\n", sticky ? "sticky " : "",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), n - 1);
        return n - 1;
    }

    void both(const scenario &s, const std::vector<point> &points)
    {
        sweep(s, points, false);
        sweep(s, points, true);
    }
};

TEST_F(AllocSweep, SingleFragmentMessage)
{
    bytes all = fuzz::pattern(1000, 1);
    both([&] { return receive(message({{0x40u, 200}, 11}, all, 1000), all); }, first_points(0));
}

TEST_F(AllocSweep, MultiFragmentMessage)
{
    bytes all = fuzz::pattern(3000, 2);
    both(
        [&] {
            return receive(message({{0x40u, 200}, 21}, all, 1000), all);
        },
        first_points(0) + std::vector<point>{{1, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY},
                                             {2, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY}});
}

TEST_F(AllocSweep, CompressedMessage)
{
    bytes text = compressible(20000, 3);
    bytes unit = unit_of(text);
    both(
        [&] {
            return receive(message({{0x40u, 200}, 31}, unit, 120000, PLAIT_FLAG_COMPRESSED), text);
        },
        first_points(0) + restore_points(1));

    // Out of memory is not the payload's fault: the next call restores it, whether the
    // copy or the decompressor could not be had.
    tarn_msg m =
        deliver({{0x40u, 200}, 39},
                message({{0x40u, 200}, 39}, unit, 120000, PLAIT_FLAG_COMPRESSED)[0].second);
    ASSERT_EQ(plait_gather(rx, &m, nullptr), PLAIT_OK);
    for (uint32_t nth : {1u, 2u}) {
        plait::testing::alloc_fault_set(nth, false);
        EXPECT_EQ(plait_payload_get(rx, &m), nullptr) << nth;
        plait::testing::alloc_fault_set(0, false);
    }
    const void *p = plait_payload_get(rx, &m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plait_payload_size(rx, &m), text.size());
    EXPECT_EQ(std::memcmp(p, text.data(), text.size()), 0);
    EXPECT_EQ(plait_drop(rx, &m), PLAIT_OK);
}

// The size asked first restores the payload and keeps the copy. Lacking memory for it, the
// size is found without one and the payload comes from plait_payload_get (the fault is
// absorbed); with no memory at all, the size is the first unit's for now.
TEST_F(AllocSweep, CompressedMessageSizeFirst)
{
    const bytes a = compressible(20000, 11), b = compressible(30000, 12);
    bytes payload = unit_of(a), joined = a;
    const bytes ub = unit_of(b);
    payload.insert(payload.end(), ub.begin(), ub.end());
    joined.insert(joined.end(), b.begin(), b.end());
    size_first = true;
    auto run = [&] {
        return receive(message({{0x40u, 200}, 81}, payload, 120000, PLAIT_FLAG_COMPRESSED), joined);
    };
    // Each of the two units takes its part of the buffer and zlib's state.
    const point absorbed{2, PLAIT_OK, nullptr}, lost{1, PLAIT_ERR_NO_PAYLOAD, nullptr};
    sweep(run, first_points(0) + std::vector<point>(4, absorbed), false);
    sweep(run, first_points(0) + std::vector<point>(4, lost), true);

    // Out of memory is not the payload's fault: the size the payload lacked is not kept,
    // and the size found later comes with the copy.
    tarn_msg m =
        deliver({{0x40u, 200}, 89},
                message({{0x40u, 200}, 89}, payload, 120000, PLAIT_FLAG_COMPRESSED)[0].second);
    ASSERT_EQ(plait_gather(rx, &m, nullptr), PLAIT_OK);
    plait::testing::alloc_fault_set(1, true);
    EXPECT_EQ(plait_payload_size(rx, &m), a.size()) << "the first unit's size";
    plait::testing::alloc_fault_set(0, false);
    EXPECT_EQ(plait_payload_size(rx, &m), joined.size());
    plait::testing::alloc_fault_set(1000, false); // only to count the allocations
    const void *p = plait_payload_get(rx, &m);
    EXPECT_EQ(plait::testing::alloc_fault_calls(), 0u) << "no second restore";
    plait::testing::alloc_fault_set(0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, joined.data(), joined.size()), 0);
    EXPECT_EQ(plait_drop(rx, &m), PLAIT_OK);
}

// A new first fragment of a sender purges the sender's incomplete message: the purge
// comes after the header copy, so from the bucket's allocation on it has happened.
TEST_F(AllocSweep, PurgeOnANewMessage)
{
    bytes stale = fuzz::pattern(2000, 4), fresh = fuzz::pattern(2000, 5);
    auto run = [&] {
        auto old = message({{0x40u, 200}, 41}, stale, 1000);
        std::vector<step_result> steps{gather(deliver(old[0].first, old[0].second), false)};
        steps = receive(message({{0x40u, 200}, 51}, fresh, 1000), fresh, steps);
        return steps;
    };
    both(run, first_points(0) + first_points(1) +
                  std::vector<point>{{2, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY}});
    run();
    EXPECT_TRUE(harness::traced_has(3, "(PLAIT) Drop issued while freeing incomplete messages\n"));
    clean_up();
}

// The standby takes over: its first fragment, marked active, purges the incomplete
// message of the old active node (same SAP, same ZEL number).
TEST_F(AllocSweep, FailoverPurge)
{
    bytes stale = fuzz::pattern(2000, 6), fresh = fuzz::pattern(2000, 7);
    auto run = [&] {
        auto old = message({{0x40u, 200}, 61}, stale, 1000, 0, PLAIT_CARD_ACTIVE);
        std::vector<step_result> steps{gather(deliver(old[0].first, old[0].second), false)};
        steps =
            receive(message({{0x140u, 200}, 71}, fresh, 1000, 0, PLAIT_CARD_ACTIVE), fresh, steps);
        return steps;
    };
    both(run, first_points(0) + first_points(1) +
                  std::vector<point>{{2, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY}});
    run();
    EXPECT_TRUE(harness::traced_has(
        3, "(PLAIT) Drop issued while freeing incomplete messages for old active\n"));
    clean_up();
}

TEST_F(AllocSweep, PlainSend)
{
    std::vector<bytes> pieces{fuzz::pattern(PLAIT_MAX_FRAG_DATA + 100, 8)};
    both([&] { return send_receive(pieces, false); },
         std::vector<point>{{0, PLAIT_ERR_NOMEM, NOMEM_IOVECS}, {0, PLAIT_ERR_NOMEM, NOMEM_HDR}} +
             first_points(1) + std::vector<point>{{2, PLAIT_ERR_NOMEM, NOMEM_HDR_COPY}});
}

TEST_F(AllocSweep, CompressedSend)
{
    std::vector<bytes> pieces{compressible(50000, 9), compressible(900, 10)};
    // The compressor, and the copy that joins the two pieces for it, cannot start: no line.
    both([&] { return send_receive(pieces, true); },
         std::vector<point>{{0, PLAIT_ERR_NOMEM, NOMEM_IOVECS},
                            {0, PLAIT_ERR_NOMEM, NOMEM_ZIOVECS},
                            {0, PLAIT_ERR_NOMEM, NOMEM_ZBUF},
                            {0, PLAIT_ERR_ZINIT, nullptr},
                            {0, PLAIT_ERR_ZINIT, nullptr},
                            {0, PLAIT_ERR_NOMEM, NOMEM_HDR}} +
             first_points(1) + restore_points(2));
}

} // namespace
