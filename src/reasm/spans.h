// The byte ranges of a message that its bucket has absorbed, so that a fragment that
// repeats or overlaps data already there is refused and a message is complete only when
// every byte has arrived. A treap over a node array allocated with the bucket: O(log n)
// expected per fragment, no recursion and no allocation of its own.
#ifndef PLAIT_SPANS_H
#define PLAIT_SPANS_H

#include <cstdint>

namespace plait {

struct span_node {
    uint32_t start;
    uint32_t end; // one past the last byte
    uint32_t left;
    uint32_t right; // node indices plus 1; 0 is none
    uint32_t prio;
};

struct span_set {
    span_node *nodes; // room for `room` nodes
    uint32_t room;
    uint32_t used;
    uint32_t root;    // index plus 1; 0 is empty
    uint64_t covered; // bytes in all ranges

    // True when [start, end) meets no range of the set.
    bool disjoint(uint32_t start, uint32_t end) const noexcept;
    // Adds [start, end), which must be disjoint from the set, with a node to spare.
    void insert(uint32_t start, uint32_t end) noexcept;
};

} // namespace plait

#endif
