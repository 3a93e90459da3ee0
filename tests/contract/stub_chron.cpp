// The history service's three contract calls.
#include <chron.h>

#include "stub_real.h"

// Each forwarder resolves its real function by name on the first call, keeps that pointer in a
// function-local static, and aborts the process if the lookup fails.
STUB_FORWARD(int, chron_hist_init_for_uuid, (uint32_t uuid, uint32_t size), (uuid, size))
STUB_FORWARD(int, chron_his_log_event_for_uuid_inst,
             (uint32_t uuid, uint32_t event, uint32_t inst, uint32_t flags, uint32_t len,
              const char *text),
             (uuid, event, inst, flags, len, text))
STUB_FORWARD(int, chron_hist_tarn_event,
             (uint32_t type, const tarn_msg *msg, uint32_t status, uint32_t flags),
             (type, msg, status, flags))
