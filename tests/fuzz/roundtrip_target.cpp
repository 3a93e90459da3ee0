// Fuzz target: random pieces sent through the library, delivered in any order with
// repeats.
//
// The input gives the pieces (their number, lengths and bytes), whether the send is
// compressed, and the order in which the receiver gets the fragments, repeats included.
// Every message the receiver completes must be byte-identical to the pieces joined;
// every fragment it does not absorb must be refused with a result that says why (out of
// order, unknown, repeated), never one of a fault. Delivered in order without repeats, the
// message must complete exactly once.
#include <cstring>

#include "fuzz_support.h"

namespace {

using fuzz::bytes;

// Five fragments at most, three compressed: a larger message exercises nothing more, and
// zlib level 9 on 1.5 MiB of random pieces took a tenth of a second per input.
constexpr uint32_t max_total = 512u * 1024;
constexpr uint32_t max_total_compressed = 320u * 1024;
constexpr uint32_t max_deliveries = 64;

uint32_t length_pick(fuzz::reader &r)
{
    const uint8_t cls = r.u8();
    if (cls < 192)
        return r.u8();
    if (cls < 248)
        return r.u16() % 20000;
    return uint32_t{r.u16()} * 8;
}

bytes piece_make(fuzz::reader &r, uint32_t len)
{
    if (r.u8() < 128)
        return fuzz::pattern(len, r.u16());
    return fuzz::repeat(r.take(r.u8() % 16 + 1), len);
}

// A received fragment as the transport delivered it, to be delivered again.
struct copy {
    fuzz::origin o;
    bytes payload;
};

copy copy_of(const tarn_msg &m)
{
    copy c;
    tarn_saddr_get(&m, &c.o.src);
    c.o.msg_id = tarn_msg_id_get(&m);
    c.o.rr_token = tarn_rr_token_get(&m);
    c.o.sync_event = tarn_sync_event_get(&m);
    c.o.opc_ver = tarn_opc_version_get(&m);
    c.o.opc = tarn_opc_get(&m);
    const auto *p = static_cast<const uint8_t *>(tarn_payload_get(&m));
    if (p != nullptr)
        c.payload.assign(p, p + tarn_payload_len_get(&m));
    return c;
}

bool refusal_expected(uint32_t rc)
{
    return rc == PLAIT_ERR_UNKNOWN_FRAG || rc == PLAIT_ERR_OUT_OF_ORDER ||
           rc == PLAIT_ERR_DUP_FRAG || rc == PLAIT_ERR_DUP_FIRST || rc == PLAIT_ERR_BAD_FRAG;
}

} // namespace

extern "C" int plait_fuzz_roundtrip(const uint8_t *data, size_t size)
{
    fuzz::world &w = fuzz::begin();
    fuzz::reader r(data, size);
    const uint32_t count = 1 + r.u8() % 8;
    const bool compressed = r.u8() & 1;
    std::vector<bytes> bufs;
    std::vector<plait_iovec> pieces;
    bytes joined;
    const uint32_t most = compressed ? max_total_compressed : max_total;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = length_pick(r);
        if (joined.size() + len > most)
            len = 0;
        bufs.push_back(piece_make(r, len));
        joined.insert(joined.end(), bufs.back().begin(), bufs.back().end());
    }
    for (bytes &b : bufs)
        pieces.push_back({b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())});
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.sync_event = r.u8() % 3;
    const uint32_t rc =
        compressed
            ? plait_send_compressed(w.tx, fuzz::rx_addr, 7, pieces.data(), count, nullptr, &attrs)
            : plait_send(w.tx, fuzz::rx_addr, 7, pieces.data(), count, nullptr, &attrs);
    std::vector<copy> frags;
    tarn_msg m;
    while (tarn_recv(w.rx, &m, 0) == 0) {
        frags.push_back(copy_of(m));
        tarn_drop(w.rx, &m);
    }
    if (rc != PLAIT_OK) {
        // The compression buffer is the payload's size + 4: a payload that zlib does not
        // shrink is refused before anything is sent.
        fuzz::expect(compressed && rc == PLAIT_ERR_ZBUF, "the send failed");
        fuzz::expect(frags.empty(), "a refused send sent fragments");
        fuzz::end(w);
        return 0;
    }
    fuzz::expect(!frags.empty(), "nothing was sent");

    // The order of delivery: a permutation from the input, then repeats put in.
    std::vector<uint32_t> order(frags.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const uint8_t shuffle = r.u8();
    if (shuffle & 1) {
        for (size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[r.u16() % i]);
    }
    const uint32_t repeats = shuffle & 2 ? r.u8() % 6 : 0;
    for (uint32_t i = 0; i < repeats && order.size() < max_deliveries; ++i)
        order.insert(order.begin() + r.u16() % (order.size() + 1),
                     static_cast<uint32_t>(r.u16() % frags.size()));
    bool in_order = true;
    for (uint32_t i = 0; i < order.size(); ++i)
        in_order = in_order && order[i] == i;
    in_order = in_order && order.size() == frags.size();

    uint32_t completed = 0;
    for (uint32_t i : order) {
        tarn_msg got{};
        if (!fuzz::deliver(w, frags[i].o, frags[i].payload, &got))
            break;
        const uint32_t g = fuzz::gather_checked(w, &got);
        if (g == PLAIT_ERR_INCOMPLETE)
            continue;
        if (g != PLAIT_OK) {
            fuzz::expect(refusal_expected(g), "a sent fragment was refused for a fault");
            continue;
        }
        ++completed;
        const auto *p = static_cast<const uint8_t *>(plait_payload_get(w.rx, &got));
        const uint32_t n = plait_payload_size(w.rx, &got);
        fuzz::expect(n == joined.size(), "the message came out with another size");
        fuzz::expect(
            n == 0 || (p != nullptr && n == joined.size() && std::memcmp(p, joined.data(), n) == 0),
            "the message came out with other bytes");
        fuzz::expect(plait_drop(w.rx, &got) == 0, "dropping the completed message");
    }
    if (in_order)
        fuzz::expect(completed == 1, "a message delivered in order did not complete once");
    fuzz::end(w);
    return 0;
}
