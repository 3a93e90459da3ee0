// Receiving whole messages for the tool's commands.
#include "receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

// How long one wait for a fragment lasts at most, so that a stop request is seen soon.
constexpr int wait_slice_ms = 200;
// How often purge looks through the messages being gathered at most: under a flood that
// holds the library's 1 GiB in 230000 messages of 100-byte fragments, one look takes
// about 35 ms, which every 100 ms took a third of the listener's time.
constexpr double purge_every_s = 1.0;

// The fragment header, in host order; all zero when the message has none.
PLAIT_HDR hdr_read(const tarn_msg &m)
{
    PLAIT_HDR h{};
    if (plait_hdr_get(&m, &h) != PLAIT_OK)
        h = PLAIT_HDR{};
    return h;
}

} // namespace

gatherer::gatherer(tarn_q q) : q_(q)
{
    plait_loss_handler_set(&gatherer::lost, this);
}

gatherer::~gatherer()
{
    plait_loss_handler_set(nullptr, nullptr);
    for (auto &[k, p] : partial_)
        if (p.have_record)
            plait_drop(q_, &p.record);
}

void gatherer::lost(const plait_loss *loss, void *ctx) noexcept
{
    auto *g = static_cast<gatherer *>(ctx);
    if (loss->key.tarn_q != g->q_)
        return;
    // Called inside the library, which it must not call back: forgotten and noted only.
    g->partial_.erase(
        key{loss->key.src_node, loss->key.src_sap, loss->key.relate_id, loss->key.sync_event});
    // What this gatherer dropped it knows of already.
    if (loss->reason != PLAIT_LOSS_DROPPED && g->on_loss_) {
        try {
            g->losses_.push_back(*loss);
        } catch (...) {
            // Out of memory: the listener still ends the transfer by its idle check.
        }
    }
}

template <typename Match> void gatherer::release_if(Match match)
{
    std::vector<tarn_msg> records;
    for (auto it = partial_.begin(); it != partial_.end();) {
        if (!match(it->first, it->second)) {
            ++it;
            continue;
        }
        if (it->second.have_record)
            records.push_back(it->second.record);
        it = partial_.erase(it);
    }
    // Any record of an incomplete message releases all of it.
    for (tarn_msg &m : records)
        plait_drop(q_, &m);
}

void gatherer::losses_tell()
{
    std::vector<plait_loss> lost;
    lost.swap(losses_);
    for (const plait_loss &l : lost)
        if (on_loss_)
            on_loss_(l);
}

void gatherer::refusal_print(const tarn_addr &from, uint32_t rc)
{
    if (!refusal_lines_.allow(now_seconds()))
        return;
    std::fprintf(stderr, "plait: refused a fragment from %s: %s%s\n", addr_text(from).c_str(),
                 result_text(rc).c_str(), refusal_lines_.held_text().c_str());
}

void gatherer::peer_lost(tarn_msg &m)
{
    tarn_addr from{};
    tarn_saddr_get(&m, &from);
    tarn_peer_lost lost{};
    const void *p = tarn_payload_get(&m);
    if (p != nullptr && tarn_payload_len_get(&m) >= sizeof lost)
        std::memcpy(&lost, p, sizeof lost);
    else
        lost.node = from.node;
    tarn_drop(q_, &m);
    // The sources it names: every SAP of a node that went away, else the one queue. The
    // library may hold messages of theirs that we never saw begin (refused here later).
    auto named = [&](uint32_t node, uint32_t sap) {
        return node == from.node && (from.sap == 0 || sap == from.sap);
    };
    std::set<std::pair<uint32_t, uint32_t>> sources;
    for (const auto &[k, part] : partial_)
        if (named(std::get<0>(k), std::get<1>(k)))
            sources.insert({std::get<0>(k), std::get<1>(k)});
    std::vector<plait_inflight> open(plait_inflight_get(nullptr, 0));
    const uint32_t n = plait_inflight_get(open.data(), static_cast<uint32_t>(open.size()));
    for (uint32_t i = 0; i < n && i < open.size(); ++i)
        if (named(open[i].key.src_node, open[i].key.src_sap))
            sources.insert({open[i].key.src_node, open[i].key.src_sap});
    uint32_t released = 0;
    for (const auto &[node, sap] : sources)
        released += plait_purge_source(node, sap);
    // Their records went with them: nothing of theirs is ours to release any more.
    for (auto it = partial_.begin(); it != partial_.end();)
        it = named(std::get<0>(it->first), std::get<1>(it->first)) ? partial_.erase(it)
                                                                   : std::next(it);
    if (on_lost_)
        on_lost_(from, lost, released);
    losses_tell();
}

