// Fuzz target: compressed payloads through plait_payload_get and plait_payload_size.
//
// The input's first byte chooses how the payload is made: taken as it is (any prefix,
// any stream), or as units that zlib makes of text from the input, then cut, extended,
// joined with more units or with one byte changed. It travels as a compressed message of
// one or two fragments. Whatever the bytes, the accessors must agree with each other and
// read nothing outside any buffer; a payload of well-made units must come back exactly.
#include <cstring>

#include <zlib.h>

#include "fuzz_support.h"

namespace {

using fuzz::bytes;

constexpr uint32_t max_payload = 2 * PLAIT_MAX_FRAG_DATA;

// One unit as the sender makes it: the length big-endian, then a zlib stream.
bytes unit_make(const bytes &text, int level)
{
    uLongf cap = compressBound(static_cast<uLong>(text.size()));
    bytes out(4 + cap);
    const uint32_t n = static_cast<uint32_t>(text.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    if (compress2(out.data() + 4, &cap, text.data(), static_cast<uLong>(text.size()), level) !=
        Z_OK)
        return {};
    out.resize(4 + cap);
    return out;
}

// Text that compresses: runs of the input's bytes, repeated as the input says.
bytes text_make(fuzz::reader &r)
{
    bytes chunk = r.take(r.u8() % 64 + 1);
    uint32_t copies = r.u16() % 2048 + 1;
    if (chunk.empty())
        return {};
    // Whole copies, up to the first that reaches 400000 bytes.
    const uint32_t most =
        (400000 + static_cast<uint32_t>(chunk.size()) - 1) / static_cast<uint32_t>(chunk.size());
    if (copies > most)
        copies = most;
    return fuzz::repeat(chunk, copies * static_cast<uint32_t>(chunk.size()));
}

// Sends payload as a compressed message of fragments of at most chunk data bytes and
// gathers them; the completing record in *m, or false when it did not complete.
bool message_gather(fuzz::world &w, const bytes &payload, uint32_t chunk, tarn_msg *m)
{
    static uint32_t next_id = 1;
    const uint32_t len = static_cast<uint32_t>(payload.size());
    const uint32_t frags = len == 0 ? 1 : (len + chunk - 1) / chunk;
    fuzz::origin o;
    uint32_t relate = 0;
    for (uint32_t i = 0; i < frags; ++i) {
        fuzz::frag f;
        f.frag_offset = i * chunk;
        f.total_len = len;
        f.total_frags = frags;
        f.flags = PLAIT_FLAG_COMPRESSED;
        f.relate_id = relate;
        f.src_sap = o.src.sap;
        f.is_last = i + 1 == frags;
        uint32_t size = len - f.frag_offset < chunk ? len - f.frag_offset : chunk;
        f.data.assign(payload.begin() + f.frag_offset, payload.begin() + f.frag_offset + size);
        f.frag_size = size;
        o.msg_id = ++next_id;
        if (i == 0)
            relate = o.msg_id;
        if (!fuzz::deliver(w, o, fuzz::frag_payload(f), m))
            return false;
        uint32_t rc = fuzz::gather_checked(w, m);
        if (!fuzz::expect(rc == (f.is_last ? PLAIT_OK : PLAIT_ERR_INCOMPLETE),
                          "a well-formed compressed message was refused"))
            return false;
    }
    return true;
}

} // namespace

extern "C" int plait_fuzz_payload(const uint8_t *data, size_t size)
{
    fuzz::world &w = fuzz::begin();
    fuzz::reader r(data, size);
    const uint8_t mode = r.u8();
    bytes payload;
    bytes expected; // the restored payload when every unit is well made
    bool exact = false;
    if (mode < 96) {
        payload = r.take(max_payload);
    } else {
        exact = true;
        const uint32_t units = 1 + mode % 3;
        for (uint32_t i = 0; i < units && payload.size() < max_payload; ++i) {
            bytes text = text_make(r);
            bytes unit = unit_make(text, r.u8() % 10);
            payload.insert(payload.end(), unit.begin(), unit.end());
            expected.insert(expected.end(), text.begin(), text.end());
        }
        const uint8_t damage = r.u8();
        switch (damage % 6) {
        case 0:
            payload.resize(r.u32() % (payload.size() + 1));
            exact = false;
            break;
        case 1: {
            bytes tail = r.take(r.u8());
            payload.insert(payload.end(), tail.begin(), tail.end());
            exact = tail.empty();
            break;
        }
        case 2:
            if (!payload.empty()) {
                payload[r.u32() % payload.size()] ^= static_cast<uint8_t>(r.u8() | 1);
                exact = false;
            }
            break;
        default:
            break;
        }
        if (payload.size() > max_payload) {
            payload.resize(max_payload);
            exact = false;
        }
    }
    const uint32_t chunk = r.u8() & 1 ? PLAIT_MAX_FRAG_DATA : 1 + r.u16() % 8192;
    if (static_cast<uint64_t>(payload.size()) > uint64_t{chunk} * 40) {
        payload.resize(size_t{chunk} * 40); // a bounded number of fragments
        exact = false;
    }

    tarn_msg m{};
    if (message_gather(w, payload, chunk, &m)) {
        // The size may be asked before or after the payload.
        const bool size_first = mode & 1;
        uint32_t n0 = size_first ? plait_payload_size(w.rx, &m) : 0;
        fuzz::access_checked(w, &m);
        const auto *p = static_cast<const uint8_t *>(plait_payload_get(w.rx, &m));
        const uint32_t n = plait_payload_size(w.rx, &m);
        if (size_first && p != nullptr)
            fuzz::expect(n0 == n, "the size before restoring differs from the restored size");
        if (exact) {
            fuzz::expect(p != nullptr, "well-made units did not restore");
            fuzz::expect(n == expected.size(), "well-made units restored to another size");
            if (p != nullptr && n == expected.size())
                fuzz::expect(n == 0 || std::memcmp(p, expected.data(), n) == 0,
                             "well-made units restored to other bytes");
        }
        fuzz::expect(plait_drop(w.rx, &m) == 0, "dropping the compressed message");
    }
    fuzz::end(w);
    return 0;
}
