// One received record as a library call reads it: the transport resolves the record once
// for the whole call where it can (tarn_msg_snapshot_get), and each answer is the one its
// accessor would give. Where the transport lacks the snapshot or declines it, every
// answer comes from its accessor, as the contract gives it.
#ifndef PLAIT_MSG_VIEW_H
#define PLAIT_MSG_VIEW_H

#include "frame/msg_snapshot.h"

namespace plait {

class msg_view {
  public:
    explicit msg_view(const tarn_msg *msg) noexcept
        : msg_(msg), whole_(msg_snapshot_get != nullptr && msg_snapshot_get(msg, &s_) == 0)
    {
    }
    msg_view(const msg_view &) = delete;
    msg_view &operator=(const msg_view &) = delete;

    const tarn_msg *msg() const noexcept { return msg_; }

    const void *payload() const noexcept { return whole_ ? s_.payload : tarn_payload_get(msg_); }
    uint32_t payload_len() const noexcept
    {
        return whole_ ? s_.payload_len : tarn_payload_len_get(msg_);
    }
    int saddr(tarn_addr *out) const noexcept
    {
        if (!whole_)
            return tarn_saddr_get(msg_, out);
        *out = s_.src;
        return 0;
    }
    uint8_t opc_ver() const noexcept { return whole_ ? s_.opc_ver : tarn_opc_version_get(msg_); }
    uint32_t opc() const noexcept { return whole_ ? s_.opc : tarn_opc_get(msg_); }
    uint32_t sync_event() const noexcept
    {
        return whole_ ? s_.sync_event : tarn_sync_event_get(msg_);
    }
    uint32_t msg_id() const noexcept { return whole_ ? s_.msg_id : tarn_msg_id_get(msg_); }
    uint32_t rr_token() const noexcept { return whole_ ? s_.rr_token : tarn_rr_token_get(msg_); }

    // The descriptor snapshot: 0, -1 for a null record, or the address accessors' failure.
    int32_t desc(plait_msg_desc *out) const noexcept;

  private:
    const tarn_msg *msg_;
    tarn_msg_snapshot s_;
    bool whole_;
};

} // namespace plait

#endif
