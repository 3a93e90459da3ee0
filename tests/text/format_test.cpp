// The trace line formatter against the C library: the same bytes, cut and length for every
// supported conversion and edge value, for every line the library emits, and the C
// library's own output for any conversion the formatter does not take.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/trace_lines.h"
#include "text/format.h"

namespace {

// Bytes around the output that neither side may touch.
constexpr std::size_t guard = 8;
constexpr char unwritten = '\x7f';

// The sizes to cut at: every size from 0 to one past the full length when all is set,
// else 0, 1, 2, half, the length less one, the length and one more; and the trace buffer's.
// A text that the C library refuses (a negative length) is cut at a few small sizes.
std::vector<std::size_t> cut_sizes(int full, bool all)
{
    std::vector<std::size_t> sizes;
    const auto len = static_cast<std::size_t>(full);
    if (full < 0)
        sizes = {0, 1, 2, 16};
    else if (all)
        for (std::size_t s = 0; s <= len + 1; ++s)
            sizes.push_back(s);
    else
        sizes = {0, 1, 2, len / 2, len == 0 ? 0 : len - 1, len, len + 1};
    sizes.push_back(PLAIT_LOG_BUF_LEN);
    return sizes;
}

// Formats fmt with ap by the formatter and by vsnprintf at each cut size and expects the
// same result and the same buffer, guard bytes included; vsnprintf's line at the trace
// buffer's size.
std::string expect_vlike_c(bool all, const char *fmt, va_list ap)
{
    va_list probe;
    va_copy(probe, ap);
    const int full = std::vsnprintf(nullptr, 0, fmt, probe);
    va_end(probe);
    std::string line;
    for (std::size_t size : cut_sizes(full, all)) {
        SCOPED_TRACE(testing::Message() << "format \"" << fmt << "\" size " << size);
        std::string ours(size + guard, unwritten), theirs(size + guard, unwritten);
        va_list a, b;
        va_copy(a, ap);
        va_copy(b, ap);
        const int got = plait::line_vformat(ours.data(), size, fmt, a);
        const int want = std::vsnprintf(theirs.data(), size, fmt, b);
        va_end(a);
        va_end(b);
        EXPECT_EQ(got, want);
        EXPECT_EQ(ours, theirs);
        if (size == PLAIT_LOG_BUF_LEN)
            line = theirs.c_str();
    }
    return line;
}

// expect_vlike_c at every cut size.
__attribute__((format(printf, 1, 2))) void expect_like_c(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    expect_vlike_c(true, fmt, ap);
    va_end(ap);
}

// expect_vlike_c for a trace line as plait::trace takes it; vsnprintf's line.
__attribute__((format(printf, 3, 4))) std::string line_like_c(int32_t, plait::form, const char *fmt,
                                                              ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = expect_vlike_c(false, fmt, ap);
    va_end(ap);
    return line;
}

// A trace line, compared with vsnprintf at the cut sizes and then emitted by the trace path,
// whose buffer must hold vsnprintf's line.
#define EXPECT_LINE_LIKE_C(...)                                                                    \
    do {                                                                                           \
        const std::string expect = line_like_c(__VA_ARGS__);                                       \
        plait::trace(__VA_ARGS__);                                                                 \
        EXPECT_EQ(std::string(plait_global.log_buf), expect);                                      \
    } while (0)

TEST(LineFormat, IntegersMatchTheCLibraryAtEveryCut)
{
    const int ints[] = {INT_MIN, INT_MIN + 1, -1000000000, -100,       -99,         -10,    -9,
                        -1,      0,           1,           9,          10,          99,     100,
                        101,     65535,       999999999,   1000000000, INT_MAX - 1, INT_MAX};
    for (int v : ints) {
        // Negative values under %u and %x print their two's complement, as printf does.
        expect_like_c("%d", v);
        expect_like_c("%i", v);
        expect_like_c("%u", v);
        expect_like_c("%x", v);
        expect_like_c("[%d|%u|%x]", v, v, v);
    }
    const unsigned uints[] = {0u,          1u,          9u,          10u,         15u,
                              16u,         255u,        256u,        99999u,      100000u,
                              0x7FFFFFFFu, 0x80000000u, 4000000000u, 4294967294u, UINT32_MAX};
    for (unsigned v : uints) {
        expect_like_c("%u", v);
        expect_like_c("%x", v);
        expect_like_c("%d", v);
    }
    const long longs[] = {LONG_MIN, LONG_MIN + 1, -1, 0, 1, LONG_MAX};
    for (long v : longs) {
        expect_like_c("%ld", v);
        expect_like_c("%li", v);
        expect_like_c("%lu", static_cast<unsigned long>(v));
        expect_like_c("%lx", static_cast<unsigned long>(v));
    }
    const long long llongs[] = {LLONG_MIN,
                                LLONG_MIN + 1,
                                -10000000000000000LL,
                                -4294967296LL,
                                -4294967295LL,
                                -1,
                                0,
                                99999999,
                                100000000,
                                4294967295LL,
                                4294967296LL,
                                9999999999999999LL,
                                10000000000000000LL,
                                100000000000000000LL,
                                1000000000000000000LL,
                                LLONG_MAX - 1,
                                LLONG_MAX};
    for (long long v : llongs) {
        expect_like_c("%lld", v);
        expect_like_c("%lli", v);
        expect_like_c("%llu", v);
        expect_like_c("%llx", v);
    }
    const unsigned long long ullongs[] = {0ULL,
                                          4294967295ULL,
                                          4294967296ULL,
                                          0x0123456789ABCDEFULL,
                                          9999999999999999999ULL,
                                          10000000000000000000ULL,
                                          ULLONG_MAX};
    for (unsigned long long v : ullongs) {
        expect_like_c("%llu", v);
        expect_like_c("%llx", v);
        expect_like_c("%lld", v);
    }
}

TEST(LineFormat, StringsPercentSignsAndRunsMatchTheCLibrary)
{
    const std::string long_text(1500, 's');
    const char *volatile null_text = nullptr; // not a constant the compiler would refuse
    const char *texts[] = {
        "",       "a", "(PLAIT)", "with % sign", "tab\tand\nnewline", "\xff\x80", long_text.c_str(),
        null_text};
    for (const char *s : texts) {
        expect_like_c("%s", s);
        expect_like_c("<%s>", s);
        expect_like_c("%s%s", s, s);
    }
    expect_like_c("%s|%d|%s|%llu|%x", null_text, -7, "mid", ULLONG_MAX, 0xABCu);
    expect_like_c("%s", "");
    expect_like_c("no conversions at all\n");
    expect_like_c("%%");
    expect_like_c("100%% of %d%%", 5);
    expect_like_c("%%d %%s %%%%");
    expect_like_c("%d%d%d%u%u%x%x", 1, -2, 3, 4u, 5u, 6u, 7u);
    std::string long_format(1200, 'f');
    long_format += "%d";
    expect_like_c(long_format.c_str(), 42); // cut in the literal run
}

// Any conversion outside the set: the line is the C library's, never a guess.
TEST(LineFormat, OtherConversionsAreTheCLibrarys)
{
    expect_like_c("%5d|", -42);
    expect_like_c("%-5d|", 42);
    expect_like_c("%05u|", 42u);
    expect_like_c("%+d", 3);
    expect_like_c("% d", 3);
    expect_like_c("%#x", 255u);
    expect_like_c("%.2s", "abc");
    expect_like_c("%*d", 6, 1);
    expect_like_c("%X", 0xBEEFu);
    expect_like_c("%c", 'q');
    expect_like_c("%hd", static_cast<short>(-3));
    expect_like_c("%hhu", static_cast<unsigned char>(250));
    expect_like_c("%zu", sizeof(long));
    expect_like_c("%p", static_cast<void *>(nullptr));
    expect_like_c("%e", 1.5);
    expect_like_c("%lld %d and then %5u", LLONG_MIN, INT_MIN, 7u); // after work already done
    expect_like_c("%s and %.0s", "kept", "gone");
}

// Texts that end inside a conversion, each in a block of exactly its length so that a read
// past its NUL is caught by the address sanitizer.
TEST(LineFormat, TextsEndingInsideAConversionAreNotReadPastTheirEnd)
{
    for (const char *text : {"%", "abc%", "%l", "%ll", "%lll", "x%lld%l"}) {
        const std::size_t n = std::strlen(text) + 1;
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), text, n);
        // The C library's output for these is its own: they only must agree.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        expect_like_c(exact.get());
#pragma GCC diagnostic pop
    }
}

