// Reassembly costs: gathering full fragments against memcpy of the same bytes, the whole
// life of a single-fragment message, and how the costs grow with open buckets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mem/alloc.h"
#include "micro_support.h"
#include "reasm/bucket.h"
#include "reasm/key.h"
#include "reasm/table.h"

namespace {

using micro::q;
using micro::require;

constexpr uint32_t frag_data = PLAIT_MAX_FRAG_DATA;

// plait_gather of every fragment of a message of range(0) full fragments; the
// fragments are sent and received before the timed part, the message dropped after it.
void BM_GatherFragments(benchmark::State &state)
{
    const auto frags = static_cast<uint32_t>(state.range(0));
    const uint32_t len = frags * frag_data;
    const uint8_t *data = micro::random_bytes(len).data();
    std::vector<tarn_msg> msgs;
    for (auto _ : state) {
        state.PauseTiming();
        micro::message_send(data, len, msgs);
        state.ResumeTiming();
        uint32_t rc = 0;
        for (tarn_msg &m : msgs)
            rc = plait_gather(q().rx, &m, nullptr);
        state.PauseTiming();
        require(rc == PLAIT_OK, "the message did not complete");
        require(std::memcmp(plait_payload_get(q().rx, &msgs.back()), data, len) == 0,
                "the payload differs");
        plait_drop(q().rx, &msgs.back());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_GatherFragments)->Arg(1)->Arg(16)->Arg(560)->UseRealTime();

// The copy that gathering cannot avoid: the same fragments, each from a receive buffer
// of its own, into one reused buffer.
void BM_MemcpyFragments(benchmark::State &state)
{
    const auto frags = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = micro::random_bytes(size_t{frags} * frag_data).data();
    std::vector<std::vector<uint8_t>> sources(frags);
    for (uint32_t i = 0; i < frags; ++i)
        sources[i].assign(data + size_t{i} * frag_data, data + size_t{i + 1} * frag_data);
    std::vector<uint8_t> dest(size_t{frags} * frag_data);
    for (auto _ : state) {
        for (uint32_t i = 0; i < frags; ++i)
            std::memcpy(dest.data() + size_t{i} * frag_data, sources[i].data(), frag_data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frags * frag_data);
}
BENCHMARK(BM_MemcpyFragments)->Arg(1)->Arg(16)->Arg(560)->UseRealTime();

// The same into a zeroed buffer allocated for every message, as reassembly needs one:
// what fresh pages cost.
void BM_MemcpyFragmentsFreshBuffer(benchmark::State &state)
{
    const auto frags = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = micro::random_bytes(size_t{frags} * frag_data).data();
    std::vector<std::vector<uint8_t>> sources(frags);
    for (uint32_t i = 0; i < frags; ++i)
        sources[i].assign(data + size_t{i} * frag_data, data + size_t{i + 1} * frag_data);
    for (auto _ : state) {
        auto *dest = static_cast<uint8_t *>(std::calloc(1, size_t{frags} * frag_data));
        require(dest != nullptr, "no memory");
        for (uint32_t i = 0; i < frags; ++i)
            std::memcpy(dest + size_t{i} * frag_data, sources[i].data(), frag_data);
        benchmark::ClobberMemory();
        std::free(dest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frags * frag_data);
}
BENCHMARK(BM_MemcpyFragmentsFreshBuffer)->Arg(1)->Arg(16)->Arg(560)->UseRealTime();

// Received single-fragment messages, refilled in batches outside the timing.
class batch {
  public:
    explicit batch(uint32_t len) : len_(len), data_(micro::random_bytes(len).data()) {}
    // The next received message; refills (timing paused) when the batch is used up.
    tarn_msg &next(benchmark::State &state)
    {
        if (pos_ == msgs_.size()) {
            state.PauseTiming();
            msgs_.clear();
            for (int i = 0; i < 256; ++i) {
                plait_iovec piece{const_cast<uint8_t *>(data_), len_};
                require(plait_send(q().tx, q().rx_addr, 7, &piece, 1, nullptr, nullptr) == PLAIT_OK,
                        "plait_send failed");
            }
            for (int i = 0; i < 256; ++i)
                msgs_.push_back(micro::recv_one());
            pos_ = 0;
            state.ResumeTiming();
        }
        return msgs_[pos_++];
    }

  private:
    uint32_t len_;
    const uint8_t *data_;
    std::vector<tarn_msg> msgs_;
    size_t pos_ = 0;
};

// Incomplete buckets that stay in the table, as a first fragment of another sender leaves
// them: each keeps one (never released) record and a sync event of its own, so that all
// share the clean-up's SAP and ZEL number and none is dropped. They are entered in the
// table and its index as opening them would, but outside the limits, which would not
// admit ten thousand.
class open_buckets {
  public:
    explicit open_buckets(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            plait::bucket_part failed{};
            plait::bucket_rec *r = plait::bucket_create(16, 0, 2, &failed);
            require(r != nullptr, "no memory for a bucket");
            plait_bucket &b = r->pub;
            b.relate_id = 0x40000000u + i;
            b.sync_event = 1000000 + i;
            b.src_node = q().tx_addr.node;
            b.src_sap = q().tx_addr.sap;
            b.tarn_q = q().rx;
            b.zel = plait_node_zel_get(b.src_node);
            b.num_frags = 1;
            require(plait::testing::bucket_table_enter(r) == ORDTAB_SUCCESS, "table refused");
            buckets_.push_back(r);
        }
        require(ordtab_size(&plait_table) == n, "open buckets missing");
    }
    open_buckets(const open_buckets &) = delete;
    open_buckets &operator=(const open_buckets &) = delete;
    ~open_buckets()
    {
        for (plait::bucket_rec *r : buckets_)
            require(plait::testing::bucket_table_leave(r), "table kept a bucket");
    }

  private:
    std::vector<plait::bucket_rec *> buckets_;
};

// gather + payload access + drop of a 1000-byte single-fragment message, with range(0)
// incomplete buckets in the table.
void BM_SingleFragmentCycle(benchmark::State &state)
{
    open_buckets open(static_cast<uint32_t>(state.range(0)));
    batch b(1000);
    for (auto _ : state) {
        tarn_msg &m = b.next(state);
        uint32_t rc = plait_gather(q().rx, &m, nullptr);
        void *p = plait_payload_get(q().rx, &m);
        uint32_t n = plait_payload_size(q().rx, &m);
        benchmark::DoNotOptimize(p);
        if (rc != PLAIT_OK || p == nullptr || n != 1000) {
            state.SkipWithError("the message did not complete");
            break;
        }
        plait_drop(q().rx, &m);
    }
}
BENCHMARK(BM_SingleFragmentCycle)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// What an application pays the library for one received 1 KB single-fragment message:
// gather, payload and size, drop. Kept out of line so that an instruction count can be
// taken of it alone (valgrind --tool=callgrind --toggle-collect='*receive_1k*').
[[gnu::noinline]] bool receive_1k(tarn_msg &m)
{
    uint32_t rc = plait_gather(q().rx, &m, nullptr);
    void *p = plait_payload_get(q().rx, &m);
    uint32_t n = plait_payload_size(q().rx, &m);
    benchmark::DoNotOptimize(p);
    bool ok = rc == PLAIT_OK && p != nullptr && n == 1024;
    plait_drop(q().rx, &m);
    return ok;
}

void BM_Receive1K(benchmark::State &state)
{
    batch b(1024);
    for (auto _ : state) {
        if (!receive_1k(b.next(state))) {
            state.SkipWithError("the message did not complete");
            break;
        }
    }
}
BENCHMARK(BM_Receive1K);

// The first fragment of a new (incomplete) message with range(0) open buckets in the
// table: the clean-up's look in the stale index, then a bucket of its own.
void BM_FirstFragment(benchmark::State &state)
{
    open_buckets open(static_cast<uint32_t>(state.range(0)));
    static const uint8_t data[16] = {};
    micro::frag f;
    f.frag_size = 8;
    f.total_len = 16;
    f.total_frags = 2;
    f.is_last = 0;
    f.sync_event = 1;
    for (auto _ : state) {
        state.PauseTiming();
        micro::frag_send(f, data);
        tarn_msg m = micro::recv_one();
        state.ResumeTiming();
        uint32_t rc = plait_gather(q().rx, &m, nullptr);
        state.PauseTiming();
        require(rc == PLAIT_ERR_INCOMPLETE, "the first fragment was not absorbed");
        plait_drop(q().rx, &m);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstFragment)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

// A later fragment of an open message with range(0) other open buckets in the table:
// lookup and absorption only.
void BM_LaterFragment(benchmark::State &state)
{
    open_buckets open(static_cast<uint32_t>(state.range(0)));
    constexpr uint32_t frags = 4096;
    constexpr uint32_t size = 1000;
    const uint8_t *data = micro::random_bytes(size).data();
    micro::frag f;
    f.frag_size = size;
    f.total_len = frags * size;
    f.total_frags = frags;
    f.is_last = 0;
    f.sync_event = 2;
    tarn_msg first{};
    uint32_t next = frags; // the next fragment to gather; frags: open a new message
    std::vector<tarn_msg> ready;
    size_t pos = 0;
    for (auto _ : state) {
        if (pos == ready.size()) {
            state.PauseTiming();
            if (next + 256 >= frags) {
                if (next != frags)
                    plait_drop(q().rx, &first);
                f.frag_offset = 0;
                f.relate_id = 0;
                micro::frag_send(f, data);
                first = micro::recv_one();
                require(plait_gather(q().rx, &first, nullptr) == PLAIT_ERR_INCOMPLETE,
                        "the message did not open");
                f.relate_id = tarn_msg_id_get(&first);
                next = 1;
            }
            ready.clear();
            for (int i = 0; i < 256; ++i, ++next) {
                f.frag_offset = next * size;
                micro::frag_send(f, data);
            }
            for (int i = 0; i < 256; ++i)
                ready.push_back(micro::recv_one());
            pos = 0;
            state.ResumeTiming();
        }
        if (plait_gather(q().rx, &ready[pos++], nullptr) != PLAIT_ERR_INCOMPLETE) {
            state.SkipWithError("a later fragment was not absorbed");
            break;
        }
    }
    if (next != frags)
        plait_drop(q().rx, &first);
}
BENCHMARK(BM_LaterFragment)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

// The walk the clean-up falls back to while the table holds buckets the library did not
// put there, by itself: one positional fetch and the stale test's comparisons per bucket,
// none of which matches.
void BM_PurgeWalk(benchmark::State &state)
{
    open_buckets open(static_cast<uint32_t>(state.range(0)));
    const uint32_t sap = q().tx_addr.sap;
    const uint32_t node = q().tx_addr.node;
    const uint32_t zel = plait_node_zel_get(node);
    uint32_t stale = 0;
    for (auto _ : state) {
        for (uint32_t pos = ordtab_size(&plait_table); pos >= 1; --pos) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, pos));
            if (b == nullptr || b->num_frags == 0 || b->complete != 0 || b->src_sap != sap ||
                b->zel != zel)
                continue;
            stale += b->src_node == node && b->tarn_q == q().rx && b->sync_event == 1;
        }
        benchmark::DoNotOptimize(stale);
    }
}
BENCHMARK(BM_PurgeWalk)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace

namespace {

// A zeroed 64 MiB block allocated, written through (as fragments fill a payload) and
// freed: from the library's allocator, whose pool keeps the pages mapped, against a fresh
// calloc block that faults in every page.
void zeroed_block_cycle(benchmark::State &state, bool library)
{
    constexpr size_t len = size_t{64} << 20;
    const uint8_t *data = micro::random_bytes(len).data();
    for (auto _ : state) {
        auto *p = static_cast<uint8_t *>(library ? plait::mem_zalloc(len) : std::calloc(1, len));
        require(p != nullptr, "no memory");
        std::memcpy(p, data, len);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        if (library)
            plait::mem_free(p);
        else
            std::free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_ZeroedBlockCalloc(benchmark::State &state)
{
    zeroed_block_cycle(state, false);
}
BENCHMARK(BM_ZeroedBlockCalloc)->UseRealTime();

void BM_ZeroedBlockLibrary(benchmark::State &state)
{
    zeroed_block_cycle(state, true);
}
BENCHMARK(BM_ZeroedBlockLibrary)->UseRealTime();

// The copy alone into a block that stays allocated: what the zero fill adds to.
void BM_ZeroedBlockReused(benchmark::State &state)
{
    constexpr size_t len = size_t{64} << 20;
    const uint8_t *data = micro::random_bytes(len).data();
    std::vector<uint8_t> dest(len);
    for (auto _ : state) {
        std::memcpy(dest.data(), data, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ZeroedBlockReused)->UseRealTime();

} // namespace
