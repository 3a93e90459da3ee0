// Tests of the aligned TLV array readers and writer: sizes and counts of well-formed
// arrays, every truncation of them, malformed headers, and the writer's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tlv.h"
#include "tlv_test.h"

namespace {

using bytes = std::vector<unsigned char>;

// Type and value as a caller hands them to the writer. The length is not kept apart: it is
// value.size(), without pad.
struct entry {
    uint16_t type;
    std::string value;
};

struct array_case {
    const char *name;
    std::vector<entry> entries;
    // Left empty when wire_of() is to build it. That cannot be mistaken for an array of no
    // entries, whose wire form still has its four header bytes.
    bytes wire; // the array as it travels
};

const std::vector<array_case> &cases()
{
    // All numbers are 16 bits, high byte first: count and body length, then type and length before
    // each value. Pad counts in the body length but not in the entry's own. So "abcde" has length
    // 5, while the body is 4 + 5 = 9 rounded up to 12.
    static const std::vector<array_case> all = {
        {"empty", {}, {0, 0, 0, 0}},
        {"one entry of 0 bytes", {{0x0102, ""}}, {0, 1, 0, 4, 1, 2, 0, 0}},
        {"one entry of 1 byte", {{7, "a"}}, {0, 1, 0, 8, 0, 7, 0, 1, 'a', 0, 0, 0}},
        {"one entry of 3 bytes", {{7, "abc"}}, {0, 1, 0, 8, 0, 7, 0, 3, 'a', 'b', 'c', 0}},
        {"one entry of 4 bytes", {{7, "abcd"}}, {0, 1, 0, 8, 0, 7, 0, 4, 'a', 'b', 'c', 'd'}},
        {"one entry of 5 bytes",
         {{0xFFFF, "abcde"}},
         {0, 1, 0, 12, 0xFF, 0xFF, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {"several entries",
         {{1, ""}, {2, "x"}, {3, "wxyz"}, {4, "12345"}, {0x0A0B, std::string(300, 'q')}},
         {}},
    };
    return all;
}

// The wire form of a case, built by hand (the writer is checked against it).
bytes wire_of(const array_case &c)
{
    if (!c.wire.empty())
        return c.wire;
    bytes body;
    for (const entry &e : c.entries) {
        body.push_back(static_cast<unsigned char>(e.type >> 8));
        body.push_back(static_cast<unsigned char>(e.type));
        body.push_back(static_cast<unsigned char>(e.value.size() >> 8));
        body.push_back(static_cast<unsigned char>(e.value.size()));
        body.insert(body.end(), e.value.begin(), e.value.end());
        // Padding by the size of the whole body works because each entry starts on a multiple of
        // 4. For "x" the body grows by 4 + 1 bytes and then by three zeros, 8 in all.
        while (body.size() % 4)
            body.push_back(0);
    }
    // The high byte of the count is fixed at 0, so a case built here must have fewer than 256
    // entries. The body of "several entries" is 4 + 8 + 8 + 12 + 304 = 336 bytes, 0x0150, which
    // puts both bytes of the body length to use.
    bytes out = {0, static_cast<unsigned char>(c.entries.size()),
                 static_cast<unsigned char>(body.size() >> 8),
                 static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A heap copy of exactly n bytes, so that the sanitizer build catches any read past it.
std::unique_ptr<unsigned char[]> exact_copy(const bytes &b, size_t n)
{
    // n may be 0, which still gives a pointer that is not null, so a refusal at length 0 is not
    // the null check at work. n must not exceed b.size().
    std::unique_ptr<unsigned char[]> p(new unsigned char[n]);
    std::memcpy(p.get(), b.data(), n);
    return p;
}

// Fault settings belong to no array and outlast a call, so they are cleared on both sides of each
// test. A sticky one left behind would otherwise change the results of the tests that follow.
class Tlv : public ::testing::Test {
  protected:
    void SetUp() override { tlv_fault_clear_all(); }
    void TearDown() override { tlv_fault_clear_all(); }
};

TEST_F(Tlv, WellFormedArraysReportSizeCountAndEntries)
{
    for (const array_case &c : cases()) {
        SCOPED_TRACE(c.name);
        const bytes w = wire_of(c);
        const uint32_t size = static_cast<uint32_t>(w.size());
        auto a = exact_copy(w, w.size());
        EXPECT_EQ(tlv_aligned_array_size_get(a.get(), 1), size);
        EXPECT_EQ(tlv_aligned_array_get_num_tlvs(a.get(), 1), c.entries.size());
        // A larger avail must not change the answer: the size comes from the array's own header.
        // UINT32_MAX also shows that no sum with avail overflows. It claims far more than roomy
        // holds, so the reader has to stop at the end of the array.
        for (uint32_t avail : {size, size + 100, UINT32_MAX}) {
            uint32_t out = 0xDEAD;
            bytes roomy = w;
            roomy.resize(size + 100, 0xEE);
            // With the exact size the exact heap copy is read, so that one byte too many is
            // caught. The others read the copy with 0xEE after the array.
            const void *arr = avail == size ? static_cast<const void *>(a.get()) : roomy.data();
            ASSERT_EQ(tlv_aligned_array_size_get_bounded(arr, avail, 1, &out), 0) << avail;
            EXPECT_EQ(out, size);
            ASSERT_EQ(tlv_aligned_array_get_num_tlvs_bounded(arr, avail, 1, &out), 0);
            EXPECT_EQ(out, c.entries.size());
        }
        for (uint32_t i = 0; i < c.entries.size(); ++i) {
            uint16_t type = 0, len = 0;
            const void *value = nullptr;
            ASSERT_EQ(tlv_aligned_array_entry_get(a.get(), size, 1, i, &type, &value, &len), 0);
            EXPECT_EQ(type, c.entries[i].type);
            // This has to stop the test on a mismatch, because the next line reads len bytes from
            // value.
            ASSERT_EQ(len, c.entries[i].value.size());
            EXPECT_EQ(std::string(static_cast<const char *>(value), len), c.entries[i].value);
        }
        // Indexes start at 0, so the count itself is the first one out of range. For the empty
        // array that is index 0.
        EXPECT_EQ(tlv_aligned_array_entry_get(a.get(), size, 1,
                                              static_cast<uint32_t>(c.entries.size()), nullptr,
                                              nullptr, nullptr),
                  -1);
    }
}

TEST_F(Tlv, WriterProducesTheWireForm)
{
    for (const array_case &c : cases()) {
        SCOPED_TRACE(c.name);
        const bytes w = wire_of(c);
        // Eight bytes past cap keep the filler and show any write beyond it. Within cap the filler
        // makes sure that the writer sets the pad bytes to zero itself.
        bytes buf(w.size() + 8, 0xEE);
        const uint32_t cap = static_cast<uint32_t>(w.size());
        ASSERT_EQ(tlv_aligned_array_init(buf.data(), cap, 1), 0);
        // The entries go in one by one, each append updating the header that init wrote. An empty
        // value is passed as null, which is accepted as long as the length is 0.
        for (const entry &e : c.entries)
            ASSERT_EQ(tlv_aligned_array_append(buf.data(), cap, 1, e.type,
                                               e.value.empty() ? nullptr : e.value.data(),
                                               static_cast<uint16_t>(e.value.size())),
                      0);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + cap), w);
        for (size_t i = cap; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "wrote past cap at " << i;
        // Full: one more entry, even an empty one, is refused and changes nothing.
        bytes before = buf;
        EXPECT_EQ(tlv_aligned_array_append(buf.data(), cap, 1, 9, nullptr, 0), -1);
        EXPECT_EQ(buf, before);
    }
}

// Every length short of the whole array is refused by the bounded readers, which never
// read past what they are given.
TEST_F(Tlv, EveryTruncationIsRefused)
{
    for (const array_case &c : cases()) {
        SCOPED_TRACE(c.name);
        const bytes w = wire_of(c);
        // Below 4 bytes the header itself is cut; from 4 on the header is whole but promises more
        // body than avail leaves.
        for (size_t avail = 0; avail < w.size(); ++avail) {
            SCOPED_TRACE("avail " + std::to_string(avail));
            auto a = exact_copy(w, avail);
            uint32_t out = 0xDEAD;
            const auto n = static_cast<uint32_t>(avail);
            EXPECT_EQ(tlv_aligned_array_size_get_bounded(a.get(), n, 1, &out), -1);
            EXPECT_EQ(tlv_aligned_array_get_num_tlvs_bounded(a.get(), n, 1, &out), -1);
            EXPECT_EQ(out, 0xDEADu);
            // Entry 0 is refused even where it is all there. Of "several entries", 8 bytes hold
            // the header and the whole first entry, but the array has to be complete before any
            // entry is given out.
            EXPECT_EQ(tlv_aligned_array_entry_get(a.get(), n, 1, 0, nullptr, nullptr, nullptr), -1);
        }
    }
}

struct malformed_case {
    const char *name;
    bytes wire;
};

TEST_F(Tlv, MalformedArraysAreRefused)
{
    // Each array breaks the agreement between count, body length and entries. In "value runs past
    // the body" all 9 value bytes are present, but the body length of 8 leaves only 4 after the
    // entry header, so entries must be checked against the body and not just against the bytes
    // given.
    const malformed_case bad[] = {
        {"count without entries", {0, 1, 0, 0}},
        {"count above the entries", {0, 2, 0, 4, 0, 1, 0, 0}},
        {"count below the entries", {0, 1, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0}},
        {"entries without count", {0, 0, 0, 4, 0, 1, 0, 0}},
        {"body_len not a multiple of 4", {0, 1, 0, 5, 0, 1, 0, 1, 'a', 0, 0, 0}},
        {"body_len ending inside an entry header", {0, 2, 0, 5, 0, 1, 0, 0, 0}},
        {"value runs past the body", {0, 1, 0, 8, 0, 1, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}},
        {"pad runs past the body", {0, 1, 0, 8, 0, 1, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"body_len past the bytes", {0, 1, 0, 12, 0, 1, 0, 0}},
        {"body_len at its limit", {0, 0, 0xFF, 0xFF}},
    };
    for (const malformed_case &c : bad) {
        SCOPED_TRACE(c.name);
        auto a = exact_copy(c.wire, c.wire.size());
        const auto n = static_cast<uint32_t>(c.wire.size());
        uint32_t out = 0xDEAD;
        EXPECT_EQ(tlv_aligned_array_size_get_bounded(a.get(), n, 1, &out), -1);
        EXPECT_EQ(tlv_aligned_array_get_num_tlvs_bounded(a.get(), n, 1, &out), -1);
        EXPECT_EQ(out, 0xDEADu);
        EXPECT_EQ(tlv_aligned_array_entry_get(a.get(), n, 1, 0, nullptr, nullptr, nullptr), -1);
    }
    // The unbounded readers trust the header as it stands.
    const bytes lying = {0x12, 0x34, 0x01, 0x00};
    // Only the four header bytes exist here. The size is 4 + 256 = 260 without a look at any
    // entry, so a caller needs to know beforehand that the header is right.
    EXPECT_EQ(tlv_aligned_array_size_get(lying.data(), 1), 4u + 0x100u);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs(lying.data(), 1), 0x1234u);
}

TEST_F(Tlv, PadBytesAreNotLookedAt)
{
    // The writer pads with zeros, but readers accept anything there: the entry has length 1, and
    // the three bytes after 'a' are skipped.
    const bytes w = {0, 1, 0, 8, 0, 7, 0, 1, 'a', 0xAA, 0xBB, 0xCC};
    uint32_t out = 0;
    ASSERT_EQ(tlv_aligned_array_size_get_bounded(w.data(), 12, 1, &out), 0);
    EXPECT_EQ(out, 12u);
}

TEST_F(Tlv, UndefinedAlignmentAndNullArgumentsFail)
{
    const bytes empty = {0, 0, 0, 0};
    const bytes one = {0, 1, 0, 4, 0, 1, 0, 0};
    // The argument is a selector and not a number of bytes: 1 gives padding to 4, while 4 itself
    // is refused.
    for (int align : {0, 2, 4, -1}) {
        SCOPED_TRACE("align " + std::to_string(align));
        uint32_t out = 0xDEAD;
        EXPECT_EQ(tlv_aligned_array_size_get(one.data(), align), 0u);
        // A count of 0 is also the true answer for an empty array, so the array with one entry is
        // needed to show the failure. A size of 0 is clear by itself, as the smallest array takes
        // 4 bytes.
        EXPECT_EQ(tlv_aligned_array_get_num_tlvs(one.data(), align), 0u);
        EXPECT_EQ(tlv_aligned_array_size_get_bounded(empty.data(), 4, align, &out), -1);
        EXPECT_EQ(tlv_aligned_array_get_num_tlvs_bounded(empty.data(), 4, align, &out), -1);
        EXPECT_EQ(out, 0xDEADu);
        EXPECT_EQ(tlv_aligned_array_entry_get(one.data(), 8, align, 0, nullptr, nullptr, nullptr),
                  -1);
        bytes buf(16, 0xEE);
        EXPECT_EQ(tlv_aligned_array_init(buf.data(), 16, align), -1);
        EXPECT_EQ(buf, bytes(16, 0xEE));
        // Makes a valid empty array, so that the alignment is the only reason left for append to
        // refuse. The 0xEE filler would be refused as a header anyway.
        std::memset(buf.data(), 0, 4);
        EXPECT_EQ(tlv_aligned_array_append(buf.data(), 16, align, 1, nullptr, 0), -1);
    }
    uint32_t out = 0;
    EXPECT_EQ(tlv_aligned_array_size_get(nullptr, 1), 0u);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs(nullptr, 1), 0u);
    EXPECT_EQ(tlv_aligned_array_size_get_bounded(nullptr, 100, 1, &out), -1);
    EXPECT_EQ(tlv_aligned_array_size_get_bounded(empty.data(), 4, 1, nullptr), -1);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs_bounded(empty.data(), 4, 1, nullptr), -1);
    EXPECT_EQ(tlv_aligned_array_init(nullptr, 4, 1), -1);
    EXPECT_EQ(tlv_aligned_array_append(nullptr, 4, 1, 1, nullptr, 0), -1);
    EXPECT_EQ(tlv_aligned_array_entry_get(nullptr, 8, 1, 0, nullptr, nullptr, nullptr), -1);
}

TEST_F(Tlv, WriterRefusesWhatDoesNotFit)
{
    // More than the largest array, 4 + 65532 bytes, so that in the second half the 16-bit body
    // length is the limit and not cap.
    bytes buf(70000, 0);
    unsigned char *b = buf.data();
    // Room for the header only.
    EXPECT_EQ(tlv_aligned_array_init(b, 3, 1), -1);
    ASSERT_EQ(tlv_aligned_array_init(b, 4, 1), 0);
    EXPECT_EQ(tlv_aligned_array_append(b, 4, 1, 1, nullptr, 0), -1);
    // cap is given anew with each call and not stored in the array, so the same buffer takes the
    // entry once cap covers 4 + 4 bytes.
    EXPECT_EQ(tlv_aligned_array_append(b, 8, 1, 1, nullptr, 0), 0);
    // A value of 5 bytes takes 12 with its header and pad: 19 bytes of cap is one short.
    EXPECT_EQ(tlv_aligned_array_append(b, 19, 1, 2, "abcde", 5), -1);
    EXPECT_EQ(tlv_aligned_array_append(b, 20, 1, 2, "abcde", 5), 0);
    // A value without bytes to take it from.
    EXPECT_EQ(tlv_aligned_array_append(b, 100, 1, 3, nullptr, 1), -1);
    uint32_t out = 0;
    ASSERT_EQ(tlv_aligned_array_get_num_tlvs_bounded(b, 20, 1, &out), 0);
    // Two appends succeeded; the refused ones did not touch the count.
    EXPECT_EQ(out, 2u);

    // The body's 16-bit length: one entry of 65528 bytes fills it to 65532 exactly.
    std::string big(65535, 'z');
    const uint32_t cap = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(tlv_aligned_array_init(b, cap, 1), 0);
    // 65535 rounds up to 65536, which would wrap to 0 in 16 bits, so the sum must be made in a
    // wider type. 65529 rounds up to 65532 and with its header makes 65536, one more than the
    // field can hold.
    EXPECT_EQ(tlv_aligned_array_append(b, cap, 1, 1, big.data(), 65535), -1);
    EXPECT_EQ(tlv_aligned_array_append(b, cap, 1, 1, big.data(), 65529), -1);
    ASSERT_EQ(tlv_aligned_array_append(b, cap, 1, 1, big.data(), 65528), 0);
    EXPECT_EQ(tlv_aligned_array_size_get(b, 1), 4u + 65532u);
    EXPECT_EQ(tlv_aligned_array_append(b, cap, 1, 2, nullptr, 0), -1);
    ASSERT_EQ(tlv_aligned_array_get_num_tlvs_bounded(b, cap, 1, &out), 0);
    EXPECT_EQ(out, 1u);

    // A header that does not describe an array within cap is not appended to.
    const bytes lying = {0, 0, 0, 40};
    std::memcpy(b, lying.data(), 4);
    EXPECT_EQ(tlv_aligned_array_append(b, 16, 1, 1, nullptr, 0), -1);
    const bytes odd = {0, 0, 0, 2};
    std::memcpy(b, odd.data(), 4);
    EXPECT_EQ(tlv_aligned_array_append(b, 16, 1, 1, nullptr, 0), -1);
}

TEST_F(Tlv, FaultPointsReportChosenValues)
{
    const bytes empty = {0, 0, 0, 0};
    // The arguments are the fault point, which call from now on it strikes, and the value
    // reported. Here the second call gives 8 and the third is normal again.
    tlv_fault_set(TLV_FAULT_SIZE_GET, 2, 8);
    EXPECT_EQ(tlv_aligned_array_size_get(empty.data(), 1), 4u);
    EXPECT_EQ(tlv_aligned_array_size_get(empty.data(), 1), 8u);
    EXPECT_EQ(tlv_aligned_array_size_get(empty.data(), 1), 4u);

    // A sticky fault strikes from the given call on until it is cleared.
    tlv_fault_set_sticky(TLV_FAULT_NUM_TLVS, 1, 3);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs(empty.data(), 1), 3u);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs(empty.data(), 1), 3u);
    tlv_fault_clear(TLV_FAULT_NUM_TLVS);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs(empty.data(), 1), 0u);

    uint32_t out = 0xDEAD;
    // At the bounded points a value of 0 makes the call fail, with out left alone. Both are set at
    // once and each strikes on its own first call, so calls are counted for each point apart.
    tlv_fault_set(TLV_FAULT_SIZE_GET_BOUNDED, 1, 0);
    tlv_fault_set(TLV_FAULT_NUM_TLVS_BOUNDED, 1, 0);
    EXPECT_EQ(tlv_aligned_array_size_get_bounded(empty.data(), 4, 1, &out), -1);
    EXPECT_EQ(tlv_aligned_array_get_num_tlvs_bounded(empty.data(), 4, 1, &out), -1);
    EXPECT_EQ(out, 0xDEADu);
    EXPECT_EQ(tlv_aligned_array_size_get_bounded(empty.data(), 4, 1, &out), 0);
    EXPECT_EQ(out, 4u);

    tlv_fault_set_sticky(TLV_FAULT_SIZE_GET, 1, 0xFFFFFFFFu);
    EXPECT_EQ(tlv_aligned_array_size_get(empty.data(), 1), 0xFFFFFFFFu);
    tlv_fault_clear_all();
    EXPECT_EQ(tlv_aligned_array_size_get(empty.data(), 1), 4u);
}

} // namespace
