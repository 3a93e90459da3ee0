// Generated payloads shared by the benchmarks: log-like text that compresses like real
// logs, and random bytes that do not compress at all.
#ifndef PLAIT_BENCH_DATA_H
#define PLAIT_BENCH_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

enum class data_kind : uint32_t { text, random };

// Log lines with timestamps, levels, counters and ids: len bytes, the same for a seed.
std::vector<uint8_t> text_make(std::size_t len, uint64_t seed);

// Uniformly random bytes: len bytes, the same for a seed.
std::vector<uint8_t> random_make(std::size_t len, uint64_t seed);

// "text" or "random".
const char *data_name(data_kind kind);

} // namespace bench

#endif
