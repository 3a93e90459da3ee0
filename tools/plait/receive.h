// Receiving whole messages for the tool's commands.
#ifndef PLAIT_CLI_RECEIVE_H
#define PLAIT_CLI_RECEIVE_H

#include <cstdint>

#include <plait.h>

namespace cli {

// One message as it arrived.
struct received {
    tarn_msg msg;        // the completing fragment: the message's handle until dropped
    uint32_t size;       // payload bytes the application gets
    uint32_t frags;      // fragments gathered for it
    uint64_t wire_bytes; // fragment data bytes on the wire (compressed size)
    bool compressed;
    double first_at; // when its first fragment came (now_seconds)
    double done_at;
};

// Gathers fragments on q until one message completes. exit_ok with *out filled (the
// caller drops out->msg), exit_timeout when nothing came for timeout_ms, else exit_failed
// with the reason on standard error. Refused fragments are released and counted in
// *refused.
int receive_one(tarn_q q, int timeout_ms, received *out, uint32_t *refused);

} // namespace cli

#endif
