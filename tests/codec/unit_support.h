// What the compression tests share: the trace capture, piece makers and unit builders.
#ifndef PLAIT_TEST_UNIT_SUPPORT_H
#define PLAIT_TEST_UNIT_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/compress.h"
#include "mem/alloc.h"
#include "plait_api.h"

using bytes = std::vector<uint8_t>;

struct trace_line {
    int32_t level;
    std::string text;
    bool operator==(const trace_line &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const trace_line &l)
{
    return os << "(" << l.level << ", \"" << l.text << "\")";
}

inline std::vector<trace_line> &captured()
{
    static std::vector<trace_line> lines;
    return lines;
}

inline void capture_logger(int32_t level, const char *text)
{
    captured().push_back({level, text});
}

// Registers the capture once per process, then forgets what it held.
inline void capture_start()
{
    static const int32_t registered = plait_register_logger(capture_logger);
    (void)registered;
    captured().clear();
}

inline const trace_line corrupt_line{PLAIT_LEVEL_ERROR, "(PLAIT): Corrupt compressed data\n"};

inline trace_line error_line(int z)
{
    return {PLAIT_LEVEL_ERROR, "(PLAIT): Decompression error " + std::to_string(z) + "\n"};
}

// Text-like bytes that compress well: words drawn from a small vocabulary.
inline bytes text_piece(uint32_t len, uint32_t seed)
{
    static const char *const words[] = {"fragment ", "bucket ", "relate ", "queue ",
                                        "card ",     "state ",  "zel ",    "payload "};
    std::mt19937 rng(seed);
    bytes b;
    b.reserve(len);
    while (b.size() < len) {
        const std::string w = words[rng() % 8];
        for (char c : w)
            if (b.size() < len)
                b.push_back(static_cast<uint8_t>(c));
    }
    return b;
}

inline bytes random_piece(uint32_t len, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(len);
    for (auto &c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// The unit of a piece as the sender makes it; the piece must compress.
inline bytes unit_make(const bytes &piece)
{
    const auto len = static_cast<uint32_t>(piece.size());
    bytes out(plait_max_compressed_size(len));
    uint32_t n = 0;
    const uint32_t r =
        plait_compress(len, piece.data(), static_cast<uint32_t>(out.size()), &n, out.data());
    EXPECT_EQ(r, PLAIT_OK);
    out.resize(n);
    return out;
}

// A unit made with zlib itself at a chosen level, for pieces the sender would refuse.
inline bytes unit_make_zlib(const bytes &piece, int level)
{
    uLongf n = compressBound(piece.size());
    bytes out(4 + n);
    EXPECT_EQ(compress2(out.data() + 4, &n, piece.data(), piece.size(), level), Z_OK);
    out.resize(4 + n);
    const auto len = static_cast<uint32_t>(piece.size());
    out[0] = static_cast<uint8_t>(len >> 24);
    out[1] = static_cast<uint8_t>(len >> 16);
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    return out;
}

// The piece that zlib itself inflates from the stream after a unit's prefix; the stream
// must take exactly the unit's bytes. Empty on any failure, with the failure reported.
inline bytes zlib_inflate(const bytes &unit)
{
    if (unit.size() < 4) {
        ADD_FAILURE() << "no prefix";
        return {};
    }
    const uint32_t len = (uint32_t{unit[0]} << 24) | (uint32_t{unit[1]} << 16) |
                         (uint32_t{unit[2]} << 8) | uint32_t{unit[3]};
    bytes out(len);
    uLongf out_len = len;
    uLong in_len = unit.size() - 4;
    const int r = uncompress2(out.data(), &out_len, unit.data() + 4, &in_len);
    EXPECT_EQ(r, Z_OK);
    EXPECT_EQ(in_len, unit.size() - 4) << "bytes after the stream";
    EXPECT_EQ(out_len, len) << "the stream's length differs from the prefix";
    if (r != Z_OK || in_len != unit.size() - 4 || out_len != len)
        return {};
    return out;
}

inline void prefix_set(bytes &unit, uint32_t v, size_t at = 0)
{
    unit[at] = static_cast<uint8_t>(v >> 24);
    unit[at + 1] = static_cast<uint8_t>(v >> 16);
    unit[at + 2] = static_cast<uint8_t>(v >> 8);
    unit[at + 3] = static_cast<uint8_t>(v);
}

inline bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A heap copy of exactly the given bytes, so that the sanitizer sees any read past them.
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *p, size_t n)
{
    std::unique_ptr<uint8_t[]> c(new uint8_t[n]);
    std::copy(p, p + n, c.get());
    return c;
}

#endif
