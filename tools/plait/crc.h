// The crc32 of a whole transfer, message after message, from the crc of each message.
#ifndef PLAIT_TOOL_CRC_H
#define PLAIT_TOOL_CRC_H

#include <cstdint>
#include <limits>

#include <zlib.h>

namespace cli {

// The crc32 of the bytes that gave whole followed by the len bytes at data, whose own crc32
// is part: combined without reading data again, unless len is beyond what zlib's offset
// type holds (2 GiB on 32-bit).
inline uint32_t crc_append(uint32_t whole, uint32_t part, const void *data, uint64_t len)
{
    if (len <= static_cast<uint64_t>(std::numeric_limits<z_off_t>::max()))
        return static_cast<uint32_t>(crc32_combine(whole, part, static_cast<z_off_t>(len)));
    return static_cast<uint32_t>(
        crc32(whole, static_cast<const Bytef *>(data), static_cast<uInt>(len)));
}

} // namespace cli

#endif
