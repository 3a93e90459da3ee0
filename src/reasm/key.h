// Keys of buckets in plait_table.
#ifndef PLAIT_KEY_H
#define PLAIT_KEY_H

#include <cstdint>

#include "plait_api.h"

// The ZEL index of a node: bits 16-23 when its top byte is set, else bits 2-7.
uint8_t plait_node_zel_get(uint32_t node) noexcept;

namespace plait {

class msg_view;

// The zel field of keys and buckets: the ZEL index plus 1.
inline uint32_t zel_of(uint32_t node) noexcept
{
    return plait_node_zel_get(node) + 1u;
}

// The relate id of a received fragment whose payload holds at least the fixed header: the
// rr token (or message id) of a first fragment, else the header's relate_id.
uint32_t relate_id_of(const msg_view &msg, const void *payload) noexcept;

// The key of a received message, with the local id its user chooses.
plait_bucket_key key_of(tarn_q q, const msg_view &msg, const void *payload, tarn_addr saddr,
                        uint32_t local_id) noexcept;

// The payload of msg, when it holds at least the fixed header, and its source address:
// PLAIT_OK, PLAIT_ERR_NO_PAYLOAD (none, or too short) or PLAIT_ERR_NO_SADDR.
uint32_t msg_hdr_source(const msg_view &msg, const uint8_t **payload, tarn_addr *saddr) noexcept;
uint32_t msg_hdr_source(const tarn_msg *msg, const uint8_t **payload, tarn_addr *saddr) noexcept;

} // namespace plait

#endif
