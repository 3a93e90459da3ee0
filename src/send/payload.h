// The pieces a send's fragments carry: the caller's, or the one compressed unit made of them.
#ifndef PLAIT_SEND_PAYLOAD_H
#define PLAIT_SEND_PAYLOAD_H

#include "plait_api.h"
#include "send/buffers.h"
#include "send/sender.h"

namespace plait {

// The pieces to slice, their summed length and how many of them are not empty.
struct send_payload {
    const plait_iovec *pieces;
    uint32_t count;
    uint32_t total;
    uint32_t valid;
};

// Sets p to the request's pieces, or, for a compressed send of any, to the unit compressed
// into a table of bufs. PLAIT_ERR_BAD_FRAG when the pieces add up past 32 bits; else the
// results of compression (PLAIT_ERR_NOMEM with its line, the compressor's codes).
uint32_t payload_prepare(const send_request &r, send_buffers &bufs, send_payload &p) noexcept;

} // namespace plait

#endif
