// tarn remote nodes, the bind side's guard: a connection that has not authenticated holds
// a descriptor and some memory of the ZeroMQ I/O thread, so how many there may be is
// bounded here, in all and per source address, and in time by the handshake time-out.
// ZeroMQ has no such bound and accepts whatever comes; the receive thread hears of each
// accepted connection from the endpoint's monitor and cuts those over a bound that have
// sent nothing, by shutting down their reading (the engine then reads the end and closes
// the connection itself: the descriptor stays ZeroMQ's to close, so none is closed twice,
// and nothing is written to the peer from here).
#include "remote.h"

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tarn {

namespace {

// A connecting peer of ours finishes its handshake (greetings, CURVE's four commands and
// our authentication answer) in a few milliseconds on loopback and in a few round trips
// on a slow link; two seconds leave a loaded host and a WAN room, and free a connection
// that never greets 15 times sooner than ZeroMQ's 30 s. A peer cut for it reconnects.
constexpr int handshake_ms = 2000;
// Unauthenticated connections at once from one source address: each process of a peer
// host has one connection to us, and each authenticates within milliseconds, so even a
// host that starts dozens of senders at once stays under it (one that is cut reconnects
// after 100 ms).
constexpr size_t per_source_max = 32;
// ... and from all sources: a fan-in of 50 hosts fits five times over, and the bound is at
// most an eighth of the descriptor limit, so remote abuse never takes what the local path
// (half the limit for its connections) and the process's files need.
constexpr size_t total_max = 256;
// A connection accepted on one of the top descriptors of the limit (all those below it
// are in use) is cut whatever the counts say: the last descriptors stay the local path's.
// (Like any cut, only while it has sent nothing.)
constexpr int reserve_min = 64;

int64_t handshake_ns()
{
    return int64_t{handshake_ms} * 1000000;
}

// The source address of a TCP connection accepted on port, as text comparable with what
// ZAP reports; false when fd is not such a connection (any more).
bool accepted_peer(int fd, uint16_t port, std::string *out)
{
    int type = 0;
    int proto = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    len = sizeof proto;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP)
        return false;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t llen = sizeof local;
    socklen_t plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
        const auto &l = reinterpret_cast<const sockaddr_in &>(local);
        const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
        if (ntohs(l.sin_port) != port ||
            inet_ntop(AF_INET, &p.sin_addr, text, sizeof text) == nullptr)
            return false;
    } else if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
        const auto &l = reinterpret_cast<const sockaddr_in6 &>(local);
        const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
        if (ntohs(l.sin6_port) != port ||
            inet_ntop(AF_INET6, &p.sin6_addr, text, sizeof text) == nullptr)
            return false;
    } else {
        return false;
    }
    *out = text;
    return true;
}

// Whether the peer of fd has sent nothing yet. A peer of ours greets as soon as it is
// connected, and its handshake needs round trips after that, in each of which the engine
// of a connection whose reading was shut down reads the end and closes it: so cutting a
// silent connection never drops a handshake that could still complete (whose first
// messages would be lost with it). Unknown (an old kernel) counts as not silent.
bool silent(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return false;
    return ti.tcpi_bytes_received == 0;
}

// What the descriptor limit allows now (the application may change it).
struct bounds {
    int floor;    // the lowest descriptor number at which a new connection is cut
    size_t total; // unauthenticated connections from all sources
};
bounds bounds_now()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 30)
        return {1 << 30, total_max};
    const int limit = static_cast<int>(r.rlim_cur);
    const int eighth = limit / 8;
    const int reserve = eighth > reserve_min ? eighth : reserve_min;
    const size_t total =
        static_cast<size_t>(eighth) < total_max ? static_cast<size_t>(eighth) : total_max;
    return {limit > reserve ? limit - reserve : 0, total};
}

} // namespace

int guard_handshake_ms() noexcept
{
    return handshake_ms;
}

uint16_t endpoint_port(const std::string &endpoint) noexcept
{
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos)
        return 0;
    const long port = std::strtol(endpoint.c_str() + colon + 1, nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

void conn_guard::expire(int64_t now) noexcept
{
    // A connection still here after the handshake time-out has authenticated (ZeroMQ
    // drops it otherwise), or went with an event that was not seen; a credit that old
    // was for a connection whose acceptance was never seen.
    for (std::vector<entry> *list : {&pending_, &credits_}) {
        for (size_t i = 0; i < list->size();) {
            if (now - (*list)[i].since_ns > handshake_ns()) {
                (*list)[i] = std::move(list->back());
                list->pop_back();
            } else {
                ++i;
            }
        }
    }
}

void conn_guard::accepted(int fd, uint16_t port) noexcept
{
    std::string source;
    if (fd < 0 || !accepted_peer(fd, port, &source))
        return; // gone already, and its descriptor maybe another's: not ours to touch
    const int64_t now = monotonic_ns();
    expire(now);
    // Its authentication may have been answered before its acceptance was read.
    for (size_t i = 0; i < credits_.size(); ++i) {
        if (credits_[i].source == source) {
            credits_[i] = std::move(credits_.back());
            credits_.pop_back();
            return;
        }
    }
    size_t from_source = 0;
    for (const entry &e : pending_)
        from_source += e.source == source;
    const bounds b = bounds_now();
    // Over a count, or on the last descriptors, a silent one is cut; one that greeted
    // has the handshake time-out (the descriptor seen may even be a newer connection's
    // than the event's, which may have authenticated: one that sent nothing has not).
    const bool over = from_source >= per_source_max || pending_.size() >= b.total;
    bool cut = (over || fd >= b.floor) && silent(fd);
    if (!cut) {
        try {
            pending_.push_back({fd, std::move(source), now});
        } catch (const std::bad_alloc &) {
            cut = silent(fd);
        }
    }
    // The engine reads the end of the stream and closes it; nothing is sent from here.
    if (cut)
        (void)shutdown(fd, SHUT_RD);
}

void conn_guard::gone(int fd) noexcept
{
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].fd == fd) {
            pending_[i] = std::move(pending_.back());
            pending_.pop_back();
            return;
        }
    }
}

void conn_guard::authenticated(const std::string &source) noexcept
{
    // Which of the source's connections it was does not matter: they count alike.
    size_t oldest = pending_.size();
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].source == source &&
            (oldest == pending_.size() || pending_[i].since_ns < pending_[oldest].since_ns))
            oldest = i;
    }
    if (oldest != pending_.size()) {
        pending_[oldest] = std::move(pending_.back());
        pending_.pop_back();
        return;
    }
    if (credits_.size() >= total_max)
        return;
    try {
        credits_.push_back({-1, source, monotonic_ns()});
    } catch (const std::bad_alloc &) {
        // Its connection then counts as unauthenticated until the handshake time-out.
    }
}

} // namespace tarn
