// The compressed unit: size helpers, compressor, one-unit decompressor, list release.
#include "unit_support.h"

#include <cstring>

#include "codec/zmem.h"

namespace {

class UnitTest : public ::testing::Test {
  protected:
    void SetUp() override { capture_start(); }
};

using UnitSize = UnitTest;
using Compress = UnitTest;
using Decompress = UnitTest;

TEST_F(UnitSize, MaxCompressedSizeAddsFourAndWraps)
{
    const struct {
        uint32_t len, expect;
    } cases[] = {{0, 4},           {1, 5},          {119968, 119972}, {0xFFFFFFFBu, 0xFFFFFFFFu},
                 {0xFFFFFFFCu, 0}, {0xFFFFFFFFu, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(plait_max_compressed_size(c.len), c.expect) << c.len;
}

TEST_F(UnitSize, DecompressedSizeIsBigEndianPrefix)
{
    const uint8_t small[] = {0x00, 0x00, 0x01, 0x00, 0xFF};
    const uint8_t mixed[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(plait_decompressed_size_get(small), 256u);
    EXPECT_EQ(plait_decompressed_size_get(mixed), 0x12345678u);
    EXPECT_EQ(plait_decompressed_size_get(nullptr), 0u);
}

TEST_F(Compress, ZeroBytesMakeLevelNineUnit)
{
    const bytes zeros(512, 0);
    bytes out(516 + 16, 0xAA); // bytes past the given size must stay untouched
    uint32_t n = 0;
    ASSERT_EQ(plait_compress(512, zeros.data(), 516, &n, out.data()), PLAIT_OK);
    const uint8_t head[] = {0x00, 0x00, 0x02, 0x00, 0x78, 0xDA};
    EXPECT_EQ(0, std::memcmp(out.data(), head, sizeof head));
    ASSERT_LT(n, 516u);
    for (size_t i = n; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xAA) << "written past the unit at " << i;

    // The stream is a complete zlib stream of exactly n - 4 bytes.
    bytes back(512, 1);
    uLongf back_len = back.size();
    uLong src_len = n - 4;
    ASSERT_EQ(uncompress2(back.data(), &back_len, out.data() + 4, &src_len), Z_OK);
    EXPECT_EQ(src_len, n - 4);
    EXPECT_EQ(back, zeros);
    EXPECT_TRUE(captured().empty());
}

TEST_F(Compress, EmptyPieceInPrefixOnlyBuffer)
{
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    uint32_t n = 99;
    EXPECT_EQ(plait_compress(0, "", plait_max_compressed_size(0), &n, out), PLAIT_ERR_ZBUF);
    EXPECT_EQ(n, 4u);
    const uint8_t zero[4] = {};
    EXPECT_EQ(0, std::memcmp(out, zero, 4));
    EXPECT_EQ(out[4], 0xEE);
}

// The sender's buffer is the piece length + 4, and no zlib stream is shorter than 8 bytes;
// data that does not compress cannot fit either. The buffer is then full.
TEST_F(Compress, PiecesThatCannotShrinkDoNotFit)
{
    std::vector<bytes> pieces;
    for (uint32_t len = 0; len <= 8; ++len)
        pieces.push_back(bytes(len, 0));
    for (uint32_t len : {9u, 64u, 1000u, 200000u})
        pieces.push_back(random_piece(len, len));
    for (const auto &p : pieces) {
        const auto len = static_cast<uint32_t>(p.size());
        const uint32_t size = plait_max_compressed_size(len);
        bytes out(size);
        uint32_t n = 0;
        EXPECT_EQ(plait_compress(len, p.data(), size, &n, out.data()), PLAIT_ERR_ZBUF) << len;
        EXPECT_EQ(n, size) << len;
        EXPECT_EQ(plait_decompressed_size_get(out.data()), len);
    }
}

// Whatever the size, a piece that zlib at level 9 fits into the sender's buffer fits: the
// engine stores inputs of a few dozen bytes as they are, which never fits, where zlib's
// codes can. The unit inflates back to the piece.
TEST_F(Compress, EverySizeZlibFitsFits)
{
    for (uint32_t len = 1; len <= 400; ++len) {
        const bytes pieces[] = {bytes(len, 'x'), text_piece(len, len), random_piece(len, len),
                                concat({bytes(len / 2, 0), random_piece(len - len / 2, len)})};
        for (const bytes &p : pieces) {
            uLongf zlen = compressBound(len);
            bytes z(zlen);
            ASSERT_EQ(compress2(z.data(), &zlen, p.data(), len, 9), Z_OK);
            const uint32_t size = plait_max_compressed_size(len);
            bytes out(size);
            uint32_t n = 0;
            const uint32_t rc = plait_compress(len, p.data(), size, &n, out.data());
            if (zlen < len)
                ASSERT_EQ(rc, PLAIT_OK) << len << " bytes, zlib takes " << zlen;
            else if (rc != PLAIT_OK)
                continue;
            out.resize(n);
            ASSERT_EQ(zlib_inflate(out), p) << len;
            ASSERT_EQ(out[5], 0xDA) << len;
        }
    }
}

// A stream that ends exactly at the last byte is refused; one byte more accepts it.
TEST_F(Compress, ExactFitIsRefused)
{
    const bytes piece = text_piece(5000, 7);
    const bytes unit = unit_make(piece);
    const auto unit_len = static_cast<uint32_t>(unit.size());
    bytes out(unit_len + 1);
    uint32_t n = 0;
    EXPECT_EQ(plait_compress(5000, piece.data(), unit_len, &n, out.data()), PLAIT_ERR_ZBUF);
    EXPECT_EQ(n, unit_len);
    EXPECT_EQ(plait_compress(5000, piece.data(), unit_len + 1, &n, out.data()), PLAIT_OK);
    EXPECT_EQ(n, unit_len);
    out.resize(n);
    EXPECT_EQ(out, unit);
}

TEST_F(Compress, BufferBelowPrefixIsNotTouched)
{
    for (uint32_t size = 0; size < 4; ++size) {
        auto out = exact_copy(reinterpret_cast<const uint8_t *>("\xEE\xEE\xEE\xEE"), 4);
        uint32_t n = 99;
        EXPECT_EQ(plait_compress(10, "0123456789", size, &n, out.get()), PLAIT_ERR_ZBUF);
        EXPECT_EQ(n, 0u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], 0xEE) << size;
    }
}

// zlib refuses a null input with a length; a full buffer still wins over that.
TEST_F(Compress, RefusedInputIsDataErrorUnlessBufferFull)
{
    bytes out(64);
    uint32_t n = 0;
    EXPECT_EQ(plait_compress(10, nullptr, 64, &n, out.data()), PLAIT_ERR_ZDATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(plait_decompressed_size_get(out.data()), 10u);
    EXPECT_EQ(plait_compress(10, nullptr, 4, &n, out.data()), PLAIT_ERR_ZBUF);
    EXPECT_EQ(n, 4u);
}

// A unit is one zlib stream of exactly the bytes after its prefix, with the header 78 DA,
// which zlib inflates to the piece; the same piece gives the same unit, whatever an
// earlier compressor left in the memory that the next one is handed.
TEST_F(Compress, UnitIsOneZlibStreamWithLevelNineHeader)
{
    const std::vector<bytes> pieces = {
        bytes(512, 0), text_piece(1000, 1), text_piece(70000, 2), text_piece(300000, 3),
        concat({text_piece(5000, 4), random_piece(3000, 5), text_piece(5000, 6)})};
    std::vector<bytes> first;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            constexpr size_t dirty_len = size_t{4} << 20;
            void *dirty = plait::mem_alloc(dirty_len);
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0x55 * round + 1, dirty_len);
            plait::mem_free(dirty);
            const bytes unit = unit_make(pieces[i]);
            ASSERT_GT(unit.size(), 6u);
            EXPECT_EQ(unit[4], 0x78);
            EXPECT_EQ(unit[5], 0xDA);
            EXPECT_EQ(zlib_inflate(unit), pieces[i]) << "round " << round << ", piece " << i;
            if (round == 0)
                first.push_back(unit);
            else
                EXPECT_TRUE(unit == first[i]) << "round " << round << ", piece " << i;
        }
    }
    EXPECT_TRUE(captured().empty());
}

// The compressor's memory is the library's: when it cannot be had, compressing fails with
// PLAIT_ERR_ZINIT, writes no line and no output length, leaks nothing, and works after;
// so does the copy that joins several pieces.
TEST_F(Compress, OutOfMemoryIsZinitWithoutLine)
{
    const bytes a = text_piece(20000, 8), b = text_piece(3000, 9);
    const bytes joined = concat({a, b});
    const std::vector<plait_iovec> one{{const_cast<uint8_t *>(a.data()), 20000}};
    const std::vector<plait_iovec> two{{const_cast<uint8_t *>(a.data()), 20000},
                                       {const_cast<uint8_t *>(b.data()), 3000}};
    const size_t live = plait::testing::alloc_live();
    for (const auto *pieces : {&one, &two}) {
        const uint32_t total = pieces->size() == 1 ? 20000 : 23000;
        bytes out(plait_max_compressed_size(total));
        for (bool sticky : {false, true}) {
            uint32_t nth = 1;
            for (;; ++nth) {
                ASSERT_LT(nth, 20u);
                capture_start();
                plait::testing::alloc_fault_set(nth, sticky);
                uint32_t n = 99;
                const uint32_t r =
                    plait::compress_join(pieces->data(), static_cast<uint32_t>(pieces->size()),
                                         total, static_cast<uint32_t>(out.size()), &n, out.data());
                plait::testing::alloc_fault_set(0, false);
                EXPECT_EQ(plait::testing::alloc_live(), live) << nth;
                if (r == PLAIT_OK)
                    break;
                EXPECT_EQ(r, PLAIT_ERR_ZINIT) << nth;
                EXPECT_EQ(n, 99u) << nth;
                EXPECT_TRUE(captured().empty()) << nth;
            }
            EXPECT_EQ(nth, pieces->size() == 1 ? 2u : 3u) << "the compressor, then the copy";
        }
    }
    EXPECT_EQ(zlib_inflate(unit_make(joined)), joined);
}

// Every level makes a unit of the same format; a level outside 1 to 12 is refused and
// leaves the one in force.
TEST_F(Compress, EveryLevelMakesTheSameFormat)
{
    const bytes piece = text_piece(50000, 10);
    for (uint32_t level = 1; level <= 12; ++level) {
        ASSERT_EQ(plait_compression_level_set(level), PLAIT_OK);
        const bytes unit = unit_make(piece);
        ASSERT_GT(unit.size(), 6u);
        EXPECT_EQ(unit[5], 0xDA) << level;
        EXPECT_EQ(zlib_inflate(unit), piece) << level;
    }
    const bytes at12 = unit_make(piece);
    EXPECT_EQ(plait_compression_level_set(0), PLAIT_ERR_ZINIT);
    EXPECT_EQ(plait_compression_level_set(13), PLAIT_ERR_ZINIT);
    EXPECT_TRUE(unit_make(piece) == at12);
    ASSERT_EQ(plait_compression_level_set(6), PLAIT_OK);
}

// An arena carves its one block in order, aligned, gives a request beyond it a block of
// its own, and frees its block when it goes; a block it could not have is asked again.
TEST_F(Compress, ArenaCarvesOneBlock)
{
    const size_t live = plait::testing::alloc_live();
    {
        plait::zarena arena(1024);
        plait::testing::alloc_fault_set(1000, false); // only to count the allocations
        auto *a = static_cast<uint8_t *>(arena.take(100));
        auto *b = static_cast<uint8_t *>(arena.take(900));
        EXPECT_EQ(plait::testing::alloc_fault_calls(), 1u) << "one block for both";
        auto *c = static_cast<uint8_t *>(arena.take(100)); // beyond the block
        EXPECT_EQ(plait::testing::alloc_fault_calls(), 2u);
        plait::testing::alloc_fault_set(0, false);
        ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
        EXPECT_GE(b, a + 100);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
        std::memset(a, 1, 100);
        std::memset(b, 2, 900);
        std::memset(c, 3, 100);
        EXPECT_EQ(a[99], 1);
        arena.give(a);
        arena.give(b);
        arena.give(c);
        EXPECT_EQ(plait::testing::alloc_live(), live + 1) << "the block stays with the arena";
    }
    EXPECT_EQ(plait::testing::alloc_live(), live);
    {
        plait::zarena arena(1024);
        plait::testing::alloc_fault_set(1, false);
        EXPECT_EQ(arena.take(8), nullptr);
        plait::testing::alloc_fault_set(0, false);
        EXPECT_NE(arena.take(8), nullptr);
    }
    EXPECT_EQ(plait::testing::alloc_live(), live);
    {
        plait::zarena fixed(1024, false); // refuses beyond its block rather than spill
        EXPECT_NE(fixed.take(1000), nullptr);
        plait::testing::alloc_fault_set(1000, false);
        EXPECT_EQ(fixed.take(100), nullptr);
        EXPECT_EQ(plait::testing::alloc_fault_calls(), 0u);
        plait::testing::alloc_fault_set(0, false);
    }
    EXPECT_EQ(plait::testing::alloc_live(), live);
}

TEST_F(Decompress, RoundTripRestoresPiece)
{
    std::vector<bytes> pieces = {bytes(64, 0), bytes(512, 0), text_piece(1000, 1),
                                 text_piece(300000, 2), bytes(3u << 20, 'x')};
    for (const auto &p : pieces) {
        const bytes unit = unit_make(p);
        const uint32_t size = plait_decompressed_size_get(unit.data());
        ASSERT_EQ(size, p.size());
        bytes out(size);
        auto in = exact_copy(unit.data(), unit.size());
        EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), in.get(), size, out.data()),
                  PLAIT_OK);
        EXPECT_EQ(out, p) << p.size();
    }
    EXPECT_TRUE(captured().empty());
}

