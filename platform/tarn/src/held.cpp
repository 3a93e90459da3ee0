// tarn held messages: the per-queue table of slots and the 29-byte records that refer to
// them.
//
// A record names its queue, its slot and the slot's local id, sealed with a keyed check
// word. Resolving a record (record_resolve in internal.h) checks the seal, then the queue
// handle, the slot bounds, the slot's state and its local id, so a released, garbage or
// foreign record is refused without reading anything outside our own tables.
#include "internal.h"

#include <cstring>
#include <new>

#include <malloc.h>

namespace tarn {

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
    if (s.remote_msg != nullptr) {
        remote_msg_free(s.remote_msg);
        s.remote_msg = nullptr;
    } else if (!s.heap && s.payload != nullptr)
        q.large.give(s.payload - TARN_WIRE_HDR_LEN);
    else if (s.copy_class != copy_pool::none)
        q.copies.give(std::move(s.heap), s.copy_class);
    s.heap.reset();
    s.copy_class = copy_pool::none;
    s.payload = nullptr;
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
    const auto handle = static_cast<uint32_t>(q.handle);
    uint32_t words[4] = {record_seal(handle, index, s.local_id), s.local_id, handle, index};
    std::memcpy(msg->bytes, words, sizeof words);
    msg->bytes[16] = record_format;
}

uint32_t slot_footprint(const slot &s) noexcept
{
    size_t bytes = sizeof(slot);
    if (s.remote_msg != nullptr)
        bytes += remote_msg_footprint(s.remote_msg);
    else if (s.heap)
        bytes += malloc_usable_size(s.heap.get()) + sizeof(size_t); // and the block's header
    else if (s.payload != nullptr)
        bytes += slab_pool::buffer_cost;
    return static_cast<uint32_t>(bytes);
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
