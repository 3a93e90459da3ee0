// The counters, named once in a table that the text, the JSON and the rates share.
#include "stat_print.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace cli {

namespace {

// A figure of plait_stats: counted ever, or held now.
struct figure {
    const char *key;   // the JSON name: the field's
    const char *label; // the text
    // True for a figure that can fall as well as rise or is a peak: rate() returns it undivided,
    // and the rate text prints it without a plus sign or "/s".
    bool held;         // a level rather than a count: rates show it as it is
    uint64_t (*get)(const plait_stats &);
};

#define PLAIT_FIGURE(field, label, held)                                                           \
    figure                                                                                         \
    {                                                                                              \
#field, label, held, [](const plait_stats &s) { return uint64_t{s.field}; }                \
    }

// All four printers walk this table, so a row added here shows up in each, and its position is its
// position in the output. The row "of them repeats and overlaps" refers to the refused fragments
// and has to stay right below them.
const figure figures[] = {
    PLAIT_FIGURE(completed_msgs, "messages completed", false),
    PLAIT_FIGURE(completed_bytes, "bytes completed", false),
    PLAIT_FIGURE(frags_absorbed, "fragments absorbed", false),
    PLAIT_FIGURE(frags_refused, "fragments refused", false),
    PLAIT_FIGURE(frags_dup, "of them repeats and overlaps", false),
    PLAIT_FIGURE(incomplete_msgs, "incomplete messages now", true),
    PLAIT_FIGURE(incomplete_bytes, "incomplete bytes now", true),
    PLAIT_FIGURE(peak_incomplete_msgs, "incomplete messages at peak", true),
    PLAIT_FIGURE(peak_incomplete_bytes, "incomplete bytes at peak", true),
    PLAIT_FIGURE(released_msgs, "released by limits and purges", false),
    PLAIT_FIGURE(lost_msgs, "messages lost", false),
    PLAIT_FIGURE(compressed_msgs, "payloads compressed", false),
    PLAIT_FIGURE(compressed_in_bytes, "bytes compressed", false),
    PLAIT_FIGURE(compressed_out_bytes, "bytes of their units", false),
    PLAIT_FIGURE(restored_msgs, "payloads restored", false),
    PLAIT_FIGURE(restored_in_bytes, "bytes restored from", false),
    PLAIT_FIGURE(restored_out_bytes, "bytes restored", false),
};

#undef PLAIT_FIGURE

// The reasons of losses, at their PLAIT_LOSS_* index.
struct reason {
    // The position in lost_by_reason, kept in the row itself, so rows may stand in any order. A
    // loss index without a row here is not printed.
    uint32_t index;
    const char *key;
    const char *label;
};

const reason reasons[] = {
    {PLAIT_LOSS_SENDER_RESTARTED, "sender_restarted", "sender restarted"},
    {PLAIT_LOSS_OLD_ACTIVE, "old_active", "failover, old active"},
    {PLAIT_LOSS_OLD_STANDBY, "old_standby", "failover, old standby"},
    {PLAIT_LOSS_AGE, "age", "age"},
    {PLAIT_LOSS_MEMORY_LIMIT, "memory_limit", "memory limit"},
    {PLAIT_LOSS_SOURCE_LIMIT, "source_limit", "source limit"},
    {PLAIT_LOSS_CANNOT_COMPLETE, "cannot_complete", "cannot complete"},
    {PLAIT_LOSS_TABLE_REFUSED, "table_refused", "table refused"},
    {PLAIT_LOSS_PURGED, "purged", "purged by the application"},
    {PLAIT_LOSS_DROPPED, "dropped", "dropped by the application"},
    {PLAIT_LOSS_FAIR_SHARE, "fair_share", "fair share"},
};

// Declared apart from its definition to carry the attribute, which has the compiler check the
// arguments of each call against its format.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Holds 255 characters and the terminator; vsnprintf cuts what is longer. Each call therefore
    // makes a short piece, and the callers join the pieces as strings.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// JSON string contents: the process name is the only text that comes from outside.
std::string json_escaped(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += {'\\', static_cast<char>(c)};
        else if (c < 0x20)
            out += format("\\u%04x", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string head_text(const stat_snapshot &s)
{
    return format("process %" PRId32 " (%s)", s.pid, s.comm.empty() ? "?" : s.comm.c_str());
}

// Leaves the object open after start_ns: the caller appends its members, each with a comma in
// front, and the closing brace.
std::string head_json(const stat_snapshot &s)
{
    return format("{\"pid\":%" PRId32 ",\"comm\":\"", s.pid) + json_escaped(s.comm) +
           format("\",\"start_ns\":%" PRId64, s.start_ns);
}

// The change of one figure per second; a level as it is now.
double rate(const figure &f, const stat_snapshot &before, const stat_snapshot &now, double seconds)
{
    // A level needs neither the earlier snapshot nor the seconds.
    if (f.held)
        return static_cast<double>(f.get(now.stats));
    // Subtracted as integers before the conversion, so a small change in a very large counter is
    // not lost to rounding. From 1500 to 2000 in 2 seconds gives 250. The difference is unsigned:
    // now must be the later snapshot of the same counters, or it wraps to a huge number.
    return static_cast<double>(f.get(now.stats) - f.get(before.stats)) / seconds;
}

// Like rate() for a count; the reasons have no levels among them.
double reason_rate(const reason &r, const stat_snapshot &before, const stat_snapshot &now,
                   double seconds)
{
    return static_cast<double>(now.stats.lost_by_reason[r.index] -
                               before.stats.lost_by_reason[r.index]) /
           seconds;
}

} // namespace

std::string stat_text(const stat_snapshot &s)
{
    std::string out = head_text(s) + "\n";
    for (const figure &f : figures)
        out += format("  %-32s %" PRIu64 "\n", f.label, f.get(s.stats));
    // Indented under the figures as the breakdown of "messages lost"; reasons with a count of zero
    // are listed too.
    for (const reason &r : reasons)
        out += format("    lost, %-26s %" PRIu64 "\n", r.label, s.stats.lost_by_reason[r.index]);
    return out;
}

std::string stat_json(const stat_snapshot &s)
{
    std::string out = head_json(s);
    for (const figure &f : figures)
        out += format(",\"%s\":%" PRIu64, f.key, f.get(s.stats));
    out += ",\"lost_by_reason\":{";
    // The address of the row tells the first one, which gets no comma because it follows the
    // opening brace.
    for (const reason &r : reasons)
        out += format("%s\"%s\":%" PRIu64, &r == reasons ? "" : ",", r.key,
                      s.stats.lost_by_reason[r.index]);
    // One brace closes lost_by_reason, the other the object that head_json opened.
    return out + "}}";
}

std::string stat_rate_text(const stat_snapshot &before, const stat_snapshot &now, double seconds)
{
    std::string out = head_text(now) + ":";
    for (const figure &f : figures)
        out += format(" %s %s%.0f%s;", f.key, f.held ? "" : "+", rate(f, before, now, seconds),
                      f.held ? "" : "/s");
    for (const reason &r : reasons) {
        // Only reasons with losses in the interval are named, which keeps the line short. The test
        // comes before rounding, so 0.3 per second still appears, as +0/s.
        if (const double v = reason_rate(r, before, now, seconds); v != 0)
            out += format(" lost %s +%.0f/s;", r.key, v);
    }
    // Turns the semicolon after the last item into the line's end; the figures table is never
    // empty, so there is one to replace.
    out.back() = '\n';
    return out;
}

// Needs seconds above zero, since a division by zero would print inf or nan, which JSON does not
// have. Unlike the text, it lists reasons whose rate is 0, so each object has the same keys.
// Levels get three decimals as well: 3 is written 3.000.
std::string stat_rate_json(const stat_snapshot &before, const stat_snapshot &now, double seconds)
{
    std::string out = head_json(now) + format(",\"seconds\":%.3f", seconds);
    for (const figure &f : figures)
        out += format(",\"%s\":%.3f", f.key, rate(f, before, now, seconds));
    out += ",\"lost_by_reason\":{";
    for (const reason &r : reasons)
        out += format("%s\"%s\":%.3f", &r == reasons ? "" : ",", r.key,
                      reason_rate(r, before, now, seconds));
    return out + "}}";
}

} // namespace cli