TEST_F(Decompress, OnlyFirstStreamOfInputCounts)
{
    const bytes first = text_piece(2000, 3);
    const bytes unit = concat({unit_make(first), unit_make(text_piece(4000, 4))});
    bytes out(first.size());
    EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(),
                               static_cast<uint32_t>(out.size()), out.data()),
              PLAIT_OK);
    EXPECT_EQ(out, first);
    EXPECT_TRUE(captured().empty());
}

// A stream that ends early succeeds and leaves the rest of the buffer as it was.
TEST_F(Decompress, ShortStreamLeavesRestOfBuffer)
{
    const bytes piece = text_piece(700, 5);
    const bytes unit = unit_make(piece);
    bytes out(1000, 0x5A);
    EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(), 1000, out.data()),
              PLAIT_OK);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 700, out.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Every cut through the stream, down to the bare prefix, runs out of input (-5).
TEST_F(Decompress, CutShortUnitFailsWithBufError)
{
    const bytes piece = text_piece(3000, 6);
    const bytes unit = unit_make(piece);
    for (size_t len = 4; len < unit.size(); ++len) {
        capture_start();
        auto in = exact_copy(unit.data(), len);
        bytes out(piece.size());
        EXPECT_EQ(plait_decompress(static_cast<uint32_t>(len), in.get(),
                                   static_cast<uint32_t>(out.size()), out.data()),
                  PLAIT_ERR_ZDATA)
            << len;
        EXPECT_EQ(captured(), std::vector<trace_line>{error_line(Z_BUF_ERROR)}) << len;
    }
}

