// plait demo: a listener and a sender process on this machine, a generated payload sent
// plain and compressed, and what happened to it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <chron.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "receive.h"

namespace cli {

namespace {

// Both processes know these addresses in advance. Only payloads travel between them; the reports
// come back through a pipe.
constexpr tarn_addr listener_addr{1, 100};
constexpr tarn_addr sender_addr{2, 200};
constexpr uint32_t opcode = 1;

// What the listener tells the sender about each message.
struct report {
    // An exit code from the gatherer. Unless it is exit_ok, the other fields stay zero.
    int status;
    uint32_t size;
    uint32_t frags;
    // Compared with the payload length, this gives the compression ratio that is printed.
    uint64_t wire_bytes;
    uint32_t crc;
    uint8_t compressed;
    double seconds; // first fragment to whole message
};

// Log-like text, so that compressing it shows something.
std::vector<uint8_t> payload_make(uint64_t len)
{
    static const char *words[] = {"INFO ", "queue ",  "node:7 ", "sap:100 ", "fragment ",
                                  "sent ", "bucket ", "42 ",     "ok ",      "relate_id=9\n"};
    std::vector<uint8_t> out(len);
    // A fixed seed makes the payload the same on every run for a given size.
    uint32_t x = 12345;
    for (uint64_t i = 0; i < len;) {
        // The multiplication wraps at 32 bits. The word is picked from the upper bits, as the low
        // bits of such a generator repeat quickly. The first step gives 3554416254, whose upper
        // half is 54236, so word 6, "bucket ", comes first.
        x = x * 1103515245u + 12345u;
        // The length is checked for each character, so the last word may be cut: a size of 3 gives
        // "buc".
        for (const char *w = words[(x >> 16) % 10]; *w != 0 && i < len; ++w)
            out[i++] = static_cast<uint8_t>(*w);
    }
    return out;
}

uint32_t crc_of(const void *data, uint32_t len)
{
    return static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), len));
}

// The listener process: gathers `messages` messages, reports each on fd.
int listener_run(int ready_fd, int report_fd, int messages)
{
    tarn_q q;
    if (tarn_open(listener_addr, &q) != 0)
        return exit_failed;
    // Written only once the queue is open, so the sender, which waits for this byte, cannot send
    // to an address that nobody has opened yet.
    if (write(ready_fd, "r", 1) != 1)
        return exit_failed;
    gatherer g(q);
    for (int i = 0; i < messages; ++i) {
        received r;
        report rep{};
        // These 20 s are shorter than the 30 s the sender waits for a report, which leaves room to
        // report a time-out.
        rep.status = g.next(20000, &r);
        if (rep.status == exit_ok) {
            // The payload is read through the message, so the crc must be taken before plait_drop
            // gives the message up.
            const void *data = plait_payload_get(q, &r.msg);
            rep.size = r.size;
            rep.frags = r.frags;
            rep.wire_bytes = r.wire_bytes;
            rep.compressed = r.compressed;
            rep.crc = data != nullptr ? crc_of(data, r.size) : 0;
            rep.seconds = r.done_at - r.first_at;
            plait_drop(q, &r.msg);
        }
        // A failed gather is reported too, because the sender reads one report for each message it
        // sent. The struct can cross the pipe as raw bytes since both ends are the same program
        // after a fork.
        if (write(report_fd, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep))
            return exit_failed;
    }
    tarn_close(q);
    return exit_ok;
}

// Loops because a pipe may hand over fewer bytes than asked. The time-out applies to each wait,
// not to the whole read. End of file, as when the writer has exited, returns false at once.
bool read_full(int fd, void *buf, size_t len, int timeout_ms)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1)
            return false;
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void usage(FILE *to)
{
    std::fprintf(to, "usage: plait demo [--size SIZE]\n"
                     "Starts a listener process and sends it a generated payload, plain and\n"
                     "compressed, over the tarn transport; no daemon and no set-up needed.\n"
                     "  --size SIZE   payload size (default 8M; forms like 500k, 64M)\n");
}

} // namespace

