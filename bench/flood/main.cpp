// bench_flood: what a same-user flood costs another sender. One process sends 64 MiB
// messages to a forked receiver, first alone and then while a third process floods the
// same receiver from its queues with the first fragments of 100-byte-fragment messages
// that never complete. Each transfer runs from plait_send's call to the receiver's word
// that the message arrived whole; the slowdown is the median under the flood over the
// median alone.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <plait.h>

namespace {

constexpr tarn_addr receiver_addr{0x0b000000, 10};
constexpr tarn_addr sender_addr{0x0b000001, 11};
constexpr uint32_t opcode = 31;
constexpr uint32_t stop_opcode = 32;
// Fragments the flood has sent before the measured transfers start: enough that the
// receiver holds its bound's worth of never-completed messages.
constexpr uint32_t flood_warmup = 200000;

struct options {
    uint32_t queues = 1;
    uint32_t reps = 5;
    uint32_t mib = 64;
};

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The first fragment of a message of 1000 bytes in fragments of 100 that never completes.
std::vector<uint8_t> flood_fragment(uint32_t sap)
{
    std::vector<uint8_t> out(PLAIT_HDR_FIXED_LEN + 4 + 100, 0x5a);
    const uint32_t words[7] = {100, 0, 1000, 10, 0, 0, sap};
    for (int i = 0; i < 7; ++i) {
        const uint32_t w = htonl(words[i]);
        std::memcpy(out.data() + 4 * i, &w, 4);
    }
    out[28] = 0; // not the last
    out[29] = 0;
    std::memset(out.data() + PLAIT_HDR_FIXED_LEN, 0, 4); // an empty TLV array
    return out;
}

// The flood: sends from its queues in turn, each message under a sync event of its own so
// that none makes the one before stale, until killed; writes to ready after the warm-up.
[[noreturn]] void flood_run(uint32_t queues, int ready)
{
    std::vector<tarn_q> qs(queues);
    std::vector<std::vector<uint8_t>> frags;
    for (uint32_t i = 0; i < queues; ++i) {
        if (tarn_open({0x0b000002, 100 + i}, &qs[i]) != 0)
            _exit(10);
        tarn_send_timeout_set(qs[i], 60000);
        frags.push_back(flood_fragment(100 + i));
    }
    for (uint32_t n = 0;; ++n) {
        const uint32_t i = n % queues;
        tarn_iovec iov{frags[i].data(), static_cast<uint32_t>(frags[i].size())};
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.iov = &iov;
        attrs.iov_count = 1;
        attrs.opc_ver = PLAIT_OPC_VER_MARK;
        attrs.sync_event = n + 1;
        tarn_msg sent;
        if (tarn_send(qs[i], receiver_addr, opcode, 0, 0, &sent, nullptr, &attrs) == 0)
            tarn_drop(qs[i], &sent);
        if (n == flood_warmup) {
            const char c = 1;
            if (write(ready, &c, 1) != 1)
                _exit(11);
        }
    }
}

constexpr char arrived = 1;
constexpr char lost = 2;

// Tells the sender that a message of its was lost.
void sender_loss(const plait_loss *loss, void *ctx)
{
    if (loss->key.src_node == sender_addr.node && write(*static_cast<int *>(ctx), &lost, 1) != 1)
        _exit(11);
}

// The receiver: gathers everything, tells done of each whole message of len bytes and of
// each of the sender's messages lost or refused, and ends at the stop message, printing
// what it took.
[[noreturn]] void receiver_run(uint32_t len, int ready, int done)
{
    plait_loss_handler_set(sender_loss, &done);
    tarn_q q;
    if (tarn_open(receiver_addr, &q) != 0)
        _exit(10);
    if (write(ready, &arrived, 1) != 1)
        _exit(11);
    for (;;) {
        tarn_msg m;
        if (tarn_recv(q, &m, -1) != 0)
            continue;
        if (tarn_opc_get(&m) == stop_opcode) {
            plait_stats st;
            plait_stats_get(&st);
            std::printf("receiver: %llu fragments absorbed, %llu refused, %llu messages lost\n",
                        static_cast<unsigned long long>(st.frags_absorbed),
                        static_cast<unsigned long long>(st.frags_refused),
                        static_cast<unsigned long long>(st.lost_msgs));
            std::fflush(stdout);
            _exit(0);
        }
        const uint32_t rc = plait_gather(q, &m, nullptr);
        if (rc == PLAIT_OK) {
            const bool whole = plait_payload_size(q, &m) == len;
            plait_drop(q, &m);
            if (whole && write(done, &arrived, 1) != 1)
                _exit(11);
        } else if (rc != PLAIT_ERR_INCOMPLETE) {
            // A first fragment beyond the limits: its message will not be stored.
            tarn_addr from{};
            const bool sender_refused = rc == PLAIT_ERR_LIMIT && tarn_saddr_get(&m, &from) == 0 &&
                                        from.node == sender_addr.node;
            tarn_drop(q, &m);
            if (sender_refused && write(done, &lost, 1) != 1)
                _exit(11);
        }
    }
}

// The next byte on fd; 0 when none.
char read_byte(int fd)
{
    char c;
    return read(fd, &c, 1) == 1 ? c : 0;
}

// The times of the transfers that arrived whole, and how many were lost.
struct results {
    std::vector<double> times;
    uint32_t lost = 0;
};

// Sends reps messages of len bytes, each once the receiver told of the one before.
results transfers(tarn_q q, const std::vector<uint8_t> &data, uint32_t reps, int done)
{
    results out;
    for (uint32_t r = 0; r < reps; ++r) {
        plait_iovec piece{const_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size())};
        const double t0 = now_s();
        const uint32_t rc = plait_send(q, receiver_addr, opcode, &piece, 1, nullptr, nullptr);
        const char word = rc == PLAIT_OK ? read_byte(done) : 0;
        if (word == arrived)
            out.times.push_back(now_s() - t0);
        else if (word == lost)
            ++out.lost;
        else {
            std::fprintf(stderr, "bench_flood: a send failed: %s\n", plait_result_name(rc));
            std::exit(1);
        }
    }
    return out;
}