TEST_F(Decompress, OutputSmallerThanStreamFails)
{
    const bytes piece = text_piece(3000, 8);
    const bytes unit = unit_make(piece);
    bytes out(piece.size() - 1);
    EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(),
                               static_cast<uint32_t>(out.size()), out.data()),
              PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{error_line(Z_BUF_ERROR)});
}

TEST_F(Decompress, AlteredChecksumIsCorrupt)
{
    const bytes piece = text_piece(3000, 9);
    bytes unit = unit_make(piece);
    unit.back() ^= 0x01;
    bytes out(piece.size());
    EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(),
                               static_cast<uint32_t>(out.size()), out.data()),
              PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
}

TEST_F(Decompress, WrongStreamHeaderIsCorrupt)
{
    bytes unit = unit_make(text_piece(100, 10));
    unit[4] = 0x79; // not deflate with a 32K window, and the header check fails
    bytes out(100);
    EXPECT_EQ(plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(), 100, out.data()),
              PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
}

// A header that asks for a preset dictionary: zlib says Z_NEED_DICT (2).
TEST_F(Decompress, DictionaryStreamFailsWithItsResult)
{
    const uint8_t unit[] = {0, 0, 0, 16, 0x78, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x4B, 0x04, 0x00};
    bytes out(16);
    EXPECT_EQ(plait_decompress(sizeof unit, unit, 16, out.data()), PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{error_line(Z_NEED_DICT)});
}

