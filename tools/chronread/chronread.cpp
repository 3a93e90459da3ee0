// chronread: lists history rings and prints their records, oldest first.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <chron.h>
#include <plait.h>

#include "levels.h"

namespace {

// Lists history rings, prints their records as text lines, and prunes the rings of ended
// processes. main() picks the command and hands it the remaining arguments; each command parses
// its own and returns the exit status. Listing, and printing by service id, gather rings through
// rings_in() after dir_usable() has accepted the directory. print_ring() opens one ring, and
// print_records() pulls its records, derives a level, applies the filters and formats what passes.
// In follow mode print_ring() repeats this until the writer ends or a signal sets stop_requested.
constexpr int exit_ok = 0;
// The values rise with severity: cmd_print() keeps the largest result when it prints several
// rings.
constexpr int exit_fail = 1;
constexpr int exit_usage = 2;

const char usage_text[] =
    "usage: chronread list [DIR]\n"
    "       chronread print [options] FILE|UUID[-PID]\n"
    "       chronread prune [--keep N] [DIR]\n"
    "       chronread --help | --version\n"
    "\n"
    "list    the history rings in DIR (default: the runtime directory, see below), the\n"
    "        newest last: when the writer started, service id, writer pid and name,\n"
    "        whether it still runs, records held and file size.\n"
    "print   the records of one ring, oldest first, with local times: a ring file, the\n"
    "        ring of service UUID and process PID, or every ring of service UUID\n"
    "        (each under a heading; with a filter, only those with lines that pass).\n"
    "        Transport events are decoded; the plait library's lines (service 446)\n"
    "        get their trace level from the library's list of lines.\n"
    "  -f, --follow     keep printing new records until the writer ends or SIGINT\n"
    "  -g, --grep TEXT  print only records whose line contains TEXT\n"
    "  -L, --level N    print only library lines of level N: 1 (info) or 3 (error);\n"
    "                   repeat it or write 1,3 for both\n"
    "  -l, --levels     show each record's level: L1, L3, L? (not known), -- (transport)\n"
    "  --since TIME, --until TIME\n"
    "                   print only records from TIME on, or up to TIME: local time as\n"
    "                   YYYY-MM-DD HH:MM[:SS], YYYY-MM-DD or HH:MM[:SS] (today)\n"
    "  -d, --dir DIR    where to look for UUID[-PID] (default: the runtime directory)\n"
    "prune   removes the rings of ended processes in DIR (default: the runtime\n"
    "        directory) but the newest N of each service id: --keep N, else $CHRON_KEEP,\n"
    "        else 32. Rings of processes that still run always stay. Every process that\n"
    "        opens a ring prunes its directory so.\n"
    "\n"
    "The runtime directory is $CHRON_DIR, else $XDG_RUNTIME_DIR/chron, else\n"
    "/tmp/chron-<uid>. A directory that is not yours, or that others can write to, is\n"
    "refused: rings in it may have been put there to mislead.\n"
    "Exit status: 0 ok, 1 ring not found, damaged or truncated, or directory refused,\n"
    "2 usage.\n";

// A handler may portably write only such a type, and volatile makes the follow loop read it afresh
// each time round.
volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    // Nothing more happens in the handler; print_ring() sees the flag, flushes and closes the
    // ring.
    stop_requested = 1;
}

int usage_error(const char *what)
{
    std::fprintf(stderr, "chronread: %s\n%s", what, usage_text);
    // Returned so that a caller can report and leave in one statement.
    return exit_usage;
}

const char *open_error(int rc)
{
    // rc is a negative errno. These two have a meaning of their own for rings, where the system's
    // text would mislead.
    if (rc == -EBADMSG)
        return "not a history ring, or a damaged one";
    if (rc == -EPROTONOSUPPORT)
        return "history ring of an unknown format version";
    return std::strerror(-rc);
}

// dir_usable tells whether the rings of dir may be read, saying on stderr why not.
bool dir_usable(const char *dir)
{
    char why[1024];
    if (chron_dir_check(dir, why, sizeof why) == 0)
        return true;
    std::fprintf(stderr, "chronread: %s\n", why);
    return false;
}

