// The completed buckets by gathering key, so that plait_drop finds a completed message from
// any record it stores, not only from the completing one that keys it in plait_table.
//
// A treap in the table's own order (the gathering key's six fields, then the completing
// local id), with its nodes in the bucket records: the buckets that share a gathering key
// (a sender that reused a relate id) lie next to each other, the lookup is O(log n)
// expected and nothing here allocates. Priorities come from reasm/prio.h, so a peer choosing
// keys and the order of completion cannot make the tree a list.
//
// Not the structure of reasm/spans.h, though both are treaps: this one links bucket records
// by pointer, orders them by a seven-field key and is asked for every bucket of a gathering
// key; the spans are 32-bit indices into the block allocated with their bucket, which the
// memory limits count per fragment, ordered by a byte offset and asked only whether a range
// is free. One tree for both would widen every span node or put a key abstraction on the
// path of each fragment.
#ifndef PLAIT_COMPLETED_H
#define PLAIT_COMPLETED_H

#include <cstdint>

#include "reasm/bucket.h"

namespace plait {

// Enters a bucket that has just completed and lies in plait_table under its final key;
// that key must not change while the bucket is in the index.
void completed_add(bucket_rec *r) noexcept;

// Takes a bucket out of the index, when it leaves the table or is freed; nothing when it
// is not in it.
void completed_remove(bucket_rec *r) noexcept;

// The completed bucket whose gathering key is key (key.local_id is ignored) and which
// stores msg, with msg's index in *self; else null.
plait_bucket *completed_holding(const plait_bucket_key &key, const tarn_msg *msg,
                                int32_t *self) noexcept;

namespace testing {
// The root of the index, for tests that walk it; null when it is empty.
const bucket_rec *completed_root() noexcept;
} // namespace testing

} // namespace plait

#endif
