// Where a received datagram goes: the buffers of one receive and the slot that holds the
// message (rx_target.cpp).
#ifndef TARN_RX_TARGET_H
#define TARN_RX_TARGET_H

#include "internal.h"

namespace tarn {

// The buffers of one receive. A large buffer always; and when the source's last payload
// was one to hold in a block of direct_min bytes or more, a block of that class too, so
// that a payload of about the same size lands in the block that holds it: the header goes
// apart, the payload to the block, and only what does not fit to the large buffer, where
// the datagram is then put together.
class rx_target {
  public:
    // Takes a large buffer of q's, and a block of class predicted unless that is none.
    rx_target(queue &q, uint8_t predicted) noexcept;
    rx_target(const rx_target &) = delete;
    rx_target &operator=(const rx_target &) = delete;
    // Gives back to q what no slot kept.
    ~rx_target();
    // False when there was no memory for the large buffer.
    bool ok() const { return large.get() != nullptr; }
    // After a receive of n bytes into iov: its header (and, unless in_block, the whole
    // datagram).
    const unsigned char *settle(size_t n) noexcept;
    // The payload of the settled datagram.
    const unsigned char *payload() const;
    // True when the payload landed in the block.
    bool in_block() const { return in_block_; }

    struct iovec iov[3]; // what to receive into: iov_count entries
    size_t iov_count = 1;
    pool_loan large;
    buffer block; // null when none was predicted, or once a slot took it
    uint8_t block_class;

  private:
    queue &q_;
    bool in_block_ = false;
    alignas(8) unsigned char head_[TARN_WIRE_HDR_LEN];
};

// Makes the reserved slot a pending message with the datagram settled in t, whose checked
// header is h: a payload up to copy_max is held in a block of its class (t's block when
// that is the one, else a copy), a larger one keeps t's large buffer (or its block, if it
// landed there). predicted becomes the class for the source's next receive.
void slot_store(queue &q, uint32_t index, rx_target &t, const tarn_wire_hdr &h,
                uint8_t &predicted) noexcept;

} // namespace tarn

#endif
