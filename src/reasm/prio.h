// The priorities of the library's treaps, the absorbed ranges of a bucket (reasm/spans.h)
// and the completed index (reasm/completed.h). One source for both: a counter mixed with a
// seed that the process draws at its first use, so that neither the keys a peer sends nor
// the order in which they arrive can tell what priority a node gets, and so cannot make
// either tree a list.
#ifndef PLAIT_PRIO_H
#define PLAIT_PRIO_H

#include <cstdint>

namespace plait {

// A well-mixed priority for a node about to enter a treap; the next call gives another.
uint32_t treap_prio() noexcept;

} // namespace plait

#endif
