// Access to completed messages whose payload travels compressed: restore, sizes, failures,
// and the lookup with fragments that are not the handle of a message.
#include "reasm_fixture.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

#include "codec/compress.h"

using harness::frag;
using harness::line;

namespace {

using bytes = std::vector<uint8_t>;

const char *const line_lookup = "(PLAIT):Key to find plait bucket";

// Text-like bytes that compress well.
bytes text(uint32_t len, uint32_t seed)
{
    static const char *const words[] = {"fragment ", "bucket ", "relate ", "queue ",
                                        "card ",     "state ",  "zel ",    "payload "};
    std::mt19937 rng(seed);
    bytes out;
    out.reserve(len);
    while (out.size() < len) {
        for (const char *c = words[rng() % 8]; *c != '\0' && out.size() < len; ++c)
            out.push_back(static_cast<uint8_t>(*c));
    }
    return out;
}

// The unit of a piece as a sender makes it.
bytes unit_of(const bytes &piece)
{
    const auto len = static_cast<uint32_t>(piece.size());
    bytes out(plait_max_compressed_size(len));
    uint32_t n = 0;
    EXPECT_EQ(plait_compress(len, piece.data(), static_cast<uint32_t>(out.size()), &n, out.data()),
              PLAIT_OK);
    out.resize(n);
    return out;
}

// The units of the pieces back to back, and the pieces joined.
bytes units_of(const std::vector<bytes> &pieces, bytes *joined)
{
    bytes payload;
    joined->clear();
    for (const bytes &p : pieces) {
        bytes u = unit_of(p);
        payload.insert(payload.end(), u.begin(), u.end());
        joined->insert(joined->end(), p.begin(), p.end());
    }
    return payload;
}

// A compressed message carrying payload, cut into fragments of at most chunk bytes.
std::vector<frag> compressed_frags(const bytes &payload, uint32_t chunk)
{
    const auto len = static_cast<uint32_t>(payload.size());
    uint32_t count = len == 0 ? 1 : (len + chunk - 1) / chunk;
    std::vector<frag> out;
    for (uint32_t i = 0; i < count; ++i) {
        frag f;
        f.flags = PLAIT_FLAG_COMPRESSED;
        f.frag_offset = i * chunk;
        f.total_len = len;
        f.total_frags = count;
        f.is_last = i + 1 == count;
        uint32_t size = std::min(chunk, len - f.frag_offset);
        f.data.assign(payload.begin() + f.frag_offset, payload.begin() + f.frag_offset + size);
        out.push_back(std::move(f));
    }
    return out;
}

// The lines traced after the last lookup line.
std::vector<line> after_lookup()
{
    const auto &all = harness::traced();
    size_t i = all.size();
    while (i > 0 && all[i - 1].text.rfind(line_lookup, 0) != 0)
        --i;
    EXPECT_GT(i, 0u) << "no lookup line";
    return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
}

} // namespace

// Line comparison and printing for the expectations, found by argument lookup.
namespace harness {

static bool operator==(const harness::line &a, const harness::line &b)
{
    return a.level == b.level && a.text == b.text;
}

static std::ostream &operator<<(std::ostream &os, const harness::line &l)
{
    return os << "(" << l.level << ", \"" << l.text << "\")";
}

} // namespace harness

class Access : public Reasm {
  protected:
    // Gathers the fragments in order; the first one's message id becomes the relate id of
    // the others. The records go to *msgs; the result of the last is returned.
    uint32_t gather_all(std::vector<frag> frags, std::vector<tarn_msg> *msgs)
    {
        msgs->assign(frags.size(), tarn_msg{});
        uint32_t rc = 0;
        uint32_t relate = 0;
        for (size_t i = 0; i < frags.size(); ++i) {
            if (i != 0)
                frags[i].relate_id = relate;
            rc = gather(frags[i], &(*msgs)[i]);
            if (i == 0)
                relate = relate_of_first_ = last_msg_id;
            if (i + 1 < frags.size()) {
                EXPECT_EQ(rc, PLAIT_ERR_INCOMPLETE) << "fragment " << i;
            }
        }
        return rc;
    }

