// Bounded memory for incomplete messages: the list of incomplete buckets, oldest first,
// what they hold, and the limits the application set.
#ifndef PLAIT_LIMITS_H
#define PLAIT_LIMITS_H

#include <cstdint>

#include "reasm/bucket.h"

namespace plait {

// The bytes a bucket of this size holds: its reassembly buffer and its records.
uint64_t bucket_bytes(uint32_t payload_len, uint32_t room) noexcept;

// Makes room for a new incomplete message of total_len bytes holding `bytes`, releasing the
// oldest incomplete messages as the limits require: PLAIT_OK, or PLAIT_ERR_LIMIT (with its
// trace line) when the message cannot be admitted.
uint32_t limits_admit(uint32_t total_len, uint64_t bytes) noexcept;

// Enters a bucket that has just been opened at the new end of the list.
void incomplete_add(bucket_rec *r, uint64_t bytes) noexcept;
// Takes a bucket off the list, when it completes or is freed; nothing when not listed.
void incomplete_remove(bucket_rec *r) noexcept;

} // namespace plait

#endif
