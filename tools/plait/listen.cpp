// plait listen: gathers messages, checks each against its manifest, and writes each
// transfer to a file of its own (or to standard output).
//
// The checks, per sending queue (the transport keeps one sender's messages in order):
// a transfer starts with a manifest of sequence number 0; each manifest is followed by its
// data message, which must have the manifest's length and crc32; the next manifest has the
// next sequence number and the bytes so far as its offset; the last one's whole crc32 and
// size must match everything received. A failure anywhere makes the transfer corrupt: its
// file is removed and the rest of it is passed over. A data message without a manifest is
// written as it is and marked unverified.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "manifest.h"
#include "progress.h"
#include "receive.h"

namespace cli {

namespace {

const char listen_usage[] =
    "usage: plait listen ADDRESS [options]\n"
    "Opens a queue at ADDRESS (node:sap), gathers the messages sent to it and writes each\n"
    "transfer to a file of its own, DIR/msg-000001.bin, msg-000002.bin, ... in the order\n"
    "they begin. What `plait send` sends comes with manifests and is checked against them\n"
    "(length, crc32, order); a message without one is written as it came, marked\n"
    "unverified. A line per message goes to standard output (with --out -, to standard\n"
    "error).\n"
    "  -o, --out DIR|-  where to write (default: the current directory); - writes the\n"
    "                   payloads to standard output, one after the other\n"
    "  --names          name each file after what the sender sent (made safe; an existing\n"
    "                   file is never replaced)\n"
    "  -n, --count N    stop after N transfers (default: no limit)\n"
    "  --timeout T      stop when nothing arrives for T (default: wait until interrupted)\n"
    "  -q, --quiet      no progress bar\n"
    "  --trace          print the library's trace lines with their levels\n"
    "ADDRESS is node:sap, decimal or 0x hex (2:100, 0x40:7); T takes ms, s, m (500ms, 2s;\n"
    "a bare number is seconds).\n"
    "Exit codes: 0 done, 1 other failure, 2 usage, 5 time-out (nothing, or not all of a\n"
    "transfer, arrived), 6 corrupt data (a message that does not match its manifest).\n";

struct listen_options {
    tarn_addr addr{};
    std::string out = ".";
    bool names = false;
    uint64_t count = 0;
    int timeout_ms = -1;
    bool quiet = false;
    bool trace = false;
};

int options_parse(int argc, char **argv, listen_options *o)
{
    args a(argc, argv, listen_usage);
    bool have_addr = false;
    std::string v;
    while (a.next()) {
        if (a.help())
            return a.print_help();
        if (a.operand()) {
            if (have_addr)
                return a.fail("one address at a time: '" + a.text() + "'");
            if (!addr_parse(a.text(), &o->addr))
                return a.fail("not an address (node:sap): '" + a.text() + "'");
            have_addr = true;
            continue;
        }
        if (!a.is("--out", "-o") && !a.is("--count", "-n") && !a.is("--timeout")) {
            if (a.stray_value())
                return a.fail(a.text() + " takes no value");
            if (a.is("--names"))
                o->names = true;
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
        if (a.is("--out", "-o")) {
            if (v.empty())
                return a.fail("--out needs a directory or -");
            o->out = v;
        } else if (a.is("--count", "-n")) {
            if (!size_parse(v, &n) || n == 0)
                return a.fail("--count: not a number from 1 on: '" + v + "'");
            o->count = n;
        } else {
            if (!duration_parse(v, &n) || n > INT32_MAX)
                return a.fail("--timeout: not a duration: '" + v + "'");
            o->timeout_ms = n == 0 ? -1 : static_cast<int>(n);
        }
    }
    if (!have_addr)
        return a.fail("no address");
    return -1;
}

// What a name from a peer is shown as: control bytes and the like become '?'.
std::string printable(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// A file name made from a peer's name: its last component, only letters, digits and
// "._+-", no leading dot, no ".part" at the end, at most 100 bytes. Empty when nothing
// usable is left.
std::string safe_name(const std::string &name)
{
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::string out;
    for (char c : base) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '+' || c == '-';
        out += ok ? c : '_';
    }
    size_t lead = out.find_first_not_of('.');
    out = lead == std::string::npos ? "" : out.substr(lead);
    if (out.size() > 100)
        out.resize(100);
    // Our own files in the making end in ".part".
    if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".part") == 0)
        out[out.size() - 5] = '_';
    return out;
}

bool write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

uint64_t source_key(const tarn_addr &a)
{
    return static_cast<uint64_t>(a.node) << 32 | a.sap;
}

// One transfer being received: its output and where its checks stand.
struct transfer {
    uint32_t number = 0;
    tarn_addr from{};
    uint32_t id = 0;
    std::string name;
    bool verified = false;  // it came with manifests
    bool have_next = false; // a manifest waits for its data message
    manifest next;
    uint32_t messages = 0; // data messages written
    uint64_t bytes = 0;
    uint32_t crc = 0;
    double started = 0;
    int fd = -1;
    std::string part; // the file being written; renamed when the transfer is whole
};

// After a corrupt transfer: the rest of it from that source is passed over.
struct passed_over {
    uint32_t id = 0;
    bool skip_data = false; // a manifest of it came, so its data message goes too
    uint32_t opcode = 0;
};

class listener {
  public:
    listener(const listen_options &o, tarn_q q)
        : o_(o), q_(q), report_(o.out == "-" ? stderr : stdout),
          bar_("receiving", o.quiet || o.trace)
    {
    }

