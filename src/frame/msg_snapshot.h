// The transport's one-resolve snapshot of a record, where the transport in place has one.
// Another transport may stand in for ours with the contract's accessors only, so the call
// is reached through a weak reference and every reader falls back to the accessors.
#ifndef PLAIT_MSG_SNAPSHOT_H
#define PLAIT_MSG_SNAPSHOT_H

#include "plait_api.h"

namespace plait {

using snapshot_fn = int (*)(const tarn_msg *, tarn_msg_snapshot *) noexcept;

// tarn_msg_snapshot_get, or null when the transport lacks it. Tests set it to null to
// take the accessors' path.
extern snapshot_fn msg_snapshot_get;

} // namespace plait

#endif