// local_time formats ns since the epoch as local time with microseconds.
std::string local_time(int64_t ns)
{
    int64_t sec = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // Division rounds toward zero, so times before the epoch need a borrow: -1 ns gives sec 0 and
    // rem -1, which become -1 and 999999999.
    if (rem < 0) {
        rem += 1000000000;
        --sec;
    }
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    char buf[64];
    // A time that cannot be shown as a date is printed as "@" and its seconds, so the record still
    // gets a line.
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        std::snprintf(buf, sizeof buf, "@%lld", static_cast<long long>(sec));
    char out[96];
    // Cuts to microseconds without rounding: 1999 ns print as .000001.
    std::snprintf(out, sizeof out, "%s.%06ld", buf, static_cast<long>(rem / 1000));
    return out;
}

// append_text adds a recorded text for a terminal: control bytes are escaped, and the
// final newline that most lines carry is left out.
void append_text(std::string &out, const char *text, uint32_t len)
{
    // Takes off one newline only; a further one before it is shown escaped.
    if (len > 0 && text[len - 1] == '\n')
        --len;
    for (uint32_t i = 0; i < len; ++i) {
        // As a signed char, a byte above 0x7f would be negative and pass the test for control
        // bytes, so UTF-8 text would come out escaped.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubling the backslash keeps a recorded backslash apart from the escapes added here.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            // An escape byte becomes the four characters \x1b, so recorded text cannot steer the
            // terminal.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Trace levels as a record shows them: 1 and 3 are the library's recorded levels.
constexpr int level_none = -1; // not a trace line: a transport event

// record_level derives the trace level that chron does not store, for the library's own
// records: level_none for a transport event, 0 when it is not known.
int record_level(const chron_record &rec)
{
    if (rec.kind != CHRON_KIND_TEXT)
        return level_none;
    // Other writers choose their own event numbers and texts, so only the library's event is
    // looked up.
    if (rec.event != PLAIT_HIST_EVENT || rec.text == nullptr)
        return chronread::level_unknown;
    // The second argument says that the line may lack its end: either the ring cut it, or it fills
    // the log buffer, which holds at most PLAIT_LOG_BUF_LEN - 1 characters before its final zero.
    return chronread::line_level(rec.text, (rec.rec_flags & CHRON_REC_CUT) != 0 ||
                                               rec.text_len >= PLAIT_LOG_BUF_LEN - 1);
}

const char *msg_type_name(uint32_t type)
{
    switch (type) {
    case TARN_MSG_DATA:
        return "data";
    case TARN_MSG_RESPONSE:
        return "response";
    case TARN_MSG_REJECT:
        return "reject";
    case TARN_MSG_SENT:
        return "sent";
    default:
        // The caller prints the bare number for a type without a name.
        return nullptr;
    }
}

std::string addr_text(const tarn_addr &a, bool valid)
{
    // The event marks which of its addresses were recorded; an unmarked one is not shown as a real
    // 0:0.
    if (!valid)
        return "?";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lu:%lu", static_cast<unsigned long>(a.node),
                  static_cast<unsigned long>(a.sap));
    return buf;
}

// record_line formats one record as a line, without the newline; with_level adds its
// level after the sequence number.
std::string record_line(const chron_record &rec, int level, bool with_level)
{
    // The finished line is also what --grep searches, so a change of format changes which records
    // match.
    std::string line = local_time(rec.time_ns);
    char buf[256];
    std::snprintf(buf, sizeof buf, " #%llu", static_cast<unsigned long long>(rec.seq));
    line += buf;
    if (with_level) {
        if (level == level_none)
            line += " --";
        else if (level == chronread::level_unknown)
            line += " L?";
        else
            line += " L" + std::to_string(level);
    }
    if (rec.kind == CHRON_KIND_TEXT) {
        std::snprintf(buf, sizeof buf, " event 0x%lx inst %lu",
                      static_cast<unsigned long>(rec.event), static_cast<unsigned long>(rec.inst));
        line += buf;
        // Flags are shown only when some are set, which keeps ordinary lines short.
        if (rec.flags != 0) {
            std::snprintf(buf, sizeof buf, " flags 0x%lx", static_cast<unsigned long>(rec.flags));
            line += buf;
        }
        if (rec.rec_flags & CHRON_REC_CUT)
            line += " [cut]";
        line += ": ";
        // Added straight to the string and not through buf, so a long text is not cut at 256
        // bytes.
        append_text(line, rec.text, rec.text_len);
        // Text records end here; everything below reads the transport part of the record.
        return line;
    }
    const chron_tarn_event &t = rec.tarn;
    if (rec.event == CHRON_TARN_SENT)
        line += " tarn sent";
    else {
        std::snprintf(buf, sizeof buf, " tarn event %lu", static_cast<unsigned long>(rec.event));
        line += buf;
    }
    const char *type = msg_type_name(t.msg_type);
    // Declared outside the if because type may point into it until the line is formatted.
    char type_buf[16];
    if (type == nullptr) {
        std::snprintf(type_buf, sizeof type_buf, "%lu", static_cast<unsigned long>(t.msg_type));
        type = type_buf;
    }
    // The name goes in parentheses after the number, and they are left out when the status is 0 or
    // has no name.
    const char *status = t.status != 0 ? chronread::result_name(t.status) : nullptr;
    std::snprintf(
        buf, sizeof buf,
        ": status 0x%lx%s%s%s opc 0x%lx ver 0x%x type %s msg_id %lu rr_token %lu sync %lu "
        "local_id %lu",
        static_cast<unsigned long>(t.status), status != nullptr ? " (" : "",
        status != nullptr ? status : "", status != nullptr ? ")" : "",
        static_cast<unsigned long>(t.opc), static_cast<unsigned>(t.opc_ver), type,
        static_cast<unsigned long>(t.msg_id), static_cast<unsigned long>(t.rr_token),
        static_cast<unsigned long>(t.sync_event), static_cast<unsigned long>(t.local_id));
    line += buf;
    // Source and destination have separate valid bits, so one may print as "?" beside a real
    // other.
    line += " src " + addr_text(t.saddr, t.addr_valid & CHRON_TARN_SADDR);
    line += " dst " + addr_text(t.daddr, t.addr_valid & CHRON_TARN_DADDR);
    std::snprintf(buf, sizeof buf, " ha_seqno %lld sent ", static_cast<long long>(t.ha_seqno));
    line += buf;
    // This is the event's own time stamp; the time at the start of the line is that of the record.
    line += local_time(t.timestamp);
    if (rec.flags != 0) {
        std::snprintf(buf, sizeof buf, " flags 0x%lx", static_cast<unsigned long>(rec.flags));
        line += buf;
    }
    return line;
}

// One ring found in a directory. With a status other than 0 the ring could not be read, and users
// of the list go by path and status, not by info.
struct listed {
    std::string path;
    int status;
    chron_ring_info info;
};

int collect(void *ctx, const char *path, int status, const chron_ring_info *info)
{
    // The listing runs inside the library: nothing may throw through it.
    try {
        // ctx is the vector that rings_in() passed. Path and info are copied into it, so the
        // entries do not depend on the caller's buffers.
        auto &all = *static_cast<std::vector<listed> *>(ctx);
        all.push_back(listed{path, status, *info});
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

const char *base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    // The result points into path and is good only while that string lives unchanged. "/a/b.ring"
    // gives "b.ring", and a name without a slash is returned whole.
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// rings_in lists the rings of dir by when their writers started (then service id and
// pid), so that the newest come last; 0 or a negative errno.
int rings_in(const char *dir, std::vector<listed> &all)
{
    int rc = chron_reader_list(dir, collect, &all);
    // Sorted even after an error, with rings found before it still in the list; callers look at rc
    // first. The path comes last in the comparison, so that rings equal in all else still have a
    // fixed order.
    std::sort(all.begin(), all.end(), [](const listed &a, const listed &b) {
        if (a.info.start_ns != b.info.start_ns)
            return a.info.start_ns < b.info.start_ns;
        if (a.info.uuid != b.info.uuid)
            return a.info.uuid < b.info.uuid;
        if (a.info.pid != b.info.pid)
            return a.info.pid < b.info.pid;
        return a.path < b.path;
    });
    return rc;
}

int cmd_list(int argc, char **argv)
{
    const char *dir = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage_text, stdout);
            return exit_ok;
        }
        // Here a lone "-" is refused as well, while print and prune take it as a name.
        if (argv[i][0] == '-')
            return usage_error("unknown option for list");
        if (dir != nullptr)
            return usage_error("list takes one directory");
        dir = argv[i];
    }
    if (dir == nullptr)
        dir = chron_dir_get();
    if (!dir_usable(dir))
        return exit_fail;
    std::vector<listed> all;
    if (int rc = rings_in(dir, all); rc < 0) {
        std::fprintf(stderr, "chronread: %s: %s\n", dir, std::strerror(-rc));
        return exit_fail;
    }
    std::printf("%-26s %10s %8s %-16s %-7s %10s %10s  %s\n", "STARTED", "UUID", "PID", "PROCESS",
                "STATE", "RECORDS", "SIZE", "FILE");
    for (const listed &l : all) {
        // An unreadable ring gets a row of its own with the reason, and the listing goes on.
        if (l.status != 0) {
            std::printf("%-26s %10s %8s %-16s %-7s %10s %10s  %s (%s)\n", "-", "-", "-", "-", "bad",
                        "-", "-", base_name(l.path), open_error(l.status));
            continue;
        }
        std::string comm;
        // The process name comes from the ring file, so it is escaped like recorded text.
        append_text(comm, l.info.comm, static_cast<uint32_t>(std::strlen(l.info.comm)));
        std::printf("%-26s %10lu %8ld %-16s %-7s %10llu %10lu  %s\n",
                    local_time(l.info.start_ns).c_str(), static_cast<unsigned long>(l.info.uuid),
                    static_cast<long>(l.info.pid), comm.c_str(), l.info.alive ? "alive" : "ended",
                    static_cast<unsigned long long>(l.info.records),
                    static_cast<unsigned long>(l.info.file_size), base_name(l.path));
    }
    return exit_ok;
}

