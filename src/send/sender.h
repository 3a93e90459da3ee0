// The fragmenting sender behind the four send entry points.
#ifndef PLAIT_SENDER_H
#define PLAIT_SENDER_H

#include "plait_api.h"

namespace plait {

// One send as an entry point asks for it: pieces[0..count) to dest as a message of opc,
// in answer to request when one is given, compressed first when compress is set. msg and
// attrs are the caller's record and attributes, or null.
struct send_request {
    tarn_q q;
    tarn_addr dest;
    uint32_t opc;
    plait_iovec *pieces;
    uint32_t count;
    tarn_msg *msg;
    tarn_msg *request;
    tarn_send_attrs *attrs;
    bool compress;
};

} // namespace plait

// Sends the request's pieces as one message: PLAIT_OK; PLAIT_ERR_NOMEM with its line;
// PLAIT_ERR_BAD_FRAG for pieces past 32 bits; the compressor's codes; or, when a transport
// call fails, PLAIT_ERR_TRANSPORT with the queue's error. The rules sit beside their branches
// in sender.cpp and payload.cpp.
uint32_t plait_send_common(const plait::send_request &r) noexcept;

// The number of fragments the slicing makes of the pieces: at most PLAIT_MAX_FRAG_DATA
// bytes and seven data segments each; 1 for an empty payload.
uint32_t plait_num_frags_get(const plait_iovec *pieces, uint32_t count) noexcept;

#endif
