// plait send and plait listen: moving files and streams between processes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "receive.h"

namespace cli {

namespace {

// Sends a whole file or standard input as one message, or receives messages in a loop and writes
// each payload out. Both entry points parse their arguments, optionally register the trace
// printer, open a queue, do their work and close the queue last, because dropping a message still
// needs it open. Errors, progress and trace lines go to stderr, which leaves stdout for requested
// help and received payloads. The return value is one of the exit codes listed in the usage texts.
void trace_print(int32_t level, const char *text)
{
    size_t n = std::strlen(text);
    // Adds a newline only when the text lacks one; testing n first keeps an empty text from being
    // indexed at -1.
    std::fprintf(stderr, "[%d] %s%s", level, text, n != 0 && text[n - 1] == '\n' ? "" : "\n");
}

// Appends the bytes to out in blocks until fread returns 0, so pipes of unknown length work too.
// On a read error it returns false, and out may already hold part of the input.
bool file_read(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must be
    // asked before fclose ends the stream.
    bool ok = !std::ferror(f);
    if (f != stdin)
        std::fclose(f);
    return ok;
}

// The tool's own queue address: node 2, a SAP from the process id, unless given.
tarn_addr own_addr()
{
    // The SAP falls in 10000 to 59999: process id 61234 gives 10000 + 11234 = 21234. Two processes
    // whose ids differ by a multiple of 50000 get the same one, and --from overrides it.
    return tarn_addr{2, 10000u + static_cast<uint32_t>(getpid()) % 50000u};
}

const char send_usage[] =
    "usage: plait send ADDRESS FILE|- [options]\n"
    "Sends FILE (or standard input) as one message to the queue at ADDRESS (node:sap).\n"
    "  --compress      compress the payload first\n"
    "  --sync          synchronous opcode: wait for the listener's answer to each fragment\n"
    "  --opcode N      opcode (default 1)\n"
    "  --from ADDRESS  our own queue address (default 2:<from the process id>)\n"
    "  --trace         print the library's trace lines with their levels\n"
    "exit codes: 0 sent, 2 usage, 3 no listener, 4 refused, 5 time-out, 1 other\n";

const char listen_usage[] =
    "usage: plait listen ADDRESS [options]\n"
    "Opens a queue at ADDRESS (node:sap) and writes each whole message it receives.\n"
    "  --out DIR|-     write message N to DIR/msg-N.bin (default), or to standard output\n"
    "  --count N       stop after N messages (default: run until the time-out)\n"
    "  --timeout T     give up after T without a fragment (default 10s; forms 500ms, 2s)\n"
    "  --trace         print the library's trace lines with their levels\n"
    "exit codes: 0 done, 2 usage, 5 time-out before the first message, 6 corrupt, 1 other\n";

} // namespace

int send_main(int argc, char **argv)
{
    // Help is recognised only as the first argument.
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(send_usage, stdout);
        return exit_ok;
    }
    tarn_addr dest{}, from = own_addr();
    std::string file;
    bool compress = false, sync = false, trace = false;
    uint64_t opcode = 1;
    int positional = 0;
    // Each option that takes a value matches only if the value is present and parses; otherwise
    // the argument falls through to the later branches and ends in the usage error. The address
    // must come before the file, while options may stand anywhere.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_next = i + 1 < argc;
        if (a == "--compress")
            compress = true;
        else if (a == "--sync")
            sync = true;
        else if (a == "--trace")
            trace = true;
        else if (a == "--opcode" && has_next && size_parse(argv[i + 1], &opcode) &&
                 opcode <= UINT32_MAX)
            ++i;
        else if (a == "--from" && has_next && addr_parse(argv[i + 1], &from))
            ++i;
        else if (positional == 0 && addr_parse(a, &dest))
            ++positional;
        else if (positional == 1 && (a == "-" || a[0] != '-')) {
            // Apart from a lone "-", an argument with a leading dash is not taken as the file, so
            // a mistyped option is reported; a file named -x can be given as ./-x.
            file = a;
            ++positional;
        } else {
            std::fputs(send_usage, stderr);
            return exit_usage;
        }
    }
    if (positional != 2) {
        std::fputs(send_usage, stderr);
        return exit_usage;
    }
    if (trace)
        plait_register_logger(trace_print);
    std::vector<uint8_t> data;
    if (!file_read(file, &data)) {
        std::fprintf(stderr, "plait: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return exit_failed;
    }
    // The piece length below is 32 bits wide, so a larger input has to stop here or the cast would
    // cut its size.
    if (data.size() > UINT32_MAX) {
        std::fprintf(stderr, "plait: %s is larger than one message can be\n", file.c_str());
        return exit_usage;
    }
    tarn_q q;
    // tarn_open returns a negated errno value, hence strerror(-rc).
    if (int rc = tarn_open(from, &q); rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue at %u:%u: %s\n", from.node, from.sap,
                     std::strerror(-rc));
        return exit_failed;
    }
    auto opc = static_cast<uint32_t>(opcode);
    if (sync)
        tarn_options_set(q, opc, TARN_OPT_SYNC);
    plait_iovec piece{data.data(), static_cast<uint32_t>(data.size())};
    tarn_msg reply{};
    double t0 = now_seconds();
    uint32_t rc =
        compress ? plait_send_compressed(q, dest, opc, &piece, 1, sync ? &reply : nullptr, nullptr)
                 : plait_send(q, dest, opc, &piece, 1, sync ? &reply : nullptr, nullptr);
    double secs = now_seconds() - t0;
    int code = exit_ok;
    if (rc != PLAIT_OK) {
        std::fprintf(stderr, "plait: send to %u:%u failed: %s\n", dest.node, dest.sap,
                     result_text(rc).c_str());
        code = send_exit_code(rc);
    } else {
        // A reply is requested only with --sync, so only then is there one to drop.
        if (sync)
            plait_drop(q, &reply);
        // The size and CRC are those of the input before any compression, and the time covers
        // compressing as well as sending.
        std::fprintf(stderr, "sent %s to %u:%u%s, %.3f s, crc32 %08x\n",
                     bytes_text(static_cast<double>(data.size())).c_str(), dest.node, dest.sap,
                     compress ? ", compressed" : "", secs,
                     static_cast<uint32_t>(crc32(0, data.data(), piece.len)));
    }
    tarn_close(q);
    return code;
}

