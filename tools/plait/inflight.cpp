// The in-flight list, asked for by SIGUSR1.
#include "inflight.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include <plait.h>

#include "cli.h"

namespace cli {

// Turns SIGUSR1 into a report of unfinished messages. The handler just sets a flag, because
// formatting and stdio are not async-signal-safe; listener::run tests the flag between receives,
// clears it and prints what inflight_text builds. A second signal before that test merges with the
// first.
volatile std::sig_atomic_t inflight_requested = 0;

namespace {

void on_usr1(int)
{
    inflight_requested = 1;
}

} // namespace

void inflight_signal_catch()
{
    signal_catch(SIGUSR1, on_usr1);
}

std::string inflight_text()
{
    // The list may grow between the count and the copy: what did not fit is counted.
    std::vector<plait_inflight> all(plait_inflight_get(nullptr, 0));
    const uint32_t n = plait_inflight_get(all.data(), static_cast<uint32_t>(all.size()));
    std::string out = "in flight: " + count_text(n, "incomplete message") + "\n";
    char line[256];
    // Both bounds matter: n falls below the size when messages finished after the count, and
    // exceeds it when others began. With room for 3 and n = 5, three lines come out, then "and 2
    // more".
    for (uint32_t i = 0; i < n && i < all.size(); ++i) {
        const plait_inflight &e = all[i];
        std::snprintf(line, sizeof line,
                      "  from %" PRIu32 ":%" PRIu32 ", relate id %" PRIu32 ", sync event %" PRIu32
                      ", ZEL %" PRIu32 ": %" PRIu64 " of %" PRIu32 " bytes in %s, %.3f s old\n",
                      e.key.src_node, e.key.src_sap, e.key.relate_id, e.key.sync_event, e.key.zel,
                      e.bytes, e.declared_len, count_text(e.frags, "fragment").c_str(),
                      static_cast<double>(e.age_ns) / 1e9);
        out += line;
    }
    if (n > all.size())
        out += "  and " + std::to_string(n - all.size()) + " more\n";
    return out;
}

} // namespace cli
