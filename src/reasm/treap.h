// A treap of bucket records with its nodes in the records themselves, for the indexes that
// find buckets in plait_table's order without walking it: the completed index
// (reasm/completed.h) and the stale index (reasm/stale_index.h). O(log n) expected per
// operation, no recursion, so a deep tree cannot take the stack with it, and no allocation.
// Priorities come from reasm/prio.h, so that a peer choosing keys and the order in which
// they arrive cannot make a tree a list.
//
// The order is the caller's: each call takes a predicate over stored records that tells
// where the record or position in question lies.
#ifndef PLAIT_TREAP_H
#define PLAIT_TREAP_H

#include "reasm/bucket.h"
#include "reasm/prio.h"

namespace plait {

template <treap_link bucket_rec::*Link> struct bucket_treap {
    bucket_rec *root = nullptr;

    static treap_link &link(bucket_rec *r) noexcept { return r->*Link; }

    // Enters r; before(t) is true when r sorts before the stored t.
    template <typename Before> void insert(bucket_rec *r, Before before) noexcept
    {
        treap_link &l = link(r);
        l.prio = treap_prio();
        // Down to where r's priority puts it, then split what hangs there around r.
        bucket_rec **at = &root;
        while (*at != nullptr && link(*at).prio >= l.prio)
            at = before(*at) ? &link(*at).left : &link(*at).right;
        bucket_rec **lo = &l.left;
        bucket_rec **hi = &l.right;
        for (bucket_rec *t = *at; t != nullptr;) {
            if (before(t)) {
                *hi = t;
                hi = &link(t).left;
                t = link(t).left;
            } else {
                *lo = t;
                lo = &link(t).right;
                t = link(t).right;
            }
        }
        *lo = *hi = nullptr;
        *at = r;
        l.indexed = true;
    }

    // Takes r out, with before as for insert; nothing when r is not in the tree.
    template <typename Before> void remove(bucket_rec *r, Before before) noexcept
    {
        treap_link &l = link(r);
        if (!l.indexed)
            return;
        bucket_rec **at = &root;
        while (*at != nullptr && *at != r)
            at = before(*at) ? &link(*at).left : &link(*at).right;
        if (*at == r) {
            // Merge r's two subtrees in its place, the higher priority on top.
            bucket_rec *a = l.left;
            bucket_rec *b = l.right;
            while (a != nullptr && b != nullptr) {
                if (link(a).prio > link(b).prio) {
                    *at = a;
                    at = &link(a).right;
                    a = link(a).right;
                } else {
                    *at = b;
                    at = &link(b).left;
                    b = link(b).left;
                }
            }
            *at = a != nullptr ? a : b;
        }
        l.left = l.right = nullptr;
        l.indexed = false;
    }

    // The first stored record t, in order, for which below(t) is false; below must hold on
    // a leading run of the order and nowhere after it. Null when it holds everywhere.
    template <typename Below> bucket_rec *first_not(Below below) const noexcept
    {
        bucket_rec *best = nullptr;
        for (bucket_rec *t = root; t != nullptr;) {
            if (below(t)) {
                t = link(t).right;
            } else {
                best = t;
                t = link(t).left;
            }
        }
        return best;
    }

    // The last stored record t for which below(t) holds, with below as for first_not; null
    // when it holds nowhere.
    template <typename Below> bucket_rec *last_where(Below below) const noexcept
    {
        bucket_rec *best = nullptr;
        for (bucket_rec *t = root; t != nullptr;) {
            if (below(t)) {
                best = t;
                t = link(t).right;
            } else {
                t = link(t).left;
            }
        }
        return best;
    }
};

} // namespace plait

#endif
