// bench_e2e: plait against the physical limit and its peers, interleaved in one run.
//
// Every job moves the same bytes from this process to a forked receiver, which checks
// every byte of every message against the reference data (that time is not counted) and
// releases each message before the next. A job's time runs from the sender's first call
// to the receiver's release of the last message. Repetitions interleave all methods of all
// cases, rotating their order; ratios are taken repetition by repetition.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <plait.h>
#include <sys/socket.h>
#include <zlib.h>

#include "e2e.h"
#include "remote.h"
#include "ring.h"
#include "sweep.h"

namespace bench {

namespace {

// One row of the plan: a message size and count, the data, and the methods compared.
struct bench_case {
    std::string label;
    uint32_t msg_size;
    uint32_t count;
    data_kind data;
    bool compressed;
    std::vector<method> methods;
    // Per method, per repetition: the rates (bytes or messages per second) measured.
    std::vector<std::vector<double>> rate;      // end to end
    std::vector<std::vector<double>> send_rate; // compressed: the sender's calls
    std::vector<std::vector<double>> recv_rate; // compressed: plait_payload_get / inflate
    std::vector<std::vector<double>> ratio;     // compressed: payload bytes / bytes sent
    std::vector<std::vector<double>> held;      // shared memory resident with a message held
    std::string note;                           // why a method was left out
    int size_class = 0;                         // 0 the largest messages, 1 middle, 2 small
};

struct options {
    bool quick = false;
    int reps = 9;
    bool plain_only = false;
    double max_seconds = 1200;
    std::string only;  // keep only the methods whose name starts with this (profiling)
    std::string cases; // keep only the cases whose label contains this
    bool pin = true;   // sender and receiver each on CPUs of their own
    bool sweep = false;
    bool reps_set = false;
    bool max_seconds_set = false;
    std::string out_dir = ".";    // where the sweep writes its CSV files
    std::string remote = "curve"; // plait over remote nodes: curve, plain or off
};

void usage(FILE *to)
{
    std::fprintf(
        to, "usage: bench_e2e [--quick] [--reps N] [--plain-only] [--max-seconds S]\n"
            "  --quick          one repetition of small sizes (a smoke run for CI)\n"
            "  --reps N         interleaved repetitions (default 9; the plain cases 3 N)\n"
            "  --plain-only     leave out the compressed cases\n"
            "  --max-seconds S  start no repetition after S seconds (default 1200)\n"
            "  --only NAME      run only the methods whose name starts with NAME\n"
            "  --case TEXT      run only the cases whose label contains TEXT\n"
            "  --no-pin         let the scheduler place sender and receiver\n"
            "  --sweep          sizes from 64 B to 256 MiB instead, as CSV (--quick: to 4 MiB;\n"
            "                   default 3 repetitions, --max-seconds 840)\n"
            "  --out DIR        where --sweep writes transfer.csv and compression.csv\n"
            "  --remote MODE    plait over the transport's remote nodes on loopback TCP:\n"
            "                   curve (default), plain, or off\n"
            "plait runs over the transport's sockets (TARN_SHM=0) and, as plait_shm, over its\n"
            "shared memory (TARN_SHM unset) between two processes of its own. Without TARN_SHM=0\n"
            "in its environment bench_e2e first starts itself again with it.\n");
}

bool parse(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
            o.reps = 1;
        } else if (a == "--no-pin") {
            o.pin = false;
        } else if (a == "--sweep") {
            o.sweep = true;
        } else if (a == "--out" && i + 1 < argc) {
            o.out_dir = argv[++i];
        } else if (a == "--remote" && i + 1 < argc) {
            o.remote = argv[++i];
            if (o.remote != "curve" && o.remote != "plain" && o.remote != "off")
                return false;
        } else if (a == "--plain-only") {
            o.plain_only = true;
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::atoi(argv[++i]);
            o.reps_set = true;
            if (o.reps < 1 || o.reps > 1000)
                return false;
        } else if (a == "--case" && i + 1 < argc) {
            o.cases = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--max-seconds" && i + 1 < argc) {
            o.max_seconds = std::atof(argv[++i]);
            o.max_seconds_set = true;
            if (!(o.max_seconds > 0))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// The sweep's options: 3 repetitions and 14 minutes unless told (one of each when quick).
sweep_options sweep_options_of(const options &o)
{
    sweep_options s;
    s.quick = o.quick;
    s.reps = o.reps_set ? o.reps : o.quick ? 1 : 3;
    s.max_seconds = o.max_seconds_set ? o.max_seconds : 840;
    s.out_dir = o.out_dir;
    return s;
}

std::string size_label(uint32_t size)
{
    char buf[32];
    if (size >= (1u << 20) && size % (1u << 20) == 0)
        std::snprintf(buf, sizeof buf, "%u MiB", size >> 20);
    else if (size >= 1024 && size % 1024 == 0)
        std::snprintf(buf, sizeof buf, "%u KiB", size >> 10);
    else
        std::snprintf(buf, sizeof buf, "%u B", size);
    return buf;
}

// Two CPUs for the sender and two for the receiver, the last four this process may use:
// a scheduler that moves the two processes onto one CPU, or apart, between repetitions
// swings the rates of every method by several times. Two each leave ZeroMQ room for its
// I/O thread. False with fewer than four CPUs.
bool cpu_pairs(cpu_set_t *sender, cpu_set_t *receiver, std::string *text)
{
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 4)
        return false;
    int picked[4];
    int n = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && n < 4; --c)
        if (CPU_ISSET(c, &all))
            picked[n++] = c;
    CPU_ZERO(sender);
    CPU_ZERO(receiver);
    CPU_SET(picked[3], sender);
    CPU_SET(picked[2], sender);
    CPU_SET(picked[1], receiver);
    CPU_SET(picked[0], receiver);
    char buf[96];
    std::snprintf(buf, sizeof buf, "sender on CPUs %d,%d, receiver on CPUs %d,%d", picked[3],
                  picked[2], picked[1], picked[0]);
    *text = buf;
    return true;
}

// True when the library would refuse to send these bytes compressed: its compression
// buffer is the payload plus the 4-byte prefix, which data that does not shrink overruns.
bool compressed_refused(const uint8_t *p, uint32_t len)
{
    uLong room = compressBound(len);
    std::vector<uint8_t> out(room);
    return compress2(out.data(), &room, p, len, 9) != Z_OK || room >= len;
}

std::vector<bench_case> plan_make(const options &o, bool zmq, const std::vector<method> &tcp,
                                  const dataset &data)
{
    const uint32_t big = o.quick ? 4u << 20 : 64u << 20;
    const uint32_t mid = o.quick ? 256u << 10 : 1u << 20;
    const uint32_t mids = o.quick ? 4 : 64;
    const uint32_t smalls = o.quick ? 200 : 20000;
    const uint32_t kb = 1000;
    std::vector<method> large{method::plait,           method::plait_shm, method::seqpacket,
                              method::seqpacket_fresh, method::ring,      method::ring_fresh,
                              method::stream};
    std::vector<method> small{method::plait, method::plait_shm,  method::seqpacket,
                              method::ring,  method::ring_fresh, method::stream};
    if (zmq) {
        large.push_back(method::zmq);
        small.push_back(method::zmq);
    }
    large.insert(large.end(), tcp.begin(), tcp.end());
    small.insert(small.end(), tcp.begin(), tcp.end());
    std::vector<bench_case> plan;
    auto add = [&](uint32_t size, uint32_t count, data_kind d, bool z, std::vector<method> m) {
        bench_case c;
        c.size_class = size == big ? 0 : size == mid ? 1 : 2;
        c.label = size_label(size) + " x " + std::to_string(count) + (z ? ", compressed " : ", ") +
                  data_name(d);
        c.msg_size = size;
        c.count = count;
        c.data = d;
        c.compressed = z;
        c.methods = std::move(m);
        const uint8_t *probe = data.of(d).data();
        if (z && compressed_refused(probe, std::min<uint32_t>(size, 256u << 10))) {
            std::erase_if(c.methods,
                          [](method x) { return x == method::plait_z || x == method::plait_z8; });
            c.note = "plait_send_compressed refuses these bytes (PLAIT_ERR_ZBUF): zlib makes "
                     "them larger, and the library's buffer is the payload + 4";
        }
        if (!o.only.empty())
            std::erase_if(c.methods, [&](method x) {
                return std::strncmp(method_name(x), o.only.c_str(), o.only.size()) != 0;
            });
        if (!c.methods.empty() && c.label.find(o.cases) != std::string::npos)
            plan.push_back(std::move(c));
    };
    add(big, 1, data_kind::random, false, large);
    add(mid, mids, data_kind::random, false, large);
    add(kb, smalls, data_kind::random, false, small);
    if (!o.plain_only) {
        const std::vector<method> z{method::plait_z, method::zlib, method::ldeflate};
        std::vector<method> z8 = z;
        z8.insert(z8.begin() + 1, method::plait_z8);
        for (data_kind d : {data_kind::text, data_kind::random}) {
            add(big, 1, d, true, z8);
            add(mid, o.quick ? 2 : 8, d, true, z);
            add(kb, o.quick ? 50 : 2000, d, true, z);
        }
    }
    return plan;
}

// The machine the numbers come from.
std::string machine_label()
{
    std::string cpu = "unknown CPU";
    if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "model name", 10) == 0) {
                const char *colon = std::strchr(line, ':');
                if (colon != nullptr) {
                    cpu = colon + 2;
                    cpu.erase(cpu.find_last_not_of("\n ") + 1);
                }
                break;
            }
        }
        std::fclose(f);
    }
    auto read_first = [](const char *path) {
        std::string v = "?";
        if (FILE *f = std::fopen(path, "r")) {
            char buf[128];
            if (std::fgets(buf, sizeof buf, f) != nullptr) {
                v = buf;
                v.erase(v.find_last_not_of("\n ") + 1);
            }
            std::fclose(f);
        }
        return v;
    };
    utsname u{};
    uname(&u);
    char day[32] = "?";
    const time_t now = time(nullptr);
    tm utc{};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "%s, %s, %ld CPUs, Linux %s, net.unix.max_dgram_qlen %s, transparent huge pages %s", day,
        cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release,
        read_first("/proc/sys/net/unix/max_dgram_qlen").c_str(),
        read_first("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    return buf;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "3.52 GB/s" for large messages, "412k msg/s" for small ones.
std::string rate_text(double rate, const bench_case &c)
{
    char buf[48];
    if (c.msg_size < (64u << 10))
        std::snprintf(buf, sizeof buf, "%.0fk msg/s", rate / c.msg_size / 1e3);
    else if (rate >= 1e9)
        std::snprintf(buf, sizeof buf, "%.2f GB/s", rate / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB/s", rate / 1e6);
    return buf;
}

std::string range_text(const std::vector<double> &v, const bench_case &c)
{
    if (v.empty())
        return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return rate_text(*lo, c) + " - " + rate_text(*hi, c);
}

// Per repetition a / b, for the repetitions both have.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0)
            r.push_back(a[i] / b[i]);
    return r;
}

std::string ratio_text(const std::vector<double> &r)
{
    if (r.empty())
        return "-";
    auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f (%.2f - %.2f)", median(r), *lo, *hi);
    return buf;
}

void row(const char *label, const char *what, const std::vector<double> &v, const bench_case &c,
         const std::vector<double> *versus)
{
    std::string ratio = versus != nullptr ? ratio_text(ratios(*versus, v)) : "";
    std::printf("| %s | %s | %s | %s | %s |\n", label, what, rate_text(median(v), c).c_str(),
                range_text(v, c).c_str(), ratio.c_str());
}

void table_print(const std::vector<bench_case> &plan)
{
    std::printf("| case | method | median | min - max | plait / method, median (min - max) |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const bench_case &c : plan) {
        const char *l = c.label.c_str();
        if (!c.compressed) {
            const std::vector<double> &p = c.rate[0];
            for (size_t m = 0; m < c.methods.size(); ++m)
                row(l, method_name(c.methods[m]), c.rate[m], c, m == 0 ? nullptr : &p);
            continue;
        }
        // Each method end to end, its sending side and its receiving side, against the
        // library on one thread when it takes the data.
        const bool mine = c.methods[0] == method::plait_z;
        struct part {
            const char *what;
            std::vector<std::vector<double>> bench_case::*rates;
        } const parts[] = {{"end to end", &bench_case::rate},
                           {"send (compression + sends)", &bench_case::send_rate},
                           {"receive (plait_payload_get / inflate)", &bench_case::recv_rate}};
        for (const part &pt : parts)
            for (size_t m = 0; m < c.methods.size(); ++m) {
                const std::string name = std::string(method_name(c.methods[m])) + ", " + pt.what;
                row(l, name.c_str(), (c.*pt.rates)[m], c,
                    mine && m != 0 ? &(c.*pt.rates)[0] : nullptr);
            }
    }
}

// The rates of method m in case c, and of the plait method.
const std::vector<double> *rates_of(const bench_case &c, method m,
                                    std::vector<std::vector<double>> bench_case::*which)
{
    for (size_t i = 0; i < c.methods.size(); ++i)
        if (c.methods[i] == m)
            return &(c.*which)[i];
    return nullptr;
}

void goal(const char *text, const bench_case *c, method base, double need,
          std::vector<std::vector<double>> bench_case::*which = &bench_case::rate,
          method mine = method::plait)
{
    if (c == nullptr)
        return;
    const std::vector<double> *a = rates_of(*c, mine, which);
    const std::vector<double> *b = rates_of(*c, base, which);
    if (a == nullptr || b == nullptr || b->empty())
        return;
    double r = median(ratios(*a, *b));
    std::printf("- %s (%s): %.2f, goal %.2f: %s\n", text, c->label.c_str(), r, need,
                r >= need ? "met" : "NOT met");
}

// The largest shared memory the receiver of a big case held with its message, against the
// message and one pool of the transport (TARN_SHM_POOL_BYTES, when set).
void shm_held_print(const bench_case *c)
{
    if (c == nullptr)
        return;
    for (method m : {method::plait, method::plait_shm}) {
        const std::vector<double> *v = rates_of(*c, m, &bench_case::held);
        if (v == nullptr || v->empty())
            continue;
        const double most = *std::max_element(v->begin(), v->end());
        const double size = c->msg_size;
        std::printf("- memory, %s (%s): the receiver held %.1f MiB of shared memory at most",
                    method_name(m), c->label.c_str(), most / 1048576);
        if (most == 0) {
            std::printf(": its fragments were in private buffers\n");
            continue;
        }
        const char *pool = std::getenv("TARN_SHM_POOL_BYTES");
        if (pool == nullptr) {
            std::printf(", the message + %.1f MiB; goal the message + one pool's slack (set "
                        "TARN_SHM_POOL_BYTES to judge)\n",
                        (most - size) / 1048576);
            continue;
        }
        const double need = size + std::atof(pool);
        std::printf(", goal %.1f MiB (the message + TARN_SHM_POOL_BYTES): %s\n", need / 1048576,
                    most <= need ? "met" : "NOT met");
    }
}

// The goals of plait over the transport's shared memory, and the same ratios over its
// sockets beside them.
void shm_goals_print(const bench_case *big, const bench_case *mid, const bench_case *small)
{
    std::printf("\nGoals of the shared-memory transport (median of the paired ratios):\n");
    for (method mine : {method::plait_shm, method::plait}) {
        const std::string who = method_name(mine);
        auto line = [&](const char *versus, const bench_case *c, method base, double need) {
            goal((who + " / " + versus).c_str(), c, base, need, &bench_case::rate, mine);
        };
        line("AF_UNIX stream", big, method::stream, 1.5);
        line("shared-memory ring, 2 copies", big, method::ring, 0.9);
        line("ZeroMQ ipc", big, method::zmq, 5.0);
        line("AF_UNIX stream", mid, method::stream, 1.3);
        line("SEQPACKET, messages per second, every trace line formatted", small, method::seqpacket,
             1.0);
    }
    shm_held_print(big);
}

void goals_print(const std::vector<bench_case> &plan)
{
    std::printf("\n");
    for (const bench_case &c : plan)
        if (!c.note.empty())
            std::printf("%s: %s\n", c.label.c_str(), c.note.c_str());
    // The plain case of a size class, or null.
    auto plain = [&](int size_class) -> const bench_case * {
        for (const bench_case &c : plan)
            if (!c.compressed && c.size_class == size_class)
                return &c;
        return nullptr;
    };
    std::printf("\nGoals (median of the paired ratios):\n");
    goal("1. plait / SEQPACKET+memcpy", plain(0), method::seqpacket, 0.90);
    goal("1. plait / ZeroMQ", plain(0), method::zmq, 3.0);
    goal("2. plait / raw stream", plain(0), method::stream, 0.80);
    // Over TCP, against raw ZeroMQ of the same security: the bytes, and the 1 KB rate.
    goal("6. plait remote / ZeroMQ TCP", plain(0), method::zmq_tcp, 0.90, &bench_case::rate,
         method::plait_tcp);
    goal("6. plait remote / ZeroMQ TCP", plain(2), method::zmq_tcp, 0.80, &bench_case::rate,
         method::plait_tcp);
    goal("6. plait remote, CURVE / ZeroMQ TCP, CURVE", plain(0), method::zmq_tcp_curve, 0.90,
         &bench_case::rate, method::plait_tcp_curve);
    goal("6. plait remote, CURVE / ZeroMQ TCP, CURVE", plain(2), method::zmq_tcp_curve, 0.80,
         &bench_case::rate, method::plait_tcp_curve);
    goal("2. plait / raw stream", plain(1), method::stream, 0.80);
    goal("3. plait / SEQPACKET", plain(2), method::seqpacket, 0.80);
    for (const bench_case &c : plan) {
        if (!c.compressed || c.data != data_kind::text)
            continue;
        goal("4. plait_send_compressed / bare zlib 9", &c, method::zlib, 3.0,
             &bench_case::send_rate, method::plait_z);
        if (c.size_class < 2)
            goal("4. plait_payload_get / bare zlib inflate", &c, method::zlib, 2.5,
                 &bench_case::recv_rate, method::plait_z);
        goal("4. plait_send_compressed, 8 threads / 1 thread", &c, method::plait_z, 5.0,
             &bench_case::send_rate, method::plait_z8);
        for (size_t m = 0; m < c.methods.size(); ++m)
            if (!c.ratio[m].empty())
                std::printf("  ratio (%s, %s): %.3f\n", c.label.c_str(), method_name(c.methods[m]),
                            median(c.ratio[m]));
    }
    std::printf("- 5. bucket table costs: see bench_micro (BM_FirstFragment, BM_LaterFragment)\n");
    shm_goals_print(plain(0), plain(1), plain(2));
}

// Runs one job and records its rates in c at method index m.
bool job_run(sender &tx, int cmd_fd, int result_fd, bench_case &c, size_t m, uint32_t seq,
             bool record)
{
    const job j{c.methods[m], c.data, c.msg_size, c.count, seq, 0};
    const double bytes = static_cast<double>(c.msg_size) * c.count;
    job_times t{};
    if (!job_time(tx, cmd_fd, result_fd, j, c.label.c_str(), t))
        return false;
    if (record) {
        auto rate = [&](int64_t ns) { return bytes * 1e9 / static_cast<double>(ns > 0 ? ns : 1); };
        c.rate[m].push_back(rate(t.elapsed_ns));
        // zlib: deflate and the writes; plait: the sender's calls, transport included.
        c.send_rate[m].push_back(rate(t.send_ns));
        if (t.access_ns > 0)
            c.recv_rate[m].push_back(rate(t.access_ns));
        if (c.compressed && t.packed != 0)
            c.ratio[m].push_back(bytes / static_cast<double>(t.packed));
        if (c.msg_size >= (16u << 20))
            c.held[m].push_back(static_cast<double>(t.shm_held));
    }
    return true;
}

int run(const options &o)
{
    const long run_pid = static_cast<long>(getpid());
    endpoints ep = endpoints_of(run_pid);
    ep.slots = ring_map();
    if (ep.slots == nullptr) {
        std::perror("e2e: the shared-memory ring");
        return 1;
    }
    struct unmap {
        ring *r;
        ~unmap() { ring_unmap(r); }
    } const ring_guard{ep.slots};
    zmq_tcp_keys_make(ep.tcp_keys);
    // The node table is loaded before the fork, so that both processes have it.
    std::string nodes_dir;
    if (o.remote != "off" && !o.sweep) {
        std::string why;
        ep.remote = remote_table_make(o.remote == "plain", nodes_dir, why);
        if (!ep.remote)
            std::fprintf(stderr, "e2e: no remote rows: %s\n", why.c_str());
    }

    const uint32_t largest = o.sweep ? sweep_largest(o.quick) : o.quick ? 4u << 20 : 64u << 20;
    const dataset data = dataset_make(largest);

    int stream_l = unix_listen(SOCK_STREAM, ep.stream_name);
    int seqpacket_l = unix_listen(SOCK_SEQPACKET, ep.seqpacket_name);
    int cmd[2], res[2];
    if (stream_l < 0 || seqpacket_l < 0 || pipe2(cmd, O_CLOEXEC) != 0 ||
        pipe2(res, O_CLOEXEC) != 0) {
        std::perror("e2e: set-up");
        return 1;
    }
    cpu_set_t sender_cpus, receiver_cpus;
    std::string placement = "sender and receiver placed by the scheduler";
    const bool pinned = o.pin && cpu_pairs(&sender_cpus, &receiver_cpus, &placement);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("e2e: fork");
        return 1;
    }
    if (child == 0) {
        if (pinned)
            (void)sched_setaffinity(0, sizeof receiver_cpus, &receiver_cpus);
        close(cmd[1]);
        close(res[0]);
        _exit(receiver_main(ep, data, cmd[0], res[1], stream_l, seqpacket_l, run_pid, largest));
    }
    if (pinned)
        (void)sched_setaffinity(0, sizeof sender_cpus, &sender_cpus);
    close(cmd[0]);
    close(res[1]);
    close(stream_l);
    close(seqpacket_l);

    int rc = 1;
    char ready = 0;
    {
        sender tx(ep, data);
        rx_ready where{};
        if (!read_full(res[0], &ready, 1, io_timeout_ms) ||
            !read_full(res[0], &where, sizeof where, io_timeout_ms) || !tx.open(run_pid, largest)) {
            std::fprintf(stderr, "e2e: the receiver did not start\n");
        } else {
            bool zmq = ready == 'z' && tx.have_zmq();
            tx.zmq_tcp_connect(where.tcp);
            std::vector<method> tcp;
            for (method m : {method::zmq_tcp, method::zmq_tcp_curve})
                if (tx.have_zmq_tcp(m == method::zmq_tcp_curve))
                    tcp.push_back(m);
            if (where.remote != 0 && tx.have_remote())
                tcp.insert(tcp.begin(),
                           o.remote == "plain" ? method::plait_tcp : method::plait_tcp_curve);
            if (o.sweep) {
                std::printf("bench_e2e --sweep on %s; ZeroMQ %s; %s\n", machine_label().c_str(),
                            zmq ? "included" : "not built or unavailable", placement.c_str());
                rc = sweep_run(tx, cmd[1], res[0], zmq, sweep_options_of(o), machine_label());
            } else {
                std::vector<bench_case> plan = plan_make(o, zmq, tcp, data);
                for (bench_case &c : plan) {
                    c.rate.resize(c.methods.size());
                    c.send_rate.resize(c.methods.size());
                    c.recv_rate.resize(c.methods.size());
                    c.ratio.resize(c.methods.size());
                    c.held.resize(c.methods.size());
                }
                std::printf("bench_e2e on %s\n", machine_label().c_str());
                // The plain cases take seconds where the compressed ones take minutes, and
                // their rates swing most with the scheduler: they get three times the
                // repetitions, interleaved with the others while those last.
                const int plain_reps = o.quick ? o.reps : 3 * o.reps;
                std::printf("%d interleaved repetitions of the plain cases, %d of the compressed "
                            "ones%s; ZeroMQ %s; %s\n\n",
                            plain_reps, o.reps, o.quick ? " (quick)" : "",
                            zmq ? "included" : "not built or unavailable", placement.c_str());
                std::fflush(stdout);
                const int64_t start = now_ns();
                uint32_t seq = 1;
                bool ok = true;
                int done = 0;
                // One unrecorded round first, so every path runs warm.
                for (int rep = -1; ok && rep < plain_reps; ++rep) {
                    if (static_cast<double>(now_ns() - start) / 1e9 > o.max_seconds) {
                        std::printf("(stopped after %d repetitions: --max-seconds reached)\n",
                                    done);
                        break;
                    }
                    for (bench_case &c : plan) {
                        if (c.compressed && rep >= o.reps)
                            continue;
                        size_t n = c.methods.size();
                        for (size_t k = 0; ok && k < n; ++k) {
                            size_t m = (k + static_cast<size_t>(rep + 1)) % n;
                            bench_case warm = c;
                            bench_case &target = rep < 0 && c.compressed ? warm : c;
                            if (rep < 0 && c.compressed) {
                                // A compressed warm-up of one small message is enough.
                                warm.count = 1;
                                warm.msg_size = std::min<uint32_t>(c.msg_size, 1u << 20);
                            }
                            ok = job_run(tx, cmd[1], res[0], target, m, seq++, rep >= 0);
                        }
                    }
                    if (ok && rep >= 0)
                        ++done;
                }
                if (ok && done > 0) {
                    table_print(plan);
                    goals_print(plan);
                    rc = 0;
                }
            }
        }
    }
    close(cmd[1]);
    child_reap(child);
    close(res[0]);
    remote_table_remove(nodes_dir);
    return rc;
}

