// Restoring and measuring payloads of compressed units.
#include "codec/units.h"

#include <cstring>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

#include "codec/compress.h"
#include "codec/zmem.h"
#include "frame/trace_lines.h"
#include "mem/alloc.h"

namespace plait {

namespace {

constexpr uint32_t prefix_len = 4;
constexpr uint32_t u32_max = 0xFFFFFFFFu;

// The output of a restore: a block that at least doubles when it grows, so that a payload
// of many units costs linear copying, not quadratic. It is not zeroed: every byte of a
// unit's part is written by the stream or set to zero after it, once, instead of twice.
class restore_buf {
  public:
    // Room for need bytes in all; the bytes used so far are kept, the rest is not set.
    bool reserve(uint32_t need) noexcept
    {
        if (data_ != nullptr && need <= cap_)
            return true;
        uint32_t cap = need;
        if (data_ != nullptr) {
            const uint32_t twice = cap_ > u32_max / 2 ? u32_max : cap_ * 2;
            if (twice > cap)
                cap = twice;
        }
        mem_ptr<uint8_t> grown(static_cast<uint8_t *>(mem_alloc(cap)));
        if (grown == nullptr)
            return false;
        if (used_ != 0)
            std::memcpy(grown.get(), data_.get(), used_);
        data_ = std::move(grown);
        cap_ = cap;
        return true;
    }

    uint8_t *at(uint32_t off) const noexcept { return data_.get() + off; }
    void used_set(uint32_t used) noexcept { used_ = used; }
    uint32_t used() const noexcept { return used_; }
    uint8_t *release() noexcept { return data_.release(); }

  private:
    mem_ptr<uint8_t> data_;
    uint32_t cap_ = 0;
    uint32_t used_ = 0;
};

// The result of a unit that cannot be real, with its line when the caller traces.
uint32_t corrupt(bool traced) noexcept
{
    if (traced)
        trace(LINE_Z_CORRUPT);
    return PLAIT_ERR_ZDATA;
}

// Walks the units of a payload in order. Checks each unit's head and declared size, then
// has inflate_unit(unit, left, offset, declared, stream_len) inflate it: unit and left are
// its bytes to the end of the payload, offset the sum of the declared sizes before it.
template <typename Inflate>
uint32_t units_walk(const uint8_t *payload, uint32_t len, bool traced,
                    Inflate &&inflate_unit) noexcept
{
    uint32_t pos = 0;
    uint32_t total = 0;
    for (;;) {
        const uint32_t left = len - pos;
        if (payload == nullptr || left < prefix_len)
            return corrupt(traced);
        const uint32_t declared = unit_prefix_read(payload + pos);
        // A size no stream in the rest could yield is refused before it is allocated.
        if (declared > unit_expansion_max(left - prefix_len) || declared > u32_max - total)
            return corrupt(traced);
        uint32_t stream_len = 0;
        const uint32_t r = inflate_unit(payload + pos, left, total, declared, stream_len);
        if (r != PLAIT_OK)
            return r;
        total += declared;
        pos += prefix_len + stream_len;
        // Bytes too few for a prefix are no unit; like any input after a stream, they
        // are ignored.
        if (len - pos < prefix_len)
            break;
        // Held to what its own stream can yield, a unit cannot make the units after it
        // claim more than a bounded multiple of the payload between them.
        if (declared > unit_expansion_max(stream_len))
            return corrupt(traced);
    }
    return PLAIT_OK;
}

// Inflates one stream (avail bytes at in) into a small window without keeping the output;
// at most declared bytes may come out. The results of unit_inflate, without trace lines.
uint32_t stream_measure(const uint8_t *in, uint32_t avail, uint32_t declared,
                        uint32_t &stream_len) noexcept
{
    z_stream s{};
    zstream_prepare(s);
    if (inflateInit(&s) != Z_OK)
        return PLAIT_ERR_ZINIT;
    const zstream_end end(s, inflateEnd);
    uint8_t window[4096];
    s.next_in = in;
    s.avail_in = avail;
    uint32_t room = declared;
    int ret;
    do {
        const uint32_t chunk = room < sizeof window ? room : static_cast<uint32_t>(sizeof window);
        s.next_out = window;
        s.avail_out = chunk;
        ret = inflate(&s, Z_NO_FLUSH);
        room -= chunk - s.avail_out;
    } while (ret == Z_OK); // each Z_OK made progress, and input and room are finite

    if (ret == Z_STREAM_END) {
        stream_len = avail - s.avail_in;
        return PLAIT_OK;
    }
    // Inflating in steps takes zlib's window, which can fail where the restore's one
    // call would not need it.
    return ret == Z_MEM_ERROR ? PLAIT_ERR_NOMEM : PLAIT_ERR_ZDATA;
}

} // namespace

uint32_t units_restore(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_size,
                       bool traced) noexcept
{
    restore_buf buf;
    const uint32_t result =
        units_walk(payload, len, traced,
                   [&buf, traced](const uint8_t *unit, uint32_t left, uint32_t offset,
                                  uint32_t declared, uint32_t &stream_len) noexcept {
                       if (!buf.reserve(offset + declared))
                           return PLAIT_ERR_NOMEM;
                       // A unit that fails still counts: its part is handed out with the rest.
                       buf.used_set(offset + declared);
                       unit_inflated got;
                       const uint32_t r =
                           unit_inflate(left, unit, declared, buf.at(offset), &got, traced);
                       // What the stream did not write (it ended early, or failed) is zero.
                       std::memset(buf.at(offset + got.written), 0, declared - got.written);
                       stream_len = got.stream_len;
                       return r;
                   });
    *out_size = buf.used();
    *out = buf.release();
    return result;
}

uint32_t units_declared_size(const uint8_t *payload, uint32_t len, uint32_t *size) noexcept
{
    uint32_t total = 0;
    const uint32_t result = units_walk(payload, len, false,
                                       [&total](const uint8_t *unit, uint32_t left, uint32_t offset,
                                                uint32_t declared, uint32_t &stream_len) noexcept {
                                           const uint32_t r =
                                               stream_measure(unit + prefix_len, left - prefix_len,
                                                              declared, stream_len);
                                           if (r == PLAIT_OK)
                                               total = offset + declared;
                                           return r;
                                       });
    *size = result == PLAIT_OK ? total : 0;
    return result;
}

} // namespace plait
