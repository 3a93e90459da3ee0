// The trace path: every line is formatted into plait_global.log_buf, recorded in the
// history (levels 1 and 3) and handed to the application's callback.
#ifndef PLAIT_TRACE_H
#define PLAIT_TRACE_H

#include <cstdint>

#include "plait_api.h"
#include "text/desc_body.h"
#include "text/line_plan.h"

namespace plait {

class msg_view;

enum class form : uint8_t {
    recorded,   // history and callback
    trace_only, // callback only
};

// Formats a line by its plan into the trace buffer (cut to fit) and emits it in its form;
// args holds one entry for each of the plan's conversions.
void trace_planned(int32_t level, form f, const line_plan &plan, const line_arg *args) noexcept;

// The same for a text without a plan, by line_vformat.
void trace_printf(int32_t level, form f, const char *fmt, ...) noexcept;

// Formats a line into the trace buffer (cut to fit) and emits it in its form. The text is
// split at its conversions and checked against the arguments while compiling.
template <typename... A>
inline void trace(int32_t level, form f, line_fmt<std::type_identity_t<A>...> fmt,
                  A... args) noexcept
{
    if (!fmt.plan.plain) {
        trace_printf(level, f, fmt.plan.text, args...);
        return;
    }
    const line_arg a[] = {line_arg_of(args)..., line_arg{}};
    trace_planned(level, f, fmt.plan, a);
}

// Emits one of the descriptor lines from the snapshot in plait_global.msg_desc.
void trace_desc(int32_t level, form f, const char *fmt) noexcept;

// Takes the snapshot of msg, with relate_id in it, and emits the descriptor line fmt from
// it; no line when the snapshot cannot be taken.
void trace_msg_desc(const tarn_msg *msg, uint32_t relate_id, int32_t level, form f,
                    desc_text fmt) noexcept;
// The same from a record already read for the call.
void trace_msg_desc(const msg_view &msg, uint32_t relate_id, int32_t level, form f,
                    desc_text fmt) noexcept;

} // namespace plait

// Opens the history buffer; sets hist_initialized when it opens.
void plait_hist_init() noexcept;

// Fills desc with a snapshot of msg. 0, -1 for a null msg, or the nonzero result of the
// address accessors.
int32_t plait_msg_desc_fill(const tarn_msg *msg, plait_msg_desc *desc) noexcept;

#endif
