// Bounded memory for incomplete messages. Off by default: with no limit set, nothing here
// changes what gathering does; the list costs two pointer updates per message.
#include "reasm/limits.h"

#include <ctime>

#include "frame/trace_lines.h"
#include "reasm/table.h"

namespace plait {

namespace {

plait_limits limits;
bucket_rec *oldest;
bucket_rec *newest;
uint32_t listed_count;
uint64_t listed_bytes;
uint64_t released;

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Releases the oldest incomplete message whole, on its own queue; false when it stays
// (the table keeps it), so that no loop spins on it.
bool oldest_release(const char *why)
{
    plait_bucket *b = &oldest->pub;
    const uint32_t relate_id = b->relate_id;
    const uint32_t src_node = b->src_node;
    const uint32_t src_sap = b->src_sap;
    const uint64_t held = oldest->incomplete.held_bytes;
    if (!bucket_release(b))
        return false;
    plait::trace(LINE_LIMIT_RELEASED, why, relate_id, src_node, src_sap,
                 static_cast<unsigned long long>(held));
    ++released;
    return true;
}

} // namespace

uint64_t bucket_bytes(uint32_t payload_len, uint32_t room) noexcept
{
    return uint64_t{payload_len} + uint64_t{room} * (sizeof(tarn_msg) + sizeof(span_node));
}

uint32_t limits_admit(uint32_t total_len, uint64_t bytes) noexcept
{
    bool too_long = limits.max_message_len != 0 && total_len > limits.max_message_len;
    uint64_t cap = limits.max_incomplete_bytes;
    if (too_long || (cap != 0 && bytes > cap)) {
        plait::trace(LINE_LIMIT_REFUSED, total_len, static_cast<unsigned long long>(bytes));
        return PLAIT_ERR_LIMIT;
    }
    while (cap != 0 && oldest != nullptr && listed_bytes + bytes > cap) {
        if (!oldest_release("memory limit")) {
            plait::trace(LINE_LIMIT_REFUSED, total_len, static_cast<unsigned long long>(bytes));
            return PLAIT_ERR_LIMIT;
        }
    }
    return PLAIT_OK;
}

void incomplete_add(bucket_rec *r, uint64_t bytes) noexcept
{
    r->incomplete.held_bytes = bytes;
    r->incomplete.opened_ns = now_ns();
    r->incomplete.older = newest;
    r->incomplete.newer = nullptr;
    if (newest != nullptr)
        newest->incomplete.newer = r;
    else
        oldest = r;
    newest = r;
    r->incomplete.listed = true;
    ++listed_count;
    listed_bytes += bytes;
}

void incomplete_remove(bucket_rec *r) noexcept
{
    if (!r->incomplete.listed)
        return;
    incomplete_link &l = r->incomplete;
    (l.older != nullptr ? l.older->incomplete.newer : oldest) = l.newer;
    (l.newer != nullptr ? l.newer->incomplete.older : newest) = l.older;
    l.older = l.newer = nullptr;
    r->incomplete.listed = false;
    --listed_count;
    listed_bytes -= r->incomplete.held_bytes;
}

} // namespace plait

extern "C" void plait_limits_set(const plait_limits *l) noexcept
{
    plait::limits = l != nullptr ? *l : plait_limits{};
}

extern "C" uint32_t plait_purge_older_than(uint32_t age_ms) noexcept
{
    const int64_t cutoff = plait::now_ns() - static_cast<int64_t>(age_ms) * 1000000;
    uint32_t count = 0;
    while (plait::oldest != nullptr && plait::oldest->incomplete.opened_ns <= cutoff &&
           plait::oldest_release("age"))
        ++count;
    return count;
}

extern "C" void plait_stats_get(plait_stats *out) noexcept
{
    if (out == nullptr)
        return;
    *out = plait_stats{plait::listed_count, 0, plait::listed_bytes, plait::released};
}
