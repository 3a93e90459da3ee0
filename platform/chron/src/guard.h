// Mappings of ring files that survive the file being cut short. Touching a page of a
// shared file mapping past the file's end raises SIGBUS; for a guarded mapping our
// handler puts zero-filled private memory in its place instead, marks it cut and lets the
// access go on. The owner sees the mark and stops using what is mapped.
#ifndef CHRON_GUARD_H
#define CHRON_GUARD_H

#include <cstddef>
#include <cstdint>

#include <chron.h>

namespace chron {

// Slots 0 to CHRON_RINGS_MAX - 1 belong to the writer's rings of the same index; the
// others are handed out to readers.
inline constexpr int guard_slots = 256;
inline constexpr int guard_writer_slots = CHRON_RINGS_MAX;

// guard_install sets the SIGBUS handler, once per process; a handler set before it is
// called for every SIGBUS that is not ours. 0 or a negative errno.
int guard_install();

// guard_claim hands out a free reader slot, or -EMFILE when none is left.
int guard_claim();

// guard_arm guards the mapping of len bytes at base in slot, and clears its mark.
void guard_arm(int slot, const void *base, size_t len);

// guard_disarm stops guarding slot (before its mapping goes) and, for a reader slot,
// gives it back.
void guard_disarm(int slot);

// guard_cut tells whether the mapping of slot was cut short and replaced.
bool guard_cut(int slot);

} // namespace chron

#endif