struct print_options {
    bool follow = false;
    bool levels = false;     // show each record's level
    unsigned level_mask = 0; // bit N: print lines of level N; 0: all records
    const char *grep = nullptr;
    const char *dir = nullptr;
    const char *target = nullptr;
    // These defaults let every record pass, and print_ring() compares against them to see whether
    // a time filter was given.
    int64_t since_ns = INT64_MIN; // records before it are left out
    int64_t until_ns = INT64_MAX; // and those after it
};

// time_parse reads a local time, "YYYY-MM-DD HH:MM[:SS]", "YYYY-MM-DD" (midnight) or
// "HH:MM[:SS]" (today), into ns since the epoch; false for anything else.
bool time_parse(const char *text, int64_t &ns)
{
    std::tm tm{};
    const time_t now = time(nullptr);
    // Starts from today's date, which the form with only a time keeps.
    localtime_r(&now, &tm);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    // The last %c catches text after the seconds, making n 7. "2024-01-02 10:30" gives 5 and a
    // date alone gives 3, with the time left at 0 for midnight. An hour without minutes gives 4;
    // it falls through to the second form and fails there at the first "-".
    int n = std::sscanf(text, "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    if (n == 3 || n == 5 || n == 6) {
        // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
    } else {
        // The first scan may have stored an hour before it gave up.
        h = mi = sec = 0;
        n = std::sscanf(text, "%d:%d:%d%c", &h, &mi, &sec, &tail);
        // 2 is HH:MM and 3 adds seconds; 4 means that something follows them, which is refused.
        if (n != 2 && n != 3)
            return false;
    }
    // mktime would carry values out of range into the next unit, turning hour 25 into 1 o'clock of
    // the next day, so they are refused first. Second 60 is allowed as a leap second.
    if (mo < 0 || mo > 12 || d < 0 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
        sec > 60)
        return false;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 has mktime work out whether summer time holds on that date; today's setting could be an
    // hour off for another season.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    ns = static_cast<int64_t>(t) * 1000000000;
    return true;
}

