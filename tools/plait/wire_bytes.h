// Big-endian fields of the tool's own messages (manifests and statuses).
#ifndef PLAIT_CLI_WIRE_BYTES_H
#define PLAIT_CLI_WIRE_BYTES_H

#include <cstdint>

namespace cli {

// Stores and loads unsigned integers most significant byte first, using shifts, so host byte order
// and alignment don't matter; the caller must supply as many bytes as the width.
inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void put64(uint8_t *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before shifting, since 0x80 << 24 would not fit a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t get64(const uint8_t *p)
{
    return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4);
}

} // namespace cli

#endif
