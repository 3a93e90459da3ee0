// Receiving whole messages for the tool's commands.
#include "receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "cli.h"

namespace cli {

int receive_one(tarn_q q, int timeout_ms, received *out, uint32_t *refused)
{
    *out = received{};
    for (;;) {
        tarn_msg m;
        if (tarn_recv(q, &m, timeout_ms) != 0) {
            if (tarn_errno_get(q) == ETIMEDOUT)
                return exit_timeout;
            std::fprintf(stderr, "plait: receive failed: %s\n", std::strerror(tarn_errno_get(q)));
            return exit_failed;
        }
        double at = now_seconds();
        const auto *payload = static_cast<const uint8_t *>(tarn_payload_get(&m));
        uint32_t len = tarn_payload_len_get(&m);
        uint32_t rc = plait_gather(q, &m, nullptr);
        if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE) {
            // Not ours to keep: a fragment the library refused stays the caller's.
            plait_drop(q, &m);
            ++*refused;
            continue;
        }
        if (payload != nullptr && len >= PLAIT_HDR_LEN) {
            uint32_t offset, flags;
            std::memcpy(&offset, payload + 4, 4);
            std::memcpy(&flags, payload + 16, 4);
            if (ntohl(offset) == 0) {
                *out = received{};
                out->first_at = at;
                out->compressed = (ntohl(flags) & PLAIT_FLAG_COMPRESSED) != 0;
            }
            out->wire_bytes += len - PLAIT_HDR_LEN;
        }
        ++out->frags;
        // A synchronous sender waits for an answer to every fragment.
        if (tarn_rr_token_get(&m) != 0 && tarn_msg_type_get(&m) == TARN_MSG_DATA)
            plait_send_response(q, nullptr, 0, nullptr, &m, nullptr);
        if (rc == PLAIT_OK) {
            out->msg = m;
            out->size = plait_payload_size(q, &m);
            out->done_at = now_seconds();
            return exit_ok;
        }
    }
}

} // namespace cli
