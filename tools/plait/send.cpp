// plait send: a file or standard input as one message, or as a sequence of messages, each
// after its manifest.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "manifest.h"
#include "progress.h"

namespace cli {

namespace {

// Input longer than this goes as several messages unless --chunk says otherwise.
constexpr uint64_t default_chunk = 256ull << 20;
// The largest message we send: its size and a compressed size must fit 32 bits.
constexpr uint64_t max_chunk = 2ull << 30;

const char send_usage[] =
    "usage: plait send ADDRESS FILE|- [options]\n"
    "Sends FILE (or standard input: -) to the queue at ADDRESS as one message, or as\n"
    "messages of --chunk bytes when it is longer; `plait listen` puts them together in\n"
    "order. Before each message goes a small manifest (opcode 0x504C0001) with its length,\n"
    "crc32 and place in the sequence, so that the listener can check what it got.\n"
    "  --chunk SIZE     largest message (default 256M, at most 2G)\n"
    "  -z, --compress   compress each message (one that does not shrink goes plain)\n"
    "  --sync           synchronous opcode: wait for the listener's answer to each fragment\n"
    "  --opcode N       opcode of the data messages (default 1)\n"
    "  --timeout T      wait at most T for room at the listener or for its answer\n"
    "                   (default 5s)\n"
    "  --name NAME      the name the listener is told (default: FILE's base name)\n"
    "  --from ADDRESS   our own queue address (default 2:<a SAP from the process id>)\n"
    "  -q, --quiet      no progress bar\n"
    "  --trace          print the library's trace lines with their levels\n"
    "ADDRESS is node:sap, decimal or 0x hex (2:100, 0x40:7); SIZE takes k, M, G (500k, 64M);\n"
    "T takes ms, s, m (500ms, 2s; a bare number is seconds).\n"
    "Exit codes: 0 sent, 1 other failure, 2 usage, 3 no listener, 4 refused, 5 time-out.\n";

struct send_options {
    tarn_addr dest{};
    tarn_addr from{};
    bool have_from = false;
    std::string file;
    std::string name;
    bool have_name = false;
    bool compress = false;
    bool sync = false;
    bool quiet = false;
    bool trace = false;
    uint32_t opcode = default_opcode;
    uint64_t chunk = default_chunk;
    uint64_t timeout_ms = 0; // 0: the transport's defaults
};

int options_parse(int argc, char **argv, send_options *o)
{
    args a(argc, argv, send_usage);
    int operands = 0;
    std::string v;
    while (a.next()) {
        if (a.help())
            return a.print_help();
        if (a.operand()) {
            if (operands == 0 && !addr_parse(a.text(), &o->dest))
                return a.fail("not an address (node:sap): '" + a.text() + "'");
            if (operands == 1)
                o->file = a.text();
            if (operands >= 2)
                return a.fail("one file at a time: '" + a.text() + "'");
            ++operands;
            continue;
        }
        const bool takes_value = a.is("--chunk") || a.is("--opcode") || a.is("--timeout") ||
                                 a.is("--name") || a.is("--from");
        if (!takes_value) {
            if (a.stray_value())
                return a.fail(a.text() + " takes no value");
            if (a.is("--compress", "-z"))
                o->compress = true;
            else if (a.is("--sync"))
                o->sync = true;
            else if (a.is("--quiet", "-q"))
                o->quiet = true;
            else if (a.is("--trace"))
                o->trace = true;
            else
                return a.fail("unknown option " + a.text());
            continue;
        }
        if (!a.value(&v))
            return a.fail(a.text() + " needs a value");
        uint64_t n;
        if (a.is("--chunk")) {
            if (!size_parse(v, &n) || n == 0 || n > max_chunk)
                return a.fail("--chunk: not a size from 1 to 2G: '" + v + "'");
            o->chunk = n;
        } else if (a.is("--opcode")) {
            if (!size_parse(v, &n) || n > UINT32_MAX || n == manifest_opcode)
                return a.fail("--opcode: not a 32-bit opcode other than the manifest's: '" + v +
                              "'");
            o->opcode = static_cast<uint32_t>(n);
        } else if (a.is("--timeout")) {
            if (!duration_parse(v, &n) || n == 0 || n > UINT32_MAX)
                return a.fail("--timeout: not a duration: '" + v + "'");
            o->timeout_ms = n;
        } else if (a.is("--name")) {
            o->name = v;
            o->have_name = true;
        } else if (!addr_parse(v, &o->from)) {
            return a.fail("--from: not an address (node:sap): '" + v + "'");
        } else {
            o->have_from = true;
        }
    }
    if (operands < 2)
        return a.fail(operands == 0 ? "no address" : "no file (- for standard input)");
    return -1;
}

// The input, read one message at a time with one byte of look-ahead, so that the last
// message is known to be the last when it is sent.
class input {
  public:
    ~input()
    {
        if (fd_ > STDIN_FILENO)
            close(fd_);
    }

