// Finding the bucket of a completed message.
#ifndef PLAIT_LOOKUP_H
#define PLAIT_LOOKUP_H

#include "plait_api.h"

// Looks up the bucket keyed by msg with msg's own local id. PLAIT_OK with the bucket, or
// null, in *out; PLAIT_ERR_NO_PAYLOAD when msg has no payload or one too short for the
// fixed header, PLAIT_ERR_NO_SADDR without source address (then *out is untouched).
uint32_t plait_bucket_lookup(tarn_q q, const tarn_msg *msg, plait_bucket **out) noexcept;

namespace plait {

// Forgets what the lookup remembers of b: called for every bucket that goes.
void lookup_forget(const plait_bucket *b) noexcept;

} // namespace plait

#endif
