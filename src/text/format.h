// The formatter of the trace lines: the conversions the lines use (%d %i %u %x with no,
// l or ll length, %s and %%), written byte for byte as vsnprintf writes them, cut the same
// way, without its locale and stream machinery. A line with any other conversion (a width,
// a flag, a precision, another letter) is handed to vsnprintf whole, so no line is ever
// printed differently from vsnprintf.
#ifndef PLAIT_FORMAT_H
#define PLAIT_FORMAT_H

#include <cstdarg>
#include <cstddef>

#include "plait_api.h"
#include "text/line_plan.h"

namespace plait {

// vsnprintf(buf, size, fmt, ap): at most size-1 bytes and a NUL; the full length.
int line_vformat(char *buf, std::size_t size, const char *fmt, va_list ap) noexcept
    __attribute__((format(printf, 3, 0)));

// A descriptor line: fmt is a text ending in PLAIT_DESC_BODY, its 13 conversions taken
// from d's fields in order, written as snprintf would with those fields; the full length.
int desc_format(char *buf, std::size_t size, const char *fmt, const plait_msg_desc &d) noexcept;

// The same for a text known to be prefix bytes and then PLAIT_DESC_BODY (desc_text).
int desc_format_after(char *buf, std::size_t size, const char *fmt, std::size_t prefix,
                      const plait_msg_desc &d) noexcept;

} // namespace plait

#endif
