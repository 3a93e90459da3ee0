// Creating and freeing a bucket's memory.
#include "reasm/bucket.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "mem/alloc.h"
#include "reasm/completed.h"
#include "reasm/held.h"
#include "reasm/lookup.h"
#include "reasm/stale_index.h"

namespace plait {

namespace {

// The span nodes follow the message records in the same block, aligned for their words.
std::size_t spans_offset(uint32_t room) noexcept
{
    std::size_t refs = std::size_t{room} * sizeof(tarn_msg);
    // Rounds up to the next multiple of the node alignment, a power of two: with an alignment of
    // 8, 50 bytes of records put the nodes at offset 56.
    return (refs + alignof(span_node) - 1) & ~(alignof(span_node) - 1);
}

} // namespace

bucket_rec *bucket_create(uint32_t payload_len, uint32_t first_len, uint32_t room,
                          bucket_part *failed) noexcept
{
    constexpr std::size_t per_frag = sizeof(tarn_msg) + sizeof(span_node) + alignof(span_node);
    mem_ptr<bucket_rec> b(static_cast<bucket_rec *>(mem_zalloc(sizeof(bucket_rec))));
    if (!b) {
        *failed = bucket_part::record;
        return nullptr;
    }
    mem_ptr<uint8_t> payload;
    if (payload_len != 0) {
        payload.reset(static_cast<uint8_t *>(mem_zalloc_from(payload_len, first_len)));
        if (!payload) {
            *failed = bucket_part::payload;
            return nullptr;
        }
    }
    // A record count that the address space cannot hold is out of memory, not a wrap.
    mem_ptr<uint8_t> refs;
    if (room <= std::numeric_limits<std::size_t>::max() / per_frag)
        refs.reset(static_cast<uint8_t *>(
            mem_zalloc(spans_offset(room) + std::size_t{room} * sizeof(span_node))));
    if (!refs) {
        *failed = bucket_part::msg_refs;
        return nullptr;
    }
    b->room = room;
    b->spans.room = room;
    b->spans.nodes = reinterpret_cast<span_node *>(refs.get() + spans_offset(room));
    b->pub.payload_len = payload_len;
    b->pub.payload = payload.release();
    b->pub.msg_refs = reinterpret_cast<tarn_msg *>(refs.release());
    return b.release();
}

namespace {

// Takes b off its lists and frees it, its payload and restored copy with free_large.
void bucket_free_with(bucket_rec *b, void (*free_large)(void *) noexcept) noexcept
{
    lookup_forget(&b->pub);
    incomplete_remove(b);
    completed_remove(b);
    stale_index_remove(b);
    free_large(b->pub.decomp_payload);
    free_large(b->pub.payload);
    mem_free(b->pub.msg_refs);
    mem_free(b);
}

} // namespace

void bucket_free(bucket_rec *b) noexcept
{
    bucket_free_with(b, mem_free);
}

void bucket_free_cold(bucket_rec *b) noexcept
{
    bucket_free_with(b, mem_free_cold);
}

plait_bucket_key bucket_key_of(const plait_bucket *b) noexcept
{
    return plait_bucket_key{b->relate_id, b->sync_event, b->src_node, b->src_sap,
                            b->tarn_q,    b->zel,        b->local_id};
}

int32_t bucket_ref_find(const plait_bucket *b, const tarn_msg *msg) noexcept
{
    // Stops at num_frags, since the slots beyond it are still zeroed and would match an all-zero
    // msg.
    for (uint32_t i = 0; i < b->num_frags; ++i)
        if (std::memcmp(&b->msg_refs[i], msg, sizeof(tarn_msg)) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

} // namespace plait
