// The trace path: every line is formatted into plait_global.log_buf, recorded in the
// history (levels 1 and 3) and handed to the application's callback.
#ifndef PLAIT_TRACE_H
#define PLAIT_TRACE_H

#include <cstdint>

#include "plait_api.h"

namespace plait {

class msg_view;

enum class form : uint8_t {
    recorded,   // history and callback
    trace_only, // callback only
};

// Formats a line into the trace buffer (cut to fit) and emits it in its form.
void trace(int32_t level, form f, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Emits one of the descriptor lines from the snapshot in plait_global.msg_desc.
void trace_desc(int32_t level, form f, const char *fmt) noexcept;

// Takes the snapshot of msg, with relate_id in it, and emits the descriptor line fmt from
// it; no line when the snapshot cannot be taken.
void trace_msg_desc(const tarn_msg *msg, uint32_t relate_id, int32_t level, form f,
                    const char *fmt) noexcept;
// The same from a record already read for the call.
void trace_msg_desc(const msg_view &msg, uint32_t relate_id, int32_t level, form f,
                    const char *fmt) noexcept;

} // namespace plait

// Opens the history buffer; sets hist_initialized when it opens.
void plait_hist_init() noexcept;

// Fills desc with a snapshot of msg. 0, -1 for a null msg, or the nonzero result of the
// address accessors.
int32_t plait_msg_desc_fill(const tarn_msg *msg, plait_msg_desc *desc) noexcept;

#endif
