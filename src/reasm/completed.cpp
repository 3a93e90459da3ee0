// The index of completed buckets: an intrusive treap in plait_table's order.
#include "reasm/completed.h"

#include <cstdint>

#include "reasm/prio.h"

namespace plait {

namespace {

bucket_rec *root;

// True when key sorts before the stored bucket t.
bool before(const plait_bucket_key &key, const bucket_rec *t) noexcept
{
    return plait_compare(&t->pub, &key) < 0;
}

// True when b lies under the gathering key of key: all fields but the local id agree.
bool same_gathering(const plait_bucket_key &key, const bucket_rec *b) noexcept
{
    plait_bucket_key k = key;
    k.local_id = b->pub.local_id;
    return plait_compare(&b->pub, &k) == 0;
}

// The first bucket at key or after it (strictly after when `after`), or null.
bucket_rec *first_from(const plait_bucket_key &key, bool after) noexcept
{
    bucket_rec *best = nullptr;
    for (bucket_rec *t = root; t != nullptr;) {
        int c = plait_compare(&t->pub, &key);
        if (c == 0 && !after)
            return t;
        if (c < 0) {
            best = t;
            t = t->done.left;
        } else {
            t = t->done.right;
        }
    }
    return best;
}

} // namespace

void completed_add(bucket_rec *r) noexcept
{
    const plait_bucket_key key = bucket_key_of(&r->pub);
    r->done.prio = treap_prio();
    // Down to where r's priority puts it, then split what hangs there around r's key.
    bucket_rec **link = &root;
    while (*link != nullptr && (*link)->done.prio >= r->done.prio)
        link = before(key, *link) ? &(*link)->done.left : &(*link)->done.right;
    bucket_rec **lo = &r->done.left;
    bucket_rec **hi = &r->done.right;
    for (bucket_rec *t = *link; t != nullptr;) {
        if (before(key, t)) {
            *hi = t;
            hi = &t->done.left;
            t = t->done.left;
        } else {
            *lo = t;
            lo = &t->done.right;
            t = t->done.right;
        }
    }
    *lo = *hi = nullptr;
    *link = r;
    r->done.indexed = true;
}

void completed_remove(bucket_rec *r) noexcept
{
    if (!r->done.indexed)
        return;
    const plait_bucket_key key = bucket_key_of(&r->pub);
    bucket_rec **link = &root;
    while (*link != nullptr && *link != r)
        link = before(key, *link) ? &(*link)->done.left : &(*link)->done.right;
    if (*link == r) {
        // Merge r's two subtrees in its place, the higher priority on top.
        bucket_rec *a = r->done.left;
        bucket_rec *b = r->done.right;
        while (a != nullptr && b != nullptr) {
            if (a->done.prio > b->done.prio) {
                *link = a;
                link = &a->done.right;
                a = a->done.right;
            } else {
                *link = b;
                link = &b->done.left;
                b = b->done.left;
            }
        }
        *link = a != nullptr ? a : b;
    }
    r->done.left = r->done.right = nullptr;
    r->done.indexed = false;
}

plait_bucket *completed_holding(const plait_bucket_key &key, const tarn_msg *msg,
                                int32_t *self) noexcept
{
    // The buckets of one gathering key follow each other by completing local id; they are
    // more than one only when a sender reused a relate id.
    plait_bucket_key k = key;
    k.local_id = 0;
    for (bucket_rec *r = first_from(k, false); r != nullptr && same_gathering(key, r);
         r = first_from(k, true)) {
        if (int32_t i = bucket_ref_find(&r->pub, msg); i >= 0) {
            *self = i;
            return &r->pub;
        }
        k.local_id = r->pub.local_id;
    }
    return nullptr;
}

namespace testing {

const bucket_rec *completed_root() noexcept
{
    return root;
}

} // namespace testing

} // namespace plait
