// The key of a bucket: the ZEL number of a node and the order of plait_table.
#include "reasm/key.h"

#include "frame/msg_view.h"
#include "wire/hdr.h"

namespace {

// -1 when the key's field is the smaller, +1 when it is the larger, else 0.
template <typename T> int field_order(T key, T stored)
{
    // Comparing instead of subtracting keeps the sign right for unsigned fields: 0 minus
    // 0x80000001 wraps to 0x7FFFFFFF, which would read as larger.
    if (key < stored)
        return -1;
    return key > stored ? 1 : 0;
}

} // namespace

uint8_t plait_node_zel_get(uint32_t node) noexcept
{
    // The cast drops the top byte: 0x01020304 gives 0x02, while 0x000000FF takes the other branch
    // and gives 0x3F.
    if ((node & 0xFF000000u) != 0)
        return static_cast<uint8_t>(node >> 16);
    return static_cast<uint8_t>((node >> 2) & 0x3Fu);
}

extern "C" int plait_compare(const void *bucket, const void *key) noexcept
{
    const auto *b = static_cast<const plait_bucket *>(bucket);
    const auto *k = static_cast<const plait_bucket_key *>(key);
    // The first field that differs decides. local_id comes last, so buckets that differ only in it
    // are neighbours in the order.
    if (int r = field_order(k->zel, b->zel))
        return r;
    if (int r = field_order(k->relate_id, b->relate_id))
        return r;
    if (int r = field_order(k->sync_event, b->sync_event))
        return r;
    if (int r = field_order(k->src_node, b->src_node))
        return r;
    if (int r = field_order(k->src_sap, b->src_sap))
        return r;
    if (int r = field_order<int32_t>(k->tarn_q, b->tarn_q))
        return r;
    return field_order(k->local_id, b->local_id);
}

namespace plait {

uint32_t relate_id_of(const msg_view &msg, const void *payload) noexcept
{
    // Only a first fragment has offset 0; later ones carry in their header the id that leads to
    // its bucket.
    if (hdr_word_read(payload, hdr_off_frag_offset) != 0)
        return hdr_word_read(payload, hdr_off_relate_id);
    // A zero token counts as none, and the message id stands in.
    uint32_t token = msg.rr_token();
    return token != 0 ? token : msg.msg_id();
}

plait_bucket_key key_of(tarn_q q, const msg_view &msg, const void *payload, tarn_addr saddr,
                        uint32_t local_id) noexcept
{
    // Gathering and dropping both pass local_id 0 here, so they search under the same key.
    return plait_bucket_key{relate_id_of(msg, payload), msg.sync_event(), saddr.node, saddr.sap, q,
                            zel_of(saddr.node),         local_id};
}

uint32_t msg_hdr_source(const msg_view &msg, const uint8_t **payload, tarn_addr *saddr) noexcept
{
    *payload = hdr_payload_of(msg);
    // On this return *saddr is left unwritten.
    if (*payload == nullptr)
        return PLAIT_ERR_NO_PAYLOAD;
    if (msg.saddr(saddr) != 0)
        return PLAIT_ERR_NO_SADDR;
    return PLAIT_OK;
}

uint32_t msg_hdr_source(const tarn_msg *msg, const uint8_t **payload, tarn_addr *saddr) noexcept
{
    return msg_hdr_source(msg_view(msg), payload, saddr);
}

} // namespace plait
