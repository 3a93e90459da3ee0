// What compression and restoring did in this process, counted for plait_stats_get by the
// sender (units made) and by access (payloads restored).
#ifndef PLAIT_CODEC_COUNTS_H
#define PLAIT_CODEC_COUNTS_H

#include <cstdint>

namespace plait {

struct codec_counts {
    uint64_t compressed;     // units made
    uint64_t compressed_in;  // their payloads' bytes
    uint64_t compressed_out; // the units' bytes
    uint64_t restored;       // payloads restored
    uint64_t restored_in;    // their compressed bytes
    uint64_t restored_out;   // the restored bytes
};

// The process's counts; one caller at a time, as every call into the library.
inline codec_counts &codec_counted() noexcept
{
    static codec_counts counts;
    return counts;
}

} // namespace plait

#endif
