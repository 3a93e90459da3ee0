// The forms people type (addresses, sizes, durations), the texts the tool prints, and
// its argument walker.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cli.h"

namespace cli {

namespace {

// A number as typed: decimal with an optional fraction, or 0x hex. Its value is
// whole + frac / frac_den.
struct number {
    uint64_t whole = 0;
    uint64_t frac = 0;
    // Stays 1 when no fraction was typed; u32_parse relies on this to tell "2" from "2.0".
    uint64_t frac_den = 1;
};

bool digit_value(char c, int base, unsigned *out)
{
    unsigned v;
    if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
    else
        return false;
    // A hex letter in a decimal number is no digit, which ends the number there: in "10b" the b is
    // left over as the unit.
    if (v >= static_cast<unsigned>(base))
        return false;
    *out = v;
    return true;
}

// number_parse reads a number from the front of text; *rest gets what follows. Leading
// zeros are decimal (not octal): "010" is ten.
bool number_parse(const std::string &text, number *n, std::string *rest)
{
    size_t i = 0;
    int base = 10;
    // The prefix counts only with something after it. A bare "0x" reads as 0 with "x" left over,
    // which the callers here then refuse.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    size_t start = i;
    *n = number{};
    unsigned d;
    for (; i < text.size() && digit_value(text[i], base, &d); ++i) {
        // Tested before multiplying, since unsigned arithmetic would wrap silently. whole * base +
        // d fits exactly when whole is at most (UINT64_MAX - d) / base.
        if (n->whole > (UINT64_MAX - d) / static_cast<unsigned>(base))
            return false;
        n->whole = n->whole * static_cast<unsigned>(base) + d;
    }
    if (i == start)
        return false;
    // Only decimals take a fraction: "1.25" gives whole 1, frac 25, frac_den 100. "0x1.8" leaves
    // ".8" in *rest, and "1." and ".5" are refused.
    if (base == 10 && i < text.size() && text[i] == '.') {
        size_t frac_start = ++i;
        for (; i < text.size() && digit_value(text[i], 10, &d); ++i) {
            // Nine digits are finer than any unit needs; the rest are read and ignored.
            if (i - frac_start < 9) {
                n->frac = n->frac * 10 + d;
                n->frac_den *= 10;
            }
        }
        if (i == frac_start)
            return false;
    }
    *rest = text.substr(i);
    return true;
}

// scaled gives n * mult rounded down; false when it does not fit 64 bits.
bool scaled(const number &n, uint64_t mult, uint64_t *out)
{
    // mult must not be 0; the callers pass at least 1. With a mult of 2^40 the largest whole
    // accepted is 16777215, as 16777216 would make 2^64.
    if (n.whole > UINT64_MAX / mult)
        return false;
    uint64_t v = n.whole * mult;
    // frac < frac_den <= 1e9 and mult <= 2^40, so the product fits.
    uint64_t part = n.frac * mult / n.frac_den;
    // The whole part can fit while the sum does not: 18446744073709551.7 seconds gives ...551000
    // plus 700 milliseconds, past the 64-bit limit of ...551615.
    if (part > UINT64_MAX - v)
        return false;
    *out = v + part;
    return true;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes a whole number with nothing after it. "2.0" fails because its frac_den is 10, and
// 4294967296 fails as one past UINT32_MAX.
bool u32_parse(const std::string &text, uint32_t *out)
{
    number n;
    std::string rest;
    if (!number_parse(text, &n, &rest) || !rest.empty() || n.frac_den != 1 || n.whole > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(n.whole);
    return true;
}

} // namespace

// Splits at the first colon and needs a number on both sides: "0x40:7" gives node 64 and sap 7.
// "1:2:3" fails because ":3" is left over, and ":7" because the node is empty. *out is set only on
// success.
bool addr_parse(const std::string &text, tarn_addr *out)
{
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    tarn_addr a;
    if (!u32_parse(text.substr(0, colon), &a.node) || !u32_parse(text.substr(colon + 1), &a.sap))
        return false;
    *out = a;
    return true;
}

// Units are powers of 1024 in every spelling, in either case: "1.5k" is 1024 + 5 * 1024 / 10 =
// 1536. After 0x a b is a digit, so "0x10b" is 267 and not 16 bytes. A space before the unit is
// refused.
bool size_parse(const std::string &text, uint64_t *out)
{
    number n;
    std::string unit;
    if (!number_parse(text, &n, &unit))
        return false;
    unit = lower(unit);
    uint64_t mult;
    if (unit.empty() || unit == "b")
        mult = 1;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        mult = 1ull << 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        mult = 1ull << 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        mult = 1ull << 30;
    else if (unit == "t" || unit == "tb" || unit == "tib")
        mult = 1ull << 40;
    else
        return false;
    return scaled(n, mult, out);
}

// The result is in milliseconds, and a bare number means seconds: "1.5" gives 1000 + 500 = 1500.
// Here "m" is minutes. Parts of a millisecond are dropped, so "0.5ms" becomes 0.
bool duration_parse(const std::string &text, uint64_t *out)
{
    number n;
    std::string unit;
    if (!number_parse(text, &n, &unit))
        return false;
    unit = lower(unit);
    uint64_t mult;
    if (unit == "ms")
        mult = 1;
    else if (unit.empty() || unit == "s" || unit == "sec")
        mult = 1000;
    else if (unit == "m" || unit == "min")
        mult = 60000;
    else if (unit == "h")
        mult = 3600000;
    else
        return false;
    return scaled(n, mult, out);
}

std::string bytes_text(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at TiB, the last unit, so larger amounts show as a big TiB number. 1536 is divided
    // once and prints as "1.5 KiB".
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string count_text(uint64_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string ms_text(uint64_t ms)
{
    char buf[32];
    if (ms < 1000)
        std::snprintf(buf, sizeof buf, "%llu ms", static_cast<unsigned long long>(ms));
    else if (ms % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%llu s", static_cast<unsigned long long>(ms / 1000));
    else
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000);
    return buf;
}

std::string domain_text()
{
    // The transport's own default, which tarn_domain_set(nullptr) goes back to.
    const char *d = std::getenv("TARN_DOMAIN");
    return std::string("transport domain ") + (d != nullptr && *d != 0 ? d : "default");
}

int version_print(const char *name)
{
    std::printf("%s %s\n", name, plait_version());
    return exit_ok;
}

std::string addr_text(const tarn_addr &a)
{
    return std::to_string(a.node) + ":" + std::to_string(a.sap);
}

// The monotonic clock does not jump when the system time is set, but its zero is arbitrary: only
// differences between two calls mean anything.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A transport result carries an errno in its low bits, under PLAIT_ERR_TRANSPORT_MASK, and the
// remaining bits mark it as one. Other results give 0, which the callers take as "not a transport
// error".
int result_errno(uint32_t rc)
{
    if ((rc & ~PLAIT_ERR_TRANSPORT_MASK) != PLAIT_ERR_TRANSPORT)
        return 0;
    return static_cast<int>(rc & PLAIT_ERR_TRANSPORT_MASK);
}

std::string result_text(uint32_t rc)
{
    if (int e = result_errno(rc); e != 0)
        return std::string("transport: ") + std::strerror(e);
    return std::string(plait_result_text(rc)) + " (" + plait_result_name(rc) + ")";
}

bool peer_gone(uint32_t rc)
{
    return result_errno(rc) == ECONNREFUSED || result_errno(rc) == ENOENT;
}

// Maps a failed send to an exit code. Results that are not transport errors reach default as errno
// 0 and count as refused, as do transport errors not named here. The "no peer" cases match those
// of peer_gone.
int send_exit_code(uint32_t rc)
{
    switch (result_errno(rc)) {
    case ECONNREFUSED:
    case ENOENT:
        return exit_no_peer;
    case ETIMEDOUT:
    case EAGAIN:
        return exit_timeout;
    default:
        return exit_refused;
    }
}

// Written by a signal handler, so both need a type that a handler may store to, and volatile so
// that waiting loops read them afresh.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t stop_signal = 0;

namespace {

void on_stop(int sig)
{
    stop_requested = 1;
    stop_signal = sig;
}

// trace_print is the library's trace callback: it must not throw, so it only formats into
// a fixed buffer.
void trace_print(int32_t level, const char *text)
{
    const char *name = level == PLAIT_LEVEL_INFO    ? "info"
                       : level == PLAIT_LEVEL_DEBUG ? "debug"
                       : level == PLAIT_LEVEL_ERROR ? "error"
                                                    : "?";
    // The length is needed to see whether text ends in a newline; one is added only if it does
    // not, and an empty text is not indexed.
    size_t n = std::strlen(text);
    std::fprintf(stderr, "trace %d %-5s %s%s", static_cast<int>(level), name, text,
                 n != 0 && text[n - 1] == '\n' ? "" : "\n");
}

} // namespace

void trace_enable()
{
    plait_register_logger(trace_print);
}

void signal_catch(int sig, void (*fn)(int))
{
    // Without SA_RESTART, so that a wait in progress ends at once.
    struct sigaction sa;
    // Zeroing the struct also leaves sa_flags at 0, and so without SA_RESTART.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void stop_signals_catch()
{
    signal_catch(SIGINT, on_stop);
    signal_catch(SIGTERM, on_stop);
}

// Steps to the next argument and sorts it into option or operand; false at the end. "--size=4k"
// becomes name_ "--size" with "4k" kept for value. A lone "-" and an empty argument are operands.
bool args::next()
{
    if (++i_ >= argc_)
        return false;
    std::string a = argv_[i_];
    has_inline_ = false;
    inline_.clear();
    // The first "--" is skipped, and everything after it is an operand, even a second "--" or
    // something that looks like an option.
    if (!dashdash_ && a == "--") {
        dashdash_ = true;
        return next();
    }
    operand_ = dashdash_ || a == "-" || a.empty() || a[0] != '-';
    if (!operand_ && a.compare(0, 2, "--") == 0) {
        auto eq = a.find('=');
        if (eq != std::string::npos) {
            has_inline_ = true;
            inline_ = a.substr(eq + 1);
            a.resize(eq);
        }
    }
    name_ = a;
    return true;
}

bool args::is(const char *name, const char *alias) const
{
    // An operand never matches, so a file called "--help" can be given after "--".
    return !operand_ && (name_ == name || (alias != nullptr && name_ == alias));
}

// Gives the current option's value: the text after "=", else the next argument, which is consumed
// even if it starts with a dash. "--name=" gives an empty value and does not take the next
// argument.
bool args::value(std::string *out)
{
    if (has_inline_) {
        *out = inline_;
        has_inline_ = false;
        return true;
    }
    if (i_ + 1 >= argc_)
        return false;
    *out = argv_[++i_];
    return true;
}

// Returns exit_usage so that a command can report and return in one statement.
int args::fail(const std::string &what) const
{
    // The usage text's first line names the command.
    const char *nl = std::strchr(usage_, '\n');
    int len = nl != nullptr ? static_cast<int>(nl - usage_) : static_cast<int>(std::strlen(usage_));
    std::fprintf(stderr, "plait: %s\n%.*s\n(--help for more)\n", what.c_str(), len, usage_);
    return exit_usage;
}

int args::print_help() const
{
    std::fputs(usage_, stdout);
    return exit_ok;
}

// Returns an exit code when the current argument was answered here, or -1, which is no exit code,
// when the command must handle it itself.
int args::answer_common() const
{
    if (help())
        return print_help();
    if (is("--version"))
        return version_print("plait");
    return -1;
}

} // namespace cli
