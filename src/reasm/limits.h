// Bounded memory for incomplete messages: the limits in force (defaults, the environment,
// plait_limits_set) and the admission of a new message under them.
#ifndef PLAIT_LIMITS_H
#define PLAIT_LIMITS_H

#include <cstdint>

#include "plait_api.h"

namespace plait {

// The bytes a bucket of this size holds: its reassembly buffer and its records.
uint64_t bucket_bytes(uint32_t payload_len, uint32_t room) noexcept;

// What a message announced by its first fragment will hold once every fragment has
// arrived: its bucket, and the transport messages its fragments pin while they are held.
// first_len is the first fragment's payload length, first_footprint what the transport
// says that message holds; later fragments are taken to cost the same beyond their data.
uint64_t message_bytes(const PLAIT_HDR &first, uint32_t first_len,
                       uint32_t first_footprint) noexcept;

// A new message asking to be held.
struct admission {
    uint32_t src_node;
    uint32_t src_sap;
    uint32_t total_len;
    uint64_t bytes; // message_bytes
};

// Makes room for a new incomplete message, releasing first the oldest incomplete messages
// of its own source as the per-source share requires, then, as the total requires, the
// oldest of the source that holds the most (its own counted with the new message):
// PLAIT_OK, or PLAIT_ERR_LIMIT (with its trace line) when it cannot be admitted, which is
// also when the new message alone would make its source hold the most.
uint32_t limits_admit(const admission &a) noexcept;

} // namespace plait

#endif
