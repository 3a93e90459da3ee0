// bench_e2e --sweep: throughput, latency and compression across message sizes, as CSV.
#ifndef PLAIT_BENCH_SWEEP_H
#define PLAIT_BENCH_SWEEP_H

#include <cstdint>
#include <string>

#include "e2e.h"

namespace bench {

struct sweep_options {
    bool quick = false;
    int reps = 3;
    double max_seconds = 840; // no point starts later
    std::string out_dir = ".";
};

// The largest message of a sweep, for the reference data.
uint32_t sweep_largest(bool quick);

// Runs the sweep and writes transfer.csv and compression.csv into o.out_dir, the machine
// on their first line; 0, or 1 after a failure (with the reason on stderr).
int sweep_run(sender &tx, int cmd_fd, int result_fd, bool zmq, const sweep_options &o,
              const std::string &machine);

} // namespace bench

#endif
