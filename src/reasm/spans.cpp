// A treap of disjoint byte ranges ordered by start.
#include "reasm/spans.h"

namespace plait {

namespace {

// A well-mixed priority from the node's index; the order of arrival cannot skew it.
uint32_t prio_of(uint32_t i) noexcept
{
    uint32_t x = i * 0x9E3779B9u + 0x7F4A7C15u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    return x;
}

// Inserts node n (1-based) into the subtree at t; returns the new subtree root.
uint32_t insert_at(span_node *nodes, uint32_t t, uint32_t n) noexcept
{
    if (t == 0)
        return n;
    span_node &tn = nodes[t - 1];
    span_node &nn = nodes[n - 1];
    if (nn.start < tn.start) {
        tn.left = insert_at(nodes, tn.left, n);
        if (nodes[tn.left - 1].prio > tn.prio) { // rotate right
            uint32_t l = tn.left;
            tn.left = nodes[l - 1].right;
            nodes[l - 1].right = t;
            return l;
        }
    } else {
        tn.right = insert_at(nodes, tn.right, n);
        if (nodes[tn.right - 1].prio > tn.prio) { // rotate left
            uint32_t r = tn.right;
            tn.right = nodes[r - 1].left;
            nodes[r - 1].left = t;
            return r;
        }
    }
    return t;
}

} // namespace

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
    nodes[n - 1] = span_node{start, end, 0, 0, prio_of(n)};
    root = insert_at(nodes, root, n);
    covered += end - start;
}

} // namespace plait
