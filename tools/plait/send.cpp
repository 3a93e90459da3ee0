// plait send: its command line and start-up; the transfer is the sender's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "input.h"
#include "manifest.h"
#include "sender.h"
#include "set_send.h"
#include "tree.h"

namespace cli {

namespace {

// Input longer than this goes as several messages unless --chunk says otherwise. From 1M
// to 16M a transfer takes the same time and memory grows with the chunk on both sides
// (the measurements are in the README); 4M also keeps a stop and the bar of a compressed
// send within a fraction of a second.
constexpr uint64_t default_chunk = 4ull << 20;
// The largest message we send: its size and a compressed size must fit 32 bits.
constexpr uint64_t max_chunk = 2ull << 30;
// How long input that waits for more is held before what came goes as a message: lines
// of `tail -f` arrive within a blink, and a pipe that keeps up never waits this long, so
// its messages stay --chunk bytes.
constexpr uint64_t default_flush_ms = 200;

// The figures quoted here are plain text: the 4M, 2G and 200ms stand for default_chunk, max_chunk
// and default_flush_ms, and the ranges of --level and --threads are those options_parse tests, so
// a change to one needs the same change here.
const char send_usage[] =
    "usage: plait send ADDRESS FILE|- [options]\n"
    "       plait send ADDRESS PATH... [options]\n"
    "Sends FILE (or standard input: -) to the queue at ADDRESS as one message, or as\n"
    "messages of --chunk bytes when it is longer; input that waits for more goes as it\n"
    "comes (--flush). `plait listen` puts them together in order. Before each message goes\n"
    "a small manifest (opcode 0x504C0001) with its length, crc32 and place in the sequence,\n"
    "so that the listener can check what it got; once it has stored the whole (written,\n"
    "flushed to the disk and named) it says so, and only then does send succeed.\n"
    "Several paths, or a directory, send every file and directory in them (recursively;\n"
    "links inside are skipped) in one session, each with its relative name (the path's\n"
    "last component and what is below it), mode and modification time, for a listener\n"
    "that keeps names to store so (see `plait listen --help`). A line per file stored,\n"
    "then a summary; the exit code is that of the first that failed, the others sent all\n"
    "the same.\n"
    "  --chunk SIZE     largest message (default 4M, at most 2G); one larger than the\n"
    "                   listener takes (224M at a default listener) is lowered to that\n"
    "  --flush T        input that waits for more (a pipe, a terminal) goes as a message\n"
    "                   once T passed since its first byte (default 200ms; 0: at once);\n"
    "                   the files of several paths go in whole chunks\n"
    "  -z, --compress   compress each message (one that does not shrink goes plain)\n"
    "  --level N        compression level, 1 (fastest) to 12 (smallest); default 6\n"
    "  --threads N      compress messages of 4M and more with N threads (default: the\n"
    "                   CPUs we may run on; 1: on the sending thread alone)\n"
    "  --sync           synchronous opcode: wait for the listener's answer to each fragment\n"
    "  --opcode N       opcode of the data messages (default 1)\n"
    "  --timeout T      wait at most T for room at the listener and for its answers\n"
    "                   (default 5s); for its confirmation at the end, at least 30s\n"
    "  --name NAME      the name the listener is told (default: FILE's base name; one\n"
    "                   file only)\n"
    "  --from ADDRESS   our own queue address (default 2:<a SAP from the process id>)\n"
    "  --nodes FILE     the node table that names the nodes on other hosts (as\n"
    "                   $TARN_NODES); with it, --from names our node in the table\n"
    "  -q, --quiet      no progress bar\n"
    "  --trace          print the library's trace lines with their levels\n"
    "  --version        print the version and exit\n"
    "ADDRESS is node:sap, decimal or 0x hex (2:100, 0x40:7); SIZE takes k, M, G (500k, 64M);\n"
    "T takes ms, s, m (500ms, 2s; a bare number is seconds).\n"
    "Exit codes: 0 sent and stored, 1 other failure, 2 usage, 3 no listener (or it went\n"
    "away), 4 refused, 5 time-out, 6 corrupt data, 7 not stored, 130 and 143 interrupted\n"
    "(SIGINT, SIGTERM).\n";

// Fills o from the command line in one pass, then checks the rules that span several options,
// since these can come in any order. Returns -1 when the send may go on, and otherwise the exit
// code to end with, which is why callers test for rc >= 0. Fields of options not given keep what
// the caller put there, so send_main sets its defaults first.
int options_parse(int argc, char **argv, send_options *o)
{
    args a(argc, argv, send_usage);
    int operands = 0;
    std::string v;
    while (a.next()) {
        if (int rc = a.answer_common(); rc >= 0)
            return rc;
        if (a.operand()) {
            // Operands count by position, with options allowed between them: the first is the
            // address, the second becomes file, and from the second on each also goes to paths. So
            // paths[0] equals file, and a single path can be handled through either.
            if (operands == 0 && !addr_parse(a.text(), &o->dest))
                return a.fail("not an address (node:sap): '" + a.text() + "'");
            if (operands == 1)
                o->file = a.text();
            if (operands >= 1)
                o->paths.push_back(a.text());
            ++operands;
            continue;
        }
        // Each option listed here needs its own branch in the chain below. The last branch tests
        // no name and takes what is left to be --from, so an option added only here would have its
        // value read as our address.
        const bool takes_value = a.is("--chunk") || a.is("--flush") || a.is("--opcode") ||
                                 a.is("--timeout") || a.is("--name") || a.is("--from") ||
                                 a.is("--level") || a.is("--threads") || a.is("--nodes");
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
            // Zero must not get through, because the sender divides by the chunk size to estimate
            // its message count. The upper bound keeps a message's length within the 32 bits that
            // the sender casts it to.
            if (!size_parse(v, &n) || n == 0 || n > max_chunk)
                return a.fail("--chunk: not a size from 1 to 2G: '" + v + "'");
            o->chunk = n;
        } else if (a.is("--flush")) {
            // Zero is a valid choice here, unlike for --timeout. The bound is that of a signed int
            // because send_main casts the value to int for flush_set.
            if (!duration_parse(v, &n) || n > INT32_MAX)
                return a.fail("--flush: not a duration: '" + v + "'");
            o->flush_ms = n;
        } else if (a.is("--level")) {
            // Starting at 1 keeps 0 free to mean that no level was given; --threads does the same,
            // and both the check for --compress below and send_main rely on it.
            if (!size_parse(v, &n) || n < 1 || n > 12)
                return a.fail("--level: not a level from 1 to 12: '" + v + "'");
            o->level = static_cast<uint32_t>(n);
        } else if (a.is("--threads")) {
            if (!size_parse(v, &n) || n < 1 || n > 64)
                return a.fail("--threads: not a count from 1 to 64: '" + v + "'");
            o->threads = static_cast<uint32_t>(n);
        } else if (a.is("--opcode")) {
            // Manifests go to the same address under manifest_opcode, so data messages may not
            // share it.
            if (!size_parse(v, &n) || n > UINT32_MAX || n == manifest_opcode)
                return a.fail("--opcode: not a 32-bit opcode other than the manifest's: '" + v +
                              "'");
            o->opcode = static_cast<uint32_t>(n);
        } else if (a.is("--timeout")) {
            // A zero is refused because a timeout_ms of 0 stands for "not given": queue_setup then
            // leaves the queue's time-outs alone. The bound makes the later casts to uint32_t
            // lossless.
            if (!duration_parse(v, &n) || n == 0 || n > UINT32_MAX)
                return a.fail("--timeout: not a duration: '" + v + "'");
            o->timeout_ms = n;
        } else if (a.is("--nodes")) {
            if (v.empty())
                return a.fail("--nodes needs a file");
            o->nodes = v;
        } else if (a.is("--name")) {
            if (v.empty())
                return a.fail("--name needs a name");
            o->name = v;
            o->have_name = true;
        } else if (!addr_parse(v, &o->from)) {
            return a.fail("--from: not an address (node:sap): '" + v + "'");
        } else {
            o->have_from = true;
        }
    }
    // The address counts as an operand too, so a complete command line has at least two.
    if (operands < 2)
        return a.fail(operands == 0 ? "no address" : "no file (- for standard input)");
    // A queue whose node is not in the table cannot send to other hosts.
    if (!o->nodes.empty() && !o->have_from)
        return a.fail("--nodes needs --from, our node in the table");
    // Only the number of paths is known here. A single path that turns out to be a directory also
    // conflicts with --name, but that takes a look at the file system and is checked in send_main.
    if (o->paths.size() > 1) {
        for (const auto &p : o->paths)
            if (p == "-")
                return a.fail("standard input (-) is sent alone");
        if (o->have_name)
            return a.fail("--name names one file; several are sent by their own names");
    }
    if ((o->level != 0 || o->threads != 0) && !o->compress)
        return a.fail("--level and --threads need --compress");
    return -1;
}

// The CPUs this process may run on, at most as many threads as the library takes.
uint32_t cpus_usable()
{
    // Counts the CPUs in the affinity mask, not those of the machine, so a process pinned to two
    // CPUs gets 2. If the mask cannot be read the answer is 1, with which send_main starts no
    // compression threads.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    // The ceiling is the one --threads has: with 96 usable CPUs the result is 64.
    return n < 1 ? 1 : n > 64 ? 64 : static_cast<uint32_t>(n);
}

// The last component of path, with trailing slashes ignored; empty for standard input and for a
// path of slashes alone. The sender's closing line prints an empty name as "standard input".
std::string base_name(const std::string &path)
{
    if (path == "-")
        return "";
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    size_t slash = path.rfind('/', end);
    // For "a/b/", end is 2 (the b) and slash is 1, so this takes 1 character from position 2: "b".
    // Without a slash before the name, as in "notes", it starts at 0 and takes all 5.
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// queue_open opens our queue: at --from, or at a SAP of our own choosing that is free.
bool queue_open(const send_options &o, tarn_q *q)
{
    // An address the user chose is tried once; there is no falling back to another SAP.
    if (o.have_from) {
        if (int rc = tarn_open(o.from, q); rc != 0) {
            std::fprintf(stderr, "plait: cannot open a queue at %s (%s): %s\n",
                         addr_text(o.from).c_str(), domain_text().c_str(),
                         open_error_text(rc).c_str());
            return false;
        }
        return true;
    }
    const auto pid = static_cast<uint32_t>(getpid());
    int rc = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        // Tries SAPs from 10000 to 59999, starting at one derived from the process id. The step
        // 7919 shares no factor with 50000, so the 64 tries are all different. With process id
        // 49000 the first is 59000 and the second wraps round to 16919.
        rc = tarn_open(tarn_addr{2, 10000u + (pid + i * 7919u) % 50000u}, q);
        // Only an address in use is worth another try; success or any other error ends the loop.
        // If all 64 are taken, rc still holds that error and is reported below.
        if (rc != -EADDRINUSE)
            break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "plait: cannot open a queue of our own (%s): %s\n",
                     domain_text().c_str(), open_error_text(rc).c_str());
        return false;
    }
    return true;
}