// Every line of the library with one set of edge values, through the formatter and the
// trace path: u for the unsigned fields, i for the signed, q for the 64-bit counts, s for
// the strings.
void every_line(uint32_t u, int i, unsigned long long q, const char *s)
{
    EXPECT_LINE_LIKE_C(LINE_LOOKUP_KEY, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_PURGE_SAME);
    EXPECT_LINE_LIKE_C(LINE_PURGE_ACTIVE);
    EXPECT_LINE_LIKE_C(LINE_PURGE_STANDBY);
    EXPECT_LINE_LIKE_C(LINE_STATE_FAILED);
    EXPECT_LINE_LIKE_C(LINE_STATE, i);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_IOVECS);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_ZIOVECS);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_ZBUF);
    EXPECT_LINE_LIKE_C(LINE_COMPRESSED, i, i);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_HDR);
    EXPECT_LINE_LIKE_C(LINE_EMPTY_PIECES, i, i);
    EXPECT_LINE_LIKE_C(LINE_FIRST_FRAG, u, u, u, u);
    EXPECT_LINE_LIKE_C(LINE_LAST_FRAG, u, u, u, u);
    EXPECT_LINE_LIKE_C(LINE_SEND_FAILED);
    EXPECT_LINE_LIKE_C(LINE_SYNC_GATHER_FAILED, s, u);
    EXPECT_LINE_LIKE_C(LINE_SENT_DROP_FAILED, s);
    EXPECT_LINE_LIKE_C(LINE_NO_SADDR);
    EXPECT_LINE_LIKE_C(LINE_NOT_PLAIT, u, u, u, u);
    EXPECT_LINE_LIKE_C(LINE_UNKNOWN_HDR);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_HDR_COPY);
    // The header fields go to %d as they are, unsigned, as the gatherer passes them.
    EXPECT_LINE_LIKE_C(LINE_GATHER_HDR, u, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_GATHER_KEY, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_FIRST_IS_LAST, u, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_EXT_TLVS);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_BUCKET);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_PAYLOAD);
    EXPECT_LINE_LIKE_C(LINE_NOMEM_REFS);
    EXPECT_LINE_LIKE_C(LINE_UNKNOWN_FRAG);
    EXPECT_LINE_LIKE_C(LINE_LAST_TOO_EARLY, u, u, u, u, u, u, u);
    EXPECT_LINE_LIKE_C(LINE_COMPLETED, u, u, u, u, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_BAD_FRAG, u, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_DUP_FRAG, u, u, u, u, u, u, u, i);
    EXPECT_LINE_LIKE_C(LINE_TABLE_REFUSED, i);
    EXPECT_LINE_LIKE_C(LINE_LIMIT_REFUSED, u, q);
    EXPECT_LINE_LIKE_C(LINE_LIMIT_RELEASED, s, u, u, u, q);
    EXPECT_LINE_LIKE_C(LINE_DECOMP_FAILED, u);
    EXPECT_LINE_LIKE_C(LINE_Z_CORRUPT);
    EXPECT_LINE_LIKE_C(LINE_Z_NOMEM);
    EXPECT_LINE_LIKE_C(LINE_Z_ERROR, i);
}