int gatherer::next(int timeout_ms, received *out, const fragment_fn &on_fragment, int return_ms)
{
    stopped_ = false;
    const double called = now_seconds();
    const double return_by = called + return_ms / 1000.0;
    double deadline = called + timeout_ms / 1000.0;
    for (;;) {
        if (stop_requested) {
            stopped_ = true;
            return exit_failed;
        }
        if (return_ms >= 0 && now_seconds() >= return_by)
            return exit_timeout;
        // Each wait looks at the queue at least once, so that 0 polls it.
        int slice = wait_slice_ms;
        if (timeout_ms >= 0) {
            double left = deadline - now_seconds();
            slice = left <= 0 ? 0 : left * 1000 < slice ? static_cast<int>(left * 1000) + 1 : slice;
        }
        if (return_ms >= 0 && return_ms < slice)
            slice = return_ms;
        tarn_msg m;
        if (tarn_recv(q_, &m, slice) != 0) {
            int e = tarn_errno_get(q_);
            if ((e == ETIMEDOUT || e == EINTR) && timeout_ms >= 0 && now_seconds() >= deadline)
                return exit_timeout;
            if (e == ETIMEDOUT || e == EINTR)
                continue;
            std::fprintf(stderr, "plait: receive failed: %s\n", std::strerror(e));
            return exit_failed;
        }
        double at = now_seconds();
        arrived_at_ = at;
        deadline = at + timeout_ms / 1000.0;
        if (tarn_msg_type_get(&m) == TARN_MSG_PEER_LOST) {
            peer_lost(m);
            continue;
        }
        tarn_addr from{};
        tarn_saddr_get(&m, &from);
        const uint32_t opcode = tarn_opc_get(&m);
        const PLAIT_HDR h = hdr_read(m);
        const bool request = tarn_rr_token_get(&m) != 0 && tarn_msg_type_get(&m) == TARN_MSG_DATA;
        uint32_t rc = plait_gather(q_, &m, nullptr);
        // Others' messages this one made room by, or made stale.
        losses_tell();
        if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE) {
            // Not absorbed, so still ours to release; a synchronous sender hears of it now
            // rather than after its time-out.
            refusal_print(from, rc);
            if (request)
                tarn_respond_reject(q_, 0, rc, &m, nullptr, 0);
            plait_drop(q_, &m);
            ++refused_;
            if (h.frag_offset == 0 && on_refused_)
                on_refused_(from, opcode, rc);
            continue;
        }
        uint32_t relate = plait_relate_id_get(q_, &m);
        if (relate == PLAIT_ERR_NO_BUCKET)
            relate = h.relate_id != 0 ? h.relate_id : tarn_msg_id_get(&m);
        const key k{from.node, from.sap, relate, tarn_sync_event_get(&m)};
        partial &p = partial_[k];
        if (h.frag_offset == 0) {
            p = partial{};
            p.first_at = at;
            p.compressed = (h.flags & PLAIT_FLAG_COMPRESSED) != 0;
        }
        ++p.frags;
        p.wire_bytes += h.frag_size;
        p.last_at = at;
        if (!p.have_record && rc == PLAIT_ERR_INCOMPLETE) {
            p.record = m;
            p.have_record = true;
        }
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

void gatherer::abandon(const tarn_addr &from)
{
    release_if([&](const key &k, const partial &) {
        return std::get<0>(k) == from.node && std::get<1>(k) == from.sap;
    });
}

void gatherer::purge(uint32_t idle_ms)
{
    const double now = now_seconds();
    if (now - purged_at_ < purge_every_s)
        return;
    purged_at_ = now;
    release_if([&](const key &, const partial &p) { return (now - p.last_at) * 1000 >= idle_ms; });
    double oldest = now;
    for (const auto &[k, p] : partial_)
        if (p.first_at < oldest)
            oldest = p.first_at;
    // The library purges by the age of a message's first fragment; a message still
    // arriving must not go, so the age is past that of the oldest one.
    const double age_ms = (now - oldest) * 1000 + 1000;
    plait_purge_older_than(age_ms > idle_ms ? static_cast<uint32_t>(age_ms) : idle_ms);
    losses_tell();
}

void gatherer::pending(const tarn_addr &from, uint32_t *frags, uint64_t *bytes) const
{
    *frags = 0;
    *bytes = 0;
    for (const auto &[k, p] : partial_) {
        if (std::get<0>(k) == from.node && std::get<1>(k) == from.sap) {
            *frags += p.frags;
            *bytes += p.wire_bytes;
        }
    }
}

} // namespace cli
