// tlv: readers and writer of aligned TLV arrays, and their fault points.
#include <cstring>

#include "fault_point.h"

#pragma GCC visibility push(default)
#include "tlv.h"
#include "tlv_test.h"
#pragma GCC visibility pop

namespace {

// The largest body a 16-bit body_len can describe with whole 4-byte entries.
constexpr uint32_t max_body_len = 0xFFFCu;
constexpr uint32_t max_count = 0xFFFFu;

fault::point points[TLV_FAULT_OP_COUNT];

bool op_valid(tlv_fault_op op)
{
    return op >= 0 && op < TLV_FAULT_OP_COUNT;
}

uint16_t load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void store16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Bytes an entry with a value of len bytes takes, header and pad included.
uint32_t entry_span(uint32_t len)
{
    return TLV_ENTRY_HDR_LEN + ((len + 3u) & ~3u);
}

// Checks the whole array a within avail bytes. On success *count and *body hold its
// header fields; with want set, *entry gets the offset in the body of entry *want.
bool array_check(const void *array, uint32_t avail, int align, uint32_t *count, uint32_t *body,
                 const uint32_t *want = nullptr, uint32_t *entry = nullptr)
{
    if (!array || align != 1 || avail < TLV_ARRAY_HDR_LEN)
        return false;
    const auto *a = static_cast<const unsigned char *>(array);
    uint32_t n_decl = load16(a);
    uint32_t len = load16(a + 2);
    if (len % 4 != 0 || len > avail - TLV_ARRAY_HDR_LEN)
        return false;
    const unsigned char *b = a + TLV_ARRAY_HDR_LEN;
    uint32_t off = 0;
    uint32_t n = 0;
    // len and every span are multiples of 4, so an offset below len always has a whole
    // entry header after it.
    while (off < len) {
        uint32_t span = entry_span(load16(b + off + 2));
        if (span > len - off)
            return false; // runs past the body
        if (want && n == *want)
            *entry = off;
        off += span;
        ++n;
    }
    if (n != n_decl)
        return false;
    *count = n_decl;
    *body = len;
    return true;
}

} // namespace

extern "C" {

uint32_t tlv_aligned_array_size_get(const void *array, int align) noexcept
{
    fault::point &fp = points[TLV_FAULT_SIZE_GET];
    if (fault::hit(fp))
        return static_cast<uint32_t>(fp.result);
    if (!array || align != 1)
        return 0;
    return TLV_ARRAY_HDR_LEN + load16(static_cast<const unsigned char *>(array) + 2);
}

uint32_t tlv_aligned_array_get_num_tlvs(const void *array, int align) noexcept
{
    fault::point &fp = points[TLV_FAULT_NUM_TLVS];
    if (fault::hit(fp))
        return static_cast<uint32_t>(fp.result);
    if (!array || align != 1)
        return 0;
    return load16(static_cast<const unsigned char *>(array));
}

int tlv_aligned_array_size_get_bounded(const void *array, uint32_t avail, int align,
                                       uint32_t *out) noexcept
{
    if (fault::hit(points[TLV_FAULT_SIZE_GET_BOUNDED]))
        return -1;
    uint32_t count, body;
    if (!out || !array_check(array, avail, align, &count, &body))
        return -1;
    *out = TLV_ARRAY_HDR_LEN + body;
    return 0;
}

int tlv_aligned_array_get_num_tlvs_bounded(const void *array, uint32_t avail, int align,
                                           uint32_t *out) noexcept
{
    if (fault::hit(points[TLV_FAULT_NUM_TLVS_BOUNDED]))
        return -1;
    uint32_t count, body;
    if (!out || !array_check(array, avail, align, &count, &body))
        return -1;
    *out = count;
    return 0;
}

int tlv_aligned_array_init(void *buf, uint32_t cap, int align) noexcept
{
    if (!buf || align != 1 || cap < TLV_ARRAY_HDR_LEN)
        return -1;
    std::memset(buf, 0, TLV_ARRAY_HDR_LEN);
    return 0;
}

int tlv_aligned_array_append(void *buf, uint32_t cap, int align, uint16_t type, const void *value,
                             uint16_t len) noexcept
{
    if (!buf || align != 1 || cap < TLV_ARRAY_HDR_LEN || (len > 0 && !value))
        return -1;
    auto *a = static_cast<unsigned char *>(buf);
    uint32_t count = load16(a);
    uint32_t body = load16(a + 2);
    // The header only is checked, so appending stays O(1); a writer keeps it consistent.
    if (body % 4 != 0 || body > cap - TLV_ARRAY_HDR_LEN || count > body / 4)
        return -1;
    uint32_t span = entry_span(len);
    if (count == max_count || span > max_body_len - body || span > cap - TLV_ARRAY_HDR_LEN - body)
        return -1;
    unsigned char *e = a + TLV_ARRAY_HDR_LEN + body;
    store16(e, type);
    store16(e + 2, len);
    if (len > 0)
        std::memcpy(e + TLV_ENTRY_HDR_LEN, value, len);
    std::memset(e + TLV_ENTRY_HDR_LEN + len, 0, span - TLV_ENTRY_HDR_LEN - len);
    store16(a, count + 1);
    store16(a + 2, body + span);
    return 0;
}

int tlv_aligned_array_entry_get(const void *array, uint32_t avail, int align, uint32_t n,
                                uint16_t *type, const void **value, uint16_t *len) noexcept
{
    uint32_t count, body, off = 0;
    if (!array_check(array, avail, align, &count, &body, &n, &off) || n >= count)
        return -1;
    const auto *e = static_cast<const unsigned char *>(array) + TLV_ARRAY_HDR_LEN + off;
    if (type)
        *type = load16(e);
    if (len)
        *len = load16(e + 2);
    if (value)
        *value = e + TLV_ENTRY_HDR_LEN;
    return 0;
}

void tlv_fault_set(tlv_fault_op op, uint32_t nth, uint32_t value) noexcept
{
    if (op_valid(op))
        fault::arm(points[op], nth, static_cast<int>(value), 0, false);
}

void tlv_fault_set_sticky(tlv_fault_op op, uint32_t nth, uint32_t value) noexcept
{
    if (op_valid(op))
        fault::arm(points[op], nth, static_cast<int>(value), 0, true);
}

void tlv_fault_clear(tlv_fault_op op) noexcept
{
    if (op_valid(op))
        fault::disarm(points[op]);
}

void tlv_fault_clear_all(void) noexcept
{
    for (fault::point &p : points)
        fault::disarm(p);
}

} // extern "C"