// The 13 descriptor arguments as the C library takes them.
int desc_like_c(char *buf, std::size_t size, const char *fmt, const plait_msg_desc &d)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::snprintf(buf, size, fmt, static_cast<int>(d.opc_ver), d.opc, d.msg_type,
                         d.saddr.node, d.saddr.sap, d.daddr.node, d.daddr.sap, d.sync_event,
                         static_cast<long long>(d.tstamp), static_cast<long long>(d.ha_seqno),
                         d.msg_id, d.rr_token, d.relate_id);
#pragma GCC diagnostic pop
}

// desc_format against snprintf at the cut sizes; snprintf's line at the trace buffer's size.
std::string expect_desc_like_c(const char *fmt, const plait_msg_desc &d)
{
    const int full = desc_like_c(nullptr, 0, fmt, d);
    std::string line;
    for (std::size_t size : cut_sizes(full, false)) {
        SCOPED_TRACE(testing::Message() << "format \"" << fmt << "\" size " << size);
        std::string ours(size + guard, unwritten), theirs(size + guard, unwritten);
        EXPECT_EQ(plait::desc_format(ours.data(), size, fmt, d),
                  desc_like_c(theirs.data(), size, fmt, d));
        EXPECT_EQ(ours, theirs);
        if (size == PLAIT_LOG_BUF_LEN)
            line = theirs.c_str();
    }
    return line;
}

