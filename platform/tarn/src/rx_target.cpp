// tarn receive targets: a datagram is received into a large buffer, or straight into a
// block of the size the source's last message had, and the slot that holds it keeps the
// buffer or a copy of the payload of about its size.
#include "rx_target.h"

#include <cstring>

namespace tarn {

rx_target::rx_target(queue &q, uint8_t predicted) noexcept
    : large(q.large), block_class(predicted), q_(q)
{
    iov[0] = iovec{large.get(), large_buf_size};
    if (predicted == copy_pool::none || large.get() == nullptr)
        return;
    block = q.copies.take(predicted);
    if (!block)
        return;
    const uint32_t room = copy_pool::class_size(predicted);
    iov[0] = iovec{head_, sizeof head_};
    iov[1] = iovec{block.get(), room};
    iov[2] =
        iovec{large.get() + TARN_WIRE_HDR_LEN + room, large_buf_size - TARN_WIRE_HDR_LEN - room};
    iov_count = 3;
}

rx_target::~rx_target()
{
    if (block)
        q_.copies.give(std::move(block), block_class);
}

const unsigned char *rx_target::settle(size_t n) noexcept
{
    if (!block)
        return large.get();
    const size_t room = iov[1].iov_len;
    in_block_ = n > TARN_WIRE_HDR_LEN && n <= TARN_WIRE_HDR_LEN + room;
    if (in_block_ || n <= TARN_WIRE_HDR_LEN)
        return head_;
    // Larger than the last one: the datagram is put together in the large buffer.
    std::memcpy(large.get(), head_, TARN_WIRE_HDR_LEN);
    std::memcpy(large.get() + TARN_WIRE_HDR_LEN, block.get(), room);
    return large.get();
}

const unsigned char *rx_target::payload() const
{
    return in_block_ ? block.get() : large.get() + TARN_WIRE_HDR_LEN;
}

void slot_store(queue &q, uint32_t index, rx_target &t, const tarn_wire_hdr &h,
                uint8_t &predicted) noexcept
{
    slot &s = q.slots[index];
    const uint32_t len = h.payload_len;
    const uint8_t c = len != 0 && len <= copy_max ? copy_pool::class_of(len) : copy_pool::none;
    if (t.in_block() && (c == t.block_class || c == copy_pool::none)) {
        // It landed in a block of its own class, or in one smaller than a large buffer.
        s.heap = std::move(t.block);
        s.copy_class = t.block_class;
    } else if (c != copy_pool::none) {
        // The copy is held and the large buffer (or block) serves the next message; without
        // memory for a copy the message keeps what it came in.
        s.heap = q.copies.take(c);
        if (s.heap) {
            s.copy_class = c;
            std::memcpy(s.heap.get(), t.payload(), len);
        } else if (t.in_block()) {
            s.heap = std::move(t.block);
            s.copy_class = t.block_class;
        }
    }
    s.payload = s.heap ? s.heap.get() : len != 0 ? t.large.keep() + TARN_WIRE_HDR_LEN : nullptr;
    predicted = len >= direct_min ? c : copy_pool::none;
    slot_meta_set(s, h);
    slot_take(q, index, slot_state::pending);
}

} // namespace tarn