int demo_main(int argc, char **argv)
{
    uint64_t size = 8ull << 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return exit_ok;
        }
        // A missing or malformed value, or one above UINT32_MAX, falls through to the usage text.
        // The limit keeps the cast to a 32-bit length below exact.
        if (a == "--size" && i + 1 < argc && size_parse(argv[i + 1], &size) && size <= UINT32_MAX) {
            ++i;
            continue;
        }
        usage(stderr);
        return exit_usage;
    }

    // A domain of its own, so the demo meets no other queue on this machine.
    char domain[64];
    std::snprintf(domain, sizeof domain, "plait-demo-%ld", static_cast<long>(getpid()));
    // Set before the fork, so that listener and sender open their queues in the same domain.
    tarn_domain_set(domain);

    int ready[2], reports[2];
    if (pipe(ready) != 0 || pipe(reports) != 0) {
        std::perror("plait: pipe");
        return exit_failed;
    }
    // Empties the output buffers first; otherwise the child would inherit a copy of any pending
    // text.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(reports[0]);
        // The 2 must equal the number of passes in the send loop below, or one side waits for a
        // message that never comes. _exit ends the child without running the parent's exit
        // handlers or flushing its streams.
        _exit(listener_run(ready[1], reports[1], 2));
    }
    // With the parent's write ends closed, the pipes report end of file as soon as the child is
    // gone, so the reads below need not wait out their time-outs. A failed fork ends in the same
    // way.
    close(ready[1]);
    close(reports[1]);
    char byte;
    if (!read_full(ready[0], &byte, 1, 10000)) {
        std::fprintf(stderr, "plait: the listener did not start\n");
        return exit_failed;
    }
    tarn_q q;
    if (tarn_open(sender_addr, &q) != 0) {
        std::fprintf(stderr, "plait: cannot open the sender's queue\n");
        return exit_failed;
    }

    std::printf("plait demo: two processes over the tarn transport (domain %s)\n", domain);
    std::printf("  listener  pid %ld on %u:%u\n", static_cast<long>(child), listener_addr.node,
                listener_addr.sap);
    std::printf("  sender    pid %ld on %u:%u\n\n", static_cast<long>(getpid()), sender_addr.node,
                sender_addr.sap);

    std::vector<uint8_t> payload = payload_make(size);
    auto len = static_cast<uint32_t>(size);
    uint32_t crc = crc_of(payload.data(), len);
    int rc = exit_ok;
    for (bool compressed : {false, true}) {
        plait_iovec piece{payload.data(), len};
        double t0 = now_seconds();
        // A payload that does not shrink (a small one never does) goes plain.
        uint32_t sent = compressed ? plait_send_compressed(q, listener_addr, opcode, &piece, 1,
                                                           nullptr, nullptr)
                                   : PLAIT_ERR_ZBUF;
        // The plain pass starts out with this code as well, so both passes share the fallback to
        // plait_send. That makes went_plain true in the plain pass too, which is why the message
        // below also tests compressed.
        const bool went_plain = sent == PLAIT_ERR_ZBUF;
        if (went_plain)
            sent = plait_send(q, listener_addr, opcode, &piece, 1, nullptr, nullptr);
        if (sent != PLAIT_OK) {
            std::fprintf(stderr, "plait: send failed: %s\n", result_text(sent).c_str());
            rc = send_exit_code(sent);
            break;
        }
        report rep{};
        // A report carrying any failure gives exit_timeout here, whatever code the listener sent.
        if (!read_full(reports[0], &rep, sizeof rep, 30000) || rep.status != exit_ok) {
            std::fprintf(stderr, "plait: the listener got no whole message\n");
            rc = exit_timeout;
            break;
        }
        // Covers compressing, sending, gathering, the listener's crc and the report's way back,
        // not just the transfer.
        double secs = now_seconds() - t0;
        bool match = rep.size == len && rep.crc == crc;
        std::printf("%-10s  %s (%s) in %s, %s on the wire", compressed ? "compressed" : "plain",
                    bytes_text(len).c_str(), count_text(len, "byte").c_str(),
                    count_text(rep.frags, "fragment").c_str(),
                    bytes_text(static_cast<double>(rep.wire_bytes)).c_str());
        // The ratio is payload over wire bytes: 8388608 bytes sent as 1048576 show as 8.0:1.
        if (compressed && went_plain)
            std::printf(" (sent plain: it does not shrink)");
        else if (compressed)
            std::printf(" (ratio %.1f:1)",
                        static_cast<double>(len) /
                            static_cast<double>(rep.wire_bytes ? rep.wire_bytes : 1));
        std::printf("\n            %.3f s end to end, %s/s; crc32 %08x sent, %08x received: %s\n",
                    secs, bytes_text(static_cast<double>(len) / secs).c_str(), crc, rep.crc,
                    match ? "match" : "MISMATCH");
        // A mismatch does not end the loop; the remaining pass still runs, and the code stands
        // unless a later failure replaces it.
        if (!match)
            rc = exit_corrupt;
    }
    tarn_close(q);
    int status = 0;
    // After two reports the listener exits by itself. After an early break it may still be waiting
    // for a message, so it is stopped to keep waitpid from waiting with it.
    if (rc != exit_ok)
        kill(child, SIGTERM);
    waitpid(child, &status, 0);
    std::printf("\nhistory: %s/%u-%ld.ring (sender) and %s/%u-%ld.ring (listener)\n",
                chron_dir_get(), PLAIT_HIST_UUID, static_cast<long>(getpid()), chron_dir_get(),
                PLAIT_HIST_UUID, static_cast<long>(child));
    std::printf("         read one with: chronread print --levels FILE\n");
    return rc;
}

} // namespace cli