// The decompressor's memory is the library's: when it cannot be had the decompressor does
// not start, PLAIT_ERR_ZINIT without a line; zlib's, which only a bad unit needs, is
// PLAIT_ERR_ZINIT when its stream cannot start and PLAIT_ERR_NOMEM with its line when its
// window cannot be had. Nothing leaks, and the same unit then gives its own result.
TEST_F(Decompress, OutOfMemoryIsZinitOrNoMem)
{
    const bytes piece = text_piece(20000, 9);
    const bytes good = unit_make(piece);
    const bytes cut(good.begin(), good.begin() + good.size() / 2); // inflating needs a window
    const trace_line nomem{PLAIT_LEVEL_ERROR, "(PLAIT): Out of memory while decompressing\n"};
    const struct {
        const bytes &unit;
        std::vector<uint32_t> results; // for the 1st, 2nd, ... allocation failing
        std::vector<std::vector<trace_line>> lines;
    } cases[] = {
        {good, {PLAIT_ERR_ZINIT, PLAIT_OK}, {{}, {}}},
        {cut,
         {PLAIT_ERR_ZINIT, PLAIT_ERR_ZINIT, PLAIT_ERR_NOMEM, PLAIT_ERR_ZDATA},
         {{}, {}, {nomem}, {error_line(Z_BUF_ERROR)}}},
    };
    const size_t live = plait::testing::alloc_live();
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.results.size(); ++i) {
            bytes out(piece.size());
            capture_start();
            plait::testing::alloc_fault_set(static_cast<uint32_t>(i + 1), false);
            const uint32_t r = plait_decompress(static_cast<uint32_t>(c.unit.size()), c.unit.data(),
                                                static_cast<uint32_t>(out.size()), out.data());
            plait::testing::alloc_fault_set(0, false);
            EXPECT_EQ(r, c.results[i]) << c.unit.size() << ", allocation " << i + 1;
            EXPECT_EQ(captured(), c.lines[i]) << c.unit.size() << ", allocation " << i + 1;
            EXPECT_EQ(plait::testing::alloc_live(), live);
            if (r == PLAIT_OK) {
                EXPECT_EQ(out, piece);
            }
        }
    }
}

