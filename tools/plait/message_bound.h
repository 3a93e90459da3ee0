// The largest message plait listen takes whole: what the library's limits on incomplete
// messages admit, told to each sender so that it sends chunks that fit.
#ifndef PLAIT_CLI_MESSAGE_BOUND_H
#define PLAIT_CLI_MESSAGE_BOUND_H

#include <cstdint>
#include <string>

namespace cli {

struct message_bound {
    uint32_t bytes = 0;        // the largest payload taken; 0: none
    const char *variable = ""; // the environment variable of the limit that decides it
    uint64_t limit = 0;        // that limit's value
};

// The bound under this process's limits (plait_limits_get).
message_bound message_bound_get();

// "messages of up to 224.0 MiB, for its PLAIT_MAX_SOURCE_BYTES of 512.0 MiB (raise that for
// larger)".
std::string message_bound_text(const message_bound &b);

} // namespace cli

#endif
