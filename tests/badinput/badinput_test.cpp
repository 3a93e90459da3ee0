// Bad input over the real transport: each row sends crafted fragments and names the result
// every one of them must get. After each row the refused fragments are still the caller's,
// every bucket can be dropped, nothing is held or allocated, and a well-formed message
// still arrives whole. Compressed rows also name what the access calls report.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <ordtab_test.h>
#include <tarn_test.h>
#include <zlib.h>

#include "harness.h"
#include "mem/alloc.h"

namespace {

using harness::frag;
using bytes = std::vector<uint8_t>;

// One fragment of a row and the result it must get. relate: take the relate id of the
// row's first fragment (for later fragments).
struct sent {
    frag f;
    uint32_t rc;
    bool relate = true;
};

// What the access calls report on the last fragment when it completed.
struct access {
    bool checked = false;
    bool payload = false; // plait_payload_get is not null
    uint32_t size = 0;    // plait_payload_size
};

struct row {
    const char *name;
    std::function<std::vector<sent>()> make;
    access after;
};

// A compressed unit: the declared size big-endian, then the zlib stream of text.
bytes unit_of(const bytes &text, uint32_t declared)
{
    uLongf cap = compressBound(static_cast<uLong>(text.size()));
    bytes out(4 + cap);
    out[0] = static_cast<uint8_t>(declared >> 24);
    out[1] = static_cast<uint8_t>(declared >> 16);
    out[2] = static_cast<uint8_t>(declared >> 8);
    out[3] = static_cast<uint8_t>(declared);
    EXPECT_EQ(compress2(out.data() + 4, &cap, text.data(), static_cast<uLong>(text.size()), 9),
              Z_OK);
    out.resize(4 + cap);
    return out;
}

bytes text_of(uint32_t len)
{
    bytes out(len);
    for (uint32_t i = 0; i < len; ++i)
        out[i] = static_cast<uint8_t>("plait "[i % 6]);
    return out;
}

// A single-fragment message carrying data.
frag single(bytes data, uint32_t flags = 0)
{
    frag f;
    f.total_len = static_cast<uint32_t>(data.size());
    f.data = std::move(data);
    f.flags = flags;
    return f;
}

// Fragment i of a message of 3000 bytes in three fragments.
frag third(uint32_t i)
{
    return harness::message_frags(3000, 1000, 77)[i];
}

// One compressed fragment: gathered whole, then read.
std::vector<sent> compressed(bytes payload)
{
    return {{single(std::move(payload), PLAIT_FLAG_COMPRESSED), PLAIT_OK}};
}

const row rows[] = {
    // ---- headers and payloads that do not hold together ----
    {"payload shorter than the fixed header",
     [] {
         frag f = single(bytes(100, 1));
         f.payload_cut = 31;
         return std::vector<sent>{{f, PLAIT_ERR_NO_PAYLOAD}};
     },
     {}},
    {"payload of the fixed header only, no TLV array",
     [] {
         frag f = single({});
         f.ext.clear();
         return std::vector<sent>{{f, PLAIT_ERR_NO_PAYLOAD}};
     },
     {}},
    {"TLV array running past the payload",
     [] {
         frag f = single(bytes(10, 2));
         f.ext = {0, 1, 0, 200};
         return std::vector<sent>{{f, PLAIT_ERR_NO_PAYLOAD}};
     },
     {}},
    {"TLV array of the largest size",
     [] {
         frag f = single(bytes(10, 2));
         f.ext = {0xFF, 0xFF, 0xFF, 0xFF};
         return std::vector<sent>{{f, PLAIT_ERR_NO_PAYLOAD}};
     },
     {}},
    {"zero-length fragment of a non-empty message",
     [] {
         frag f = single({});
         f.total_len = 100;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"zero-length message is whole",
     [] {
         return std::vector<sent>{{single({}), PLAIT_OK}};
     },
     {true, false, 0}},
    {"frag_size past the payload",
     [] {
         frag f = single(bytes(500, 3));
         f.frag_size = 501;
         f.total_len = 501;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"frag_size past total_len",
     [] {
         frag f = single(bytes(500, 3));
         f.total_len = 400;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"frag_size of 4 GiB - 1",
     [] {
         frag f = single(bytes(500, 3));
         f.frag_size = 0xFFFFFFFFu;
         f.total_len = 0xFFFFFFFFu;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"bytes beyond frag_size are not data",
     [] {
         frag f = single(bytes(500, 3));
         f.frag_size = 100;
         f.total_len = 100;
         return std::vector<sent>{{f, PLAIT_OK}};
     },
     {true, true, 100}},
    {"single fragment declaring 4 GiB - 1",
     [] {
         frag f = single(bytes(500, 4));
         f.total_len = 0xFFFFFFFFu;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"first fragment declaring 4 Gi fragments",
     [] {
         frag f = third(0);
         f.total_frags = 0xFFFFFFFFu;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"first fragment declaring no fragments",
     [] {
         frag f = third(0);
         f.total_frags = 0;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"first fragment declaring more fragments than bytes",
     [] {
         frag f = third(0);
         f.total_frags = 3001;
         return std::vector<sent>{{f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"first fragment at a large declared size, held until dropped",
     [] {
         frag f = third(0);
         f.total_len = 64u << 20;
         return std::vector<sent>{{f, PLAIT_ERR_INCOMPLETE}};
     },
     {}},
    // ---- later fragments ----
    {"offset whose sum with the size wraps 32 bits",
     [] {
         frag f = third(1);
         f.frag_offset = 0xFFFFFF00u;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"offset past total_len",
     [] {
         frag f = third(1);
         f.frag_offset = 5000;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"later fragment with another total_len",
     [] {
         frag f = third(1);
         f.total_len = 4000;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"later fragment with another total_frags",
     [] {
         frag f = third(1);
         f.total_frags = 2;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"later fragment of an unknown message",
     [] {
         frag f = third(1);
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE},
                                  {f, PLAIT_ERR_UNKNOWN_FRAG, false}};
     },
     {}},
    {"overlap with the first fragment",
     [] {
         frag f = third(1);
         f.frag_offset = 999;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_DUP_FRAG}};
     },
     {}},
    {"exact duplicate of a later fragment, then the message completes",
     [] {
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE},
                                  {third(1), PLAIT_ERR_INCOMPLETE},
                                  {third(1), PLAIT_ERR_DUP_FRAG},
                                  {third(2), PLAIT_OK}};
     },
     {true, true, 3000}},
    // Over the transport a repeated first fragment is a new message (a new message id): it
    // purges the sender's incomplete one and the rest completes the new one.
    {"a repeated first fragment starts the message anew",
     [] {
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE},
                                  {third(0), PLAIT_ERR_INCOMPLETE},
                                  {third(1), PLAIT_ERR_INCOMPLETE},
                                  {third(2), PLAIT_OK}};
     },
     {true, true, 3000}},
    {"empty later fragment",
     [] {
         frag f = third(1);
         f.data.clear();
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    {"first fragment lying that it is the last of three",
     [] {
         frag f = third(0);
         f.is_last = 1;
         return std::vector<sent>{{f, PLAIT_ERR_OUT_OF_ORDER}};
     },
     {}},
    {"middle fragment lying that it is the last releases the message",
     [] {
         frag f = third(1);
         f.is_last = 1;
         return std::vector<sent>{{third(0), PLAIT_ERR_INCOMPLETE},
                                  {f, PLAIT_ERR_OUT_OF_ORDER},
                                  {third(2), PLAIT_ERR_UNKNOWN_FRAG}};
     },
     {}},
    {"last fragment lying that it is not the last completes by the count",
     [] {
         frag f = third(2);
         f.is_last = 0;
         return std::vector<sent>{
             {third(0), PLAIT_ERR_INCOMPLETE}, {third(1), PLAIT_ERR_INCOMPLETE}, {f, PLAIT_OK}};
     },
     {true, true, 3000}},
    {"taking the last record slot with bytes missing releases the message",
     [] {
         frag a = third(1), b = third(2);
         a.data.resize(500);
         b.is_last = 0;
         return std::vector<sent>{
             {third(0), PLAIT_ERR_INCOMPLETE}, {a, PLAIT_ERR_INCOMPLETE}, {b, PLAIT_ERR_BAD_FRAG}};
     },
     {}},
    // ---- compressed payloads ----
    {"compressed: a well-made unit",
     [] { return compressed(unit_of(text_of(5000), 5000)); },
     {true, true, 5000}},
    {"compressed: declared size 0",
     [] { return compressed(unit_of(text_of(5000), 0)); },
     {true, false, 0}},
    {"compressed: declared size 4 GiB - 1",
     [] { return compressed(unit_of(text_of(5000), 0xFFFFFFFFu)); },
     {true, false, 0xFFFFFFFFu}},
    // A unit that does not restore reports its declared size: here 16 MiB - 1 for a
    // stream of a few dozen bytes, which could yield 1032 times its length at most.
    {"compressed: declared size beyond 1032 times the stream",
     [] {
         bytes u = unit_of(text_of(5000), 0x00FFFFFFu);
         EXPECT_LT((u.size() - 4) * 1032, 0x00FFFFFFu);
         return compressed(u);
     },
     {true, false, 0x00FFFFFFu}},
    {"compressed: stream cut short",
     [] {
         bytes u = unit_of(text_of(5000), 5000);
         u.resize(u.size() - 6);
         return compressed(u);
     },
     {true, false, 5000}},
    {"compressed: trailing bytes after the stream",
     [] {
         bytes u = unit_of(text_of(5000), 5000);
         u.insert(u.end(), {1, 2, 3, 4, 5, 6, 7});
         return compressed(u);
     },
     {true, false, 5000}},
    // Too few to hold a prefix, they are no unit: ignored, as input after a stream is.
    {"compressed: fewer than 4 trailing bytes",
     [] {
         bytes u = unit_of(text_of(5000), 5000);
         u.insert(u.end(), {1, 2});
         return compressed(u);
     },
     {true, true, 5000}},
    {"compressed: not a zlib stream",
     [] {
         bytes u = {0, 0, 0, 100};
         u.insert(u.end(), 50, 0xAB);
         return compressed(u);
     },
     {true, false, 100}},
    {"compressed: shorter than the size prefix",
     [] {
         return compressed({0, 0, 9});
     },
     {true, false, 0}},
};

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override
    {
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    // Releases what a row left and checks that nothing is held, then that a well-formed
    // message of two fragments arrives whole.
    void settle(std::vector<tarn_msg> &refused)
    {
        for (tarn_msg &m : refused)
            EXPECT_EQ(tarn_drop(rx.q(), &m), 0) << "a refused fragment was not the caller's";
        refused.clear();
        for (uint32_t n = ordtab_size(&plait_table); n != 0; n = ordtab_size(&plait_table)) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
            plait_drop(b->tarn_q, &b->msg_refs[b->num_frags - 1]);
            ASSERT_LT(ordtab_size(&plait_table), n) << "a bucket that plait_drop cannot find";
        }
        EXPECT_EQ(tarn_live_count(rx.q()), 0u) << "messages still held";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
        while (!tx.idle()) {
        } // rejects of extension TLVs
        auto good = harness::message_frags(2500, 2000, 99);
        uint32_t id = 0;
        tarn_msg first = harness::frag_send(tx, rx, good[0], &id);
        ASSERT_EQ(plait_gather(rx.q(), &first, nullptr), PLAIT_ERR_INCOMPLETE);
        good[1].relate_id = id;
        tarn_msg last = harness::frag_send(tx, rx, good[1]);
        ASSERT_EQ(plait_gather(rx.q(), &last, nullptr), PLAIT_OK);
        auto want = harness::pattern(2500, 99);
        ASSERT_EQ(plait_payload_size(rx.q(), &last), 2500u);
        EXPECT_EQ(std::memcmp(plait_payload_get(rx.q(), &last), want.data(), 2500), 0);
        EXPECT_EQ(plait_drop(rx.q(), &last), PLAIT_OK);
        EXPECT_EQ(tarn_live_count(rx.q()), 0u);
        EXPECT_EQ(plait::testing::alloc_live(), blocks_);
    }

    harness::queue rx{{0x01000000, 100}};
    harness::queue tx{{0x40, 200}};

  private:
    size_t blocks_ = 0;
};

TEST_F(BadInput, EachRowGetsItsResultAndLeavesNothing)
{
    size_t fragments = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<tarn_msg> refused;
        uint32_t relate = 0;
        tarn_msg m{};
        uint32_t rc = 0;
        for (sent s : r.make()) {
            if (s.f.frag_offset != 0 && s.relate)
                s.f.relate_id = relate;
            uint32_t id = 0;
            m = harness::frag_send(tx, rx, s.f, &id);
            if (s.f.frag_offset == 0 && s.f.payload_cut < 0)
                relate = id;
            rc = plait_gather(rx.q(), &m, nullptr);
            EXPECT_EQ(rc, s.rc) << plait_result_name(rc) << " for fragment at " << s.f.frag_offset;
            if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE)
                refused.push_back(m);
            ++fragments;
        }
        if (r.after.checked && rc == PLAIT_OK) {
            const auto *p = static_cast<const uint8_t *>(plait_payload_get(rx.q(), &m));
            EXPECT_EQ(p != nullptr, r.after.payload);
            EXPECT_EQ(plait_payload_size(rx.q(), &m), r.after.size);
            // Asked again: the same answers, and the payload readable to its last byte.
            EXPECT_EQ(plait_payload_get(rx.q(), &m), p);
            uint32_t sum = 0;
            for (uint32_t i = 0; p != nullptr && i < r.after.size; ++i)
                sum += p[i];
            (void)sum;
        }
        settle(refused);
    }
    std::printf("%zu rows, %zu crafted fragments\n", std::size(rows), fragments);
}

// Found by the sequence fuzzer (tests/fuzz/corpus/sequence/fault-header-sap-unreachable-
// bucket): a first fragment whose header names a source SAP other than the one the
// transport reports got a bucket that no lookup, drop or purge could find.
TEST_F(BadInput, HeaderSapOtherThanTheSourceIsRefused)
{
    frag f = third(0);
    f.src_sap = 201; // the sending queue's SAP is 200
    tarn_msg m = harness::frag_send(tx, rx, f);
    EXPECT_EQ(plait_gather(rx.q(), &m, nullptr), PLAIT_ERR_BAD_FRAG);
    EXPECT_EQ(tarn_drop(rx.q(), &m), 0);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
    std::vector<tarn_msg> none;
    settle(none);
}

// Found by the sequence fuzzer (tests/fuzz/corpus/sequence/fault-drop-of-an-earlier-
// stored-fragment-*): plait_drop is to release the whole message whichever stored fragment
// it is given, but a completed bucket is keyed by its completing fragment's local id, so
// dropping another stored fragment released that fragment alone and left the bucket
// holding a released record, which the later drop of the completing one released again.
TEST_F(BadInput, DroppingAnEarlierFragmentOfACompletedMessageReleasesItWhole)
{
    tarn_msg first = harness::frag_send(tx, rx, third(0));
    ASSERT_EQ(plait_gather(rx.q(), &first, nullptr), PLAIT_ERR_INCOMPLETE);
    const uint32_t relate = tarn_msg_id_get(&first);
    tarn_msg later[2];
    for (uint32_t i = 1; i <= 2; ++i) {
        frag f = third(i);
        f.relate_id = relate;
        later[i - 1] = harness::frag_send(tx, rx, f);
        ASSERT_EQ(plait_gather(rx.q(), &later[i - 1], nullptr),
                  i == 2 ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
    }
    EXPECT_EQ(plait_drop(rx.q(), &first), PLAIT_OK);
    EXPECT_EQ(ordtab_size(&plait_table), 0u) << "the completed bucket stays";
    EXPECT_EQ(tarn_live_count(rx.q()), 0u) << "its other fragments stay held";
    std::vector<tarn_msg> none;
    settle(none);
}

} // namespace
