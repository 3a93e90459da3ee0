// Bounded memory for incomplete messages. Senders that begin messages and never finish
// them, or that vanish, cannot take more than the limits: each source first makes room
// from its own oldest messages, and past the total the source that holds the most gives
// back first, so that a source within its fair share (the total divided among the sources
// that hold something) is never evicted for another's flood.
#include "reasm/limits.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "frame/counters.h"
#include "frame/trace_lines.h"
#include "reasm/held.h"
#include "reasm/loss.h"
#include "reasm/table.h"

namespace plait {

namespace {

constexpr uint64_t gib = uint64_t{1} << 30;

plait_limits limits;
bool limits_loaded; // false: the defaults are worked out at the next use

// A size from the environment: digits with an optional K, M or G (powers of 1024). False,
// with a recorded line, for anything else; an unset variable keeps the default quietly.
bool env_size(const char *name, uint64_t *out) noexcept
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return false;
    // strtoull skips blanks and takes a sign: " -1" would wrap to 2^64-1, no limit at all.
    if (*text < '0' || *text > '9') {
        plait::trace(LINE_LIMIT_ENV_BAD, name, text);
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    unsigned shift = 0;
    switch (*end) {
    case 'K':
    case 'k':
        shift = 10;
        ++end;
        break;
    case 'M':
    case 'm':
        shift = 20;
        ++end;
        break;
    case 'G':
    case 'g':
        shift = 30;
        ++end;
        break;
    default:
        break;
    }
    if (errno != 0 || end == text || *end != '\0' ||
        v > (std::numeric_limits<uint64_t>::max() >> shift)) {
        plait::trace(LINE_LIMIT_ENV_BAD, name, text);
        return false;
    }
    *out = uint64_t{v} << shift;
    return true;
}

uint64_t physical_memory() noexcept
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(page);
}

// The defaults: messages up to 1 GiB; all incomplete messages together the smaller of
// 1 GiB and a quarter of the machine's memory; one source half of that. The environment
// may set each (0: no limit).
plait_limits limits_default() noexcept
{
    plait_limits d{};
    uint64_t v = gib;
    env_size("PLAIT_MAX_MESSAGE_LEN", &v);
    d.max_message_len = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    const uint64_t quarter = physical_memory() / 4;
    d.max_incomplete_bytes = quarter != 0 && quarter < gib ? quarter : gib;
    env_size("PLAIT_MAX_INCOMPLETE_BYTES", &d.max_incomplete_bytes);
    d.max_source_bytes = d.max_incomplete_bytes / 2;
    env_size("PLAIT_MAX_SOURCE_BYTES", &d.max_source_bytes);
    return d;
}

const plait_limits &limits_now() noexcept
{
    if (!limits_loaded) {
        limits = limits_default();
        limits_loaded = true;
    }
    return limits;
}

// The word the released-message line gives for a reason the limits and purges release for.
const char *release_why(uint32_t reason) noexcept
{
    switch (reason) {
    case PLAIT_LOSS_SOURCE_LIMIT:
        return "source limit";
    case PLAIT_LOSS_MEMORY_LIMIT:
        return "memory limit";
    case PLAIT_LOSS_FAIR_SHARE:
        return "fair share";
    case PLAIT_LOSS_AGE:
        return "age";
    default:
        return "purged";
    }
}

// Releases an oldest incomplete message whole, on its own queue, and says why; false when
// it stays (the table keeps it), so that no loop spins on it.
bool oldest_release(bucket_rec *oldest, uint32_t reason) noexcept
{
    plait_bucket *b = &oldest->pub;
    const uint32_t relate_id = b->relate_id;
    const uint32_t src_node = b->src_node;
    const uint32_t src_sap = b->src_sap;
    const uint64_t held = oldest->incomplete.held_bytes;
    if (!bucket_release(b, reason))
        return false;
    plait::trace(LINE_LIMIT_RELEASED, release_why(reason), relate_id, src_node, src_sap,
                 static_cast<unsigned long long>(held));
    ++counted().released_msgs;
    return true;
}

uint32_t refuse(const admission &a) noexcept
{
    plait::trace(LINE_LIMIT_REFUSED, a.total_len, static_cast<unsigned long long>(a.bytes));
    return PLAIT_ERR_LIMIT;
}

} // namespace

uint64_t bucket_bytes(uint32_t payload_len, uint32_t room) noexcept
{
    return uint64_t{payload_len} + uint64_t{room} * (sizeof(tarn_msg) + sizeof(span_node));
}

