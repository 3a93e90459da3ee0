// The library end to end between processes: payloads of every size, as one piece and as
// many, compressed and not, sent through plait_send and gathered whole by another process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

namespace {

struct transfer {
    uint32_t len;
    uint32_t pieces; // the payload cut into this many pieces (some of them empty)
    bool compressed;
    bool text; // compressible text rather than random bytes
};

const transfer transfers[] = {
    {0, 0, false, false},
    {1, 1, false, false},
    {PLAIT_MAX_FRAG_DATA - 1, 1, false, false},
    {PLAIT_MAX_FRAG_DATA, 1, false, false},
    {PLAIT_MAX_FRAG_DATA + 1, 1, false, false},
    {1u << 20, 13, false, false},
    {64u << 20, 1, false, false},
    {64u << 20, 40, false, true},
    {100, 1, true, true},
    {1u << 20, 1, true, true},
    {4u << 20, 9, true, true},
    {16u << 20, 1, true, true},
};

constexpr tarn_addr receiver_addr{0x01000000, 500};
constexpr tarn_addr sender_addr{0x40, 501};
constexpr uint32_t opcode = 33;

// Text-like bytes: words from a small vocabulary, so that they compress well.
std::vector<uint8_t> text_like(uint32_t len, uint32_t seed)
{
    static const char *words[] = {"plait ", "fragment ", "bucket ", "header ", "relate ",
                                  "queue ", "payload ",  "trace ",  "sender ", "node:42 "};
    std::vector<uint8_t> out(len);
    uint32_t x = seed * 2654435761u + 7;
    for (uint32_t i = 0; i < len;) {
        x = x * 1103515245u + 12345u;
        const char *w = words[(x >> 16) % 10];
        for (; *w != 0 && i < len; ++w)
            out[i++] = static_cast<uint8_t>(*w);
    }
    return out;
}

std::vector<uint8_t> payload_of(const transfer &t, uint32_t seed)
{
    return t.text ? text_like(t.len, seed) : harness::pattern(t.len, seed);
}

// The payload cut into t.pieces pieces of uneven sizes, with an empty piece among them.
std::vector<plait_iovec> pieces_of(const transfer &t, std::vector<uint8_t> &bytes)
{
    std::vector<plait_iovec> pieces;
    uint32_t at = 0;
    for (uint32_t i = 0; i < t.pieces; ++i) {
        uint32_t left = t.len - at;
        uint32_t size = i + 1 == t.pieces ? left : left / (t.pieces - i) + (i % 3) * 7;
        size = size > left ? left : size;
        if (i == 1 && t.pieces > 2)
            size = 0;
        pieces.push_back({bytes.data() + at, size});
        at += size;
    }
    return pieces;
}

// The receiving process: gathers every transfer in order, checks each payload byte for
// byte, and answers each with a multi-fragment response. 0 when all went well.
int receive_all(const std::function<void()> &ready)
{
    tarn_q q;
    if (tarn_open(receiver_addr, &q) != 0)
        return 10;
    ready();
    std::vector<uint8_t> answer = harness::pattern(3 * PLAIT_MAX_FRAG_DATA, 99);
    uint32_t seed = 1;
    for (const transfer &t : transfers) {
        tarn_msg m;
        uint32_t rc;
        do {
            if (tarn_recv(q, &m, 30000) != 0)
                return 11;
            rc = plait_gather(q, &m, nullptr);
        } while (rc == PLAIT_ERR_INCOMPLETE);
        if (rc != PLAIT_OK) {
            std::fprintf(stderr, "transfer of %u bytes: gather %s\n", t.len, plait_result_name(rc));
            return 12;
        }
        std::vector<uint8_t> want = payload_of(t, seed++);
        const void *got = plait_payload_get(q, &m);
        if (plait_payload_size(q, &m) != t.len ||
            (t.len != 0 && (got == nullptr || std::memcmp(got, want.data(), t.len) != 0))) {
            std::fprintf(stderr, "transfer of %u bytes arrived wrong\n", t.len);
            return 13;
        }
        plait_iovec piece{answer.data(), static_cast<uint32_t>(answer.size())};
        if (plait_send_response(q, &piece, 1, nullptr, &m, nullptr) != PLAIT_OK)
            return 14;
        if (plait_drop(q, &m) != 0)
            return 15;
    }
    if (tarn_live_count(q) != 0 || ordtab_size(&plait_table) != 0)
        return 16;
    tarn_close(q);
    return 0;
}

} // namespace

TEST(Transfer, EverySizeArrivesWholeAndIsAnswered)
{
    e2e::child rx = e2e::child_start(receive_all);
    ASSERT_TRUE(e2e::child_ready(rx));
    harness::queue tx(sender_addr);
    std::vector<uint8_t> answer = harness::pattern(3 * PLAIT_MAX_FRAG_DATA, 99);
    uint32_t seed = 1;
    for (const transfer &t : transfers) {
        SCOPED_TRACE(std::to_string(t.len) + " bytes in " + std::to_string(t.pieces) + " pieces" +
                     (t.compressed ? ", compressed" : ""));
        std::vector<uint8_t> bytes = payload_of(t, seed++);
        std::vector<plait_iovec> pieces = pieces_of(t, bytes);
        plait_iovec *p = pieces.empty() ? nullptr : pieces.data();
        auto n = static_cast<uint32_t>(pieces.size());
        uint32_t rc =
            t.compressed
                ? plait_send_compressed(tx.q(), receiver_addr, opcode, p, n, nullptr, nullptr)
                : plait_send(tx.q(), receiver_addr, opcode, p, n, nullptr, nullptr);
        ASSERT_EQ(rc, PLAIT_OK) << plait_result_name(rc);

        // The answer: three fragments and a bit, gathered here.
        tarn_msg m;
        do {
            m = tx.recv(30000);
            rc = plait_gather(tx.q(), &m, nullptr);
        } while (rc == PLAIT_ERR_INCOMPLETE);
        ASSERT_EQ(rc, PLAIT_OK);
        ASSERT_EQ(plait_payload_size(tx.q(), &m), answer.size());
        EXPECT_EQ(std::memcmp(plait_payload_get(tx.q(), &m), answer.data(), answer.size()), 0);
        EXPECT_EQ(plait_drop(tx.q(), &m), 0u);
    }
    EXPECT_EQ(e2e::child_wait(rx), 0);
    EXPECT_EQ(tarn_live_count(tx.q()), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}
