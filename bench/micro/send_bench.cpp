// What an application pays the library for sending one 1 KB message with plait_send; the
// receiving queue is emptied outside the timing.
#include <benchmark/benchmark.h>

#include "micro_support.h"

namespace {

using micro::q;
using micro::require;

// Kept out of line so that an instruction count can be taken of it alone
// (valgrind --tool=callgrind --toggle-collect='*send_1k*').
[[gnu::noinline]] uint32_t send_1k(const uint8_t *data)
{
    plait_iovec piece{const_cast<uint8_t *>(data), 1024};
    return plait_send(q().tx, q().rx_addr, 7, &piece, 1, nullptr, nullptr);
}

// Receives and releases the sent messages waiting on rx.
void drain(int &sent)
{
    for (; sent > 0; --sent) {
        tarn_msg m = micro::recv_one();
        tarn_drop(q().rx, &m);
    }
}

void BM_Send1K(benchmark::State &state)
{
    const uint8_t *data = micro::random_bytes(1024).data();
    constexpr int drain_every = 256;
    int sent = 0;
    for (auto _ : state) {
        require(send_1k(data) == PLAIT_OK, "plait_send failed");
        if (++sent == drain_every) {
            state.PauseTiming();
            drain(sent);
            state.ResumeTiming();
        }
    }
    drain(sent);
}
BENCHMARK(BM_Send1K);

} // namespace