    // Gathers a compressed message carrying payload in `frags` fragments of equal size.
    uint32_t gather_payload(const bytes &payload, uint32_t frags, std::vector<tarn_msg> *msgs)
    {
        auto chunk = static_cast<uint32_t>((payload.size() + frags - 1) / frags);
        EXPECT_LE(chunk, PLAIT_MAX_FRAG_DATA);
        auto all = compressed_frags(payload, chunk == 0 ? 1 : chunk);
        EXPECT_EQ(all.size(), frags);
        return gather_all(all, msgs);
    }

    uint32_t relate_of_first_ = 0; // relate id of the last message gather_all began
};

TEST_F(Access, ACompressedMessageIsRestoredOnce)
{
    const struct {
        const char *name;
        uint32_t piece_len;
        uint32_t frags;
    } cases[] = {
        {"one fragment", 20000, 1},
        {"three fragments", 20000, 3},
        {"a large piece over many fragments", 2000000, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes piece = text(c.piece_len, c.piece_len);
        std::vector<tarn_msg> m;
        const bytes unit = unit_of(piece);
        ASSERT_EQ(gather_payload(unit, c.frags, &m), PLAIT_OK);
        tarn_msg &done = m.back();
        plait_stats before;
        plait_stats_get(&before);

        harness::trace_reset();
        EXPECT_EQ(plait_payload_size(rx.q(), &done), c.piece_len);
        auto *p = static_cast<uint8_t *>(plait_payload_get(rx.q(), &done));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bytes(p, p + c.piece_len), piece);
        size_t live = plait::testing::alloc_live();
        EXPECT_EQ(plait_payload_get(rx.q(), &done), p) << "the copy already made";
        EXPECT_EQ(plait_payload_size(rx.q(), &done), c.piece_len);
        EXPECT_EQ(plait::testing::alloc_live(), live) << "no second copy";
        plait_stats after;
        plait_stats_get(&after);
        EXPECT_EQ(after.restored_msgs - before.restored_msgs, 1u) << "counted once";
        EXPECT_EQ(after.restored_in_bytes - before.restored_in_bytes, unit.size());
        EXPECT_EQ(after.restored_out_bytes - before.restored_out_bytes, c.piece_len);
        for (const line &l : harness::traced()) {
            EXPECT_EQ(l.level, 2) << l.text;
        }
        EXPECT_EQ(plait_drop(rx.q(), &done), 0u);
    }
}

