// Units and zlib: zlib inflates every unit the library writes, and the library restores
// the units that zlib writes at any of its levels, as a sender of zlib's own would.
#include "unit_support.h"

#include <cstring>

#include "codec/units.h"

namespace {

constexpr uint32_t frag = 119968; // the data bytes of one fragment

// Bytes drawn from a 16-letter alphabet at random: they compress, but only by half.
bytes nibble_piece(uint32_t len, uint32_t seed)
{
    bytes b = random_piece(len, seed);
    for (auto &c : b)
        c = static_cast<uint8_t>('a' + (c & 15));
    return b;
}

// The unit compress_join writes of piece, in the sender's buffer when the piece compresses
// into it, else (an empty or one-byte piece) in one with room for zlib's bound.
bytes unit_written(const bytes &piece)
{
    const auto len = static_cast<uint32_t>(piece.size());
    const uint32_t size = len < 16 ? len + 64 : plait_max_compressed_size(len);
    bytes out(size);
    plait_iovec iov{const_cast<uint8_t *>(piece.data()), len};
    uint32_t n = 0;
    EXPECT_EQ(plait::compress_join(&iov, 1, len, size, &n, out.data()), PLAIT_OK) << len;
    out.resize(n);
    return out;
}

struct sized {
    const char *name;
    bytes piece;
};

std::vector<sized> pieces_of_every_kind()
{
    std::vector<sized> all = {
        {"empty", {}},
        {"1 byte", {'x'}},
        {"text", text_piece(300000, 1)},
        {"nibbles", nibble_piece(300000, 2)},
        {"text and random",
         concat({text_piece(90000, 3), random_piece(20000, 4), text_piece(90000, 5)})}};
    for (uint32_t len : {frag - 1, frag, frag + 1, 2 * frag, 3 * frag + 7})
        all.push_back({"around a fragment", text_piece(len, len)});
    all.push_back({"several blocks", nibble_piece(9u << 20, 6)});
    all.push_back({"64 MiB", text_piece(64u << 20, 7)});
    return all;
}

// With one thread, and with several for the pieces large enough for them.
TEST(Interop, ZlibInflatesEveryUnitTheLibraryWrites)
{
    const std::vector<sized> pieces = pieces_of_every_kind();
    for (uint32_t threads : {1u, 4u}) {
        ASSERT_EQ(plait_compression_threads_set(threads), PLAIT_OK);
        for (const auto &p : pieces) {
            const bytes unit = unit_written(p.piece);
            ASSERT_GE(unit.size(), 10u) << p.name;
            EXPECT_EQ(unit[4], 0x78) << p.name;
            EXPECT_EQ(unit[5], 0xDA) << p.name;
            EXPECT_TRUE(zlib_inflate(unit) == p.piece)
                << p.name << ", " << p.piece.size() << ", " << threads << " threads";
        }
    }
    EXPECT_EQ(plait_compression_threads_set(0), PLAIT_OK);
}

// A zlib unit as a sender that compresses each piece on its own writes it.
bytes zlib_unit(const bytes &piece, int level)
{
    z_stream s{};
    EXPECT_EQ(deflateInit(&s, level), Z_OK);
    bytes out(4 + deflateBound(&s, piece.size()));
    s.next_in = const_cast<uint8_t *>(piece.data());
    s.avail_in = static_cast<uInt>(piece.size());
    s.next_out = out.data() + 4;
    s.avail_out = static_cast<uInt>(out.size() - 4);
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    prefix_set(out, static_cast<uint32_t>(piece.size()));
    return out;
}

// Restores payload with units_restore; the result and the bytes.
std::pair<uint32_t, bytes> restored(const bytes &payload)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    const uint32_t r =
        plait::units_restore(payload.data(), static_cast<uint32_t>(payload.size()), &out, &size);
    bytes data(out, out + size);
    plait::mem_free(out);
    return {r, data};
}

TEST(Interop, TheLibraryRestoresUnitsZlibWroteAtEveryLevel)
{
    capture_start();
    const std::vector<bytes> pieces = {bytes(1, 'x'), text_piece(5000, 7),
                                       nibble_piece(2 * frag + 5, 8),
                                       concat({text_piece(40000, 9), random_piece(9000, 10)})};
    for (int level = 1; level <= 9; ++level) {
        bytes payload, joined;
        for (const auto &p : pieces) {
            const bytes unit = zlib_unit(p, level);
            bytes out(p.size());
            EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(),
                                       static_cast<uint32_t>(out.size()), out.data()),
                      PLAIT_OK)
                << "level " << level << ", " << p.size();
            EXPECT_TRUE(out == p) << "level " << level << ", " << p.size();
            payload = concat({payload, unit});
            joined = concat({joined, p});
        }
        const auto [r, data] = restored(payload);
        EXPECT_EQ(r, PLAIT_OK) << "level " << level;
        EXPECT_TRUE(data == joined) << "level " << level;
        uint32_t size = 0;
        EXPECT_EQ(plait::units_declared_size(payload.data(), static_cast<uint32_t>(payload.size()),
                                             &size),
                  PLAIT_OK);
        EXPECT_EQ(size, joined.size());
    }
    EXPECT_TRUE(captured().empty());
}

} // namespace