uint64_t message_bytes(const PLAIT_HDR &first, uint32_t first_len,
                       uint32_t first_footprint) noexcept
{
    const uint64_t pinned = first_footprint > first_len ? first_footprint : first_len;
    // What each later fragment costs beyond its data: its header and the transport's own.
    const uint64_t per_later = pinned - first.frag_size;
    const uint64_t later = first.total_frags != 0 ? uint64_t{first.total_frags} - 1 : 0;
    return bucket_bytes(first.total_len, first.total_frags) + pinned +
           (uint64_t{first.total_len} - first.frag_size) + later * per_later;
}

uint32_t limits_admit(const admission &a) noexcept
{
    const plait_limits &l = limits_now();
    const uint64_t cap = l.max_incomplete_bytes;
    const uint64_t share = l.max_source_bytes;
    if ((l.max_message_len != 0 && a.total_len > l.max_message_len) ||
        (cap != 0 && a.bytes > cap) || (share != 0 && a.bytes > share))
        return refuse(a);
    if (share != 0) {
        for (const source_held *s = held_by(a.src_node, a.src_sap);
             s != nullptr && s->bytes + a.bytes > share; s = held_by(a.src_node, a.src_sap)) {
            if (!oldest_release(s->oldest, PLAIT_LOSS_SOURCE_LIMIT))
                return refuse(a);
        }
    }
    // Past the total, the source that holds the most gives back its oldest: the new
    // message's own (it counted with the new message), or another above its fair share.
    while (cap != 0 && held_all().oldest != nullptr && held_all().bytes + a.bytes > cap) {
        const source_held *self = held_by(a.src_node, a.src_sap);
        const source_held *most = held_most(self, a.bytes);
        if (most == nullptr || !oldest_release(most->oldest, most == self ? PLAIT_LOSS_MEMORY_LIMIT
                                                                          : PLAIT_LOSS_FAIR_SHARE))
            return refuse(a);
    }
    return PLAIT_OK;
}

} // namespace plait

extern "C" void plait_limits_set(const plait_limits *l) noexcept
{
    plait::limits_loaded = l != nullptr;
    if (l != nullptr)
        plait::limits = *l;
}

extern "C" void plait_limits_get(plait_limits *out) noexcept
{
    if (out != nullptr)
        *out = plait::limits_now();
}

extern "C" uint32_t plait_purge_older_than(uint32_t age_ms) noexcept
{
    const int64_t cutoff = plait::held_clock_ns() - static_cast<int64_t>(age_ms) * 1000000;
    uint32_t count = 0;
    for (plait::bucket_rec *r = plait::held_all().oldest;
         r != nullptr && r->incomplete.opened_ns <= cutoff &&
         plait::oldest_release(r, PLAIT_LOSS_AGE);
         r = plait::held_all().oldest)
        ++count;
    return count;
}

extern "C" uint32_t plait_purge_source(uint32_t node, uint32_t sap) noexcept
{
    // The whole list, not the source's own: messages it opened while the source table was
    // full are counted in the shared entry.
    uint32_t count = 0;
    for (plait::bucket_rec *r = plait::held_all().oldest; r != nullptr;) {
        plait::bucket_rec *next = r->incomplete.newer;
        if (r->pub.src_node == node && r->pub.src_sap == sap &&
            plait::oldest_release(r, PLAIT_LOSS_PURGED))
            ++count;
        r = next;
    }
    return count;
}

extern "C" uint32_t plait_inflight_get(plait_inflight *out, uint32_t max) noexcept
{
    const int64_t now = plait::held_clock_ns();
    uint32_t n = 0;
    for (const plait::bucket_rec *r = plait::held_all().oldest; r != nullptr;
         r = r->incomplete.newer, ++n) {
        if (out == nullptr || n >= max)
            continue;
        plait_inflight &e = out[n];
        e = plait_inflight{};
        e.key = plait::bucket_key_of(&r->pub);
        e.key.local_id = 0;
        e.declared_len = r->pub.payload_len;
        e.frags = r->pub.num_frags;
        e.bytes = r->spans.covered;
        const int64_t age = now - r->incomplete.opened_ns;
        e.age_ns = age > 0 ? static_cast<uint64_t>(age) : 0;
    }
    return n;
}

extern "C" void plait_stats_get(plait_stats *out) noexcept
{
    if (out != nullptr)
        *out = plait::counted();
}
