// Compression through the library against bare zlib on the same bytes (deflate at level
// 9, and inflate) and bare libdeflate at the library's default level; the library's
// restore allocates its output, as plait_payload_get does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "codec/compress.h"
#include "codec/units.h"
#include "mem/alloc.h"
#include "micro_support.h"

namespace {

using micro::require;

const uint8_t *input(int64_t kind, uint32_t len)
{
    return kind == 0 ? micro::text_bytes(len).data() : micro::random_bytes(len).data();
}

void label(benchmark::State &state)
{
    state.SetLabel(state.range(1) == 0 ? "text" : "random");
}

// One compressed unit of the input, as a sender makes it (4-byte prefix, zlib stream);
// made once per input and length.
const std::vector<uint8_t> &unit_make(const uint8_t *in, uint32_t len)
{
    static std::map<std::pair<const uint8_t *, uint32_t>, std::vector<uint8_t>> made;
    std::vector<uint8_t> &out = made[{in, len}];
    if (out.empty()) {
        out.resize(compressBound(len) + 4);
        uint32_t n = 0;
        require(plait_compress(len, in, static_cast<uint32_t>(out.size()), &n, out.data()) ==
                    PLAIT_OK,
                "plait_compress failed");
        out.resize(n);
    }
    return out;
}

void BM_PlaitCompress(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    // Room as zlib's bound gives it, so that random input is measured too.
    std::vector<uint8_t> out(compressBound(len) + 4);
    for (auto _ : state) {
        uint32_t n = 0;
        uint32_t rc = plait_compress(len, in, static_cast<uint32_t>(out.size()), &n, out.data());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

void BM_ZlibDeflate(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    std::vector<uint8_t> out(compressBound(len));
    for (auto _ : state) {
        z_stream s{};
        deflateInit(&s, 9);
        s.next_in = const_cast<Bytef *>(in);
        s.avail_in = len;
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        int ret = deflate(&s, Z_FINISH);
        deflateEnd(&s);
        benchmark::DoNotOptimize(ret);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// Bare libdeflate at the library's default level, a compressor made for each message.
void BM_LibdeflateCompress(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    std::vector<uint8_t> out(compressBound(len));
    for (auto _ : state) {
        libdeflate_compressor *c = libdeflate_alloc_compressor(6);
        size_t n = libdeflate_zlib_compress(c, in, len, out.data(), out.size());
        libdeflate_free_compressor(c);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// The restore behind plait_payload_get: a new zeroed output, inflated into, freed.
void BM_PlaitRestore(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    const std::vector<uint8_t> &unit = unit_make(in, len);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        uint32_t size = 0;
        uint32_t rc =
            plait::units_restore(unit.data(), static_cast<uint32_t>(unit.size()), &out, &size);
        if (rc != PLAIT_OK || size != len) {
            state.SkipWithError("restore failed");
            plait::mem_free(out);
            break;
        }
        benchmark::DoNotOptimize(out);
        plait::mem_free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// One unit inflated into the caller's buffer: the library's inflate without allocating.
void BM_PlaitDecompress(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    const std::vector<uint8_t> &unit = unit_make(in, len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        uint32_t rc =
            plait_decompress(static_cast<uint32_t>(unit.size()), unit.data(), len, out.data());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// Bare inflate of the same stream into a reused buffer.
void BM_ZlibInflate(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    const std::vector<uint8_t> &unit = unit_make(in, len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        z_stream s{};
        inflateInit(&s);
        s.next_in = const_cast<Bytef *>(unit.data() + 4);
        s.avail_in = static_cast<uInt>(unit.size() - 4);
        s.next_out = out.data();
        s.avail_out = len;
        int ret = inflate(&s, Z_FINISH);
        inflateEnd(&s);
        if (ret != Z_STREAM_END) {
            state.SkipWithError("inflate failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// Bare libdeflate inflating the same stream into a reused buffer.
void BM_LibdeflateDecompress(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    const uint8_t *in = input(state.range(1), len);
    const std::vector<uint8_t> &unit = unit_make(in, len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        libdeflate_result r = libdeflate_zlib_decompress(d, unit.data() + 4, unit.size() - 4,
                                                         out.data(), len, nullptr);
        libdeflate_free_decompressor(d);
        if (r != LIBDEFLATE_SUCCESS) {
            state.SkipWithError("libdeflate failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    label(state);
}

// Sizes: a 1000-byte message and a 1 MiB one; data: 0 text, 1 random. Random bytes are
// only compressed: the library refuses to send them compressed.
void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({1000, 0})->Args({1 << 20, 0})->Args({1000, 1})->Args({1 << 20, 1});
}
void text_sizes(benchmark::internal::Benchmark *b)
{
    b->Args({1000, 0})->Args({1 << 20, 0})->Args({8 << 20, 0});
}

BENCHMARK(BM_PlaitCompress)->Apply(sizes);
BENCHMARK(BM_ZlibDeflate)->Apply(sizes);
BENCHMARK(BM_LibdeflateCompress)->Apply(sizes);
BENCHMARK(BM_PlaitRestore)->Apply(text_sizes);
BENCHMARK(BM_PlaitDecompress)->Apply(text_sizes);
BENCHMARK(BM_ZlibInflate)->Apply(text_sizes);
BENCHMARK(BM_LibdeflateDecompress)->Apply(text_sizes);

} // namespace

namespace {

// A whole send of a 1000-byte message through the library to a queue of this process,
// plain or compressed; the receiving queue is emptied outside the timing.
void send_loop(benchmark::State &state, bool compressed)
{
    const uint8_t *in = micro::text_bytes(1000).data();
    int sent = 0;
    for (auto _ : state) {
        plait_iovec piece{const_cast<uint8_t *>(in), 1000};
        uint32_t rc = compressed ? plait_send_compressed(micro::q().tx, micro::q().rx_addr, 7,
                                                         &piece, 1, nullptr, nullptr)
                                 : plait_send(micro::q().tx, micro::q().rx_addr, 7, &piece, 1,
                                              nullptr, nullptr);
        if (rc != PLAIT_OK) {
            state.SkipWithError("send failed");
            break;
        }
        if (++sent == 256) {
            state.PauseTiming();
            for (; sent > 0; --sent) {
                tarn_msg m = micro::recv_one();
                tarn_drop(micro::q().rx, &m);
            }
            state.ResumeTiming();
        }
    }
    for (; sent > 0; --sent) {
        tarn_msg m = micro::recv_one();
        tarn_drop(micro::q().rx, &m);
    }
}

void BM_PlaitSend1000(benchmark::State &state)
{
    send_loop(state, false);
}
BENCHMARK(BM_PlaitSend1000);

void BM_PlaitSendCompressed1000(benchmark::State &state)
{
    send_loop(state, true);
}
BENCHMARK(BM_PlaitSendCompressed1000);

} // namespace