    // Receives until --count, the time-out or a stop; the exit code.
    int run();

  private:
    void manifest_got(received &r);
    void data_got(received &r);
    void unverified_got(received &r, const void *data);
    void fragment_seen(const tarn_addr &from, uint32_t opcode, uint64_t done, uint32_t total);

    bool output_open(transfer &t);
    bool write(transfer &t, const void *data, uint32_t len);
    std::string output_close(transfer &t);
    void output_discard(transfer &t);
    void corrupt(const tarn_addr &from, const std::string &why);
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    std::string figures(const received &r, uint32_t crc) const;
    void bar_end();

    const listen_options &o_;
    tarn_q q_;
    FILE *report_;
    progress_bar bar_;
    uint64_t bar_source_ = UINT64_MAX; // the source whose transfer the bar shows
    std::map<uint64_t, transfer> transfers_;
    std::map<uint64_t, passed_over> passed_;
    uint32_t numbers_ = 0;  // transfers begun
    uint64_t done_ = 0;     // transfers ended: whole, unverified or corrupt
    uint64_t messages_ = 0; // data messages received
    bool corrupt_seen_ = false;
    bool failed_ = false; // writing failed: stop
};

void listener::line(const char *fmt, ...)
{
    bar_.erase();
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(report_, fmt, ap);
    va_end(ap);
    std::fputc('\n', report_);
    std::fflush(report_);
}

void listener::bar_end()
{
    bar_.stop();
    bar_source_ = UINT64_MAX;
}

// figures gives the first part of a message's line: its size, fragments, form and time.
std::string listener::figures(const received &r, uint32_t crc) const
{
    char buf[256];
    std::string how = "plain";
    if (r.compressed) {
        std::snprintf(buf, sizeof buf, "compressed %.1f:1",
                      static_cast<double>(r.size) /
                          static_cast<double>(r.wire_bytes != 0 ? r.wire_bytes : 1));
        how = buf;
    }
    std::snprintf(buf, sizeof buf,
                  "message %llu from %s: %u bytes in %u fragment%s, %s, %.3f s, crc32 %08x",
                  static_cast<unsigned long long>(messages_), addr_text(r.from).c_str(), r.size,
                  r.frags, r.frags == 1 ? "" : "s", how.c_str(), r.done_at - r.first_at, crc);
    return buf;
}

bool listener::output_open(transfer &t)
{
    t.number = ++numbers_;
    t.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    t.started = now_seconds();
    if (o_.out == "-") {
        t.fd = STDOUT_FILENO;
        return true;
    }
    char file[64];
    std::snprintf(file, sizeof file, "/msg-%06u.bin.part", t.number);
    t.part = o_.out + file;
    t.fd = open(t.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd >= 0)
        return true;
    bar_.erase();
    std::fprintf(stderr, "plait: cannot write %s: %s\n", t.part.c_str(), std::strerror(errno));
    failed_ = true;
    return false;
}

bool listener::write(transfer &t, const void *data, uint32_t len)
{
    if (len == 0 || write_all(t.fd, data, len))
        return true;
    bar_.erase();
    std::fprintf(stderr, "plait: cannot write %s: %s\n",
                 t.part.empty() ? "standard output" : t.part.c_str(), std::strerror(errno));
    failed_ = true;
    return false;
}

// output_close puts a whole transfer's file under its final name; where it went. Under
// --names no file is ever replaced, the numbered ones included: a peer's name could be
// one of them.
std::string listener::output_close(transfer &t)
{
    if (t.fd == STDOUT_FILENO)
        return "standard output";
    if (close(t.fd) != 0) {
        std::fprintf(stderr, "plait: cannot write %s: %s\n", t.part.c_str(), std::strerror(errno));
        failed_ = true;
    }
    t.fd = -1;
    const std::string numbered = t.part.substr(0, t.part.size() - 5); // without ".part"
    std::string base = o_.names ? safe_name(t.name) : "";
    base = base.empty() ? numbered : o_.out + "/" + base;
    for (int i = 0; i < 100; ++i) {
        std::string path = base;
        if (i != 0)
            path += '.' + std::to_string(i);
        if (o_.names) {
            // Taking the name first makes the rename replace only our own empty file.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd >= 0)
                close(fd);
        }
        if (rename(t.part.c_str(), path.c_str()) == 0)
            return path;
        break;
    }
    std::fprintf(stderr, "plait: cannot name %s: %s\n", t.part.c_str(), std::strerror(errno));
    failed_ = true;
    return t.part;
}

// output_discard drops a transfer's file: not all of it could be checked.
void listener::output_discard(transfer &t)
{
    if (t.fd != STDOUT_FILENO && t.fd >= 0) {
        close(t.fd);
        unlink(t.part.c_str());
    }
    t.fd = -1;
}

// corrupt reports the source's transfer (if any) as corrupt, drops it, and passes over
// the rest of it.
void listener::corrupt(const tarn_addr &from, const std::string &why)
{
    corrupt_seen_ = true;
    bar_end();
    auto it = transfers_.find(source_key(from));
    if (it == transfers_.end()) {
        line("CORRUPT from %s: %s", addr_text(from).c_str(), why.c_str());
        ++done_;
        return;
    }
    transfer &t = it->second;
    passed_[source_key(from)] = passed_over{t.id, false, 0};
    output_discard(t);
    const std::string named = t.name.empty() ? "" : " (" + printable(t.name) + ")";
    line("transfer %u from %s%s CORRUPT: %s; %s", t.number, addr_text(from).c_str(), named.c_str(),
         why.c_str(),
         o_.out == "-" ? "what went to standard output before is not to be trusted"
                       : "no file written");
    ++done_;
    transfers_.erase(it);
}

void listener::manifest_got(received &r)
{
    manifest m;
    const void *data = plait_payload_get(q_, &r.msg);
    const bool readable = manifest_decode(data, data != nullptr ? r.size : 0, &m);
    plait_drop(q_, &r.msg);
    if (!readable || m.opcode == manifest_opcode) {
        corrupt(r.from, "an unreadable manifest");
        return;
    }
    const uint64_t key = source_key(r.from);
    auto it = transfers_.find(key);
    if (it != transfers_.end() && it->second.have_next) {
        corrupt(r.from, "message " + std::to_string(it->second.next.seq + 1) +
                            " did not follow its manifest");
        it = transfers_.end();
    } else if (it != transfers_.end() && it->second.id != m.transfer_id) {
        corrupt(r.from, "it ended after " + std::to_string(it->second.messages) +
                            " messages, when another transfer began");
        it = transfers_.end();
    }
    // The rest of a corrupt transfer is passed over, data and all.
    auto pass = passed_.find(key);
    if (pass != passed_.end() && pass->second.id == m.transfer_id) {
        pass->second.skip_data = true;
        pass->second.opcode = m.opcode;
        return;
    }
    if (it == transfers_.end() && m.seq != 0) {
        corrupt(r.from, "a transfer that begins with its message " + std::to_string(m.seq + 1));
        passed_[key] = passed_over{m.transfer_id, true, m.opcode};
        return;
    }
    if (it != transfers_.end() && (m.seq != it->second.messages || m.offset != it->second.bytes)) {
        corrupt(r.from, "message " + std::to_string(m.seq + 1) + " at offset " +
                            std::to_string(m.offset) + " came after " +
                            std::to_string(it->second.messages) + " messages of " +
                            std::to_string(it->second.bytes) + " bytes");
        passed_[key].skip_data = true;
        passed_[key].opcode = m.opcode;
        return;
    }
    if (it == transfers_.end()) {
        transfer t;
        t.from = r.from;
        t.id = m.transfer_id;
        t.name = m.name;
        t.verified = true;
        if (!output_open(t))
            return;
        it = transfers_.insert_or_assign(key, std::move(t)).first;
    }
    it->second.next = std::move(m);
    it->second.have_next = true;
}

void listener::data_got(received &r)
{
    ++messages_;
    const uint64_t key = source_key(r.from);
    const void *data = plait_payload_get(q_, &r.msg);
    const bool unreadable = data == nullptr && r.size != 0;
    auto pass = passed_.find(key);
    if (pass != passed_.end() && pass->second.skip_data && pass->second.opcode == r.opcode) {
        pass->second.skip_data = false;
        line("%s, passed over (part of a corrupt transfer)", figures(r, 0).c_str());
        plait_drop(q_, &r.msg);
        return;
    }
    auto it = transfers_.find(key);
    if (it == transfers_.end() || !it->second.have_next || it->second.next.opcode != r.opcode) {
        unverified_got(r, data);
        plait_drop(q_, &r.msg);
        return;
    }
    transfer &t = it->second;
    const manifest m = t.next;
    t.have_next = false;
    const uint32_t crc =
        unreadable ? 0 : static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), r.size));
    const std::string head = figures(r, crc);
    const std::string place =
        m.total == 1   ? ""
        : m.total == 0 ? ", part " + std::to_string(m.seq + 1)
                       : ", part " + std::to_string(m.seq + 1) + " of " + std::to_string(m.total);
    if (unreadable || r.size != m.length || crc != m.crc) {
        char want[96];
        std::snprintf(want, sizeof want, "the manifest says %u bytes, crc32 %08x", m.length, m.crc);
        line("%s CORRUPT%s: %s", head.c_str(), place.c_str(),
             unreadable ? "the payload could not be restored" : want);
        plait_drop(q_, &r.msg);
        corrupt(r.from, "message " + std::to_string(m.seq + 1) + " does not match its manifest");
        return;
    }
    const bool written = write(t, data, r.size);
    t.crc = static_cast<uint32_t>(crc32(t.crc, static_cast<const Bytef *>(data), r.size));
    t.bytes += r.size;
    ++t.messages;
    plait_drop(q_, &r.msg);
    if (!written)
        return;
    const std::string named = t.name.empty() ? "" : " (" + printable(t.name) + ")";
    if ((m.flags & manifest_last) == 0) {
        line("%s verified%s%s", head.c_str(), place.c_str(), named.c_str());
        return;
    }
    if (t.crc != m.whole_crc || t.bytes != m.expected || m.total != m.seq + 1) {
        line("%s verified%s%s", head.c_str(), place.c_str(), named.c_str());
        char why[160];
        std::snprintf(why, sizeof why,
                      "the whole is %llu bytes in %u messages with crc32 %08x; the manifest says "
                      "%llu bytes in %u with crc32 %08x",
                      static_cast<unsigned long long>(t.bytes), t.messages, t.crc,
                      static_cast<unsigned long long>(m.expected), m.total, m.whole_crc);
        corrupt(r.from, why);
        return;
    }
    const std::string where = output_close(t);
    if (t.messages == 1) {
        line("%s verified -> %s%s", head.c_str(), where.c_str(), named.c_str());
    } else {
        line("%s verified%s%s", head.c_str(), place.c_str(), named.c_str());
        const double secs = now_seconds() - t.started;
        line("transfer %u from %s: %llu bytes in %u messages, %.3f s, %s/s, crc32 %08x verified "
             "-> %s%s",
             t.number, addr_text(t.from).c_str(), static_cast<unsigned long long>(t.bytes),
             t.messages, secs,
             bytes_text(static_cast<double>(t.bytes) / (secs > 0 ? secs : 1)).c_str(), t.crc,
             where.c_str(), named.c_str());
    }
    ++done_;
    bar_end();
    transfers_.erase(it);
}

