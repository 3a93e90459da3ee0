// Why the library gave up a message, as plait listen tells the sender of the transfer it
// belonged to.
#ifndef PLAIT_CLI_GIVEN_UP_H
#define PLAIT_CLI_GIVEN_UP_H

#include <cstdint>
#include <string>

namespace cli {

// "evicted to make room under the memory limit (PLAIT_MAX_INCOMPLETE_BYTES)" and the like,
// for a PLAIT_LOSS_* reason.
std::string given_up_text(uint32_t reason);

} // namespace cli

#endif
