// Trace line formatting, one line per iteration: a descriptor line (13 conversions) and a
// header-fields line (8), by the C library's vsnprintf as the trace path used to, and by
// the library's formatter as it does now; and recording a formatted line in the history.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <chron.h>

#include "frame/trace_lines.h"
#include "text/format.h"

namespace {

char line_buf[PLAIT_LOG_BUF_LEN];

// A snapshot as a received single-fragment message gives it.
plait_msg_desc desc_sample()
{
    plait_msg_desc d{};
    d.opc_ver = 0x08;
    d.opc = 7;
    d.msg_type = 1;
    d.saddr = tarn_addr{0x02000000u, 200};
    d.daddr = tarn_addr{0x01000000u, 100};
    d.sync_event = 0;
    d.tstamp = 1718000000123456789LL;
    d.ha_seqno = 0;
    d.msg_id = 123457;
    d.rr_token = 0;
    d.relate_id = 123457;
    return d;
}

// The text of a trace line given as plait::trace takes it.
const char *line_text(int32_t, plait::form, const char *fmt)
{
    return fmt;
}

// A trace line by vsnprintf, as the trace path formatted it before.
__attribute__((format(printf, 3, 4))) void c_line(int32_t, plait::form, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line_buf, sizeof line_buf, fmt, ap);
    va_end(ap);
}

// A trace line by the formatter, as plait::trace formats it.
__attribute__((format(printf, 3, 4))) void our_line(int32_t, plait::form, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    plait::line_vformat(line_buf, sizeof line_buf, fmt, ap);
    va_end(ap);
}

void BM_DescLineVsnprintf(benchmark::State &state)
{
    const plait_msg_desc d = desc_sample();
    const char *fmt = line_text(LINE_GATHERED_DESC);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&d);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(line_buf, sizeof line_buf, fmt, static_cast<int>(d.opc_ver), d.opc,
                      d.msg_type, d.saddr.node, d.saddr.sap, d.daddr.node, d.daddr.sap,
                      d.sync_event, static_cast<long long>(d.tstamp),
                      static_cast<long long>(d.ha_seqno), d.msg_id, d.rr_token, d.relate_id);
#pragma GCC diagnostic pop
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DescLineVsnprintf);

void BM_DescLineFormatter(benchmark::State &state)
{
    const plait_msg_desc d = desc_sample();
    const char *fmt = line_text(LINE_GATHERED_DESC);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&d);
        plait::desc_format(line_buf, sizeof line_buf, fmt, d);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DescLineFormatter);

// The header of a 1000-byte single-fragment message.
constexpr PLAIT_HDR hdr_sample{1000, 0, 1000, 1, 0, 123457, 200, 1, 0, {}, {}};

#define HDR_ARGS_(h)                                                                               \
    (h).frag_size, (h).frag_offset, (h).total_len, (h).total_frags, (h).flags, (h).relate_id,      \
        (h).src_sap, (h).is_last_frag

void BM_HdrLineVsnprintf(benchmark::State &state)
{
    PLAIT_HDR h = hdr_sample;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&h);
        c_line(LINE_GATHER_HDR, HDR_ARGS_(h));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HdrLineVsnprintf);

void BM_HdrLineFormatter(benchmark::State &state)
{
    PLAIT_HDR h = hdr_sample;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&h);
        our_line(LINE_GATHER_HDR, HDR_ARGS_(h));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HdrLineFormatter);

// A history ring of the library's size in a directory of its own, removed at exit.
class bench_ring {
  public:
    bench_ring()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/chron-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return;
        dir_ = tmpl;
        ring_ =
            dir_ + "/" + std::to_string(PLAIT_HIST_UUID) + "-" + std::to_string(getpid()) + ".ring";
        if (chron_dir_set(dir_.c_str()) == 0 &&
            chron_hist_init_for_uuid(PLAIT_HIST_UUID, PLAIT_HIST_SIZE) == 0)
            open_ = true;
    }
    bench_ring(const bench_ring &) = delete;
    bench_ring &operator=(const bench_ring &) = delete;
    ~bench_ring()
    {
        if (dir_.empty())
            return;
        unlink(ring_.c_str());
        rmdir(dir_.c_str());
    }
    bool open() const { return open_; }

  private:
    std::string dir_;
    std::string ring_;
    bool open_ = false;
};

// Records a formatted descriptor line as the trace path does: one record call, the text
// up to its NUL within the trace buffer.
void BM_TraceRecordLine(benchmark::State &state)
{
    static bench_ring ring;
    if (!ring.open()) {
        state.SkipWithError("no history ring");
        return;
    }
    const plait_msg_desc d = desc_sample();
    plait::desc_format(line_buf, sizeof line_buf, line_text(LINE_GATHERED_DESC), d);
    for (auto _ : state) {
        int rc = chron_his_log_event_for_uuid_inst(PLAIT_HIST_UUID, PLAIT_HIST_EVENT, 0, 0,
                                                   PLAIT_LOG_BUF_LEN, line_buf);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_TraceRecordLine);

} // namespace
