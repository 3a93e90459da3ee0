// Fragment header conversion between host and network order.
#include <benchmark/benchmark.h>

#include "wire/hdr.h"

namespace {

PLAIT_HDR sample()
{
    PLAIT_HDR h{};
    h.frag_size = 119968;
    h.frag_offset = 239936;
    h.total_len = 67108864;
    h.total_frags = 560;
    h.flags = 1;
    h.relate_id = 4711;
    h.src_sap = 200;
    return h;
}

void BM_HdrHton(benchmark::State &state)
{
    PLAIT_HDR h = sample();
    for (auto _ : state) {
        plait_hdr_hton(&h);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HdrHton);

void BM_HdrNtoh(benchmark::State &state)
{
    PLAIT_HDR h = sample();
    for (auto _ : state) {
        plait_hdr_ntoh(&h);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HdrNtoh);

// What the gatherer does per fragment: copy the received header and convert the copy.
void BM_HdrCopyNtoh(benchmark::State &state)
{
    PLAIT_HDR wire = sample();
    plait_hdr_hton(&wire);
    for (auto _ : state) {
        PLAIT_HDR h;
        benchmark::DoNotOptimize(wire);
        __builtin_memcpy(&h, &wire, sizeof h);
        plait_hdr_ntoh(&h);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HdrCopyNtoh);

} // namespace
