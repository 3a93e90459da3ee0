// The size sweep: every size from 64 B up by x2 (and the fragment boundary), each method in
// turn, rotated between sizes and repetitions so that a drift of the machine does not load
// one method. A point's messages are as many as a budget of bytes allows, between bounds, so
// that each point takes a bounded time.
#include "sweep.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <plait.h>

#include "csv.h"

namespace bench {

namespace {

// How many messages a point moves: a budget of bytes, and bounds on the count.
struct budget {
    uint64_t bytes;
    uint32_t least;
    uint32_t most;
    // The count for messages of size bytes.
    uint32_t count(uint32_t size) const
    {
        return static_cast<uint32_t>(std::clamp<uint64_t>(bytes / size, least, most));
    }
};

// The budgets of one kind of run.
struct plan {
    uint32_t transfer_largest;
    uint32_t compress_smallest; // below 1 KiB the text does not always shrink
    uint32_t compress_largest;
    budget transfer;
    budget pings;
    budget compress;
};

plan plan_of(bool quick)
{
    if (quick)
        return {4u << 20, 1024, 1u << 20, {4u << 20, 1, 200}, {8u << 20, 4, 50}, {1u << 20, 1, 20}};
    return {256u << 20,          1024, 256u << 20, {256u << 20, 1, 20000}, {1u << 30, 8, 2000},
            {32u << 20, 1, 2000}};
}

// from, 2 from, ... up to largest, with 119968 and 119969 (one fragment, and two) in place.
std::vector<uint32_t> sizes_of(uint32_t from, uint32_t largest)
{
    std::vector<uint32_t> v;
    for (uint64_t s = from; s <= largest; s *= 2)
        v.push_back(static_cast<uint32_t>(s));
    if (from <= seqpacket_data_len && largest > seqpacket_data_len) {
        v.push_back(seqpacket_data_len);
        v.push_back(seqpacket_data_len + 1);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The nearest-rank p-quantile of v (not empty).
double quantile(std::vector<int64_t> v, double p)
{
    std::sort(v.begin(), v.end());
    auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(k, v.size() - 1)]);
}

double per_second(double bytes, int64_t ns)
{
    return bytes * 1e9 / static_cast<double>(ns > 0 ? ns : 1);
}

// What every point of a run shares.
struct sweep_ctx {
    sender &tx;
    int cmd_fd;
    int result_fd;
    const plan &p;
    uint32_t seq = 1;
};

// One throughput job and one ping-pong job of method m at size, each warm; a CSV row when
// out is set.
bool transfer_point(sweep_ctx &c, method m, uint32_t size, int rep, csv_file *out)
{
    const char *label = "sweep";
    // One message first, not counted: a method's first message of a larger size than before
    // grows its buffers, and a point measures the steady state.
    const job warm{m, data_kind::random, size, 1, c.seq++, 0};
    job_times t{};
    if (!job_time(c.tx, c.cmd_fd, c.result_fd, warm, label, t))
        return false;
    const job j{m, data_kind::random, size, c.p.transfer.count(size), c.seq, 0};
    c.seq += j.count;
    if (!job_time(c.tx, c.cmd_fd, c.result_fd, j, label, t))
        return false;
    const job pp{m, data_kind::random, size, c.p.pings.count(size) + 1, c.seq, 1};
    c.seq += pp.count;
    std::vector<int64_t> lat;
    if (!pingpong_time(c.tx, c.cmd_fd, c.result_fd, pp, label, lat))
        return false;
    if (out != nullptr)
        out->row("%u,%s,%d,%u,%.6g,%zu,%.6g,%.6g", size, method_id(m), rep, j.count,
                 per_second(static_cast<double>(size) * j.count, t.elapsed_ns), lat.size(),
                 quantile(lat, 0.5) / 1e9, quantile(lat, 0.99) / 1e9);
    return true;
}

// One compressed job of method m at size, on text; a CSV row when out is set.
bool compress_point(sweep_ctx &c, method m, uint32_t size, int rep, csv_file *out)
{
    const char *label = "sweep, compressed";
    job_times t{};
    // One message first, not counted, as for the transfers; not for zlib 9, whose 256 MiB
    // would take seconds, and whose inflate writes into the receiver's buffer that the
    // transfer points grew.
    if (m != method::zlib) {
        const job warm{m, data_kind::text, size, 1, c.seq++, 0};
        if (!job_time(c.tx, c.cmd_fd, c.result_fd, warm, label, t))
            return false;
    }
    const job j{m, data_kind::text, size, c.p.compress.count(size), c.seq, 0};
    c.seq += j.count;
    if (!job_time(c.tx, c.cmd_fd, c.result_fd, j, label, t))
        return false;
    const double bytes = static_cast<double>(size) * j.count;
    if (out != nullptr)
        out->row("%u,%s,%d,%u,%.6g,%.6g,%.6g", size, method_id(m), rep, j.count,
                 per_second(bytes, t.send_ns), per_second(bytes, t.access_ns),
                 t.packed != 0 ? bytes / static_cast<double>(t.packed) : 0.0);
    return true;
}

} // namespace

uint32_t sweep_largest(bool quick)
{
    const plan p = plan_of(quick);
    return std::max(p.transfer_largest, p.compress_largest);
}

int sweep_run(sender &tx, int cmd_fd, int result_fd, bool zmq, const sweep_options &o,
              const std::string &machine)
{
    const plan p = plan_of(o.quick);
    std::vector<method> plain{method::plait,     method::plait_shm,       method::stream,
                              method::seqpacket, method::seqpacket_fresh, method::ring,
                              method::ring_fresh};
    if (zmq)
        plain.push_back(method::zmq);
    const std::vector<method> packed{method::plait_z, method::zlib, method::ldeflate};
    const std::vector<uint32_t> sizes = sizes_of(64, p.transfer_largest);
    const std::vector<uint32_t> zsizes = sizes_of(p.compress_smallest, p.compress_largest);
    // The library's engine at its default level, whatever a later default becomes.
    if (plait_compression_level_set(ldeflate_level) != PLAIT_OK) {
        std::fprintf(stderr, "e2e: plait_compression_level_set(%d) failed\n", ldeflate_level);
        return 1;
    }

    csv_file transfer(o.out_dir + "/transfer.csv", machine,
                      "size,method,rep,messages,bytes_per_s,pings,latency_median_s,"
                      "latency_p99_s");
    csv_file compression(o.out_dir + "/compression.csv", machine,
                         "size,method,rep,messages,compress_bytes_per_s,restore_bytes_per_s,"
                         "ratio");
    if (!transfer.ok() || !compression.ok()) {
        std::perror(("e2e: cannot write into " + o.out_dir).c_str());
        return 1;
    }
    sweep_ctx c{tx, cmd_fd, result_fd, p};
    // One unrecorded point per method first, so every path runs warm.
    for (method m : plain)
        if (!transfer_point(c, m, 1u << 20, -1, nullptr))
            return 1;
    for (method m : packed)
        if (!compress_point(c, m, 64u << 10, -1, nullptr))
            return 1;

    const int64_t start = now_ns();
    auto late = [&] { return static_cast<double>(now_ns() - start) / 1e9 > o.max_seconds; };
    for (int rep = 0; rep < o.reps; ++rep) {
        std::printf("repetition %d of %d at %.0f s\n", rep + 1, o.reps,
                    static_cast<double>(now_ns() - start) / 1e9);
        std::fflush(stdout);
        for (std::size_t s = 0; s < sizes.size() && !late(); ++s)
            for (std::size_t k = 0; k < plain.size(); ++k)
                if (!transfer_point(c, plain[(k + s + rep) % plain.size()], sizes[s], rep,
                                    &transfer))
                    return 1;
        for (std::size_t s = 0; s < zsizes.size() && !late(); ++s)
            for (std::size_t k = 0; k < packed.size(); ++k)
                if (!compress_point(c, packed[(k + s + rep) % packed.size()], zsizes[s], rep,
                                    &compression))
                    return 1;
        if (late()) {
            std::printf("stopped in repetition %d: --max-seconds %.0f reached\n", rep + 1,
                        o.max_seconds);
            break;
        }
    }
    std::printf("sweep done in %.0f s: %s/transfer.csv, %s/compression.csv\n",
                static_cast<double>(now_ns() - start) / 1e9, o.out_dir.c_str(), o.out_dir.c_str());
    return 0;
}

} // namespace bench
