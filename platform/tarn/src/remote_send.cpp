// tarn remote nodes, sending: a message to a queue on another host goes over its node's
// connection as a header part (ours, numbered in the sending queue's stream) and the
// payload.
#include "remote.h"

#include <cerrno>
#include <cstring>

namespace tarn {

int remote_send(queue &q, tarn_addr dest, const iovec *iov, size_t count) noexcept
{
    int err = 0;
    const node_table *t = nodes_get(&err);
    if (t == nullptr)
        return err != 0 ? err : EINVAL;
    // Without an endpoint of its own the queue could be neither checked nor answered.
    if (!q.remote)
        return EADDRNOTAVAIL;
    remote_box &box = *q.remote;
    if (!box.served) {
        err = io_serve(*t, q.addr.node);
        if (err != 0)
            return err;
        box.served = true;
    }
    remote_hdr rh{};
    // Our header is the first entry; a raw test message is one entry that starts with
    // whatever header it has (what it lacks stays zero) and goes on with its payload.
    iovec rest{};
    const iovec *payload = iov + 1;
    size_t payload_count = count - 1;
    const size_t head = iov[0].iov_len < sizeof rh.h ? iov[0].iov_len : sizeof rh.h;
    if (head != 0)
        std::memcpy(&rh.h, iov[0].iov_base, head);
    if (iov[0].iov_len > head) {
        rest = iovec{static_cast<unsigned char *>(iov[0].iov_base) + head, iov[0].iov_len - head};
        payload = &rest;
        payload_count = 1;
    }
    uint64_t payload_len = 0;
    for (size_t i = 0; i < payload_count; ++i)
        payload_len += payload[i].iov_len;
    if (payload_len > TARN_MAX_PAYLOAD)
        return EMSGSIZE;

    remote_box::dest_stream *ds = nullptr;
    for (auto &e : box.seqs) {
        if (e.node == dest.node)
            ds = &e;
    }
    if (ds == nullptr) {
        try {
            box.seqs.push_back({dest.node, 0, nullptr});
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
        ds = &box.seqs.back();
    }
    uint64_t *seq = &ds->seq;
    rh.epoch = box.epoch;
    rh.seq = *seq + 1;
    rh.domain_hash = box.domain_hash;
    rh.marker = remote_magic;
    int fault_result = 0;
    if (queue_fault_hit(TARN_FAULT_REMOTE_LOSE, &q, &fault_result)) {
        // Numbered and gone, as a broken connection loses what it carried.
        *seq = rh.seq;
        return 0;
    }
    // Within the destination queue's window; what waiting for it takes comes off the
    // time-out.
    const uint32_t len = static_cast<uint32_t>(payload_len);
    const int64_t start = q.send_timeout_ms != 0 ? monotonic_ns() : 0;
    if (!io_credit_take(box.domain_hash, dest, len, q.send_timeout_ms))
        return EAGAIN;
    uint32_t left_ms = q.send_timeout_ms;
    if (left_ms != 0) {
        const int64_t spent_ms = (monotonic_ns() - start) / 1000000;
        left_ms = spent_ms >= left_ms ? 1 : left_ms - static_cast<uint32_t>(spent_ms);
    }
    err = io_send(dest.node, &ds->link, rh, payload, payload_count, len, left_ms);
    if (err != 0) {
        io_credit_return(box.domain_hash, dest, len);
        return err;
    }
    *seq = rh.seq;
    std::lock_guard<std::mutex> lock(box.mu);
    box_talked(box, dest.node);
    return 0;
}

} // namespace tarn