// A descriptor line through desc_format and through the trace path.
void expect_desc_line_like_c(int32_t level, plait::form f, const char *fmt, const plait_msg_desc &d)
{
    const std::string expect = expect_desc_like_c(fmt, d);
    plait_global.msg_desc = d;
    plait::trace_desc(level, f, fmt);
    EXPECT_EQ(std::string(plait_global.log_buf), expect);
}

plait_msg_desc desc_of(uint8_t small, uint32_t word, int64_t count)
{
    plait_msg_desc d{};
    d.opc_ver = small;
    d.opc = d.msg_type = d.sync_event = d.msg_id = d.rr_token = d.relate_id = word;
    d.saddr = d.daddr = tarn_addr{word, word};
    d.tstamp = d.ha_seqno = count;
    return d;
}

TEST(LineFormat, EveryTraceLineMatchesTheCLibrary)
{
    const std::string long_text(PLAIT_LOG_BUF_LEN + 100, 'e'); // past the trace buffer
    every_line(UINT32_MAX, INT_MIN, ULLONG_MAX, long_text.c_str());
    every_line(0, 0, 0, nullptr);
    every_line(0x80000000u, INT_MAX, 4294967296ULL, "");
    every_line(1000000000u, -1, 10000000000000000000ULL, "Connection refused");

    // Fields beyond INT_MAX go to %d as the C library reads them: negative.
    const plait_msg_desc descs[] = {
        desc_of(0, 0, 0),
        desc_of(UINT8_MAX, UINT32_MAX, INT64_MIN),
        desc_of(0x0B, 0x80000000u, INT64_MAX),
        desc_of(9, 123456789u, -1),
    };
    for (const plait_msg_desc &d : descs) {
        expect_desc_line_like_c(LINE_DROP_STORED, d);
        expect_desc_line_like_c(LINE_DROP_GIVEN, d);
        expect_desc_line_like_c(LINE_SENT_DESC, d);
        expect_desc_line_like_c(LINE_GATHERED_DESC, d);
    }
}

// Descriptor texts other than a prefix and the body get the C library's line: one with a
// conversion that the walk does not take, one that uses only the first fields, the body
// with more after it, and the body alone.
TEST(LineFormat, OtherDescriptorTextsMatchTheCLibrary)
{
    std::string body = PLAIT_DESC_BODY;
    const std::string widened = std::string(body).replace(body.find("%d"), 2, "%03d");
    const std::string first_two = "opc_ver:%d opc:%u only\n";
    const std::string longer = body + "and more";
    const plait_msg_desc d = desc_of(7, 0x89ABCDEFu, -5);
    for (const std::string &fmt : {widened, first_two, longer, body})
        expect_desc_like_c(fmt.c_str(), d);
}

} // namespace
