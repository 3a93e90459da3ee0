// The trace path and the lazy opening of the history buffer.
#include "frame/trace.h"

#include <cstdarg>

#include <chron.h>

#include "frame/msg_view.h"
#include "frame/optional_calls.h"
#include "frame/trace_lines.h"
#include "text/format.h"

namespace plait {

namespace {

bool hist_off_said;

// Hands the formatted line on: to the history when it is open (recorded form), and to
// the callback. The line that finds the history closed only opens it.
void emit(int32_t level, form f) noexcept
{
    if (f == form::recorded && plait_global.hist_initialized) {
        chron_his_log_event_for_uuid_inst(PLAIT_HIST_UUID, PLAIT_HIST_EVENT, 0, 0,
                                          PLAIT_LOG_BUF_LEN, plait_global.log_buf);
    } else if (!plait_global.hist_initialized) {
        plait_hist_init();
    }
    if (plait_global.logger != nullptr)
        plait_dbg_print(level, plait_global.log_buf);
    // A history that cannot be kept (a directory of someone else's, a ring cut short) is
    // said once, to the callback, rather than going quiet.
    if (!hist_off_said && plait_global.logger != nullptr) {
        if (const char *why = hist_status_text()) {
            hist_off_said = true;
            trace(LINE_HIST_OFF, why);
        }
    }
}

} // namespace

void trace_planned(int32_t level, form f, const line_plan &plan, const line_arg *args) noexcept
{
    plan_format(plait_global.log_buf, PLAIT_LOG_BUF_LEN, plan, args);
    emit(level, f);
}

void trace_printf(int32_t level, form f, const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    line_vformat(plait_global.log_buf, PLAIT_LOG_BUF_LEN, fmt, ap);
    va_end(ap);
    emit(level, f);
}

void trace_desc(int32_t level, form f, const char *fmt) noexcept
{
    desc_format(plait_global.log_buf, PLAIT_LOG_BUF_LEN, fmt, plait_global.msg_desc);
    emit(level, f);
}

void trace_msg_desc(const msg_view &msg, uint32_t relate_id, int32_t level, form f,
                    desc_text fmt) noexcept
{
    if (msg.desc(&plait_global.msg_desc) != 0)
        return;
    plait_global.msg_desc.relate_id = relate_id;
    desc_format_after(plait_global.log_buf, PLAIT_LOG_BUF_LEN, fmt.text, fmt.prefix,
                      plait_global.msg_desc);
    emit(level, f);
}

void trace_msg_desc(const tarn_msg *msg, uint32_t relate_id, int32_t level, form f,
                    desc_text fmt) noexcept
{
    trace_msg_desc(msg_view(msg), relate_id, level, f, fmt);
}

} // namespace plait

void plait_hist_init() noexcept
{
    if (chron_hist_init_for_uuid(PLAIT_HIST_UUID, PLAIT_HIST_SIZE) == 0)
        plait_global.hist_initialized = 1;
}

extern "C" int32_t plait_register_logger(plait_logger_fn logger) noexcept
{
    if (plait_global.logger_registered == 1)
        return -1;
    plait_global.logger = logger;
    plait_global.logger_registered = 1;
    return 0;
}

extern "C" void plait_dbg_print(int32_t level, const char *text) noexcept
{
    if (plait_global.logger != nullptr)
        plait_global.logger(level, text);
}
