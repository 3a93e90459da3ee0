// A treap of disjoint byte ranges ordered by start.
#include "reasm/spans.h"

#include "reasm/prio.h"

namespace plait {

bool span_set::disjoint(uint32_t start, uint32_t end) const noexcept
{
    // The ranges are disjoint and ordered by start, so only the last range starting
    // before end can reach into [start, end), and only if it ends after start.
    uint32_t t = root;
    while (t != 0) {
        const span_node &n = nodes[t - 1];
        if (n.start < end) {
            if (n.end > start)
                return false;
            t = n.right;
        } else {
            t = n.left;
        }
    }
    return true;
}

void span_set::insert(uint32_t start, uint32_t end) noexcept
{
    uint32_t n = ++used;
    span_node &nn = nodes[n - 1];
    nn = span_node{start, end, 0, 0, treap_prio()};
    // Down to where the new node's priority puts it, then split what hangs there around
    // its start: no recursion, so a deep tree cannot take the stack with it.
    uint32_t *link = &root;
    while (*link != 0 && nodes[*link - 1].prio >= nn.prio) {
        span_node &t = nodes[*link - 1];
        link = start < t.start ? &t.left : &t.right;
    }
    uint32_t *lo = &nn.left;
    uint32_t *hi = &nn.right;
    for (uint32_t t = *link; t != 0;) {
        span_node &tn = nodes[t - 1];
        if (start < tn.start) {
            *hi = t;
            hi = &tn.left;
            t = tn.left;
        } else {
            *lo = t;
            lo = &tn.right;
            t = tn.right;
        }
    }
    *lo = *hi = 0;
    *link = n;
    covered += end - start;
}

} // namespace plait
