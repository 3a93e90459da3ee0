// Sending one data message of plait send: compressed when asked and it shrinks, answered
// fragment by fragment on a synchronous opcode; and the tally of what went.
#ifndef PLAIT_CLI_DATA_SEND_H
#define PLAIT_CLI_DATA_SEND_H

#include <cstdint>
#include <string>
#include <vector>

#include <plait.h>

namespace cli {

// The data messages a send sent, as they went.
struct send_tally {
    uint32_t compressed = 0; // messages that went compressed
    uint32_t plain = 0;      // messages with bytes that went plain although compress asked
    uint64_t messages = 0;   // messages sent
    uint64_t bytes = 0;      // their payload bytes
    uint64_t wire = 0;       // the messages' bytes as sent: compressed or plain
};

// Sends buf to dest on opcode and counts it in *tally; the library's result.
uint32_t data_message_send(tarn_q q, tarn_addr dest, uint32_t opcode,
                           const std::vector<uint8_t> &buf, bool compress, bool sync,
                           send_tally *tally);

// How the messages went, for the line at the end: "plain", "plain (empty)", "compressed
// to 424797 bytes (3.0:1)", with the plain ones among them.
std::string tally_text(const send_tally &t, bool compress);

} // namespace cli

#endif