// level_list_parse reads "1", "3", "info", "error" or a comma list of them into mask bits;
// false when something else is in it.
bool level_list_parse(const char *text, unsigned &mask)
{
    // Bits are added to mask, so repeated options combine: "1,3" sets bits 1 and 3, which is 10.
    // An empty item, as in "1,", matches no name and is refused. Bits found before a bad item stay
    // set, so the caller must give up on false.
    std::string all = text;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        // Without a further comma the count is npos, which takes the rest of the text.
        std::string one = all.substr(start, comma == std::string::npos ? comma : comma - start);
        if (one == "1" || one == "info")
            mask |= 1u << PLAIT_LEVEL_INFO;
        else if (one == "3" || one == "error")
            mask |= 1u << PLAIT_LEVEL_ERROR;
        else if (one == "2" || one == "debug")
            mask |= 1u << PLAIT_LEVEL_DEBUG; // never recorded, but a valid level
        else
            return false;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// print_records prints what r holds now; 0, or chron_reader_next's error when the ring
// turned out damaged or truncated. heading: printed (and cleared) before the first line,
// when not empty.
int print_records(chron_reader *r, const print_options &opt, uint64_t &lost_seen,
                  std::string &heading)
{
    // The heading waits for the first line that is really printed, so a ring with nothing to show
    // prints nothing. lost_seen and heading belong to the caller and carry over from one call to
    // the next when following.
    auto emit = [&heading](const std::string &line) {
        if (!heading.empty()) {
            std::printf("%s\n", heading.c_str());
            heading.clear();
        }
        std::printf("%s\n", line.c_str());
    };
    chron_record rec;
    int rc;
    // 1 means that a record was read, and 0 that there is none for now; a later call can then find
    // new ones.
    while ((rc = chron_reader_next(r, &rec)) == 1) {
        uint64_t lost = chron_reader_lost(r);
        // The reader's count is a running total, so only the growth is printed: 12 after 5 reports
        // 7. This comes before the filters, so a gap shows even when the record after it does not
        // pass.
        if (lost != lost_seen) {
            emit("-- " + std::to_string(lost - lost_seen) +
                 " records overwritten before they could be read --");
            lost_seen = lost;
        }
        // Both limits are inclusive.
        if (rec.time_ns < opt.since_ns || rec.time_ns > opt.until_ns)
            continue;
        const int level = record_level(rec);
        // Transport events (-1) and unknown levels (0) never pass a level filter. Testing them
        // first also avoids a shift by a negative count, which is undefined.
        if (opt.level_mask != 0 && (level <= 0 || (opt.level_mask & (1u << level)) == 0))
            continue;
        std::string line = record_line(rec, level, opt.levels);
        if (opt.grep == nullptr || line.find(opt.grep) != std::string::npos)
            emit(line);
    }
    return rc;
}

void sleep_ms(long ms)
{
    // 250 ms becomes 0 s and 250000000 ns; tv_nsec has to stay below one second. A signal ends the
    // sleep early, and it is not resumed, so that following stops promptly.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// print_ring prints one ring file, and follows it when asked.
int print_ring(const std::string &path, const print_options &opt, bool heading)
{
    chron_reader *r = nullptr;
    if (int rc = chron_reader_open(path.c_str(), &r); rc != 0) {
        std::fprintf(stderr, "chronread: %s: %s\n", path.c_str(), open_error(rc));
        return exit_fail;
    }
    chron_ring_info info;
    chron_reader_info(r, &info);
    std::string head;
    // Only a print of several rings asks for headings; a single ring shows just its records.
    if (heading) {
        std::string comm;
        append_text(comm, info.comm, static_cast<uint32_t>(std::strlen(info.comm)));
        char buf[512];
        std::snprintf(
            buf, sizeof buf, "== %s: service %lu, pid %ld (%s), %s, started %s ==", base_name(path),
            static_cast<unsigned long>(info.uuid), static_cast<long>(info.pid), comm.c_str(),
            info.alive ? "alive" : "ended", local_time(info.start_ns).c_str());
        head = buf;
        // Filtered, a ring shows only when something in it passes.
        if (opt.grep == nullptr && opt.level_mask == 0 && opt.since_ns == INT64_MIN &&
            opt.until_ns == INT64_MAX) {
            // Without a filter the heading is printed now, so that an empty ring is seen too.
            std::printf("%s\n", head.c_str());
            head.clear();
        }
    }
    uint64_t lost_seen = 0;
    int rc = print_records(r, opt, lost_seen, head);
    while (rc == 0 && opt.follow && !stop_requested) {
        // Output to a pipe or file is buffered in blocks; without the flush its reader would get
        // records much later.
        std::fflush(stdout);
        // The writer's state is taken before the last read, never after: a record written between
        // a read and a later check would be missed.
        chron_reader_info(r, &info);
        if (!info.alive) {
            // The writer is gone: whatever it wrote before it ended is there now.
            rc = print_records(r, opt, lost_seen, head);
            break;
        }
        sleep_ms(100);
        rc = print_records(r, opt, lost_seen, head);
    }
    // Puts the records out ahead of any error message on stderr.
    std::fflush(stdout);
    chron_reader_close(r);
    if (rc == -EIO) {
        std::fprintf(stderr, "chronread: %s: the ring file was truncated while it was read\n",
                     path.c_str());
        return exit_fail;
    }
    if (rc != 0) {
        std::fprintf(stderr, "chronread: %s: the ring is damaged\n", path.c_str());
        return exit_fail;
    }
    return exit_ok;
}

// parse_id reads UUID or UUID-PID; false when text is neither.
bool parse_id(const char *text, unsigned long &uuid, long &pid, bool &has_pid)
{
    char *end = nullptr;
    // strtoul also takes leading blanks and a sign, so the first character has to be a digit.
    if (*text < '0' || *text > '9')
        return false;
    // strtoul reports overflow through errno only, and does not clear an old value.
    errno = 0;
    uuid = std::strtoul(text, &end, 10);
    if (errno != 0 || uuid > UINT32_MAX)
        return false;
    // "446-1234" gives service 446 and pid 1234, and "446" leaves has_pid false. "446x" fails at
    // the last test, so cmd_print() takes it for a file name.
    has_pid = *end == '-';
    if (has_pid) {
        const char *p = end + 1;
        if (*p < '0' || *p > '9')
            return false;
        pid = std::strtol(p, &end, 10);
        if (errno != 0 || pid > INT32_MAX)
            return false;
    }
    return *end == '\0';
}

int cmd_print(int argc, char **argv)
{
    print_options opt;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(usage_text, stdout);
            return exit_ok;
        } else if (std::strcmp(a, "--follow") == 0 || std::strcmp(a, "-f") == 0) {
            opt.follow = true;
        } else if (std::strcmp(a, "--grep") == 0 || std::strcmp(a, "-g") == 0) {
            // The value is the next argument; reaching argc means that the option came last.
            if (++i == argc)
                return usage_error("--grep needs a text");
            opt.grep = argv[i];
        } else if (std::strncmp(a, "--grep=", 7) == 0) {
            opt.grep = a + 7;
        } else if (std::strcmp(a, "--level") == 0 || std::strcmp(a, "-L") == 0) {
            if (++i == argc)
                return usage_error("--level needs a level");
            // The mask adds up over repeated options, so "-L 1 -L 3" equals "-L 1,3".
            if (!level_list_parse(argv[i], opt.level_mask))
                return usage_error("--level takes 1 (info), 3 (error) or a list like 1,3");
        } else if (std::strncmp(a, "--level=", 8) == 0) {
            if (!level_list_parse(a + 8, opt.level_mask))
                return usage_error("--level takes 1 (info), 3 (error) or a list like 1,3");
        } else if (std::strcmp(a, "--levels") == 0 || std::strcmp(a, "-l") == 0) {
            opt.levels = true;
        } else if (std::strcmp(a, "--since") == 0 || std::strcmp(a, "--until") == 0) {
            // The letter after the two dashes tells --since from --until.
            const bool since = a[2] == 's';
            if (++i == argc || !time_parse(argv[i], since ? opt.since_ns : opt.until_ns))
                return usage_error(since ? "--since needs a time (YYYY-MM-DD HH:MM[:SS])"
                                         : "--until needs a time (YYYY-MM-DD HH:MM[:SS])");
            // A whole second given: the records within it count too.
            if (!since)
                opt.until_ns += 999999999;
        } else if (std::strcmp(a, "--dir") == 0 || std::strcmp(a, "-d") == 0) {
            if (++i == argc)
                return usage_error("--dir needs a directory");
            opt.dir = argv[i];
        } else if (std::strncmp(a, "--dir=", 6) == 0) {
            opt.dir = a + 6;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error("unknown option for print");
        } else if (opt.target != nullptr) {
            return usage_error("print takes one ring");
        } else {
            opt.target = a;
        }
    }
    if (opt.target == nullptr)
        return usage_error("print needs a ring file or UUID[-PID]");
    // Without --follow both signals keep their default action and end the program at once.
    if (opt.follow) {
        // Without SA_RESTART, so that the sleep between polls ends at once.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    unsigned long uuid = 0;
    long pid = 0;
    bool has_pid = false;
    // Anything with a slash, or not of the form UUID[-PID], is a file. A file whose name is just a
    // number therefore needs a path such as ./446.
    const std::string target = opt.target;
    const bool is_path =
        target.find('/') != std::string::npos || !parse_id(opt.target, uuid, pid, has_pid);
    // A file named directly needs no directory, so --dir plays no part here.
    if (is_path)
        return print_ring(target, opt, false);

    std::string dir = opt.dir != nullptr ? opt.dir : chron_dir_get();
    if (!dir_usable(dir.c_str()))
        return exit_fail;
    if (has_pid)
        return print_ring(dir + "/" + std::to_string(uuid) + "-" + std::to_string(pid) + ".ring",
                          opt, false);
    std::vector<listed> all;
    if (int rc = rings_in(dir.c_str(), all); rc < 0) {
        std::fprintf(stderr, "chronread: %s: %s\n", dir.c_str(), std::strerror(-rc));
        return exit_fail;
    }
    // Holds pointers into all, which must not change from here on.
    std::vector<const listed *> match;
    // Unreadable rings are passed over, since their service id is not known to be right.
    for (const listed &l : all)
        if (l.status == 0 && l.info.uuid == uuid)
            match.push_back(&l);
    if (match.empty()) {
        std::fprintf(stderr, "chronread: no ring of service %lu in %s\n", uuid, dir.c_str());
        return exit_fail;
    }
    if (match.size() == 1)
        return print_ring(match[0]->path, opt, false);
    // print_ring() does not return from following until the writer ends or a signal comes, so a
    // second ring would have to wait for that.
    if (opt.follow) {
        std::fprintf(stderr, "chronread: service %lu has %zu rings; follow one of them:\n", uuid,
                     match.size());
        for (const listed *l : match)
            std::fprintf(stderr, "  %s\n", base_name(l->path));
        return exit_usage;
    }
    int result = exit_ok;
    for (const listed *l : match)
        result = std::max(result, print_ring(l->path, opt, true));
    return result;
}

int cmd_prune(int argc, char **argv)
{
    const char *dir = nullptr;
    // -1 stands for no --keep given; real values are 0 or more.
    int32_t keep = -1;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        const char *value = nullptr;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(usage_text, stdout);
            return exit_ok;
        } else if (std::strcmp(a, "--keep") == 0 || std::strcmp(a, "-k") == 0) {
            if (++i == argc)
                return usage_error("--keep needs a number");
            value = argv[i];
        } else if (std::strncmp(a, "--keep=", 7) == 0) {
            value = a + 7;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error("unknown option for prune");
        } else if (dir != nullptr) {
            return usage_error("prune takes one directory");
        } else {
            dir = a;
        }
        // Both spellings of --keep meet here, so the number is checked in one place.
        if (value != nullptr) {
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(value, &end, 10);
            // The test for a digit refuses an empty value and also "-1", which strtoul would turn
            // into a huge number. The upper limit is that of the signed keep.
            if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || n > INT32_MAX)
                return usage_error("--keep takes a number of rings, 0 or more");
            keep = static_cast<int32_t>(n);
        }
    }
    if (dir == nullptr)
        dir = chron_dir_get();
    if (!dir_usable(dir))
        return exit_fail;
    // Used for the closing message only; chron_prune() is given keep as it stands, -1 included.
    const uint32_t kept = keep < 0 ? chron_keep_get() : static_cast<uint32_t>(keep);
    int removed = chron_prune(dir, keep);
    // The result is the number of rings removed, or a negative errno.
    if (removed < 0) {
        std::fprintf(stderr, "chronread: %s: %s\n", dir, std::strerror(-removed));
        return exit_fail;
    }
    std::printf("removed %d ring%s of ended processes from %s; the newest %lu of each "
                "service stay\n",
                removed, removed == 1 ? "" : "s", dir, static_cast<unsigned long>(kept));
    return exit_ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Being started without a command is a usage error, while asking for help prints the same text
    // to stdout and succeeds.
    if (argc < 2)
        return usage_error("no command");
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0 ||
        std::strcmp(cmd, "help") == 0) {
        std::fputs(usage_text, stdout);
        return exit_ok;
    }
    // chronread reads the library's headers only, so the version is theirs.
    if (std::strcmp(cmd, "--version") == 0) {
        std::printf("chronread %d.%d.%d\n", PLAIT_VERSION_MAJOR, PLAIT_VERSION_MINOR,
                    PLAIT_VERSION_PATCH);
        return exit_ok;
    }
    if (std::strcmp(cmd, "list") == 0)
        return cmd_list(argc - 2, argv + 2);
    if (std::strcmp(cmd, "print") == 0)
        return cmd_print(argc - 2, argv + 2);
    if (std::strcmp(cmd, "prune") == 0)
        return cmd_prune(argc - 2, argv + 2);
    return usage_error("unknown command");
}
