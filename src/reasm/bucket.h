// The library's own record of a bucket: the exported plait_bucket first, so that the
// table and the application see exactly that record, and the bookkeeping behind it.
#ifndef PLAIT_BUCKET_H
#define PLAIT_BUCKET_H

#include <cstdint>

#include "plait_api.h"
#include "reasm/spans.h"

namespace plait {

enum class decomp_state : uint8_t { none, ok, failed };

struct bucket_rec;

// The bucket's place on the list of incomplete messages, oldest first, and on its
// source's own list (reasm/held.h).
struct incomplete_link {
    bucket_rec *older;
    bucket_rec *newer;
    bucket_rec *src_older;
    bucket_rec *src_newer;
    bool listed;
    bool src_shared;   // counted in the shared entry, the source table having been full
    int64_t opened_ns; // when its first fragment came, monotonic
    uint64_t held_bytes;
};

// The bucket's place in one of the trees that index buckets (reasm/treap.h).
struct treap_link {
    bucket_rec *left;
    bucket_rec *right;
    uint32_t prio;
    bool indexed;
};

// What became of restoring a compressed payload (reasm/access.cpp).
struct restored_copy {
    decomp_state state;
    uint32_t status; // the result when it failed
    uint32_t len;    // bytes in decomp_payload
    bool size_known; // declared_size holds the payload's declared size
    uint32_t declared_size;
};

struct bucket_rec {
    plait_bucket pub;
    uint32_t room;  // msg_refs records: total_frags of the first header
    span_set spans; // the data absorbed so far; nodes share the msg_refs block
    restored_copy decomp;
    bool tabled; // put in plait_table by the library (reasm/table.cpp), and still there
    incomplete_link incomplete;
    treap_link done;         // the completed index (reasm/completed.h)
    treap_link stale_group;  // the incomplete ones by source SAP and ZEL (reasm/stale_index.h)
    treap_link stale_sender; // the same by sender, queue and sync event
};

inline bucket_rec *rec_of(plait_bucket *b) noexcept
{
    return reinterpret_cast<bucket_rec *>(b);
}

// The allocations that make a bucket, in the order they are made.
enum class bucket_part : uint8_t { record, payload, msg_refs };

// A zeroed bucket with a payload buffer of payload_len bytes and room for `room` message
// records and absorbed ranges; null when an allocation fails, with nothing left allocated
// and *failed naming the allocation. The payload's first first_len bytes are left as they
// are: the first fragment's data goes there before the gathering call returns, or the
// bucket goes with it, so zeroing them would only be written over.
bucket_rec *bucket_create(uint32_t payload_len, uint32_t first_len, uint32_t room,
                          bucket_part *failed) noexcept;

// Takes the bucket off the lists it is on and frees its buffers and the bucket: decompressed
// copy, payload, records, record.
void bucket_free(bucket_rec *b) noexcept;
// The same for a bucket given up on: its buffers' pages go back to the system.
void bucket_free_cold(bucket_rec *b) noexcept;

// The key under which b lies in plait_table.
plait_bucket_key bucket_key_of(const plait_bucket *b) noexcept;

// Index of the stored record equal byte for byte to msg, or -1.
int32_t bucket_ref_find(const plait_bucket *b, const tarn_msg *msg) noexcept;

} // namespace plait

#endif
