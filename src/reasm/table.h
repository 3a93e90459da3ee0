// The one owner of a bucket's life in plait_table: it opens a bucket, moves it under its
// final key when its message completes, takes it out of the table and releases it whole.
// Gathering, plait_drop, the memory limits, the age purge and the switchover purge all end
// a bucket here, so that every stored message is released exactly once, on the bucket's
// own queue, and no bucket is freed while the table still holds it.
#ifndef PLAIT_TABLE_H
#define PLAIT_TABLE_H

#include <cstdint>

#include "frame/msg_view.h"
#include "plait_api.h"

namespace plait {

// What a first fragment tells about the message whose bucket it opens.
struct bucket_opening {
    plait_bucket_key key; // the gathering key: local id 0
    const PLAIT_HDR *hdr; // the first fragment's header, in host order
    const msg_view *msg;  // the first fragment, as the gathering call reads it
    uint32_t msg_len;     // its payload's length
    const uint32_t *user; // the application's word for the bucket, or null
};

// Admits the message under the limits, creates its bucket, enters it in the table under
// the gathering key, at the new end of the incomplete list and in the stale index
// (reasm/stale_index.h). PLAIT_OK with the bucket in *out; else PLAIT_ERR_LIMIT,
// PLAIT_ERR_NOMEM or PLAIT_ERR_DUP_FIRST (a key already present), with the failure's line
// and nothing left allocated.
uint32_t bucket_open(const bucket_opening &o, plait_bucket **out) noexcept;

// Moves a bucket whose message completes with the message of local_id from its gathering
// key to its final key, and from the incomplete list and the stale index to the completed
// index. When the table refuses, the bucket is back under its gathering key, still
// incomplete (PLAIT_ERR_NOMEM, or PLAIT_ERR_DUP_FRAG for a final key already present), or,
// should even that fail, released whole (PLAIT_ERR_NOMEM with *released set).
uint32_t bucket_rekey(plait_bucket *b, uint32_t local_id, bool *released) noexcept;

// Releases b whole: out of the table, every stored message released once on b's queue
// (given, the one at index self, last and with the line of a given message, the others
// first with the line of a stored one), then its memory; then, when b's message had not
// completed, reports it lost for reason (a PLAIT_LOSS_*). False when the table keeps b:
// then nothing is released and b stays whole. *drop_rc gets the transport's result of
// releasing the given message, when asked for.
bool bucket_release_given(plait_bucket *b, tarn_msg *given, int32_t self, uint32_t reason,
                          int *drop_rc = nullptr) noexcept;

// bucket_release_given with the last stored message as the given one; a bucket that
// stores none only leaves the table and is freed.
bool bucket_release(plait_bucket *b, uint32_t reason) noexcept;

// True while plait_table holds as many buckets as the library has put there and not taken
// out: the table is exported, and once anything else adds or removes buckets, only a walk
// of the table sees them all.
bool table_is_own() noexcept;

struct bucket_rec;

namespace testing {
// Enters a bucket made by bucket_create, its key fields set, in the table under its own
// key, and in the stale index when it is incomplete, as opening it would, but without the
// limits or the incomplete lists. The table's result.
int bucket_table_enter(bucket_rec *r) noexcept;
// Takes such a bucket (or any other) out of the table and frees it, releasing none of its
// messages. False when the table keeps it.
bool bucket_table_leave(bucket_rec *r) noexcept;
} // namespace testing

} // namespace plait

#endif
