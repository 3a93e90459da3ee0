// Messages the library gives up on: what each was, taken before its bucket is freed, and
// the one report of it to the application's handler, after the release.
#ifndef PLAIT_LOSS_H
#define PLAIT_LOSS_H

#include <cstdint>

#include "reasm/bucket.h"

namespace plait {

// No loss: the message completed, or the bucket held no fragment.
inline constexpr uint32_t loss_none = 0;

struct loss_note {
    plait_loss loss;
    bool lost; // a message that had fragments and had not completed
};

// The note of a bucket about to be released for reason (a PLAIT_LOSS_*).
loss_note loss_note_of(const bucket_rec *r, uint32_t reason) noexcept;

// Counts a loss and hands it to the handler, when the note is one.
void loss_report(const loss_note &n) noexcept;

// Reasons are counted in plait_stats's lost_by_reason, at their own index.
inline constexpr uint32_t loss_reasons = PLAIT_LOSS_FAIR_SHARE + 1;

} // namespace plait

#endif
