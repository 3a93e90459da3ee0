// The process's counters, the figures of plait_stats, as every room adds to them. They are
// the counters file's own memory once it is open, so that another process can read them
// with no work on our side; until then, or without a file, a block of the library's own.
#ifndef PLAIT_COUNTERS_H
#define PLAIT_COUNTERS_H

#include "plait_api.h"

namespace plait {

// Where the counts are now; never null.
extern plait_stats *live_counts;

// The counters in force; one caller at a time, as every call into the library.
inline plait_stats &counted() noexcept
{
    return *live_counts;
}

// Makes the counters file of this process and moves the counts into it; nothing when it
// is open already, or when it cannot be made (the counts stay where they are).
void counters_file_open() noexcept;

// Moves the counts back into the library's own block and removes the file; nothing when
// none is open.
void counters_file_close() noexcept;

} // namespace plait

#endif
