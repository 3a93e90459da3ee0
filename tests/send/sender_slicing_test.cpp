// The fragmenting sender's slicing, as the receiver sees it: fragment sizes and offsets,
// the header fields of every fragment, the scatter entries left in the send attributes,
// the card state, the relate id and the sender's trace lines.
#include "sender_fixture.h"

using harness::traced;
using harness::traced_has;
using harness::traced_starting;

namespace {

// How many captured lines have exactly this text (at any level).
size_t count_text(const std::string &text)
{
    size_t n = 0;
    for (const harness::line &l : traced())
        n += l.text == text;
    return n;
}

} // namespace

// Every form of an empty payload is one fragment of header only, and never asks for the
// card state even when the card is active.
TEST_F(Sender, EmptyPayloadIsOneHeaderOnlyFragment)
{
    plait_iovec one{nullptr, 0};
    plait_iovec two_empty[2] = {{nullptr, 0}, {nullptr, 0}};
    struct {
        const char *name;
        plait_iovec *pieces;
        uint32_t count;
        const char *pieces_line; // "User_Iovecs" line, or null when none is due
    } cases[] = {
        {"no pieces", &one, 0, nullptr},
        {"only empty pieces", two_empty, 2, "User_Iovecs[2] Valid_Iovecs[0]"},
        {"null array, count 3", nullptr, 3, nullptr},
        {"null array, count 0", nullptr, 0, nullptr},
    };
    ASSERT_EQ(tarn_state_set(tx.q(), 6), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        tarn_send_attrs attrs{};
        attrs.version = 1;
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, c.pieces, c.count, nullptr, &attrs), PLAIT_OK);
        auto frags = receive(1);
        EXPECT_TRUE(rx.idle());
        const fragment &f = frags[0];
        EXPECT_EQ(f.payload_len, PLAIT_HDR_LEN);
        EXPECT_EQ(f.frag_size, 0u);
        EXPECT_EQ(f.frag_offset, 0u);
        EXPECT_EQ(f.total_len, 0u);
        EXPECT_EQ(f.total_frags, 1u);
        EXPECT_EQ(f.is_last, 1u);
        EXPECT_EQ(f.relate_id, 0u);
        EXPECT_EQ(f.card_state, 0u);
        expect_message(frags, 0, 0, 0);
        EXPECT_EQ(attrs.iov_count, 1u);

        EXPECT_TRUE(traced_starting("tarn_get_state").empty()) << "card state asked for";
        const auto &lines = traced();
        std::string first = first_line(0, 1, 0, tx.addr().sap);
        std::string last = last_line(0, 1, 0, tx.addr().sap);
        auto at = [&](const std::string &t) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const harness::line &l) { return l.text == t; });
        };
        ASSERT_NE(at(first), lines.end());
        ASSERT_NE(at(last), lines.end());
        EXPECT_EQ(at(first)->level, 1);
        EXPECT_EQ(at(last)->level, 1);
        EXPECT_LT(at(first), at(last)) << "first-fragment line after the last-fragment line";
        if (c.pieces_line != nullptr) {
            EXPECT_TRUE(traced_has(1, c.pieces_line));
        } else {
            EXPECT_TRUE(traced_starting("User_Iovecs").empty());
        }

        EXPECT_EQ(gather(frags), bytes{});
    }
}

