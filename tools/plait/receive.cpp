// Receiving whole messages for the tool's commands.
#include "receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

// How long one wait for a fragment lasts at most, so that a stop request is seen soon.
constexpr int wait_slice_ms = 200;

// The fragment header, in host order; all zero when the message has none.
PLAIT_HDR hdr_read(const tarn_msg &m)
{
    PLAIT_HDR h{};
    if (plait_hdr_get(&m, &h) != PLAIT_OK)
        h = PLAIT_HDR{};
    return h;
}

} // namespace

int gatherer::next(int timeout_ms, received *out, const fragment_fn &on_fragment)
{
    stopped_ = false;
    double deadline = now_seconds() + timeout_ms / 1000.0;
    for (;;) {
        if (stop_requested) {
            stopped_ = true;
            return exit_failed;
        }
        int slice = wait_slice_ms;
        if (timeout_ms >= 0) {
            double left = deadline - now_seconds();
            if (left <= 0)
                return exit_timeout;
            if (left * 1000 < slice)
                slice = static_cast<int>(left * 1000) + 1;
        }
        tarn_msg m;
        if (tarn_recv(q_, &m, slice) != 0) {
            int e = tarn_errno_get(q_);
            if (e == ETIMEDOUT || e == EINTR)
                continue;
            std::fprintf(stderr, "plait: receive failed: %s\n", std::strerror(e));
            return exit_failed;
        }
        double at = now_seconds();
        deadline = at + timeout_ms / 1000.0;
        tarn_addr from{};
        tarn_saddr_get(&m, &from);
        const uint32_t opcode = tarn_opc_get(&m);
        const PLAIT_HDR h = hdr_read(m);
        const bool request = tarn_rr_token_get(&m) != 0 && tarn_msg_type_get(&m) == TARN_MSG_DATA;
        uint32_t rc = plait_gather(q_, &m, nullptr);
        if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE) {
            // Not absorbed, so still ours to release; a synchronous sender hears of it now
            // rather than after its time-out.
            std::fprintf(stderr, "plait: refused a fragment from %s: %s\n", addr_text(from).c_str(),
                         result_text(rc).c_str());
            if (request)
                tarn_respond_reject(q_, 0, rc, &m, nullptr, 0);
            plait_drop(q_, &m);
            ++refused_;
            continue;
        }
        uint32_t relate = plait_relate_id_get(q_, &m);
        if (relate == PLAIT_ERR_NO_BUCKET)
            relate = h.relate_id != 0 ? h.relate_id : tarn_msg_id_get(&m);
        const key k{from.node, from.sap, relate};
        partial &p = partial_[k];
        if (h.frag_offset == 0) {
            p = partial{};
            p.first_at = at;
            p.compressed = (h.flags & PLAIT_FLAG_COMPRESSED) != 0;
        }
        ++p.frags;
        p.wire_bytes += h.frag_size;
        if (on_fragment)
            on_fragment(from, opcode, p.wire_bytes, h.total_len);
        // A synchronous sender waits for an answer to every fragment.
        if (request)
            plait_send_response(q_, nullptr, 0, nullptr, &m, nullptr);
        if (rc == PLAIT_OK) {
            *out = received{};
            out->msg = m;
            out->from = from;
            out->opcode = opcode;
            out->size = plait_payload_size(q_, &m);
            out->frags = p.frags;
            out->wire_bytes = p.wire_bytes;
            out->compressed = p.compressed;
            out->first_at = p.first_at;
            out->done_at = now_seconds();
            partial_.erase(k);
            return exit_ok;
        }
    }
}

} // namespace cli
