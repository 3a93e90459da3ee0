// Sending one data message of plait send: compressed when asked and it shrinks, answered
// fragment by fragment on a synchronous opcode.
#ifndef PLAIT_CLI_DATA_SEND_H
#define PLAIT_CLI_DATA_SEND_H

#include <cstdint>
#include <vector>

#include <plait.h>

namespace cli {

// Sends buf to dest on opcode; *went_plain tells whether it went plain although compress
// asked otherwise. The library's result.
uint32_t data_message_send(tarn_q q, tarn_addr dest, uint32_t opcode,
                           const std::vector<uint8_t> &buf, bool compress, bool sync,
                           bool *went_plain);

} // namespace cli

#endif
