// What gathering did, counted for plait_stats_get.
#ifndef PLAIT_GATHER_COUNTS_H
#define PLAIT_GATHER_COUNTS_H

#include <cstdint>

namespace plait {

struct gather_counts {
    uint64_t absorbed;
    uint64_t refused;
    uint64_t dup;
    uint64_t completed;
    uint64_t completed_bytes;
};

const gather_counts &gathered() noexcept;

} // namespace plait

#endif
