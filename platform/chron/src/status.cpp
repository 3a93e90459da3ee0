// The history status: the first problem that stopped recording, as a sentence.
#include "status.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#pragma GCC visibility push(default)
#include <chron.h>
#pragma GCC visibility pop

namespace chron {
namespace {

char status_buf[768];
std::atomic<bool> status_claimed{false};
std::atomic<const char *> status_text{nullptr};

} // namespace

void status_set(const char *fmt, ...)
{
    // Only the first caller writes the buffer, so a reader never sees it change.
    if (status_claimed.exchange(true, std::memory_order_acq_rel))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(status_buf, sizeof status_buf, fmt, ap);
    va_end(ap);
    status_text.store(status_buf, std::memory_order_release);
}

void status_reset()
{
    status_text.store(nullptr, std::memory_order_release);
    status_claimed.store(false, std::memory_order_release);
}

} // namespace chron

const char *chron_status_text(void) noexcept
{
    return chron::status_text.load(std::memory_order_acquire);
}