// queue_setup sets our queue up as the options say, and makes a stop tell the listener
// before we go.
void queue_setup(const send_options &o, tarn_q q)
{
    // The option is set for the data opcode alone; this call leaves the manifest's opcode as it
    // is.
    if (o.sync)
        tarn_options_set(q, o.opcode, TARN_OPT_SYNC);
    if (o.timeout_ms != 0) {
        tarn_send_timeout_set(q, static_cast<uint32_t>(o.timeout_ms));
        tarn_sync_timeout_set(q, static_cast<uint32_t>(o.timeout_ms));
    }
    stop_signals_catch();
}

// queue_run opens our queue, has run use it, and closes it; run's exit code.
template <class F> int queue_run(const send_options &o, F run)
{
    // The node table is loaded before the queue opens, because --from then names our node in that
    // table.
    if (!o.nodes.empty() && !nodes_load(o.nodes))
        return exit_failed;
    tarn_q q;
    if (!queue_open(o, &q))
        return exit_failed;
    queue_setup(o, q);
    // The callers build their sender inside run, so it is destroyed when run returns, before the
    // queue it uses is closed. A sender that outlived run would hold a closed queue.
    const int code = run(q);
    tarn_close(q);
    return code;
}

// set_main sends several files and directories, each entry a transfer of its own.
int set_main(const send_options &o)
{
    uint32_t skipped = 0, unread = 0;
    std::vector<tree_entry> entries = tree_walk(o.paths, &skipped, &unread);
    // Checked before queue_run, so an empty walk ends without opening a queue.
    if (entries.empty()) {
        std::fprintf(stderr, "plait: nothing to send\n");
        return exit_failed;
    }
    return queue_run(o, [&](tarn_q q) {
        // Moving entries out is fine only because queue_run calls this function at most once; a
        // second call would find the list emptied.
        set_sender s(o, q, std::move(entries), skipped, unread);
        return s.run();
    });
}

} // namespace