// Without a whole prefix nothing may be read: the input is an exact heap block.
TEST_F(Decompress, UnitShorterThanPrefixIsCorrupt)
{
    for (uint32_t len = 0; len < 4; ++len) {
        capture_start();
        auto in = exact_copy(reinterpret_cast<const uint8_t *>("\x78\xDA\x78"), len);
        uint8_t out[4] = {};
        EXPECT_EQ(plait_decompress(len, in.get(), sizeof out, out), PLAIT_ERR_ZDATA) << len;
        EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line}) << len;
    }
    capture_start();
    uint8_t out[4] = {};
    EXPECT_EQ(plait_decompress(0, nullptr, sizeof out, out), PLAIT_ERR_ZDATA);
    EXPECT_EQ(captured(), std::vector<trace_line>{corrupt_line});
}

class FreeIovecsList : public UnitTest {
  protected:
    // A list of three records: two buffers and a null base, len fields left as garbage.
    plait_iovec *list_make()
    {
        auto *list = static_cast<plait_iovec *>(plait::mem_alloc(3 * sizeof(plait_iovec)));
        list[0] = {plait::mem_alloc(16), 0xDEADBEEF};
        list[1] = {nullptr, 12};
        list[2] = {plait::mem_alloc(1), 0};
        return list;
    }
};

TEST_F(FreeIovecsList, FreesBuffersThenList)
{
    const size_t before = plait::testing::alloc_live();
    plait_free_iovecs(list_make(), 3);
    EXPECT_EQ(plait::testing::alloc_live(), before);
}

TEST_F(FreeIovecsList, CountZeroFreesOnlyList)
{
    const size_t before = plait::testing::alloc_live();
    plait_iovec *list = list_make();
    void *b0 = list[0].base;
    void *b2 = list[2].base;
    plait_free_iovecs(list, 0);
    EXPECT_EQ(plait::testing::alloc_live(), before + 2);
    plait::mem_free(b0);
    plait::mem_free(b2);
}

TEST_F(FreeIovecsList, NullListFreesNothing)
{
    const size_t before = plait::testing::alloc_live();
    plait_free_iovecs(nullptr, 3);
    plait_free_iovecs(nullptr, 0);
    EXPECT_EQ(plait::testing::alloc_live(), before);
}

} // namespace
