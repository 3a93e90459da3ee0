// The byte ranges of a message that its bucket has absorbed, so that a fragment that
// repeats or overlaps data already there is refused and a message is complete only when
// every byte has arrived. A treap over a node array allocated with the bucket: O(log n)
// expected per fragment, no recursion and no allocation of its own. Priorities come from
// reasm/prio.h: a message may announce a fragment per byte, and a peer that could tell the
// priority of the k-th node could choose the k-th offset to make the tree a list.
//
// Not the structure of reasm/completed.h, though both are treaps: a node here is five
// 32-bit words in the bucket's own block, which the memory limits count per fragment
// (sizeof(span_node)), ordered by a byte offset and asked only whether a range is free;
// the completed index links whole bucket records by pointer under a seven-field key and is
// asked for every bucket of a gathering key. One tree for both would widen every span node
// or put a key abstraction on the path of each fragment.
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
// Each fragment counts a node against the memory limits (reasm/limits.cpp): five words.
static_assert(sizeof(span_node) == 5 * sizeof(uint32_t));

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
