// The bucket lookup behind the access calls.
//
// An application asks for the payload, its size and the ids of one message one call
// after another, each time with the record that completed it: the last lookup's record,
// key and bucket are kept, so that the calls after the first find the bucket without
// reading the record again. Only a bucket that stores the record is kept, so the record
// stays live as long as the bucket; every bucket that goes is forgotten (lookup_forget,
// from bucket_free), and a bucket no longer under the kept key is looked up anew.
#include "reasm/lookup.h"

#include <cstring>

#include "frame/msg_view.h"
#include "frame/trace_lines.h"
#include "reasm/bucket.h"
#include "reasm/key.h"

namespace {

struct lookup_memo {
    plait_bucket *b = nullptr; // null: nothing kept
    tarn_q q = 0;
    tarn_msg rec{};
    plait_bucket_key key{};
};

lookup_memo memo;

bool same_key(const plait_bucket_key &a, const plait_bucket_key &b) noexcept
{
    return a.relate_id == b.relate_id && a.sync_event == b.sync_event && a.src_node == b.src_node &&
           a.src_sap == b.src_sap && a.tarn_q == b.tarn_q && a.zel == b.zel &&
           a.local_id == b.local_id;
}

// The kept bucket when it answers this lookup.
plait_bucket *memo_hit(tarn_q q, const tarn_msg *msg) noexcept
{
    if (memo.b == nullptr || memo.q != q || std::memcmp(&memo.rec, msg, sizeof *msg) != 0)
        return nullptr;
    if (!same_key(plait::bucket_key_of(memo.b), memo.key))
        return nullptr;
    return memo.b;
}

// Keeps b for msg when b stores msg as its last record, the one that completed it.
void memo_keep(tarn_q q, const tarn_msg *msg, const plait_bucket_key &key, plait_bucket *b) noexcept
{
    memo.b = nullptr;
    if (b == nullptr || b->num_frags == 0 ||
        std::memcmp(&b->msg_refs[b->num_frags - 1], msg, sizeof *msg) != 0)
        return;
    memo = lookup_memo{b, q, *msg, key};
}

void trace_key(const plait_bucket_key &key) noexcept
{
    plait::trace(LINE_LOOKUP_KEY, key.relate_id, key.sync_event, key.src_node, key.src_sap,
                 static_cast<uint32_t>(key.tarn_q), key.local_id, static_cast<int>(key.zel));
}

} // namespace

uint32_t plait_bucket_lookup(tarn_q q, const tarn_msg *msg, plait_bucket **out) noexcept
{
    if (plait_bucket *b = memo_hit(q, msg)) {
        trace_key(memo.key);
        *out = b;
        return PLAIT_OK;
    }
    const plait::msg_view m(msg);
    const uint8_t *payload;
    tarn_addr saddr;
    if (uint32_t rc = plait::msg_hdr_source(m, &payload, &saddr); rc != PLAIT_OK)
        return rc;
    plait_bucket_key key = plait::key_of(q, m, payload, saddr, tarn_msg_local_id(msg));
    trace_key(key);
    *out = static_cast<plait_bucket *>(ordtab_find(&plait_table, &key, 0));
    memo_keep(q, msg, key, *out);
    return PLAIT_OK;
}

namespace plait {

void lookup_forget(const plait_bucket *b) noexcept
{
    if (memo.b == b)
        memo.b = nullptr;
}

} // namespace plait
