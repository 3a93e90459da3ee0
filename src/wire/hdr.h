// The fragment header in a buffer: byte-order conversion, decoding into a host-order
// record, and in-place reading of the few fields that the lookup, release and purge paths
// need without a copy.
#ifndef PLAIT_HDR_H
#define PLAIT_HDR_H

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

#include "plait_api.h"

// Converts words 0 to 6 (frag_size to src_sap) of the header at hdr between host and
// network order in place; bytes 28 on are not touched.
void plait_hdr_hton(void *hdr) noexcept;
void plait_hdr_ntoh(void *hdr) noexcept;

namespace plait {

class msg_view;

// The fixed header at the start of wire (PLAIT_HDR_FIXED_LEN bytes, network order) as a
// host-order record; ext_tlvs is zero, the TLV array not being part of the fixed header.
PLAIT_HDR hdr_decode(const void *wire) noexcept;

// The payload of msg when it holds at least the fixed header, else null: header words are
// read only where the transport says the payload holds them.
const uint8_t *hdr_payload_of(const tarn_msg *msg) noexcept;
const uint8_t *hdr_payload_of(const msg_view &msg) noexcept;

// True when an opcode version carries the plait marker (plait_is_plait).
inline bool opc_ver_marked(uint8_t opc_ver) noexcept
{
    return (opc_ver & PLAIT_OPC_VER_MARK) != 0;
}

// Byte offsets of the header fields read in place.
inline constexpr uint32_t hdr_off_frag_offset = 4;
inline constexpr uint32_t hdr_off_relate_id = 20;
inline constexpr uint32_t hdr_off_is_last = 28;
inline constexpr uint32_t hdr_off_card_state = 29;

// A 32-bit header word at byte off of a received payload, in host order.
inline uint32_t hdr_word_read(const void *payload, uint32_t off) noexcept
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(payload) + off, sizeof v);
    return ntohl(v);
}

inline uint8_t hdr_byte_read(const void *payload, uint32_t off) noexcept
{
    return static_cast<const uint8_t *>(payload)[off];
}

} // namespace plait

#endif