// unverified_got writes a message that came without a manifest to a file of its own.
void listener::unverified_got(received &r, const void *data)
{
    bar_end();
    if (data == nullptr && r.size != 0) {
        corrupt_seen_ = true;
        line("%s CORRUPT: the payload could not be restored", figures(r, 0).c_str());
        ++done_;
        return;
    }
    const auto crc = static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), r.size));
    transfer t;
    t.from = r.from;
    if (!output_open(t) || !write(t, data, r.size)) {
        output_discard(t);
        return;
    }
    const std::string where = output_close(t);
    line("%s unverified (no manifest) -> %s", figures(r, crc).c_str(), where.c_str());
    ++done_;
}

void listener::fragment_seen(const tarn_addr &from, uint32_t opcode, uint64_t done, uint32_t total)
{
    if (opcode == manifest_opcode || !bar_.enabled())
        return;
    const uint64_t key = source_key(from);
    uint64_t done_bytes = done, total_bytes = total;
    auto it = transfers_.find(key);
    if (it != transfers_.end() && it->second.have_next && it->second.next.opcode == opcode) {
        const transfer &t = it->second;
        uint64_t part = total != 0 ? t.next.length * (done < total ? done : total) / total : 0;
        done_bytes = t.bytes + part;
        total_bytes = t.next.expected != 0 ? t.next.expected : t.bytes + t.next.length;
    }
    if (bar_source_ != key) {
        bar_.start(total_bytes);
        bar_source_ = key;
    } else {
        bar_.total_set(total_bytes);
    }
    bar_.update(done_bytes);
}

