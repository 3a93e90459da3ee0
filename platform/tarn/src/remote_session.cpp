// The sessions of the peer processes: every change of their state is made here.
#include "remote_session.h"

#include <algorithm>
#include <mutex>
#include <new>

#include <sys/random.h>
#include <unistd.h>

namespace tarn {

void session_table::state_set(session &s, session_state to)
{
    draining_ += (to == session_state::draining) - (s.state == session_state::draining);
    s.state = to;
}

arrival session_table::arrive(uint32_t node, uint32_t epoch, int fd, int64_t now, session *old)
{
    try {
        auto [it, fresh] = nodes_.try_emplace(node);
        node_sessions &ns = it->second;
        session &cur = ns.cur;
        if (std::find(ns.retired.begin(), ns.retired.end(), epoch) != ns.retired.end())
            return arrival::stale;
        arrival a = arrival::same;
        if (!fresh && cur.epoch == 0 && cur.state != session_state::gone) {
            // The process our link reached, heard for the first time.
            cur.epoch = epoch;
            a = arrival::first;
        } else if (fresh || cur.epoch != epoch) {
            a = !fresh && cur.state != session_state::gone ? arrival::supersedes : arrival::first;
            if (!fresh) {
                if (old != nullptr)
                    *old = cur;
                if (ns.retired.size() == retired_max)
                    ns.retired.erase(ns.retired.begin());
                if (cur.epoch != 0)
                    ns.retired.push_back(cur.epoch);
                // Its connections are nobody's now: their end tells nothing.
                for (auto c = conns_.begin(); c != conns_.end();)
                    c = c->second.node == node ? conns_.erase(c) : std::next(c);
                state_set(cur, session_state::gone);
            }
            cur = session{node, epoch, session_state::gone, 0, 0};
            state_set(cur, session_state::up);
        } else if (cur.state == session_state::gone) {
            // The same process again, after its loss was told (a partition that healed).
            a = arrival::first;
            state_set(cur, session_state::up);
        }
        cur.heard_ns = now;
        if (fd >= 0) {
            auto [c, added] = conns_.try_emplace(fd, conn{node, epoch});
            if (!added && (c->second.node != node || c->second.epoch != epoch)) {
                // The descriptor was another's, whose close we have not read yet.
                session *prev = current(c->second.node);
                if (prev != nullptr && prev->epoch == c->second.epoch && prev->open_conns != 0)
                    --prev->open_conns;
                c->second = conn{node, epoch};
                added = true;
            }
            cur.open_conns += added;
        }
        return a;
    } catch (const std::bad_alloc &) {
        // Delivered untracked: its loss is then told by our own link to its node only.
        return arrival::same;
    }
}

session *session_table::conn_closed(int fd)
{
    auto c = conns_.find(fd);
    if (c == conns_.end())
        return nullptr;
    const conn was = c->second;
    conns_.erase(c);
    session *s = current(was.node);
    if (s == nullptr || s->epoch != was.epoch)
        return nullptr;
    if (s->open_conns != 0)
        --s->open_conns;
    return s->state == session_state::gone ? nullptr : s;
}

session *session_table::link_dropped(uint32_t node, uint32_t bound_epoch)
{
    session *s = current(node);
    if (s == nullptr || s->state != session_state::up)
        return nullptr;
    return bound_epoch == 0 || bound_epoch == s->epoch ? s : nullptr;
}

void session_table::drain(uint32_t node, int64_t due_ns)
{
    session *s = current(node);
    if (s == nullptr || s->state == session_state::gone)
        return;
    // A draining session keeps the earlier of its times.
    if (s->state != session_state::draining || due_ns < s->due_ns)
        s->due_ns = due_ns;
    state_set(*s, session_state::draining);
}

void session_table::told(uint32_t node)
{
    session *s = current(node);
    if (s != nullptr)
        state_set(*s, session_state::gone);
}

void session_table::link_up(uint32_t node)
{
    try {
        session &cur = nodes_[node].cur;
        if (cur.state != session_state::gone)
            return;
        // The gone process is not retired: the link may have reached it again.
        cur = session{node, 0, session_state::gone, 0, 0};
        state_set(cur, session_state::up);
    } catch (const std::bad_alloc &) {
        // Its loss is then told only once it is heard from.
    }
}

std::vector<uint32_t> session_table::silent(int64_t before) const
{
    std::vector<uint32_t> out;
    for (const auto &[node, ns] : nodes_) {
        const session &s = ns.cur;
        if (s.state != session_state::up || s.epoch == 0 || s.heard_ns >= before)
            continue;
        try {
            out.push_back(node);
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    return out;
}

bool session_table::knows(int fd, uint32_t node, uint32_t epoch) const
{
    auto c = conns_.find(fd);
    return c != conns_.end() && c->second.node == node && c->second.epoch == epoch;
}

session *session_table::current(uint32_t node)
{
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second.cur;
}

std::vector<uint32_t> session_table::due(int64_t now) const
{
    std::vector<uint32_t> out;
    if (draining_ == 0)
        return out;
    for (const auto &[node, ns] : nodes_) {
        const session &s = ns.cur;
        if (s.state != session_state::draining)
            continue;
        if (s.due_ns <= now) {
            try {
                out.push_back(node);
            } catch (const std::bad_alloc &) {
                break;
            }
        }
    }
    return out;
}

namespace {

std::mutex own_mu;
pid_t own_pid = 0;
uint32_t own_epoch = 0;
uint32_t own_queues = 0;

// This process's epoch, made on first use in it; under own_mu.
uint32_t own_epoch_locked()
{
    if (own_pid != getpid()) {
        uint32_t e = 0;
        if (getrandom(&e, sizeof e, 0) != static_cast<ssize_t>(sizeof e))
            return 0;
        own_pid = getpid();
        own_epoch = e != 0 ? e : 1;
        own_queues = 0;
    }
    return own_epoch;
}

} // namespace

uint64_t session_stream_epoch() noexcept
{
    std::lock_guard<std::mutex> lock(own_mu);
    if (own_epoch_locked() == 0)
        return 0;
    if (++own_queues == 0)
        own_queues = 1;
    return uint64_t{own_epoch} << 32 | own_queues;
}

uint32_t session_own_epoch() noexcept
{
    std::lock_guard<std::mutex> lock(own_mu);
    return own_epoch_locked();
}

} // namespace tarn
