// The listener's statuses, as the sender hears them.
#include "answers.h"

#include "cli.h"
#include "manifest.h"

namespace cli {

bool answers::wait(int timeout_ms, status *out)
{
    const double deadline = now_seconds() + timeout_ms / 1000.0;
    for (;;) {
        const double left = deadline - now_seconds();
        received r;
        if (g_.next(left > 0 ? static_cast<int>(left * 1000) + 1 : 0, &r) != exit_ok)
            return false;
        const void *data = plait_payload_get(q_, &r.msg);
        status s;
        // Only the listener speaks for the transfer; anything else is not for us.
        const bool ours = r.opcode == manifest_opcode && r.from.node == listener_.node &&
                          r.from.sap == listener_.sap && data != nullptr &&
                          status_decode(data, r.size, &s) && (any_ || s.transfer_id == id_) &&
                          s.kind != status_kind::probe && s.kind != status_kind::aborted &&
                          s.kind != status_kind::alive;
        plait_drop(q_, &r.msg);
        if (ours) {
            *out = std::move(s);
            return true;
        }
    }
}

} // namespace cli
