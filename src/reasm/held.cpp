// The incomplete lists. The source table is open-addressed with linear probing and
// backward-shift removal, so that a lookup never needs tombstones; when every entry is in
// use, further sources share one entry and compete only with each other.
#include "reasm/held.h"

#include <ctime>

#include "frame/counters.h"

namespace plait {

namespace {

constexpr uint32_t source_slots = 1024; // a power of two
constexpr uint32_t slot_mask = source_slots - 1;

all_held all;
source_held slots[source_slots];
// What each entry holds, kept beside the table so that looking for the source that holds
// the most reads 8 KiB instead of the table's 48 (a listener under a flood of first
// fragments spent about a fifth more time with the table's).
uint64_t slot_bytes[source_slots];
uint32_t slots_used;
source_held shared;

// Shows what is held now, and at most, in the process's counters.
void held_counted() noexcept
{
    plait_stats &c = counted();
    c.incomplete_msgs = all.count;
    c.incomplete_bytes = all.bytes;
    c.peak_incomplete_msgs = all.peak_count;
    c.peak_incomplete_bytes = all.peak_bytes;
}

uint32_t home_of(uint32_t node, uint32_t sap) noexcept
{
    uint64_t x = (uint64_t{node} << 32 | sap) * 0x9E3779B97F4A7C15u;
    return static_cast<uint32_t>(x >> 40) & slot_mask;
}

// The index of the source's entry, or of the free entry where it would go.
uint32_t slot_find(uint32_t node, uint32_t sap) noexcept
{
    uint32_t i = home_of(node, sap);
    while (slots[i].count != 0 && (slots[i].node != node || slots[i].sap != sap))
        i = (i + 1) & slot_mask;
    return i;
}

// Frees entry i, moving later entries of the same run back so that every entry stays
// reachable from its home.
void slot_clear(uint32_t i) noexcept
{
    for (uint32_t j = (i + 1) & slot_mask; slots[j].count != 0; j = (j + 1) & slot_mask) {
        const uint32_t home = home_of(slots[j].node, slots[j].sap);
        // j may move to i when its home does not lie in (i, j], cyclically.
        if (((j - home) & slot_mask) >= ((j - i) & slot_mask)) {
            slots[i] = slots[j];
            slot_bytes[i] = slot_bytes[j];
            i = j;
        }
    }
    slots[i] = source_held{};
    slot_bytes[i] = 0;
    --slots_used;
}

source_held &entry_of(const bucket_rec *r) noexcept
{
    if (r->incomplete.src_shared)
        return shared;
    return slots[slot_find(r->pub.src_node, r->pub.src_sap)];
}

} // namespace

const all_held &held_all() noexcept
{
    return all;
}

int64_t held_clock_ns() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const source_held *held_by(uint32_t node, uint32_t sap) noexcept
{
    const source_held &e = slots[slot_find(node, sap)];
    if (e.count != 0)
        return &e;
    // A source new to a full table is counted with the others there.
    if (slots_used == source_slots - 1 && shared.count != 0)
        return &shared;
    return nullptr;
}

namespace {

// True when a holds more than b, or as much with an older message; an entry with none
// counts as the newest.
bool holds_more(uint64_t a_bytes, const bucket_rec *a_oldest, uint64_t b_bytes,
                const bucket_rec *b_oldest) noexcept
{
    if (a_bytes != b_bytes)
        return a_bytes > b_bytes;
    if (a_oldest == nullptr || b_oldest == nullptr)
        return b_oldest == nullptr && a_oldest != nullptr;
    return a_oldest->incomplete.opened_ns < b_oldest->incomplete.opened_ns;
}

} // namespace

const source_held *held_most(const source_held *self, uint64_t extra) noexcept
{
    const source_held *most = self;
    uint64_t most_bytes = (self != nullptr ? self->bytes : 0) + extra;
    const bucket_rec *most_oldest = self != nullptr ? self->oldest : nullptr;
    const auto consider = [&](const source_held &e) {
        if (e.count == 0 || &e == self || !holds_more(e.bytes, e.oldest, most_bytes, most_oldest))
            return;
        most = &e;
        most_bytes = e.bytes;
        most_oldest = e.oldest;
    };
    for (uint32_t i = 0; i < source_slots; ++i) {
        if (slot_bytes[i] >= most_bytes)
            consider(slots[i]);
    }
    consider(shared);
    return most != nullptr && most->count != 0 ? most : nullptr;
}

void incomplete_add(bucket_rec *r, uint64_t bytes) noexcept
{
    incomplete_link &l = r->incomplete;
    l.held_bytes = bytes;
    l.opened_ns = held_clock_ns();
    l.older = all.newest;
    l.newer = nullptr;
    (all.newest != nullptr ? all.newest->incomplete.newer : all.oldest) = r;
    all.newest = r;
    ++all.count;
    all.bytes += bytes;
    if (all.count > all.peak_count)
        all.peak_count = all.count;
    if (all.bytes > all.peak_bytes)
        all.peak_bytes = all.bytes;
    held_counted();

    const uint32_t i = slot_find(r->pub.src_node, r->pub.src_sap);
    source_held *e = &slots[i];
    // One entry stays free, so that a search always ends.
    l.src_shared = e->count == 0 && slots_used == source_slots - 1;
    if (l.src_shared) {
        e = &shared;
    } else if (e->count == 0) {
        *e = source_held{r->pub.src_node, r->pub.src_sap, 0, 0, nullptr, nullptr};
        ++slots_used;
    }
    l.src_older = e->newest;
    l.src_newer = nullptr;
    (e->newest != nullptr ? e->newest->incomplete.src_newer : e->oldest) = r;
    e->newest = r;
    ++e->count;
    e->bytes += bytes;
    if (e != &shared)
        slot_bytes[i] = e->bytes;
    l.listed = true;
}

void incomplete_remove(bucket_rec *r) noexcept
{
    incomplete_link &l = r->incomplete;
    if (!l.listed)
        return;
    (l.older != nullptr ? l.older->incomplete.newer : all.oldest) = l.newer;
    (l.newer != nullptr ? l.newer->incomplete.older : all.newest) = l.older;
    --all.count;
    all.bytes -= l.held_bytes;
    held_counted();

    source_held &e = entry_of(r);
    (l.src_older != nullptr ? l.src_older->incomplete.src_newer : e.oldest) = l.src_newer;
    (l.src_newer != nullptr ? l.src_newer->incomplete.src_older : e.newest) = l.src_older;
    --e.count;
    e.bytes -= l.held_bytes;
    if (&e != &shared)
        slot_bytes[&e - slots] = e.bytes;
    if (e.count == 0 && &e != &shared)
        slot_clear(static_cast<uint32_t>(&e - slots));
    l = incomplete_link{};
}

namespace testing {
uint32_t held_source_capacity() noexcept
{
    return source_slots - 1;
}
} // namespace testing

} // namespace plait