int listen_main(int argc, char **argv)
{
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(listen_usage, stdout);
        return exit_ok;
    }
    tarn_addr addr{};
    std::string out = ".";
    // A count of 0 means no limit. The timeout is in milliseconds and is capped at INT32_MAX when
    // parsed, so the later cast to int keeps its value.
    uint64_t count = 0, timeout = 10000;
    bool trace = false, have_addr = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_next = i + 1 < argc;
        if (a == "--trace")
            trace = true;
        else if (a == "--out" && has_next)
            out = argv[++i];
        else if (a == "--count" && has_next && size_parse(argv[i + 1], &count))
            ++i;
        else if (a == "--timeout" && has_next && duration_parse(argv[i + 1], &timeout) &&
                 timeout <= INT32_MAX)
            ++i;
        else if (!have_addr && addr_parse(a, &addr))
            have_addr = true;
        else {
            std::fputs(listen_usage, stderr);
            return exit_usage;
        }
    }
    if (!have_addr) {
        std::fputs(listen_usage, stderr);
        return exit_usage;
    }
    if (trace)
        plait_register_logger(trace_print);
    tarn_q q;
    if (int rc = tarn_open(addr, &q); rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue at %u:%u: %s\n", addr.node, addr.sap,
                     std::strerror(-rc));
        return exit_failed;
    }
    std::fprintf(stderr, "listening on %u:%u\n", addr.node, addr.sap);
    int code = exit_ok;
    uint64_t got = 0;
    while (count == 0 || got < count) {
        received r;
        uint32_t refused = 0;
        int rc = receive_one(q, static_cast<int>(timeout), &r, &refused);
        if (rc == exit_timeout) {
            // Running out of time is a failure only if nothing has arrived; after that it is the
            // normal end, and a code set by an earlier bad message stands.
            if (got == 0)
                code = exit_timeout;
            break;
        }
        if (rc != exit_ok) {
            code = rc;
            break;
        }
        // Counted before the payload is checked, so a corrupt message uses up a number and counts
        // towards --count: with --count 3 and a corrupt second message, only msg-000001.bin and
        // msg-000003.bin are written.
        ++got;
        const void *data = plait_payload_get(q, &r.msg);
        // A null payload means corruption only when the size is not 0; an empty message goes on
        // and yields an empty file.
        if (data == nullptr && r.size != 0) {
            std::fprintf(stderr, "message %llu: corrupt payload, dropped\n",
                         static_cast<unsigned long long>(got));
            plait_drop(q, &r.msg);
            code = exit_corrupt;
            continue;
        }
        bool written;
        if (out == "-") {
            written = std::fwrite(data, 1, r.size, stdout) == r.size;
            std::fflush(stdout);
        } else {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/msg-%06llu.bin", out.c_str(),
                          static_cast<unsigned long long>(got));
            FILE *f = std::fopen(path, "wb");
            written = f != nullptr && std::fwrite(data, 1, r.size, f) == r.size;
            // fclose writes out what stdio still buffers, so a full disk may show up only here.
            if (f != nullptr && std::fclose(f) != 0)
                written = false;
        }
        std::fprintf(
            stderr, "message %llu: %s in %u fragments, %s, %.3f s, crc32 %08x%s\n",
            static_cast<unsigned long long>(got), bytes_text(static_cast<double>(r.size)).c_str(),
            r.frags, r.compressed ? "compressed" : "plain", r.done_at - r.first_at,
            static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), data ? r.size : 0)),
            written ? "" : " (NOT WRITTEN)");
        // data was obtained from this message, so the drop waits until both the write and the CRC
        // are done with it.
        plait_drop(q, &r.msg);
        if (!written)
            code = exit_failed;
    }
    tarn_close(q);
    return code;
}

} // namespace cli