// A table of piece layouts: where the fragments start and end, and how many scatter
// entries the last fragment used (header included).
TEST_F(Sender, SlicesPiecesIntoFragments)
{
    struct cut {
        uint32_t size;
        uint32_t offset;
    };
    struct slicing_case {
        const char *name;
        std::vector<uint32_t> lens;
        std::vector<cut> frags;
        uint32_t last_entries;
    };
    const std::vector<slicing_case> cases = {
        {"one full fragment", {max}, {{max, 0}}, 2},
        {"one byte over", {max + 1}, {{max, 0}, {1, max}}, 2},
        {"three fragments of one piece",
         {2 * max + 100},
         {{max, 0}, {max, max}, {100, 2 * max}},
         2},
        {"eight small pieces end the first fragment at seven",
         std::vector<uint32_t>(8, 10),
         {{70, 0}, {10, 70}},
         2},
        {"seven single bytes, then a large piece",
         {1, 1, 1, 1, 1, 1, 1, 2 * max - 7},
         {{7, 0}, {max, 7}, {max - 7, max + 7}},
         2},
        {"empty pieces take no entry", {5, 0, 0, 5}, {{10, 0}}, 3},
        {"seven pieces fill one fragment exactly",
         {17138, 17138, 17138, 17138, 17138, 17138, max - 6 * 17138},
         {{max, 0}},
         8},
        {"pieces cross fragment ends", {100000, 100000}, {{max, 0}, {200000 - max, max}}, 2},
        {"fifteen single bytes", std::vector<uint32_t>(15, 1), {{7, 0}, {7, 7}, {1, 14}}, 2},
        {"an empty piece among the first seven", {1, 1, 1, 1, 1, 1, 0, 1, 1}, {{7, 0}, {1, 7}}, 2},
        {"empty pieces at both ends", {0, 0, 300, 0}, {{300, 0}}, 2},
        {"the seventh entry reaches the size limit",
         {10, 10, 10, 10, 10, 10, max, 5},
         {{max, 0}, {65, max}},
         3},
    };
    ASSERT_EQ(tarn_state_set(tx.q(), 6), 0); // active: card state 1
    uint32_t seed = 1;
    for (const slicing_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        payload p(c.lens, seed++);
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.opc_ver = 0x31;
        attrs.sync_event = 0x55;
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, &attrs),
                  PLAIT_OK);
        auto frags = receive(c.frags.size());
        EXPECT_TRUE(rx.idle()) << "more fragments than expected";
        const uint32_t total = static_cast<uint32_t>(p.joined.size());
        const bool multi = c.frags.size() > 1;
        expect_message(frags, total, 0, multi ? PLAIT_CARD_ACTIVE : PLAIT_CARD_NONE, &p.joined);
        for (size_t i = 0; i < frags.size(); ++i) {
            EXPECT_EQ(frags[i].frag_size, c.frags[i].size) << "fragment " << i;
            EXPECT_EQ(frags[i].frag_offset, c.frags[i].offset) << "fragment " << i;
            EXPECT_EQ(frags[i].opc, opc);
            EXPECT_EQ(frags[i].opc_ver, 0x39) << "the marker, the caller's bits kept";
            EXPECT_EQ(frags[i].sync_event, 0x55u);
        }

        // The caller's attributes keep the marker and the entries of the last fragment.
        EXPECT_EQ(attrs.iov_count, c.last_entries);
        EXPECT_EQ(attrs.opc_ver, 0x39);
        EXPECT_EQ(attrs.version, 1u);
        EXPECT_EQ(attrs.sync_event, 0x55u);

        EXPECT_EQ(count_text("tarn_get_state: 6\n"), multi ? 1u : 0u) << "card state asked";
        const uint32_t n = static_cast<uint32_t>(c.frags.size());
        const uint32_t relate = multi ? frags[0].msg_id : 0;
        EXPECT_TRUE(traced_has(1, first_line(total, n, 0, tx.addr().sap)));
        EXPECT_TRUE(traced_has(1, last_line(total, n, relate, tx.addr().sap)));
        EXPECT_EQ(traced_starting("(PLAIT):First fragment:").size(), 1u);
        EXPECT_EQ(traced_starting("(PLAIT): Last fragment :").size(), 1u);
        uint32_t valid = 0;
        for (uint32_t len : c.lens)
            valid += len != 0;
        if (valid < c.lens.size()) {
            EXPECT_TRUE(traced_has(1, "User_Iovecs[" + std::to_string(c.lens.size()) +
                                          "] Valid_Iovecs[" + std::to_string(valid) + "]"));
        } else {
            EXPECT_TRUE(traced_starting("User_Iovecs").empty());
        }

        EXPECT_EQ(gather(frags), p.joined);
    }
}