    // Opens path ("-": standard input); false with errno set.
    bool open(const std::string &path)
    {
        fd_ = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return false;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (S_ISREG(st.st_mode))
            size_hint_ = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // The size of a regular file when it was opened, else 0.
    uint64_t size_hint() const { return size_hint_; }

    // Reads up to max bytes into buf; *last tells whether the input ended with them.
    // False with errno set when reading failed.
    bool chunk_read(std::vector<uint8_t> &buf, uint64_t max, bool *last)
    {
        try {
            return chunk_fill(buf, max, last);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return false;
        }
    }

  private:
    bool chunk_fill(std::vector<uint8_t> &buf, uint64_t max, bool *last)
    {
        buf.clear();
        if (have_ahead_) {
            buf.push_back(ahead_);
            have_ahead_ = false;
        }
        size_t got = buf.size();
        bool eof = false;
        while (got < max) {
            if (buf.size() == got) {
                // Grow by doubling, to at most max: standard input has no size to go by.
                uint64_t want = buf.size() < (1u << 20) ? (1u << 20) : buf.size() * 2;
                buf.resize(static_cast<size_t>(want < max ? want : max));
            }
            ssize_t n = read(fd_, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) {
                eof = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        buf.resize(got);
        if (!eof) {
            ssize_t n;
            do
                n = read(fd_, &ahead_, 1);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return false;
            have_ahead_ = n == 1;
            eof = n == 0;
        }
        *last = eof;
        return true;
    }

    int fd_ = -1;
    uint64_t size_hint_ = 0;
    bool have_ahead_ = false;
    uint8_t ahead_ = 0;
};

std::string base_name(const std::string &path)
{
    if (path == "-")
        return "";
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// queue_open opens our queue: at --from, or at a SAP of our own choosing that is free.
bool queue_open(const send_options &o, tarn_q *q, tarn_addr *at)
{
    if (o.have_from) {
        *at = o.from;
        if (int rc = tarn_open(o.from, q); rc != 0) {
            std::fprintf(stderr, "plait: cannot open a queue at %s: %s\n",
                         addr_text(o.from).c_str(), std::strerror(-rc));
            return false;
        }
        return true;
    }
    const auto pid = static_cast<uint32_t>(getpid());
    int rc = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        *at = tarn_addr{2, 10000u + (pid + i * 7919u) % 50000u};
        rc = tarn_open(*at, q);
        if (rc != -EADDRINUSE)
            break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue of our own: %s\n", std::strerror(-rc));
        return false;
    }
    return true;
}

// The line and exit code for a failed send. first: nothing reached the listener yet.
int send_failed(const send_options &o, uint32_t rc, bool first, bool data)
{
    const std::string to = addr_text(o.dest);
    const std::string wait = o.timeout_ms != 0 ? std::to_string(o.timeout_ms) + " ms" : "5 s";
    switch (result_errno(rc)) {
    case ECONNREFUSED:
        // A reject of a synchronous request looks the same as a queue that is gone.
        if (o.sync && data) {
            std::fprintf(stderr, "plait: %s refused the message (or stopped listening)\n",
                         to.c_str());
            return exit_refused;
        }
        std::fprintf(stderr,
                     first ? "plait: no listener at %s\n" : "plait: the listener at %s went away\n",
                     to.c_str());
        return exit_no_peer;
    case EAGAIN:
        std::fprintf(stderr, "plait: %s took nothing for %s (its queue stayed full)\n", to.c_str(),
                     wait.c_str());
        return exit_timeout;
    case ETIMEDOUT:
        std::fprintf(stderr, "plait: no answer from %s within %s\n", to.c_str(), wait.c_str());
        return exit_timeout;
    default:
        std::fprintf(stderr, "plait: sending to %s failed: %s\n", to.c_str(),
                     result_text(rc).c_str());
        return send_exit_code(rc);
    }
}

uint32_t transfer_id_make()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(ts.tv_nsec) ^
           static_cast<uint32_t>(ts.tv_sec);
}

} // namespace

int send_main(int argc, char **argv)
{
    send_options o;
    if (int rc = options_parse(argc, argv, &o); rc >= 0)
        return rc;
    if (o.trace)
        trace_enable();
    input in;
    if (!in.open(o.file)) {
        std::fprintf(stderr, "plait: cannot read %s: %s\n", o.file.c_str(), std::strerror(errno));
        return exit_failed;
    }
    const std::string name = o.have_name ? o.name : base_name(o.file);
    tarn_q q;
    tarn_addr own;
    if (!queue_open(o, &q, &own))
        return exit_failed;
    if (o.sync)
        tarn_options_set(q, o.opcode, TARN_OPT_SYNC);
    if (o.timeout_ms != 0) {
        tarn_send_timeout_set(q, static_cast<uint32_t>(o.timeout_ms));
        tarn_sync_timeout_set(q, static_cast<uint32_t>(o.timeout_ms));
    }

    progress_bar bar("sending", o.quiet || o.trace);
    int code = exit_ok;
    manifest m;
    m.transfer_id = transfer_id_make();
    m.opcode = o.opcode;
    m.name = name;
    const uint64_t hint = in.size_hint();
    const uint64_t messages_hint = hint == 0 ? 0 : (hint + o.chunk - 1) / o.chunk;
    m.total = messages_hint <= UINT32_MAX ? static_cast<uint32_t>(messages_hint) : 0;
    m.expected = hint;
    uint32_t whole_crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    uint32_t sent_plain = 0; // messages that would not compress
    std::vector<uint8_t> buf;
    bool last = false;
    const double t0 = now_seconds();
    bar.start(hint);
    {
        send_watch watch(bar, o.opcode);
        while (!last) {
            if (!in.chunk_read(buf, o.chunk, &last)) {
                bar.erase();
                std::fprintf(stderr, "plait: cannot read %s: %s\n", o.file.c_str(),
                             std::strerror(errno));
                code = exit_failed;
                break;
            }
            if (m.seq == UINT32_MAX && !last) {
                std::fprintf(stderr, "plait: more messages than a transfer can count\n");
                code = exit_failed;
                break;
            }
            const auto len = static_cast<uint32_t>(buf.size());
            m.length = len;
            m.crc = static_cast<uint32_t>(crc32(0, buf.data(), len));
            whole_crc = static_cast<uint32_t>(crc32(whole_crc, buf.data(), len));
            if (last) {
                m.flags |= manifest_last;
                m.total = m.seq + 1;
                m.expected = m.offset + len; // the file may have changed size meanwhile
                m.whole_crc = whole_crc;
            }
            std::vector<uint8_t> wire = manifest_encode(m);
            plait_iovec mpiece{wire.data(), static_cast<uint32_t>(wire.size())};
            uint32_t rc = plait_send(q, o.dest, manifest_opcode, &mpiece, 1, nullptr, nullptr);
            if (rc != PLAIT_OK) {
                bar.erase();
                code = send_failed(o, rc, m.seq == 0, false);
                break;
            }
            watch.message_add(m.offset, len);
            plait_iovec piece{buf.data(), len};
            tarn_msg reply{};
            tarn_msg *reply_at = o.sync ? &reply : nullptr;
            // Nothing compresses into an empty unit's few bytes: empty goes plain.
            rc = PLAIT_ERR_ZBUF;
            if (o.compress && len != 0)
                rc = plait_send_compressed(q, o.dest, o.opcode, &piece, 1, reply_at, nullptr);
            // Data that would grow when compressed does not fit the library's buffer.
            if (rc == PLAIT_ERR_ZBUF) {
                if (o.compress && len != 0)
                    ++sent_plain;
                rc = plait_send(q, o.dest, o.opcode, &piece, 1, reply_at, nullptr);
            }
            if (rc != PLAIT_OK) {
                bar.erase();
                code = send_failed(o, rc, false, true);
                break;
            }
            if (o.sync)
                plait_drop(q, &reply);
            m.offset += len;
            bar.update(m.offset);
            ++m.seq;
        }
    }
    bar.stop();
    const double secs = now_seconds() - t0;
    tarn_close(q);
    if (code != exit_ok)
        return code;

    std::string how = !o.compress          ? "plain"
                      : sent_plain == 0    ? "compressed"
                      : sent_plain < m.seq ? "compressed (" + std::to_string(sent_plain) +
                                                 " plain: they did not shrink)"
                                           : "plain (it did not shrink when compressed)";
    if (o.sync)
        how += ", synchronous";
    std::printf("sent %s to %s: %llu bytes (%s) in %u message%s, %s, %.3f s, %s/s, crc32 %08x\n",
                name.empty() ? "standard input" : name.c_str(), addr_text(o.dest).c_str(),
                static_cast<unsigned long long>(m.offset),
                bytes_text(static_cast<double>(m.offset)).c_str(), m.seq, m.seq == 1 ? "" : "s",
                how.c_str(), secs,
                bytes_text(static_cast<double>(m.offset) / (secs > 0 ? secs : 1)).c_str(),
                whole_crc);
    return exit_ok;
}

} // namespace cli
