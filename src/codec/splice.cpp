// Finding where a deflate stream's last block lies, and making the stream continue.
#include "codec/splice.h"

#define ZLIB_CONST
#include <zlib.h>

namespace plait {

bool deflate_ends_find(z_stream &s, const uint8_t *stream, std::size_t n, uint8_t *scratch,
                       std::size_t room, deflate_ends &ends) noexcept
{
    if (inflateReset(&s) != Z_OK)
        return false;
    s.next_in = stream;
    s.avail_in = static_cast<uInt>(n);
    s.next_out = scratch;
    s.avail_out = static_cast<uInt>(room);
    ends = deflate_ends{};
    // Z_BLOCK stops between blocks; data_type then tells the bits not yet used of the
    // bytes taken (its low six bits), 128 for a stop between blocks and 64 once the last
    // block has begun, so the stop after the last block is the end of the stream.
    for (;;) {
        const int ret = inflate(&s, Z_BLOCK);
        // The stream must end in its last byte, where the next one is to be joined.
        if (ret == Z_STREAM_END)
            return ends.end != 0 && (ends.end + 7) / 8 == n;
        if (ret != Z_OK)
            return false;
        if ((s.data_type & 128) == 0)
            continue;
        const uint64_t at = uint64_t{n - s.avail_in} * 8 - (s.data_type & 63);
        if ((s.data_type & 64) != 0)
            ends.end = at;
        else
            ends.last_block = at;
    }
}

uint32_t deflate_continue(uint8_t *stream, std::size_t n, const deflate_ends &ends) noexcept
{
    stream[ends.last_block / 8] &= static_cast<uint8_t>(~(1u << (ends.last_block % 8)));
    // The bits after the end code, to the byte's end, become the stored block's header
    // (not last, stored: three zero bits) and its padding; a header that does not fit in
    // them spills into a byte of its own.
    const uint32_t used = static_cast<uint32_t>(ends.end % 8);
    uint8_t *at = stream + n;
    if (used != 0)
        stream[n - 1] &= static_cast<uint8_t>((1u << used) - 1);
    uint32_t added = 0;
    if (used == 0 || 8 - used < 3)
        at[added++] = 0x00;
    // LEN 0 and its complement.
    at[added++] = 0x00;
    at[added++] = 0x00;
    at[added++] = 0xFF;
    at[added++] = 0xFF;
    return added;
}

} // namespace plait
