// The fragmenting sender behind the four send entry points.
#ifndef PLAIT_SENDER_H
#define PLAIT_SENDER_H

#include "plait_api.h"

// Sends pieces[0..count) as one message, compressed first when compress is set. See
// sender.cpp for the rules and the results.
uint32_t plait_send_common(tarn_q q, tarn_addr dest, uint32_t opc, plait_iovec *pieces,
                           uint32_t count, tarn_msg *msg, tarn_msg *request, tarn_send_attrs *attrs,
                           uint8_t compress) noexcept;

// The number of fragments the slicing makes of the pieces: at most PLAIT_MAX_FRAG_DATA
// bytes and seven data segments each; 1 for an empty payload.
uint32_t plait_num_frags_get(const plait_iovec *pieces, uint32_t count) noexcept;

#endif