// The median, or 0 for none.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 < argc && (a == "--queues" || a == "--reps" || a == "--mib")) {
            const unsigned long v = std::strtoul(argv[++i], nullptr, 10);
            (a == "--queues" ? o.queues
             : a == "--reps" ? o.reps
                             : o.mib) = static_cast<uint32_t>(std::max(1ul, std::min(v, 1000ul)));
        } else {
            std::fprintf(a == "--help" ? stdout : stderr,
                         "usage: bench_flood [--queues N] [--reps N] [--mib N]\n"
                         "  --queues N  flooding queues in the flood's process (default 1)\n"
                         "  --reps N    transfers alone and under the flood (default 5)\n"
                         "  --mib N     size of each transfer in MiB (default 64)\n");
            std::exit(a == "--help" ? 0 : 2);
        }
    }
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    const uint32_t len = o.mib << 20;
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0)
        return 1;
    const pid_t receiver = fork();
    if (receiver == 0)
        receiver_run(len, ready[1], done[1]);
    tarn_q q;
    if (receiver < 0 || read_byte(ready[0]) == 0 || tarn_open(sender_addr, &q) != 0)
        return 1;
    tarn_send_timeout_set(q, 60000);
    const std::vector<uint8_t> data(len, 0xa5);
    const results alone = transfers(q, data, o.reps, done[0]);

    const pid_t flood = fork();
    if (flood == 0)
        flood_run(o.queues, ready[1]);
    if (flood < 0 || read_byte(ready[0]) == 0)
        return 1;
    const results flooded = transfers(q, data, o.reps, done[0]);
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);

    tarn_send_attrs attrs{};
    tarn_msg sent;
    if (tarn_send(q, receiver_addr, stop_opcode, 0, 0, &sent, nullptr, &attrs) == 0)
        tarn_drop(q, &sent);
    waitpid(receiver, nullptr, 0);
    const double a = median(alone.times);
    const double f = median(flooded.times);
    std::printf("%u MiB transfer: %.4f s alone, under a flood from %u queue%s of one process ",
                o.mib, a, o.queues, o.queues == 1 ? "" : "s");
    if (flooded.times.empty())
        std::printf("all %u lost\n", o.reps);
    else
        std::printf("%.4f s, %.1f times as long (medians of %zu; %u lost)\n", f, f / a,
                    flooded.times.size(), flooded.lost);
    return 0;
}
