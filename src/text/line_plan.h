// A trace line's text split at its conversions while the library is compiled: the runs
// between them and how each takes its argument, checked there against the arguments'
// types. The formatter then copies runs of known length and converts each argument by
// its plan, without walking the text.
#ifndef PLAIT_LINE_PLAN_H
#define PLAIT_LINE_PLAN_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace plait {

// How one conversion takes its argument.
enum class arg_kind : uint8_t { int32, uint32, hex32, int64, uint64, hex64, text };

struct line_piece {
    uint16_t run_off; // the run of text before the conversion
    uint16_t run_len;
    arg_kind kind;
};

inline constexpr std::size_t line_plan_max = 16;

// A text split at its conversions. A text that is not plain (a conversion outside d i u x
// with no, l or ll length and s, a %%, more than line_plan_max conversions, or a text too
// long for the offsets) is formatted by line_vformat instead.
struct line_plan {
    const char *text = nullptr;
    uint16_t tail_off = 0; // the run after the last conversion
    uint16_t tail_len = 0;
    uint8_t count = 0;
    bool plain = false;
    uint8_t longs[line_plan_max] = {}; // the 'l's of each conversion, for the type check
    line_piece pieces[line_plan_max] = {};
};

// One argument as the formatter takes it: the bits of an integer, or a text.
union line_arg {
    uint64_t bits;
    const char *text;
};

// plan's text with its plan.count arguments, as vsnprintf writes it: at most size-1 bytes
// and a NUL; the full length.
std::size_t plan_format(char *buf, std::size_t size, const line_plan &plan,
                        const line_arg *args) noexcept;

// Never defined: a call of it in a constant evaluation stops the compilation where a
// text and its arguments disagree.
void trace_arguments_do_not_fit_the_text() noexcept;

constexpr line_plan line_plan_make(const char *s)
{
    line_plan p;
    p.text = s;
    std::size_t i = 0;
    std::size_t run = 0;
    for (;;) {
        while (s[i] != '\0' && s[i] != '%')
            ++i;
        if (i > UINT16_MAX)
            return p;
        if (s[i] == '\0') {
            p.tail_off = static_cast<uint16_t>(run);
            p.tail_len = static_cast<uint16_t>(i - run);
            p.plain = true;
            return p;
        }
        if (p.count == line_plan_max)
            return p;
        line_piece &piece = p.pieces[p.count];
        piece.run_off = static_cast<uint16_t>(run);
        piece.run_len = static_cast<uint16_t>(i - run);
        ++i;
        int longs = 0;
        while (s[i] == 'l' && longs < 2) {
            ++longs;
            ++i;
        }
        const char c = s[i];
        const bool wide = longs == 2 || (longs == 1 && sizeof(long) == 8);
        if (c == 'd' || c == 'i')
            piece.kind = wide ? arg_kind::int64 : arg_kind::int32;
        else if (c == 'u')
            piece.kind = wide ? arg_kind::uint64 : arg_kind::uint32;
        else if (c == 'x')
            piece.kind = wide ? arg_kind::hex64 : arg_kind::hex32;
        else if (c == 's' && longs == 0)
            piece.kind = arg_kind::text;
        else
            return p;
        p.longs[p.count] = static_cast<uint8_t>(longs);
        ++p.count;
        run = ++i;
    }
}

// True when an argument of type A is what conversion i of p takes, as the C library's
// format check has it: an integer of the conversion's size (or smaller, promoted, without
// a length), a text for %s.
template <typename A> constexpr bool arg_fits(const line_plan &p, std::size_t i)
{
    if (p.pieces[i].kind == arg_kind::text)
        return std::is_same_v<A, const char *> || std::is_same_v<A, char *>;
    if (!std::is_integral_v<A> && !std::is_enum_v<A>)
        return false;
    switch (p.longs[i]) {
    case 0:
        return sizeof(A) <= sizeof(int);
    case 1:
        return sizeof(A) == sizeof(long);
    default:
        return sizeof(A) == sizeof(long long);
    }
}

// A trace line's text and its plan, made and checked against A at compile time.
template <typename... A> struct line_fmt {
    template <typename S>
    requires std::is_convertible_v<const S &, const char *>
    consteval line_fmt(const S &s) : plan(line_plan_make(s))
    {
        if (!plan.plain)
            return;
        if (plan.count != sizeof...(A))
            trace_arguments_do_not_fit_the_text();
        std::size_t i = 0;
        const bool fits[] = {true, arg_fits<A>(plan, i++)...};
        for (bool f : fits)
            if (!f)
                trace_arguments_do_not_fit_the_text();
    }
    line_plan plan;
};

// An argument's bits: an integer widened with its sign, or the text's address.
template <typename A> constexpr line_arg line_arg_of(A v) noexcept
{
    line_arg a{};
    if constexpr (std::is_pointer_v<A>)
        a.text = v;
    else
        a.bits = static_cast<uint64_t>(v);
    return a;
}

} // namespace plait

#endif
