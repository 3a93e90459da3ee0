// Compressed sends as the receiver sees them: one compressed unit of all the pieces,
// flagged in every header and restored whole by the receiver; and the payloads that do
// not compress, which are refused before anything is sent.
#include "sender_fixture.h"

#include <zlib.h>

#include "codec/compress.h"

using harness::traced_has;
using harness::traced_starting;

namespace {

std::string compressed_line(size_t from, uint32_t to)
{
    return "(PLAIT): Message compressed from " + std::to_string(from) + " to " +
           std::to_string(to) + "\n";
}

// The compressed unit of one piece: its length big-endian, then a zlib stream that zlib
// inflates to the piece.
bytes unit_of(const bytes &piece)
{
    const uint32_t len = static_cast<uint32_t>(piece.size());
    bytes out(plait_max_compressed_size(len));
    uint32_t n = 0;
    EXPECT_EQ(plait_compress(len, piece.data(), static_cast<uint32_t>(out.size()), &n, out.data()),
              PLAIT_OK);
    out.resize(n);
    bytes back(len);
    uLongf back_len = len;
    uLong in_len = n - 4;
    EXPECT_EQ(uncompress2(back.data(), &back_len, out.data() + 4, &in_len), Z_OK);
    EXPECT_EQ(in_len, n - 4u);
    EXPECT_TRUE(back == piece) << "zlib does not inflate the unit to its piece";
    return out;
}

} // namespace

// One piece becomes one unit, sent like any payload with the compressed flag in every
// header, and restored by the receiver.
TEST_F(Sender, CompressedPieceArrivesWhole)
{
    struct {
        const char *name;
        bytes piece;
        size_t frags;
    } cases[] = {
        {"shrinks into one fragment", compressible(100000, 1), 1},
        {"still spans fragments", nibbles(400000, 2), 2},
        {"tiny: a size the engine only stores", bytes(20, 'a'), 1},
    };
    ASSERT_EQ(tarn_state_set(tx.q(), 7), 0); // standby: card state 2
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        payload p = payload::of({c.piece});
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.opc_ver = 0x02;
        plait_stats before;
        plait_stats_get(&before);
        ASSERT_EQ(
            plait_send_compressed(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, &attrs),
            PLAIT_OK);
        plait_stats after;
        plait_stats_get(&after);
        auto frags = receive(c.frags);
        EXPECT_TRUE(rx.idle());
        const bytes unit = unit_of(c.piece);
        const uint32_t m = static_cast<uint32_t>(unit.size());
        ASSERT_LT(m, c.piece.size());
        EXPECT_EQ(after.compressed_msgs - before.compressed_msgs, 1u);
        EXPECT_EQ(after.compressed_in_bytes - before.compressed_in_bytes, c.piece.size());
        EXPECT_EQ(after.compressed_out_bytes - before.compressed_out_bytes, m);
        expect_message(frags, m, PLAIT_FLAG_COMPRESSED,
                       c.frags > 1 ? PLAIT_CARD_STANDBY : PLAIT_CARD_NONE, &unit);
        EXPECT_EQ(frags[0].data[4], 0x78);
        EXPECT_EQ(frags[0].data[5], 0xDA);
        EXPECT_TRUE(traced_has(3, compressed_line(c.piece.size(), m)));
        EXPECT_EQ(attrs.iov_count, 2u);
        EXPECT_EQ(attrs.opc_ver, 0x0A);
        EXPECT_EQ(gather(frags), c.piece);
    }
}

// Several pieces (more than the eight a compressed send could once take) are joined into
// one unit, so the receiver restores all of them.
TEST_F(Sender, CompressedPiecesArriveWholeAsOneUnit)
{
    struct {
        const char *name;
        std::vector<bytes> pieces;
    } cases[] = {
        {"three pieces", {compressible(3000, 1), compressible(50000, 2), compressible(7, 3)}},
        {"an empty piece among them", {compressible(3000, 4), {}, compressible(4000, 5)}},
        {"twenty pieces", {}},
        {"twenty pieces across fragments", {}},
    };
    for (uint32_t i = 0; i < 20; ++i) {
        cases[2].pieces.push_back(compressible(1000 + 37 * i, 10 + i));
        cases[3].pieces.push_back(nibbles(20000, 40 + i));
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        payload p = payload::of(c.pieces);
        ASSERT_EQ(
            plait_send_compressed(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, nullptr),
            PLAIT_OK);
        std::vector<fragment> frags = receive(1);
        while (frags.back().is_last == 0 && frags.size() < 8)
            frags.push_back(fragment_read(rx.recv()));
        const uint32_t m = frags[0].total_len;
        expect_message(frags, m, PLAIT_FLAG_COMPRESSED, PLAIT_CARD_NONE);
        EXPECT_EQ(plait_decompressed_size_get(frags[0].data.data()), p.joined.size())
            << "the unit declares the whole payload";
        auto lines = traced_starting("(PLAIT): Message compressed from");
        ASSERT_EQ(lines.size(), 1u) << "one unit";
        EXPECT_EQ(lines[0].text, compressed_line(p.joined.size(), m));
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_TRUE(traced_starting("User_Iovecs").empty()) << "the unit has no empty piece";
        EXPECT_EQ(gather(frags), p.joined);
    }
}

// Payloads that do not compress to less than themselves are refused before anything is
// sent, and the caller's attributes are left alone.
TEST_F(Sender, UncompressiblePayloadIsRefused)
{
    struct {
        const char *name;
        std::vector<bytes> pieces;
    } cases[] = {
        {"one empty piece", {{}}},
        {"only empty pieces", {{}, {}}},
        {"random bytes", {harness::pattern(5000, 9)}},
        {"eight bytes", {bytes(8, 'a')}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        payload p = payload::of(c.pieces);
        tarn_send_attrs attrs{};
        attrs.version = 1;
        EXPECT_EQ(
            plait_send_compressed(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, &attrs),
            PLAIT_ERR_ZBUF);
        EXPECT_TRUE(rx.idle()) << "sent a payload that did not compress";
        EXPECT_EQ(attrs.iov_count, 0u);
        EXPECT_EQ(attrs.opc_ver, 0u);
        EXPECT_TRUE(traced_starting("(PLAIT): Message compressed").empty());
        EXPECT_TRUE(traced_starting("(PLAIT):First fragment").empty());
    }
}

// With no pieces there is nothing to compress: one header-only fragment, flagged.
TEST_F(Sender, CompressedSendOfNoPiecesIsOneFlaggedHeader)
{
    plait_iovec one{nullptr, 0};
    struct {
        const char *name;
        plait_iovec *pieces;
        uint32_t count;
    } cases[] = {
        {"no pieces", &one, 0},
        {"null array", nullptr, 0},
        {"null array, count 3", nullptr, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        ASSERT_EQ(
            plait_send_compressed(tx.q(), rx.addr(), opc, c.pieces, c.count, nullptr, nullptr),
            PLAIT_OK);
        auto frags = receive(1);
        EXPECT_EQ(frags[0].payload_len, PLAIT_HDR_LEN);
        expect_message(frags, 0, PLAIT_FLAG_COMPRESSED, PLAIT_CARD_NONE);
        EXPECT_TRUE(traced_starting("(PLAIT): Message compressed").empty());
        EXPECT_TRUE(traced_has(1, first_line(0, 1, 0, tx.addr().sap)));
        EXPECT_TRUE(traced_has(1, last_line(0, 1, 0, tx.addr().sap)));
        EXPECT_EQ(gather(frags), bytes{});
    }
}