// glibc's thresholds of heap trimming and of mapped blocks, fixed at their defaults.
constexpr int malloc_threshold = 128 * 1024;

// glibc raises its trim threshold (and its mmap threshold) for good the first time a
// process frees a mapped block of 128 KiB to 32 MiB, as the compressed cases' deflate and
// inflate states do. From then on freed heap memory stays resident instead of going back to
// the system and being faulted in again, and ZeroMQ's 120 KB messages over TCP, raw and
// under plait, ran up to 1.6 times as fast: raw CURVE at 1.3 GB/s in full runs, 0.86 GB/s
// in --plain-only ones. Every process of the benchmark keeps the thresholds that a fresh
// application has, whatever ran before.
void malloc_defaults_keep()
{
    mallopt(M_MMAP_THRESHOLD, malloc_threshold);
    mallopt(M_TRIM_THRESHOLD, malloc_threshold);
}

} // namespace

} // namespace bench

int main(int argc, char **argv)
{
    // A receiver that died makes writes fail instead of ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    bench::malloc_defaults_keep();
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0)
        return bench::peer_main(argc, argv);
    // The plait row measures the transport's sockets, and the transport may read its
    // setting when the program starts: so the program starts again with it set.
    const char *shm = std::getenv("TARN_SHM");
    if (shm == nullptr || std::strcmp(shm, "0") != 0) {
        setenv("TARN_SHM", "0", 1);
        execv("/proc/self/exe", argv);
        std::perror("e2e: cannot start again with TARN_SHM=0");
        return 1;
    }
    bench::options o;
    if (!bench::parse(argc, argv, o)) {
        bench::usage(stderr);
        return 2;
    }
    return bench::run(o);
}
