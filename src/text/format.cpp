// The trace line formatter: one walk of the text that copies the runs between conversions
// and writes numbers two digits at a time, into a writer that cuts at the buffer's size and
// keeps counting, so that the result is vsnprintf's in bytes and length. The descriptor
// body is split at its conversions at compile time, so that a descriptor line walks only
// the words before it.
#include "text/format.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "text/desc_body.h"

namespace plait {

namespace {

constexpr char digit_pairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";
constexpr char hex_digits[] = "0123456789abcdef";

// Room for the longest number: 20 digits of a 64-bit value and a sign.
constexpr std::size_t number_max = 24;

// Copies n bytes; the short runs between conversions without a library call, touching no
// byte outside either range.
inline void bytes_copy(char *to, const char *from, std::size_t n) noexcept
{
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

constexpr uint32_t powers_of_ten[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};

// Decimal digits of v: its base-2 length times log10(2) gives the power of ten to test.
inline unsigned dec_len(uint32_t v) noexcept
{
    const uint32_t x = v | 1;
    const unsigned t = (static_cast<unsigned>(std::bit_width(x)) * 1233) >> 12;
    return t + 1 - (x < powers_of_ten[t]);
}

// 10 to the powers 0 to 19, all that 64 bits hold.
constexpr auto powers_of_ten_64 = [] {
    std::array<uint64_t, 20> p{};
    uint64_t v = 1;
    for (uint64_t &e : p) {
        e = v;
        v *= 10; // wraps past the last, unused
    }
    return p;
}();

// The same for 64 bits, without dividing: a 32-bit machine divides a 64-bit value only
// to write it.
inline unsigned dec_len(uint64_t v) noexcept
{
    const uint64_t x = v | 1;
    const unsigned t = (static_cast<unsigned>(std::bit_width(x)) * 1233) >> 12;
    return t + 1 - (x < powers_of_ten_64[t]);
}

// Writes v in decimal ending just before end; the first digit. Four digits a turn while
// there are more than four: one division by a large constant for every two pairs.
inline char *dec_write(char *end, uint32_t v) noexcept
{
    while (v >= 10000) {
        const uint32_t four = v % 10000;
        v /= 10000;
        end -= 4;
        std::memcpy(end, digit_pairs + 2 * (four / 100), 2);
        std::memcpy(end + 2, digit_pairs + 2 * (four % 100), 2);
    }
    if (v >= 100) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// The same for 64 bits: blocks of eight digits while the value needs more than 32 bits,
// so that a 32-bit machine divides a 64-bit value at most twice.
inline char *dec_write(char *end, uint64_t v) noexcept
{
    while (v > UINT32_MAX) {
        const auto block = static_cast<uint32_t>(v % 100000000u);
        v /= 100000000u;
        const uint32_t high = block / 10000;
        const uint32_t low = block % 10000;
        end -= 8;
        std::memcpy(end, digit_pairs + 2 * (high / 100), 2);
        std::memcpy(end + 2, digit_pairs + 2 * (high % 100), 2);
        std::memcpy(end + 4, digit_pairs + 2 * (low / 100), 2);
        std::memcpy(end + 6, digit_pairs + 2 * (low % 100), 2);
    }
    return dec_write(end, static_cast<uint32_t>(v));
}

// Hexadecimal digits of v.
template <typename U> unsigned hex_len(U v) noexcept
{
    const auto bits = static_cast<unsigned>(std::bit_width(v));
    return bits == 0 ? 1 : (bits + 3) / 4;
}

// Writes v in lower-case hexadecimal ending just before end; the first digit.
template <typename U> char *hex_write(char *end, U v) noexcept
{
    do {
        *--end = hex_digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    return end;
}

// The output of one line: writes what fits in size-1 bytes, counts all of it. The bytes
// written are told by where the output stands; only what a cut line leaves out is
// counted apart.
class line_writer {
  public:
    line_writer(char *buf, std::size_t size) noexcept
        : start_(buf), out_(buf), last_(size == 0 ? buf : buf + size - 1), ends_(size != 0)
    {
    }

    // Appends n bytes, as many as fit.
    void put(const char *s, std::size_t n) noexcept
    {
        const auto room = static_cast<std::size_t>(last_ - out_);
        if (n <= room) {
            bytes_copy(out_, s, n);
            out_ += n;
            return;
        }
        bytes_copy(out_, s, room);
        out_ += room;
        cut_ += n - room;
    }

    // Appends one byte if it fits.
    void put(char c) noexcept
    {
        if (out_ != last_)
            *out_++ = c;
        else
            ++cut_;
    }

    // n bytes to write in place when all of them fit, else null (use put).
    char *reserve(std::size_t n) noexcept
    {
        if (n > static_cast<std::size_t>(last_ - out_))
            return nullptr;
        char *at = out_;
        out_ += n;
        return at;
    }

    // Ends the line with its NUL (none for a buffer of size 0).
    void finish() noexcept
    {
        if (ends_)
            *out_ = '\0';
    }

    // The length of the whole line, cut or not.
    std::size_t length() const noexcept { return static_cast<std::size_t>(out_ - start_) + cut_; }

  private:
    char *start_;
    char *out_;
    char *last_; // where the NUL goes when the line fills the buffer
    bool ends_;
    std::size_t cut_ = 0;
};

// Writes a signed or unsigned integer in decimal, as %d or %u prints it.
template <typename T> [[gnu::always_inline]] inline void dec_put(line_writer &w, T v) noexcept
{
    using U = std::make_unsigned_t<T>;
    using wide = std::conditional_t<sizeof(U) <= 4, uint32_t, uint64_t>;
    bool minus = false;
    wide mag = static_cast<wide>(static_cast<U>(v));
    if constexpr (std::is_signed_v<T>) {
        // The magnitude in unsigned arithmetic, so that the most negative value has one.
        if (v < 0) {
            minus = true;
            mag = static_cast<wide>(U{0} - static_cast<U>(v));
        }
    }
    const unsigned n = dec_len(mag) + minus;
    if (char *at = w.reserve(n)) {
        dec_write(at + n, mag);
        if (minus)
            *at = '-';
        return;
    }
    char tmp[number_max];
    char *end = tmp + sizeof tmp;
    char *first = dec_write(end, mag);
    if (minus)
        *--first = '-';
    w.put(first, static_cast<std::size_t>(end - first));
}

// Writes an unsigned integer in hexadecimal, as %x prints it.
template <typename U> [[gnu::always_inline]] inline void hex_put(line_writer &w, U v) noexcept
{
    const unsigned n = hex_len(v);
    if (char *at = w.reserve(n)) {
        hex_write(at + n, v);
        return;
    }
    char tmp[number_max];
    char *end = tmp + sizeof tmp;
    char *first = hex_write(end, v);
    w.put(first, static_cast<std::size_t>(end - first));
}

// One integer conversion of length class T (int, long or long long), signed for d and i.
template <typename T, typename Source>
bool int_convert(line_writer &w, Source &args, char conv) noexcept
{
    using U = std::make_unsigned_t<T>;
    switch (conv) {
    case 'd':
    case 'i': {
        T v;
        if (!args.take(v))
            return false;
        dec_put(w, v);
        return true;
    }
    case 'u': {
        U v;
        if (!args.take(v))
            return false;
        dec_put(w, v);
        return true;
    }
    case 'x': {
        U v;
        if (!args.take(v))
            return false;
        hex_put(w, v);
        return true;
    }
    default:
        return false;
    }
}

// Formats p from args into w. False at a conversion outside the supported set, or when
// args cannot give the argument (the caller then formats the line another way).
template <typename Source> bool line_walk(line_writer &w, const char *p, Source &args) noexcept
{
    for (;;) {
        const char *run = p;
        p = strchrnul(p, '%');
        w.put(run, static_cast<std::size_t>(p - run));
        if (*p == '\0')
            return true;
        ++p; // the '%'
        // Never read past a NUL: every branch below stops at one.
        char c = *p;
        int longs = 0;
        while (c == 'l' && longs < 2) {
            ++longs;
            c = *++p;
        }
        if (c == '\0')
            return false;
        ++p;
        bool ok;
        if (longs == 0) {
            if (c == '%') {
                w.put('%');
                ok = true;
            } else if (c == 's') {
                const char *s;
                ok = args.take(s);
                // A null string prints as "(null)", as the C library prints it.
                if (ok && s == nullptr)
                    w.put("(null)", 6);
                else if (ok)
                    w.put(s, std::strlen(s));
            } else {
                ok = int_convert<int>(w, args, c);
            }
        } else if (longs == 1) {
            ok = int_convert<long>(w, args, c);
        } else {
            ok = int_convert<long long>(w, args, c);
        }
        if (!ok)
            return false;
    }
}

// Arguments from a va_list, of the types the conversions name.
class va_source {
  public:
    explicit va_source(va_list *ap) noexcept : ap_(ap) {}
    template <typename T> bool take(T &v) noexcept
    {
        v = va_arg(*ap_, T);
        return true;
    }

  private:
    va_list *ap_;
};

// Ends a walk that succeeded: the NUL and the length, unless the length does not fit an
// int (the caller then leaves the line to the C library, which reports that itself).
bool walk_finish(line_writer &w, int *len) noexcept
{
    if (w.length() > static_cast<std::size_t>(INT_MAX))
        return false;
    w.finish();
    *len = static_cast<int>(w.length());
    return true;
}

// ---- descriptor lines ----

constexpr char desc_body[] = PLAIT_DESC_BODY;

// The snapshot's fields in the order of the body's conversions.
enum desc_field : std::size_t {
    df_opc_ver,
    df_opc,
    df_msg_type,
    df_saddr_node,
    df_saddr_sap,
    df_daddr_node,
    df_daddr_sap,
    df_sync_event,
    df_tstamp,
    df_ha_seqno,
    df_msg_id,
    df_rr_token,
    df_relate_id,
    desc_fields
};

// PLAIT_DESC_BODY split at its conversions, as a trace line's text is.
constexpr line_plan body_plan = line_plan_make(desc_body);
static_assert(body_plan.plain && body_plan.count == desc_fields,
              "the descriptor body takes 13 plain conversions");

// Run i of the body: the one before conversion i, or after the last for desc_fields.
constexpr std::size_t run_off(std::size_t i)
{
    return i < desc_fields ? body_plan.pieces[i].run_off : body_plan.tail_off;
}
constexpr std::size_t run_len(std::size_t i)
{
    return i < desc_fields ? body_plan.pieces[i].run_len : body_plan.tail_len;
}

// How conversion i of the body prints: %u, %x, or else signed.
constexpr bool body_unsigned(std::size_t i)
{
    return body_plan.pieces[i].kind == arg_kind::uint32 ||
           body_plan.pieces[i].kind == arg_kind::uint64;
}
constexpr bool body_hex(std::size_t i)
{
    return body_plan.pieces[i].kind == arg_kind::hex32 ||
           body_plan.pieces[i].kind == arg_kind::hex64;
}

// The fields of d in the order of the body's conversions; the two counts are 64-bit.
constexpr bool desc_field_wide(std::size_t i)
{
    return i == df_tstamp || i == df_ha_seqno;
}

constexpr bool desc_plan_fits()
{
    for (std::size_t i = 0; i < desc_fields; ++i)
        if ((body_plan.longs[i] == 2) != desc_field_wide(i) || body_plan.longs[i] == 1 ||
            body_plan.pieces[i].kind == arg_kind::text)
            return false;
    return true;
}
static_assert(desc_plan_fits(),
              "the descriptor body takes integers, and 64 bits for the two counts only");

// One field by conversion i of the body: 32 bits but for the two counts.
template <std::size_t I> void desc_field_put(line_writer &w, uint64_t v) noexcept
{
    using T = std::conditional_t<desc_field_wide(I), long long, int>;
    using U = std::make_unsigned_t<T>;
    const auto bits = static_cast<U>(v);
    if constexpr (body_unsigned(I))
        dec_put(w, bits);
    else if constexpr (body_hex(I))
        hex_put(w, bits);
    else
        dec_put(w, static_cast<T>(bits));
}

// The body from the fields: each run before its conversion, then the last run.
template <std::size_t... I>
void desc_body_put(line_writer &w, const uint64_t *v, std::index_sequence<I...>) noexcept
{
    ((w.put(desc_body + run_off(I), run_len(I)), desc_field_put<I>(w, v[I])), ...);
    w.put(desc_body + run_off(desc_fields), run_len(desc_fields));
}

// The longest body: its runs, and every field at its widest (a sign and 10 or 19 digits).
constexpr std::size_t desc_body_max()
{
    std::size_t n = 0;
    for (std::size_t i = 0; i <= desc_fields; ++i)
        n += run_len(i);
    for (std::size_t i = 0; i < desc_fields; ++i)
        n += desc_field_wide(i) ? 20 : 11;
    return n;
}

// Run I and field I written at out, which has room for them: the run's length is known
// here, so its copy is a few moves. The end of what was written.
template <std::size_t I>
[[gnu::always_inline]] inline char *desc_field_write(char *out, uint64_t v) noexcept
{
    constexpr std::size_t run = run_len(I);
    std::memcpy(out, desc_body + run_off(I), run);
    out += run;
    using T = std::conditional_t<desc_field_wide(I), long long, int>;
    using U = std::make_unsigned_t<T>;
    using wide = std::conditional_t<sizeof(U) <= 4, uint32_t, uint64_t>;
    const auto bits = static_cast<U>(v);
    if constexpr (body_hex(I)) {
        const unsigned n = hex_len(bits);
        hex_write(out + n, bits);
        return out + n;
    } else {
        wide mag = static_cast<wide>(bits);
        if constexpr (!body_unsigned(I)) {
            if (static_cast<T>(bits) < 0) {
                *out++ = '-';
                mag = static_cast<wide>(U{0} - bits);
            }
        }
        const unsigned n = dec_len(mag);
        dec_write(out + n, mag);
        return out + n;
    }
}

// The whole body at out, which has room for desc_body_max() bytes; its end.
template <std::size_t... I>
char *desc_body_write(char *out, const uint64_t *v, std::index_sequence<I...>) noexcept
{
    ((out = desc_field_write<I>(out, v[I])), ...);
    constexpr std::size_t last = run_len(desc_fields);
    std::memcpy(out, desc_body + run_off(desc_fields), last);
    return out + last;
}

// Arguments from the descriptor fields, for a text that is not prefix and body: the
// fields in order, each taken by a conversion of its own size.
class desc_source {
  public:
    explicit desc_source(const uint64_t *v) noexcept : v_(v) {}
    template <typename T> bool take(T &out) noexcept
    {
        if constexpr (std::is_pointer_v<T>) {
            return false;
        } else {
            if (next_ == desc_fields || (sizeof(T) == 8) != desc_field_wide(next_))
                return false;
            out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v_[next_++]));
            return true;
        }
    }

  private:
    const uint64_t *v_;
    std::size_t next_ = 0;
};

} // namespace

int line_vformat(char *buf, std::size_t size, const char *fmt, va_list ap) noexcept
{
    va_list walk_ap;
    va_copy(walk_ap, ap);
    line_writer w(buf, size);
    va_source args(&walk_ap);
    int len = 0;
    bool done = line_walk(w, fmt, args) && walk_finish(w, &len);
    va_end(walk_ap);
    if (done)
        return len;
    return std::vsnprintf(buf, size, fmt, ap);
}

std::size_t plan_format(char *buf, std::size_t size, const line_plan &plan,
                        const line_arg *args) noexcept
{
    line_writer w(buf, size);
    for (std::size_t i = 0; i < plan.count; ++i) {
        const line_piece &p = plan.pieces[i];
        w.put(plan.text + p.run_off, p.run_len);
        const uint64_t v = args[i].bits;
        switch (p.kind) {
        case arg_kind::int32:
            dec_put(w, static_cast<int32_t>(static_cast<uint32_t>(v)));
            break;
        case arg_kind::uint32:
            dec_put(w, static_cast<uint32_t>(v));
            break;
        case arg_kind::hex32:
            hex_put(w, static_cast<uint32_t>(v));
            break;
        case arg_kind::int64:
            dec_put(w, static_cast<int64_t>(v));
            break;
        case arg_kind::uint64:
            dec_put(w, v);
            break;
        case arg_kind::hex64:
            hex_put(w, v);
            break;
        case arg_kind::text:
            // A null text prints as "(null)", as the C library prints it.
            if (const char *s = args[i].text)
                w.put(s, std::strlen(s));
            else
                w.put("(null)", 6);
            break;
        }
    }
    w.put(plan.text + plan.tail_off, plan.tail_len);
    w.finish();
    return w.length();
}

namespace {

// d's fields in the order of the body's conversions.
void desc_values(const plait_msg_desc &d, uint64_t *v) noexcept
{
    v[df_opc_ver] = d.opc_ver;
    v[df_opc] = d.opc;
    v[df_msg_type] = d.msg_type;
    v[df_saddr_node] = d.saddr.node;
    v[df_saddr_sap] = d.saddr.sap;
    v[df_daddr_node] = d.daddr.node;
    v[df_daddr_sap] = d.daddr.sap;
    v[df_sync_event] = d.sync_event;
    v[df_tstamp] = static_cast<uint64_t>(d.tstamp);
    v[df_ha_seqno] = static_cast<uint64_t>(d.ha_seqno);
    v[df_msg_id] = d.msg_id;
    v[df_rr_token] = d.rr_token;
    v[df_relate_id] = d.relate_id;
}

// fmt, the given text, with the fields of d as the C library prints them.
int desc_like_c(char *buf, std::size_t size, const char *fmt, const plait_msg_desc &d) noexcept
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::snprintf(buf, size, fmt, static_cast<int>(d.opc_ver), d.opc, d.msg_type,
                         d.saddr.node, d.saddr.sap, d.daddr.node, d.daddr.sap, d.sync_event,
                         static_cast<long long>(d.tstamp), static_cast<long long>(d.ha_seqno),
                         d.msg_id, d.rr_token, d.relate_id);
#pragma GCC diagnostic pop
}

// The line of fmt, whose first prefix bytes come before the body and the body to its end
// after them; the full length.
int desc_after_prefix(char *buf, std::size_t size, const char *fmt, std::size_t prefix,
                      const plait_msg_desc &d) noexcept
{
    uint64_t v[desc_fields];
    desc_values(d, v);
    // A line that fits whatever the fields hold is written without counting room.
    if (size > prefix + desc_body_max()) {
        std::memcpy(buf, fmt, prefix);
        char *end = desc_body_write(buf + prefix, v, std::make_index_sequence<desc_fields>{});
        *end = '\0';
        return static_cast<int>(end - buf);
    }
    line_writer w(buf, size);
    w.put(fmt, prefix);
    desc_body_put(w, v, std::make_index_sequence<desc_fields>{});
    int len = 0;
    if (walk_finish(w, &len))
        return len;
    return desc_like_c(buf, size, fmt, d);
}

} // namespace

int desc_format_after(char *buf, std::size_t size, const char *fmt, std::size_t prefix,
                      const plait_msg_desc &d) noexcept
{
    return desc_after_prefix(buf, size, fmt, prefix, d);
}

int desc_format(char *buf, std::size_t size, const char *fmt, const plait_msg_desc &d) noexcept
{
    // The text up to its first conversion, which must be the body's first; then, when the
    // rest is the body to its end, the body from the fields.
    const char *first = strchrnul(fmt, '%');
    const auto before = static_cast<std::size_t>(first - fmt);
    const std::size_t lead = run_len(0);
    if (before >= lead && std::strncmp(first - lead, desc_body, sizeof desc_body) == 0)
        return desc_after_prefix(buf, size, fmt, before - lead, d);
    uint64_t v[desc_fields];
    desc_values(d, v);
    line_writer w(buf, size);
    desc_source args(v);
    int len = 0;
    if (line_walk(w, fmt, args) && walk_finish(w, &len))
        return len;
    // A text that the walk does not take: the C library, with the same arguments.
    return desc_like_c(buf, size, fmt, d);
}

} // namespace plait