int listener::run()
{
    gatherer g(q_);
    const fragment_fn on_fragment = [this](const tarn_addr &from, uint32_t opcode, uint64_t done,
                                           uint32_t total) {
        fragment_seen(from, opcode, done, total);
    };
    bool timed_out = false, receive_failed = false;
    while (!failed_ && (o_.count == 0 || done_ < o_.count)) {
        received r;
        int rc = g.next(o_.timeout_ms, &r, on_fragment);
        if (rc == exit_timeout) {
            timed_out = true;
            break;
        }
        if (rc != exit_ok) {
            receive_failed = !g.stopped();
            break;
        }
        if (r.opcode == manifest_opcode)
            manifest_got(r);
        else
            data_got(r);
    }
    bar_end();

    // What was still on its way when we stopped.
    const char *why = timed_out ? "timed out" : g.stopped() ? "interrupted" : "stopped";
    bool incomplete = false;
    for (auto &[key, t] : transfers_) {
        (void)key;
        output_discard(t);
        const std::string named = t.name.empty() ? "" : " (" + printable(t.name) + ")";
        line("transfer %u from %s%s incomplete (%s): %u messages, %llu bytes; no file written",
             t.number, addr_text(t.from).c_str(), named.c_str(), why, t.messages,
             static_cast<unsigned long long>(t.bytes));
        incomplete = true;
    }
    transfers_.clear();
    if (g.incomplete() != 0) {
        line("%zu message%s incomplete (%s)", g.incomplete(), g.incomplete() == 1 ? "" : "s", why);
        incomplete = true;
    }
    if (corrupt_seen_)
        return exit_corrupt;
    if (failed_ || receive_failed)
        return exit_failed;
    if (incomplete)
        return timed_out ? exit_timeout : exit_failed;
    if (timed_out && done_ == 0) {
        std::fprintf(stderr, "plait: nothing arrived within %d ms\n", o_.timeout_ms);
        return exit_timeout;
    }
    if (timed_out && o_.count != 0 && done_ < o_.count) {
        std::fprintf(stderr, "plait: %llu of %llu transfers arrived before the time-out\n",
                     static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(o_.count));
        return exit_timeout;
    }
    return exit_ok;
}

} // namespace

int listen_main(int argc, char **argv)
{
    listen_options o;
    if (int rc = options_parse(argc, argv, &o); rc >= 0)
        return rc;
    if (o.out != "-") {
        struct stat st;
        if (stat(o.out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "plait: %s is not a directory\n", o.out.c_str());
            return exit_failed;
        }
    }
    if (o.trace)
        trace_enable();
    tarn_q q;
    if (int rc = tarn_open(o.addr, &q); rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue at %s: %s\n", addr_text(o.addr).c_str(),
                     std::strerror(-rc));
        return exit_failed;
    }
    stop_signals_catch();
    std::fprintf(stderr, "listening on %s\n", addr_text(o.addr).c_str());
    int code;
    {
        listener l(o, q);
        code = l.run();
    }
    tarn_close(q);
    return code;
}

} // namespace cli