int send_main(int argc, char **argv)
{
    send_options o;
    o.opcode = default_opcode;
    o.chunk = default_chunk;
    o.flush_ms = default_flush_ms;
    // From here the order matters: the defaults above must be in place before parsing, and the
    // library's settings below are made before anything is sent.
    if (int rc = options_parse(argc, argv, &o); rc >= 0)
        return rc;
    if (o.trace)
        trace_enable();
    if (o.level != 0)
        plait_compression_level_set(o.level);
    // The CPU count applies only when --threads was not given. A failure to start the threads is
    // not fatal: it is reported and the send goes on.
    const uint32_t threads = o.threads != 0 ? o.threads : cpus_usable();
    if (o.compress && threads > 1 && plait_compression_threads_set(threads) != PLAIT_OK)
        std::fprintf(stderr, "plait: could not start %u compression threads; compressing alone\n",
                     threads);
    struct stat st;
    // stat follows links, so a link to a directory named on the command line counts as a
    // directory. If stat fails this is false, and the path goes on to in.open below, which reports
    // why it cannot be read.
    const bool directory = o.file != "-" && stat(o.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (directory && o.have_name) {
        std::fprintf(stderr, "plait: --name names one file; %s is sent by its own names\n",
                     o.file.c_str());
        return exit_usage;
    }
    if (o.paths.size() > 1 || directory)
        return set_main(o);
    input in;
    // The input is opened before the queue, so an unreadable file fails here and the listener
    // hears nothing of it.
    if (!in.open(o.file)) {
        std::fprintf(stderr, "plait: cannot read %s: %s\n", o.file.c_str(), std::strerror(errno));
        return exit_failed;
    }
    in.flush_set(static_cast<int>(o.flush_ms));
    const std::string name = o.have_name ? o.name : base_name(o.file);
    // The input and name live in this frame and are captured by reference; both outlast the
    // sender, since queue_run returns only after it is done.
    return queue_run(o, [&](tarn_q q) {
        sender s(o, q, in, name);
        return s.run();
    });
}

} // namespace cli