TEST_F(Access, CorruptCompressedDataGivesNoPayload)
{
    const bytes a = text(5000, 1), b = text(7000, 2);
    const struct {
        const char *name;
        std::vector<bytes> pieces;
        uint32_t frags;
        bool size_first;
        uint32_t size; // what plait_payload_size reports: the first unit's declared size
    } cases[] = {
        {"one unit, size asked first", {a}, 1, true, 5000},
        {"one unit, payload asked first", {a}, 1, false, 5000},
        {"one unit over two fragments", {a}, 2, false, 5000},
        {"the second of two units", {a, b}, 1, true, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes joined;
        bytes payload = units_of(c.pieces, &joined);
        payload.back() ^= 0x01; // the last byte of the last unit's check value
        std::vector<tarn_msg> m;
        ASSERT_EQ(gather_payload(payload, c.frags, &m), PLAIT_OK);
        tarn_msg &done = m.back();
        if (c.size_first) {
            EXPECT_EQ(plait_payload_size(rx.q(), &done), c.size);
        }
        harness::trace_reset();
        EXPECT_EQ(plait_payload_get(rx.q(), &done), nullptr);
        EXPECT_EQ(after_lookup(),
                  (std::vector<line>{{3, "(PLAIT): Corrupt compressed data\n"},
                                     {3, "(PLAIT):Decompression ERROR.  Status 0x4149000c\n"}}));
        EXPECT_EQ(plait_payload_size(rx.q(), &done), c.size);
        EXPECT_EQ(plait_payload_get(rx.q(), &done), nullptr) << "asked again";
        EXPECT_EQ(ordtab_size(&plait_table), 1u);
        EXPECT_EQ(plait_drop(rx.q(), &done), 0u);
    }
}

// A compressed payload too short for its size prefix has no size and no payload, and
// nothing is read past its bytes (the reassembly buffer is exactly that long).
TEST_F(Access, ACompressedPayloadShorterThanItsPrefixHasNoPayload)
{
    for (uint32_t len : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(len);
        bytes payload(len, 0x00);
        if (len != 0)
            payload.back() = 0x10;
        std::vector<tarn_msg> m;
        ASSERT_EQ(gather_all(compressed_frags(payload, 4), &m), PLAIT_OK);
        EXPECT_EQ(plait_payload_size(rx.q(), &m[0]), 0u);
        EXPECT_EQ(plait_payload_get(rx.q(), &m[0]), nullptr);
        EXPECT_EQ(plait_payload_size(rx.q(), &m[0]), 0u);
        EXPECT_EQ(plait_drop(rx.q(), &m[0]), 0u);
    }
}

// A sender that compresses each piece on its own writes one unit per piece: the receiver
// hands out all pieces joined, and the sum of their sizes.
TEST_F(Access, SeveralUnitsAreRestoredJoined)
{
    const struct {
        const char *name;
        std::vector<bytes> pieces;
        uint32_t frags;
    } cases[] = {
        {"two units, one fragment", {text(3000, 3), text(9000, 4)}, 1},
        {"two units over fragments cut inside them", {text(30000, 5), text(64, 6)}, 3},
        {"three units", {text(4096, 7), bytes(100000, 'z'), bytes(40, 'q')}, 2},
        {"three units over four fragments", {text(500, 9), text(60000, 10), text(500, 11)}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes joined;
        bytes payload = units_of(c.pieces, &joined);
        std::vector<tarn_msg> m;
        ASSERT_EQ(gather_payload(payload, c.frags, &m), PLAIT_OK);
        tarn_msg &done = m.back();
        const auto total = static_cast<uint32_t>(joined.size());
        EXPECT_EQ(plait_payload_size(rx.q(), &done), total);
        auto *p = static_cast<uint8_t *>(plait_payload_get(rx.q(), &done));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bytes(p, p + total), joined);
        EXPECT_EQ(plait_payload_size(rx.q(), &done), total);
        EXPECT_EQ(plait_drop(rx.q(), &done), 0u);
    }
}

// Only the completing fragment is the handle of a message; the fragments before it, and
// those of a message still gathering, find no bucket.
TEST_F(Access, FragmentsThatAreNotTheHandleFindNoBucket)
{
    bytes piece = text(40000, 12);
    auto frags = compressed_frags(unit_of(piece), 2000);
    ASSERT_GE(frags.size(), 3u);
    std::vector<tarn_msg> m;
    std::vector<frag> first_two(frags.begin(), frags.begin() + 2);
    // Still gathering: its records carry their own local ids, not the bucket's 0.
    gather_all(first_two, &m);
    for (tarn_msg &g : m) {
        EXPECT_EQ(plait_payload_get(rx.q(), &g), nullptr);
        EXPECT_EQ(plait_payload_size(rx.q(), &g), 0u);
        EXPECT_EQ(plait_relate_id_get(rx.q(), &g), PLAIT_ERR_NO_BUCKET);
        EXPECT_EQ(plait_msg_id_get(rx.q(), &g), PLAIT_ERR_NO_BUCKET);
    }
    plait_drop(rx.q(), &m[1]);

    ASSERT_EQ(gather_all(frags, &m), PLAIT_OK);
    for (size_t i = 0; i + 1 < m.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plait_payload_get(rx.q(), &m[i]), nullptr);
        EXPECT_EQ(plait_payload_size(rx.q(), &m[i]), 0u);
        EXPECT_EQ(plait_relate_id_get(rx.q(), &m[i]), PLAIT_ERR_NO_BUCKET);
        EXPECT_EQ(plait_msg_id_get(rx.q(), &m[i]), PLAIT_ERR_NO_BUCKET);
    }
    EXPECT_EQ(plait_relate_id_get(rx.q(), &m.back()), relate_of_first_);
    EXPECT_EQ(plait_msg_id_get(rx.q(), &m.back()), last_msg_id);
    plait_bucket *b = bucket_of(m.back());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->decomp_payload, nullptr) << "the other fragments made no copy";
    plait_drop(rx.q(), &m.back());
}

