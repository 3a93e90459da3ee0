// What incomplete messages hold: the list of incomplete buckets, oldest first, and the
// same per source {node, SAP}, so that the limits can make room from one sender's own
// oldest messages. Nothing here allocates: the source entries are a fixed table.
#ifndef PLAIT_HELD_H
#define PLAIT_HELD_H

#include <cstdint>

#include "reasm/bucket.h"

namespace plait {

// One source's incomplete messages.
struct source_held {
    uint32_t node;
    uint32_t sap;
    uint32_t count; // messages; 0 marks a free entry
    uint64_t bytes; // what they hold
    bucket_rec *oldest;
    bucket_rec *newest;
};

// Every incomplete message.
struct all_held {
    bucket_rec *oldest;
    bucket_rec *newest;
    uint32_t count;
    uint64_t bytes;
    uint32_t peak_count;
    uint64_t peak_bytes;
};

const all_held &held_all() noexcept;

// The clock of opened_ns: monotonic nanoseconds.
int64_t held_clock_ns() noexcept;

// The entry a new message of the source is counted in: its own, the shared one when the
// table is full, or null when it would open one. Messages a source opened while it had to
// share stay counted there.
const source_held *held_by(uint32_t node, uint32_t sap) noexcept;

// The entry that a new message of self (its entry, or null for a source holding nothing)
// asking for extra bytes makes room from under the total: the one that holds the most,
// self counted with extra, and of equals the one with the oldest message, so that a
// source within its fair share is never the one; null when that is self holding nothing.
// It looks at every entry: only a message that passes the total pays for that.
const source_held *held_most(const source_held *self, uint64_t extra) noexcept;

// Enters a bucket that has just been opened, holding `bytes`, at the new end of both lists.
void incomplete_add(bucket_rec *r, uint64_t bytes) noexcept;
// Takes a bucket off both lists, when it completes or is freed; nothing when not listed.
void incomplete_remove(bucket_rec *r) noexcept;

namespace testing {
// Sources the table keeps apart; beyond them, sources share one entry.
uint32_t held_source_capacity() noexcept;
} // namespace testing

} // namespace plait

#endif
