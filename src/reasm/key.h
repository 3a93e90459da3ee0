// Keys of buckets in plait_table.
#ifndef PLAIT_KEY_H
#define PLAIT_KEY_H

#include <cstdint>

#include "plait_api.h"

// The ZEL index of a node: bits 16-23 when its top byte is set, else bits 2-7.
uint8_t plait_node_zel_get(uint32_t node) noexcept;

namespace plait
{

// The zel field of keys and buckets: the ZEL index plus 1.
inline uint32_t zel_of(uint32_t node) noexcept
{
    return plait_node_zel_get(node) + 1u;
}

} // namespace plait

#endif
