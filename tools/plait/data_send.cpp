// Sending one data message.
#include "data_send.h"

#include <cstdio>

#include "cli.h"

namespace cli {

uint32_t data_message_send(tarn_q q, tarn_addr dest, uint32_t opcode,
                           const std::vector<uint8_t> &buf, bool compress, bool sync,
                           send_tally *tally)
{
    const auto len = static_cast<uint32_t>(buf.size());
    plait_iovec piece{const_cast<uint8_t *>(buf.data()), len};
    tarn_msg reply{};
    tarn_msg *reply_at = sync ? &reply : nullptr;
    // Nothing compresses into an empty unit's few bytes: empty goes plain.
    uint32_t rc = PLAIT_ERR_ZBUF;
    if (compress && len != 0) {
        // The library counts the units' bytes it made: the message's compressed size.
        plait_stats before, after;
        plait_stats_get(&before);
        rc = plait_send_compressed(q, dest, opcode, &piece, 1, reply_at, nullptr);
        plait_stats_get(&after);
        if (rc == PLAIT_OK) {
            ++tally->compressed;
            tally->wire += after.compressed_out_bytes - before.compressed_out_bytes;
        }
    }
    // Data that would grow when compressed does not fit the library's buffer.
    if (rc == PLAIT_ERR_ZBUF) {
        if (compress && len != 0)
            ++tally->plain;
        tally->wire += len;
        rc = plait_send(q, dest, opcode, &piece, 1, reply_at, nullptr);
    }
    if (rc != PLAIT_OK)
        return rc;
    ++tally->messages;
    tally->bytes += len;
    if (sync)
        plait_drop(q, &reply);
    return rc;
}

std::string tally_text(const send_tally &t, bool compress)
{
    if (!compress)
        return "plain";
    if (t.bytes == 0)
        return "plain (empty)";
    if (t.compressed == 0)
        return "plain (it did not shrink when compressed)";
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f:1",
                  static_cast<double>(t.bytes) / static_cast<double>(t.wire));
    std::string how = "compressed to " + count_text(t.wire, "byte") + " (" + ratio;
    if (t.plain != 0)
        how += "; " + std::to_string(t.plain) + " plain: they did not shrink";
    return how + ")";
}

} // namespace cli