// The decompressed copy cannot be allocated: no payload now, the payload on a later call.
TEST_F(Access, AFailedCopyAllocationIsTriedAgain)
{
    const struct {
        const char *name;
        std::vector<bytes> pieces;
        uint32_t nth; // the allocation of the restore that fails
    } cases[] = {
        {"one unit", {text(8000, 13)}, 1},
        {"two units, the first buffer", {text(8000, 14), text(9000, 15)}, 1},
        // Restoring several units grows the buffer once the first one's part is written.
        {"two units, the grown buffer", {text(8000, 16), text(9000, 17)}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes joined;
        std::vector<tarn_msg> m;
        ASSERT_EQ(gather_payload(units_of(c.pieces, &joined), 1, &m), PLAIT_OK);
        harness::trace_reset();
        plait::testing::alloc_fault_set(c.nth, false);
        EXPECT_EQ(plait_payload_get(rx.q(), &m[0]), nullptr);
        EXPECT_GE(plait::testing::alloc_fault_calls(), c.nth) << "the fault was reached";
        plait::testing::alloc_fault_set(0, false);
        EXPECT_EQ(plait_payload_size(rx.q(), &m[0]), joined.size());
        auto *p = static_cast<uint8_t *>(plait_payload_get(rx.q(), &m[0]));
        EXPECT_NE(p, nullptr) << "a later call restores the payload";
        if (p != nullptr) {
            EXPECT_EQ(bytes(p, p + joined.size()), joined);
        }
        EXPECT_EQ(plait_drop(rx.q(), &m[0]), 0u);
    }
}

// A payload too short for the fixed header: gathering refuses it, the accessors find no
// bucket without reading its header, and plait_drop leaves it to the caller.
TEST_F(Access, APayloadShorterThanTheFixedHeaderHasNoBucket)
{
    for (int64_t cut : {0, 20, 31}) {
        SCOPED_TRACE(cut);
        frag f = compressed_frags(unit_of(text(3000, 18)), 100000)[0];
        f.payload_cut = cut;
        tarn_msg m;
        EXPECT_EQ(gather(f, &m), PLAIT_ERR_NO_PAYLOAD);
        harness::trace_reset();
        EXPECT_EQ(plait_payload_get(rx.q(), &m), nullptr);
        EXPECT_EQ(plait_payload_size(rx.q(), &m), 0u);
        EXPECT_EQ(plait_relate_id_get(rx.q(), &m), PLAIT_ERR_NO_BUCKET);
        EXPECT_EQ(plait_msg_id_get(rx.q(), &m), PLAIT_ERR_NO_BUCKET);
        EXPECT_EQ(plait_drop(rx.q(), &m), PLAIT_ERR_NO_PAYLOAD);
        EXPECT_TRUE(harness::traced_starting(line_lookup).empty()) << "no key was built";
        EXPECT_EQ(tarn_drop(rx.q(), &m), 0) << "still the caller's";
    }
}

// The calls an application makes for one message in a row find it each time, each with
// its lookup line, and find nothing once the message is gone, whichever record dropped it
// and whichever record asks.
TEST_F(Access, AMessageIsFoundUntilItGoes)
{
    const struct {
        const char *name;
        bool drop_by_first; // else by the completing record
    } cases[] = {{"dropped by its completing record", false}, {"dropped by its first", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes data = harness::pattern(3000, 5);
        std::vector<tarn_msg> m;
        ASSERT_EQ(gather_all(harness::message_frags(3000, 1000, 5), &m), PLAIT_OK);
        tarn_msg handle = m.back();
        tarn_msg copy = handle; // a byte copy is as good as the record
        harness::trace_reset();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto *p = static_cast<const uint8_t *>(plait_payload_get(rx.q(), &handle));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(bytes(p, p + 3000), data);
            EXPECT_EQ(plait_payload_size(rx.q(), &copy), 3000u);
            EXPECT_EQ(plait_relate_id_get(rx.q(), &handle), relate_of_first_);
            // A record that is not the handle between two calls for the handle.
            EXPECT_EQ(plait_payload_get(rx.q(), &m[0]), nullptr);
        }
        const auto lookups = harness::traced_starting(line_lookup);
        ASSERT_EQ(lookups.size(), 8u);
        EXPECT_EQ(lookups[0].text, lookups[1].text);
        EXPECT_EQ(lookups[0].text, lookups[4].text);
        EXPECT_EQ(plait_drop(rx.q(), c.drop_by_first ? &m[0] : &handle), PLAIT_OK);
        EXPECT_EQ(plait_payload_get(rx.q(), &handle), nullptr);
        EXPECT_EQ(plait_payload_size(rx.q(), &copy), 0u);
        EXPECT_EQ(plait_relate_id_get(rx.q(), &copy), PLAIT_ERR_NO_BUCKET);
    }
}
