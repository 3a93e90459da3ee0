// Treap priorities: splitmix64 over a per-process seed and a counter.
#include "reasm/prio.h"

#include <cstdint>
#include <ctime>

namespace plait {

namespace {

uint64_t made; // priorities handed out
uint64_t seed; // set at the first one
bool seeded;

// The clock and where the library was loaded, which a peer sees neither of.
uint64_t seed_draw() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&made));
}

} // namespace

uint32_t treap_prio() noexcept
{
    if (!seeded) {
        seed = seed_draw();
        seeded = true;
    }
    uint64_t x = seed + ++made * 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<uint32_t>(x ^ (x >> 31));
}

} // namespace plait
