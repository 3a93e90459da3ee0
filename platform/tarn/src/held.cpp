// tarn held messages: the per-queue table of slots, the 29-byte records that refer to
// them, and the receive buffer pools.
//
// A record names its queue, its slot and the slot's local id, sealed with a keyed check
// word. Resolving a record checks the seal, then the queue handle, the slot bounds, the
// slot's state and its local id, so a released, garbage or foreign record is refused
// without reading anything outside our own tables.
#include "internal.h"

#include <cstring>
#include <new>

namespace tarn {
namespace {

// Record layout: bytes 0-3 seal, 4-7 local id (public), 8-11 queue handle, 12-15 slot
// index, 16 format, 17-28 zero.
constexpr unsigned char record_format = 1;

uint32_t mix(uint32_t h, uint32_t v)
{
    h ^= v;
    h *= 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return h;
}

uint32_t seal(tarn_q handle, uint32_t index, uint32_t local_id)
{
    uint32_t h = mix(secret(), static_cast<uint32_t>(handle));
    h = mix(h, index);
    h = mix(h, local_id);
    return h;
}

uint32_t word(const tarn_msg *msg, int i)
{
    uint32_t w;
    std::memcpy(&w, msg->bytes + 4 * i, sizeof w);
    return w;
}

} // namespace

buffer_pool::~buffer_pool()
{
    for (unsigned char *p : free_)
        std::free(p);
}

bool buffer_pool::init() noexcept
{
    try {
        free_.reserve(keep_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

buffer buffer_pool::take() noexcept
{
    if (!free_.empty()) {
        unsigned char *p = free_.back();
        free_.pop_back();
        return buffer(p);
    }
    return buffer(static_cast<unsigned char *>(std::malloc(size_)));
}

void buffer_pool::give(buffer b) noexcept
{
    if (!b)
        return;
    if (free_.size() < keep_)
        free_.push_back(b.release()); // within the reserved capacity: cannot throw
}

uint32_t slot_reserve(queue &q) noexcept
{
    if (q.free_head != no_index)
        return q.free_head;
    uint32_t index = static_cast<uint32_t>(q.slots.size());
    if (index >= 0x7FFFFFFFu)
        return no_index;
    try {
        q.slots.emplace_back();
    } catch (const std::bad_alloc &) {
        return no_index;
    }
    q.slots[index].next = no_index;
    q.free_head = index;
    return index;
}

void slot_take(queue &q, uint32_t index, slot_state state) noexcept
{
    slot &s = q.slots[index];
    q.free_head = s.next;
    s.next = no_index;
    s.state = state;
    if (++q.next_local_id == 0)
        q.next_local_id = 1;
    s.local_id = q.next_local_id;
    if (state == slot_state::held)
        ++q.live;
}

void slot_release(queue &q, uint32_t index) noexcept
{
    slot &s = q.slots[index];
    if (s.state == slot_state::held)
        --q.live;
    if (s.buf && s.origin != buf_origin::own)
        (s.origin == buf_origin::small ? q.small : q.large).give(std::move(s.buf));
    s.buf.reset();
    s.origin = buf_origin::large;
    s.state = slot_state::free;
    s.payload_len = 0;
    s.local_id = 0;
    s.meta = msg_meta{};
    s.next = q.free_head;
    q.free_head = index;
}

void slot_hold(queue &q, uint32_t index, tarn_msg *msg) noexcept
{
    q.slots[index].state = slot_state::held;
    ++q.live;
    if (msg != nullptr)
        record_write(q, index, msg);
}

void record_write(const queue &q, uint32_t index, tarn_msg *msg) noexcept
{
    const slot &s = q.slots[index];
    std::memset(msg->bytes, 0, sizeof msg->bytes);
    uint32_t words[4] = {seal(q.handle, index, s.local_id), s.local_id,
                         static_cast<uint32_t>(q.handle), index};
    std::memcpy(msg->bytes, words, sizeof words);
    msg->bytes[16] = record_format;
}

slot *record_resolve(const tarn_msg *msg, queue **qout, uint32_t *index_out) noexcept
{
    if (msg == nullptr)
        return nullptr;
    uint32_t local_id = word(msg, 1);
    tarn_q handle = static_cast<tarn_q>(word(msg, 2));
    uint32_t index = word(msg, 3);
    if (local_id == 0 || msg->bytes[16] != record_format ||
        word(msg, 0) != seal(handle, index, local_id))
        return nullptr;
    for (size_t i = 17; i < sizeof msg->bytes; ++i) {
        if (msg->bytes[i] != 0)
            return nullptr;
    }
    queue *q = queue_get(handle);
    if (q == nullptr || index >= q->slots.size())
        return nullptr;
    slot &s = q->slots[index];
    if (s.state != slot_state::held || s.local_id != local_id)
        return nullptr;
    if (qout != nullptr)
        *qout = q;
    if (index_out != nullptr)
        *index_out = index;
    return &s;
}

void slots_clear(queue &q) noexcept
{
    for (uint32_t i = 0; i < q.slots.size(); ++i) {
        if (q.slots[i].state != slot_state::free)
            slot_release(q, i);
    }
    q.kept_head = q.kept_tail = no_index;
}

} // namespace tarn
