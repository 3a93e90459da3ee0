// Pruning: the rings of ended processes go, but the newest of each service id stay.
#ifndef CHRON_PRUNE_H
#define CHRON_PRUNE_H

#include <cstdint>

namespace chron {

// prune_at removes, in the directory open on dir_fd, the ring files of ended processes
// beyond the keep newest of each service id; files that are not rings and the rings of
// live processes stay. The number removed, or a negative errno.
int prune_at(int dir_fd, uint32_t keep);

// keep_reset forgets the number set with chron_keep_set.
void keep_reset();

} // namespace chron

#endif
