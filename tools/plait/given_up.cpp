// Why the library gave up a message.
#include "given_up.h"

#include <plait.h>

namespace cli {

// Turns a loss reason into a clause without capital or full stop, so that it can stand inside a
// longer message. It keeps no state, and the caller gets some text for each number, known or not.
std::string given_up_text(uint32_t reason)
{
    switch (reason) {
    case PLAIT_LOSS_SENDER_RESTARTED:
        return "its sender began another message";
    case PLAIT_LOSS_OLD_ACTIVE:
        return "another node became the active sender of its SAP";
    case PLAIT_LOSS_OLD_STANDBY:
        return "another node became the standby sender of its SAP";
    case PLAIT_LOSS_AGE:
        return "it was older than the listener keeps incomplete messages";
    // The memory cases differ in whose message needed the room: here the same source's next one,
    // under the fair share another sender's. The source limit is a separate setting, so its text
    // names another variable.
    case PLAIT_LOSS_MEMORY_LIMIT:
        return "evicted to make room for its source's next message under the memory limit "
               "(PLAIT_MAX_INCOMPLETE_BYTES)";
    case PLAIT_LOSS_FAIR_SHARE:
        return "evicted to make room for another sender's message: its source held more than "
               "its share of the memory limit (PLAIT_MAX_INCOMPLETE_BYTES)";
    case PLAIT_LOSS_SOURCE_LIMIT:
        return "evicted to make room for its source's next message (PLAIT_MAX_SOURCE_BYTES)";
    case PLAIT_LOSS_CANNOT_COMPLETE:
        return "a fragment of it was refused, so it could not complete";
    case PLAIT_LOSS_TABLE_REFUSED:
        return "the library's table would not keep it";
    case PLAIT_LOSS_PURGED:
        return "purged: its sender's node or queue went away";
    // A reason without a case still shows its number: 42 gives "reason 42".
    default:
        return "reason " + std::to_string(reason);
    }
}

} // namespace cli
