// Sending one data message.
#include "data_send.h"

namespace cli {

uint32_t data_message_send(tarn_q q, tarn_addr dest, uint32_t opcode,
                           const std::vector<uint8_t> &buf, bool compress, bool sync,
                           bool *went_plain)
{
    const auto len = static_cast<uint32_t>(buf.size());
    plait_iovec piece{const_cast<uint8_t *>(buf.data()), len};
    tarn_msg reply{};
    tarn_msg *reply_at = sync ? &reply : nullptr;
    *went_plain = false;
    // Nothing compresses into an empty unit's few bytes: empty goes plain.
    uint32_t rc = PLAIT_ERR_ZBUF;
    if (compress && len != 0)
        rc = plait_send_compressed(q, dest, opcode, &piece, 1, reply_at, nullptr);
    // Data that would grow when compressed does not fit the library's buffer.
    if (rc == PLAIT_ERR_ZBUF) {
        *went_plain = compress;
        rc = plait_send(q, dest, opcode, &piece, 1, reply_at, nullptr);
    }
    if (rc == PLAIT_OK && sync)
        plait_drop(q, &reply);
    return rc;
}

} // namespace cli