// A message of two fragments carries the card state of the sending queue in both headers,
// and the second carries the first fragment's message id as the receiver sees it.
TEST_F(Sender, TwoFragmentsCarryCardStateAndRelateId)
{
    struct {
        const char *name;
        uint32_t tarn_state;
        bool state_fails;
        uint8_t card_state;
        const char *state_line;
    } cases[] = {
        {"active", 6, false, PLAIT_CARD_ACTIVE, "tarn_get_state: 6\n"},
        {"standby", 7, false, PLAIT_CARD_STANDBY, "tarn_get_state: 7\n"},
        {"other", 2, false, PLAIT_CARD_OTHER, "tarn_get_state: 2\n"},
        {"no state", 0, false, PLAIT_CARD_NONE, "tarn_get_state: 0\n"},
        {"state unreadable", 6, true, PLAIT_CARD_NONE, "failed tarn_get_state()\n"},
    };
    payload p({max + 1});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::trace_reset();
        ASSERT_EQ(tarn_state_set(tx.q(), c.tarn_state), 0);
        if (c.state_fails)
            tarn_fault_arm(TARN_FAULT_GET_STATE, 1, -1, EIO);
        ASSERT_EQ(plait_send(tx.q(), rx.addr(), opc, p.iov(), p.count(), nullptr, nullptr),
                  PLAIT_OK);
        tarn_fault_clear_all();
        auto frags = receive(2);
        expect_message(frags, max + 1, 0, c.card_state, &p.joined);
        EXPECT_EQ(frags[0].rr_token, 0u);
        EXPECT_NE(frags[0].msg_id, 0u);
        EXPECT_EQ(frags[1].relate_id, frags[0].msg_id);
        EXPECT_EQ(frags[0].opc_ver, PLAIT_OPC_VER_MARK) << "default attributes: the marker only";
        EXPECT_EQ(count_text(c.state_line), 1u);
        EXPECT_TRUE(traced_has(c.state_fails ? 3 : 1, c.state_line));

        // One descriptor line per fragment, trace only, naming the fragment's message id
        // and no relate id.
        auto desc = traced_starting("(PLAIT) plait sent msg desc :");
        ASSERT_EQ(desc.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(desc[i].level, 2);
            std::string tail =
                " msg_id:" + std::to_string(frags[i].msg_id) + " rr_token:0 relate_id:0\n";
            EXPECT_TRUE(
                desc[i].text.size() > tail.size() &&
                desc[i].text.compare(desc[i].text.size() - tail.size(), tail.size(), tail) == 0)
                << desc[i].text;
        }
        EXPECT_EQ(gather(frags), p.joined);
    }
}

// Pieces whose lengths add up past what total_len can hold are refused before anything is
// sent or allocated for good; no byte of them is read.
TEST_F(Sender, PayloadPastThirtyTwoBitsIsRefused)
{
    uint8_t dummy[16] = {};
    plait_iovec pieces[2] = {{dummy, 0xFFFFFFF0u}, {dummy, 0x20u}};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    EXPECT_EQ(plait_send(tx.q(), rx.addr(), opc, pieces, 2, nullptr, &attrs), PLAIT_ERR_BAD_FRAG);
    EXPECT_EQ(plait_send_compressed(tx.q(), rx.addr(), opc, pieces, 2, nullptr, &attrs),
              PLAIT_ERR_BAD_FRAG);
    EXPECT_TRUE(rx.idle());
    EXPECT_EQ(attrs.iov_count, 0u) << "attributes changed by a send that never started";
    EXPECT_EQ(attrs.opc_ver, 0u);
    EXPECT_TRUE(traced_starting("(PLAIT):First fragment:").empty());
}
