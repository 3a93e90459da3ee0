// plait listen: its command line and start-up; the receiving loop is the listener's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "cli.h"
#include "inflight.h"
#include "listener.h"
#include "output.h"

namespace cli {

namespace {

const char listen_usage[] =
    "usage: plait listen ADDRESS [options]\n"
    "Opens a queue at ADDRESS (node:sap), gathers the transfers sent to it and writes each\n"
    "to a file of its own, DIR/msg-000001.bin, msg-000002.bin, ... in the order they begin,\n"
    "never replacing a file. What `plait send` sends comes with manifests and is checked\n"
    "against them (length, crc32, order); once a transfer is written, flushed to the disk\n"
    "and named, its sender is told it is stored, or else why not. A transfer that fails\n"
    "fails alone: its file goes, its sender hears why, and the listener goes on. A message\n"
    "without a manifest is written as it came, marked unverified. A line per message goes\n"
    "to standard output (with --out -, to standard error). SIGUSR1 prints the messages\n"
    "still being gathered on standard error: source, ids, bytes and fragments so far, age.\n"
    "  -o, --out DIR|-  where to write (default: the current directory); - writes the\n"
    "                   payloads to standard output, one transfer at a time\n"
    "  --names          name each file after what the sender sent (made safe); the\n"
    "                   entries of a send of several files go to their relative names\n"
    "                   below DIR with their modes and times, and a name that is\n"
    "                   absolute, has \"..\" or meets a link on its way is refused\n"
    "  -n, --count N    stop after N transfers stored (a send of several files counts\n"
    "                   once; default: no limit)\n"
    "  --timeout T      stop when nothing arrives for T (default: wait until interrupted)\n"
    "  --idle T         give up a transfer whose sender is quiet for T (default 30s); one\n"
    "                   whose sender has gone is given up within a second\n"
    "  --max-transfers N  transfers taken at once; more are refused (default: as many as\n"
    "                   the descriptor limit allows, at most 32)\n"
    "  --nodes FILE     the node table that names the nodes on other hosts (as\n"
    "                   $TARN_NODES); a sender whose node goes away has its unfinished\n"
    "                   messages released at once, with a line on standard error\n"
    "  -q, --quiet      no progress bar\n"
    "  --trace          print the library's trace lines with their levels\n"
    "  --version        print the version and exit\n"
    "ADDRESS is node:sap, decimal or 0x hex (2:100, 0x40:7); T takes ms, s, m (500ms, 2s;\n"
    "a bare number is seconds).\n"
    "Exit codes: 0 done, 1 other failure, 2 usage, 5 time-out (nothing, or not all of a\n"
    "transfer, arrived), 6 corrupt data (a message that does not match its manifest),\n"
    "7 not stored (a transfer could not be written); after --count transfers stored, 0.\n"
    "With --out -, a transfer that fails after some of it went out ends the listener\n"
    "with 5, 6 or 7 by the cause.\n";

// Transfers taken at once at most, whatever the descriptor limit.
constexpr uint32_t max_transfers_cap = 32;
// Descriptors the listener keeps for itself: standard streams, its queue, the history.
constexpr uint64_t own_descriptors = 16;

// The default of --max-transfers: each transfer holds a file and up to two of the
// transport's connections (which take at most half the limit).
uint32_t max_transfers_default()
{
    rlimit rl{};
    uint64_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    // The guard keeps the subtraction from wrapping and leaves one transfer under a tiny limit. A
    // limit of 100 gives (100 - 16) / 4 = 21; 1024 gives 252, which the cap cuts to 32; 32 gives
    // 1.
    uint64_t n = limit > own_descriptors * 2 ? (limit - own_descriptors) / 4 : 1;
    return static_cast<uint32_t>(n < 1 ? 1 : n > max_transfers_cap ? max_transfers_cap : n);
}

int options_parse(int argc, char **argv, listen_options *o)
{
    args a(argc, argv, listen_usage);
    bool have_addr = false;
    std::string v;
    while (a.next()) {
        if (int rc = a.answer_common(); rc >= 0)
            return rc;
        if (a.operand()) {
            if (have_addr)
                return a.fail("one address at a time: '" + a.text() + "'");
            if (!addr_parse(a.text(), &o->addr))
                return a.fail("not an address (node:sap): '" + a.text() + "'");
            have_addr = true;
            continue;
        }
        if (!a.is("--out", "-o") && !a.is("--count", "-n") && !a.is("--timeout") &&
            !a.is("--idle") && !a.is("--max-transfers") && !a.is("--nodes")) {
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
        } else if (a.is("--nodes")) {
            if (v.empty())
                return a.fail("--nodes needs a file");
            o->nodes = v;
        } else if (a.is("--max-transfers")) {
            if (!size_parse(v, &n) || n == 0 || n > 1024)
                return a.fail("--max-transfers: not a number from 1 to 1024: '" + v + "'");
            o->max_transfers = static_cast<uint32_t>(n);
        } else if (a.is("--idle")) {
            if (!duration_parse(v, &n) || n == 0 || n > INT32_MAX)
                return a.fail("--idle: not a duration: '" + v + "'");
            o->idle_ms = static_cast<uint32_t>(n);
        } else {
            if (!duration_parse(v, &n) || n > INT32_MAX)
                return a.fail("--timeout: not a duration: '" + v + "'");
            o->timeout_ms = n == 0 ? -1 : static_cast<int>(n);
        }
    }
    if (!have_addr)
        return a.fail("no address");
    if (o->max_transfers == 0)
        o->max_transfers = o->out == "-" ? 1 : max_transfers_default();
    else if (o->out == "-" && o->max_transfers > 1)
        return a.fail("--out - takes one transfer at a time");
    return -1;
}

} // namespace

int listen_main(int argc, char **argv)
{
    listen_options o;
    if (int rc = options_parse(argc, argv, &o); rc >= 0)
        return rc;
    out_dir dir;
    if (o.out != "-") {
        std::string why;
        if (!out_dir_open(o.out, &dir, &why)) {
            std::fprintf(stderr, "plait: --out %s: %s\n", o.out.c_str(), why.c_str());
            return exit_failed;
        }
    }
    if (o.trace)
        trace_enable();
    if (!o.nodes.empty() && !nodes_load(o.nodes))
        return exit_failed;
    tarn_q q;
    if (int rc = tarn_open(o.addr, &q); rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue at %s (%s): %s\n",
                     addr_text(o.addr).c_str(), domain_text().c_str(), open_error_text(rc).c_str());
        return exit_failed;
    }
    stop_signals_catch();
    inflight_signal_catch();
    std::fprintf(stderr, "listening on %s (%s)\n", addr_text(o.addr).c_str(),
                 domain_text().c_str());
    int code;
    {
        listener l(o, q, std::move(dir));
        code = l.run();
    }
    tarn_close(q);
    return code;
}

} // namespace cli
